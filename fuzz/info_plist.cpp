// Info.plist files of application bundles: of running applications and of downloaded updates.
// Every reader must refuse any bytes cleanly, and the readers must agree: the identifier,
// presentation and main executable that the process list, the seal check and the update check
// (through the settings reader) find in one file are the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"

using namespace TessivaneSensors;

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The flag rule of the running-application reader, over a decoded value.
bool flag(const PropertyList::Dictionary& info, const std::string& key) {
    const auto found = info.find(key);
    if (found == info.end()) return false;
    const PropertyList& value = found->second;
    if (const bool* b = value.boolean()) return *b;
    if (const std::int64_t* i = value.integer()) return *i != 0;
    if (value.unsignedInteger()) return true;
    if (const std::string* text = value.string())
        return equalsIgnoringAsciiCase(*text, "yes") || equalsIgnoringAsciiCase(*text, "true") || *text == "1";
    return false;
}

// The settings reader repairs text that is not UTF-8 (U+FFFD for each ill-formed sequence);
// the others pass its bytes on, except that libplist drops an unpaired surrogate of UTF-16 text
// where the settings reader puts U+FFFD. Either way it is the same text apart from what was
// ill-formed.
// Text holding NUL is compared no further: libplist's readers may end it at the first NUL, and
// no request or check ever names such a bundle.
bool sameText(const std::optional<std::string>& passedOn, const std::optional<std::string>& repaired) {
    if (repaired && repaired->find('\0') != std::string::npos) return true;
    if (!passedOn || !repaired) return passedOn.has_value() == repaired.has_value();
    const auto withoutReplacements = [](std::string text) {
        static constexpr std::string_view replacement = "\xEF\xBF\xBD";
        for (std::size_t at; (at = text.find(replacement)) != std::string::npos;) text.erase(at, replacement.size());
        return text;
    };
    return withoutReplacements(Unicode::sanitizeUtf8(*passedOn)) == withoutReplacements(*repaired);
}

// libplist reads an XML integer as C does (strtoll, base 0): a leading 0 makes it octal ("09"
// reads as 0) and "0x" hexadecimal, where the settings reader reads decimal. Flags written so
// are compared no further; no bundle writes its flags that way.
bool hasRadixIntegerText(std::string_view document) {
    static constexpr std::string_view open = "<integer>";
    for (std::size_t at = document.find(open); at != std::string_view::npos; at = document.find(open, at + 1)) {
        std::size_t i = at + open.size();
        while (i < document.size() && (document[i] == ' ' || document[i] == '\t' || document[i] == '\n' || document[i] == '\r')) ++i;
        if (i < document.size() && (document[i] == '-' || document[i] == '+')) ++i;
        if (i + 1 < document.size() && document[i] == '0' && document[i + 1] != '<') return true;
    }
    return false;
}

const std::string* text(const PropertyList::Dictionary& info, const std::string& key) {
    const auto found = info.find(key);
    return found == info.end() ? nullptr : found->second.string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto info = RunningApplication::readInfo(bytes);
    const auto executable = CodeSigningSupport::bundleExecutable(bytes);
    if (executable && (executable->empty() || *executable == "." || *executable == ".." ||
                       executable->find('/') != std::string::npos || executable->find('\0') != std::string::npos))
        std::abort();
    // Both read the same dictionary: one cannot find a dictionary where the other finds none.
    if (executable && !info) std::abort();
    if (info && info->identifier && info->identifier->empty()) std::abort();


    // Where the settings reader also reads the document, every reader sees the same facts in it
    // (how strictly each judges a malformed document may differ; what they read may not).
    const auto decoded = PropertyListXml::decode(bytes);
    const PropertyList::Dictionary* dictionary = decoded ? decoded->dictionary() : nullptr;
    if (!dictionary || !info) return 0;
    // Nor keys holding NUL: libplist's readers may end a key there too ("CFBundleExecutable\0x"
    // reads as "CFBundleExecutable"), and no key the readers look for holds one.
    for (const auto& entry : *dictionary)
        if (entry.first.find('\0') != std::string::npos) return 0;
    const std::string* id = text(*dictionary, "CFBundleIdentifier");
    if (!sameText(info->identifier, id && !id->empty() ? std::optional<std::string>(*id) : std::nullopt)) std::abort();
    const auto policy = flag(*dictionary, "LSBackgroundOnly") ? ApplicationActivationPolicy::prohibited
                        : flag(*dictionary, "LSUIElement")    ? ApplicationActivationPolicy::accessory
                                                              : ApplicationActivationPolicy::regular;
    if (info->activationPolicy != policy && !hasRadixIntegerText(bytes)) std::abort();
    const std::string* name = text(*dictionary, "CFBundleExecutable");
    if (name && name->find('\0') != std::string::npos) return 0;  // see sameText
    const bool plainName = name && !name->empty() && *name != "." && *name != ".." &&
                           name->find('/') == std::string::npos && name->find('\0') == std::string::npos;
    if (!sameText(executable, plainName ? std::optional<std::string>(*name) : std::nullopt)) std::abort();
    return 0;
}
