#pragma once

// ICU's common library, loaded when it is first needed (see LateLibrary.h). The program uses
// ICU's C functions only (u_charType, unorm2_normalize, ubrk_open, uloc_*, ...), which the
// headers rename with the version suffix of the ICU they belong to (u_charType_72); those names
// are defined here and forward to the same names in the library of that version
// ("libicuuc.so.72"), opened on the first call. Text that needs no Unicode tables (ASCII) is
// answered without it, so a process that handles only such text never maps ICU nor its data.
//
// When the library cannot be loaded, every call with an error status fails with
// U_MISSING_RESOURCE_ERROR, a break iterator is not created, and u_charType answers
// U_CONTROL_CHAR, so that every check that refuses control characters refuses text it cannot
// classify.

#include <string>

namespace TessivaneSensors::IcuLibrary {

/// Whether ICU has been loaded into this process (by a call made so far).
bool isLoaded();

/// Why ICU is unavailable, after a failed first use; empty otherwise.
std::string loadError();

}  // namespace TessivaneSensors::IcuLibrary
