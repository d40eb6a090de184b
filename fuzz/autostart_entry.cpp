// The login item's autostart entry. Whatever the user, the desktop or another program left in
// the entry, reading it gives "enabled" or "requires approval" and nothing else; the entry
// written for any executable path reads as enabled, and its Exec= line gives back exactly that
// path to a desktop that unescapes it by the desktop-entry rules, or the path is refused.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TessivaneSensors/companion/SystemSensorCompanionLogin.h"

using namespace TessivaneSensors;
namespace fs = std::filesystem;

namespace {

using Status = SensorCompanionLoginControlling::Status;

const fs::path& configHome() {
    static const fs::path path = [] {
        std::string pattern = (fs::temp_directory_path() / "tessivane-fuzz-autostart-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        static const fs::path made(pattern);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        ::setenv("XDG_CONFIG_HOME", made.c_str(), 1);
        fs::create_directories(made / "autostart");
        return made;
    }();
    return path;
}

// The argument of an Exec= value as a desktop reads it: the value's own escapes first
// ("\\s", "\\n", "\\t", "\\r", "\\\\"), then one double-quoted argument whose "\\" escapes '"',
// '`', '$' and '\\', with "%%" standing for "%". Absent when the value is not one such argument.
std::optional<std::string> execArgument(std::string_view value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            unescaped += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's': unescaped += ' '; break;
            case 'n': unescaped += '\n'; break;
            case 't': unescaped += '\t'; break;
            case 'r': unescaped += '\r'; break;
            case '\\': unescaped += '\\'; break;
            default: return std::nullopt;
        }
    }
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') return std::nullopt;
    std::string argument;
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (c == '"' || c == '`' || c == '$') return std::nullopt;  // must have been escaped
        if (c == '\\') {
            if (i + 2 >= unescaped.size()) return std::nullopt;
            c = unescaped[++i];
            if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
        } else if (c == '%') {
            if (i + 2 >= unescaped.size() || unescaped[i + 1] != '%') return std::nullopt;
            ++i;
        }
        argument += c;
    }
    return argument;
}

std::optional<std::string> execValue(const std::string& entry) {
    std::size_t start = 0;
    while (start < entry.size()) {
        std::size_t end = entry.find('\n', start);
        if (end == std::string::npos) end = entry.size();
        const std::string_view line(entry.data() + start, end - start);
        if (line.starts_with("Exec=")) return std::string(line.substr(5));
        start = end + 1;
    }
    return std::nullopt;
}

Status statusOf(std::string_view contents) {
    const fs::path entry = configHome() / "autostart" / std::string(SystemSensorCompanionLogin::entryName);
    {
        std::ofstream out(entry, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out.flush()) std::abort();
    }
    SystemSensorCompanionLogin login(fs::path("/opt/Example.app/Contents/MacOS/Example"));
    return login.status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)configHome();

    const Status found = statusOf(bytes);
    if (found != Status::enabled && found != Status::requiresApproval) std::abort();

    // The same bytes as the path of the executable.
    const std::string path = "/" + std::string(bytes);
    std::string quoted;
    try {
        quoted = SystemSensorCompanionLogin::quotedExecArgument(path);
    } catch (const std::invalid_argument&) {
        for (const char c : path)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return 0;
        std::abort();  // refused without a control character
    }
    if (execArgument(quoted) != path) std::abort();
    const std::string entry = SystemSensorCompanionLogin::entryText(path);
    if (execValue(entry) != quoted) std::abort();
    if (statusOf(entry) != Status::enabled) std::abort();
    return 0;
}
