#pragma once

// The folder a person names for sizing, as the example client's `disk` request takes it: the
// relative path the storage request carries (empty for the home folder itself). A shell writes
// a folder in the home in several ways, and each is taken:
//  - relative to the home folder ("Documents", "Documents/" from tab completion);
//  - "~/Documents" or "~" (quoted, so that the shell left the tilde alone);
//  - an absolute path in the home folder ("/home/ana/Documents", what the shell makes of an
//    unquoted ~/Documents).
// Trailing slashes are dropped. What is left must pass the storage request's relative-path rule;
// this is the client's reading of its command line, the wire takes only the relative form.

#include <string>
#include <string_view>

namespace TessivaneSensors::ToolCommandLine {

/// The relative path of the folder `text` names in `home` (the home folder the companion sizes
/// in, an absolute path; an empty one refuses every absolute `text`). Throws `UsageError`, saying
/// what is taken, for an empty text, an absolute path outside `home`, or a path the relative-path
/// rule refuses ("..", "." or empty parts).
std::string homeRelativePath(std::string_view text, std::string_view home);

}  // namespace TessivaneSensors::ToolCommandLine
