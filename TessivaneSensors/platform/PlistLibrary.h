#pragma once

// libplist, loaded when it is first needed (see LateLibrary.h). The program calls libplist's own
// functions (plist_from_memory, plist_dict_get_item, ...) but is not linked against it: those
// names are defined here and forward to "libplist-2.0.so.3" in the system library folder the
// build found it in, opened on the first call. Only the signing tool's writing of a bundle's
// Info.plist needs it: every property list the programs read goes through the project's own
// bounded readers (platform/prefs/PropertyList.h).
//
// When the library cannot be loaded, every call fails as libplist reports a failure of its own:
// parsing gives no node, a new node is null, a getter of a missing node answers nothing (a null
// text, zero), and writing gives no text.

#include <string>

namespace TessivaneSensors::PlistLibrary {

/// Whether libplist has been loaded into this process (by a call made so far).
bool isLoaded();

/// Why libplist is unavailable, after a failed first use; empty otherwise.
std::string loadError();

}  // namespace TessivaneSensors::PlistLibrary
