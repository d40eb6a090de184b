#include "tools/support/HomeRelativePath.h"

#include "TessivaneSensors/wire/StorageDirectoryRequest.h"
#include "tools/support/ToolCommandLine.h"

namespace TessivaneSensors::ToolCommandLine {

std::string homeRelativePath(std::string_view text, std::string_view home) {
    std::string_view path = text;
    if (path == "~") {
        path = {};
    } else if (path.starts_with("~/")) {
        path.remove_prefix(2);
    } else if (path.starts_with('/')) {
        // Lexically below the home folder: the companion opens each part on the way without
        // following a link, so a path that reaches the home through a link names nothing it sizes.
        std::string_view folder = home;
        while (folder.ends_with('/')) folder.remove_suffix(1);
        const bool inHome = home.starts_with('/') && path.starts_with(folder) &&
                            (path.size() == folder.size() || path[folder.size()] == '/');
        if (!inHome)
            throw UsageError("disk takes a folder in the home folder" +
                             (home.starts_with('/') ? " (" + printable(home) + ")" : std::string()) + ", not '" +
                             printable(text) + "'");
        path.remove_prefix(folder.size());
        if (path.starts_with('/')) path.remove_prefix(1);
    }
    while (path.ends_with('/')) path.remove_suffix(1);
    if (text.empty() || !StorageDirectoryRequest::validPath(path, true))
        throw UsageError("disk takes a folder relative to the home folder, without \".\", \"..\" or empty parts, not '" +
                         printable(text) + "'");
    return std::string(path);
}

}  // namespace TessivaneSensors::ToolCommandLine
