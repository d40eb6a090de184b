/*
 * Reads an application bundle's Info.plist from disk and answers simple questions about its keys.
 * `read` is the usual entry: `readDocument` opens and checks the file and reads its bytes,
 * `decode` turns them into a property list, and `read` keeps it only when it is a dictionary.
 * `text` and `flag` then look up single keys in that dictionary.
 */
#include "TessivaneSensors/platform/prefs/InfoPlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/SmallFile.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::InfoPlist {

// Size is checked before any parsing, so an oversized document costs nothing to refuse.
std::optional<PropertyList> decode(std::string_view document) {
    if (document.empty() || document.size() > maximumBytes) return std::nullopt;
    return PropertyListXml::decode(document);
}

std::optional<std::string> readDocument(const std::filesystem::path& file, std::error_code& error) {
    const auto fail = [&](int why) -> std::optional<std::string> {
        error = std::error_code(why, std::generic_category());
        return std::nullopt;
    };
    // Checks are made with fstat on the opened descriptor, not on the path, so the file checked is
    // the file read.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(errno);
    if (!S_ISREG(info.st_mode)) return fail(EINVAL);
    // The st_size check refuses early; readOpen is bounded by maximumBytes again in case the file
    // grows after fstat.
    if (static_cast<std::uintmax_t>(info.st_size) > maximumBytes) return fail(EFBIG);
    return SmallFile::readOpen(fd.get(), maximumBytes, error);
}

std::optional<PropertyList::Dictionary> read(const std::filesystem::path& file) {
    std::error_code error;
    // The reason for a failure is dropped; callers of `read` see only absence.
    const std::optional<std::string> bytes = readDocument(file, error);
    if (!bytes) return std::nullopt;
    auto value = decode(*bytes);
    // A document whose top value is not a dictionary, such as an array, reads as absent.
    if (!value || !value->dictionary()) return std::nullopt;
    return std::move(*value->dictionary());
}

const std::string* text(const PropertyList::Dictionary& info, const std::string& key) {
    const auto found = info.find(key);
    return found == info.end() ? nullptr : found->second.string();
}

bool flag(const PropertyList::Dictionary& info, const std::string& key) {
    const auto found = info.find(key);
    if (found == info.end()) return false;
    const PropertyList& value = found->second;
    if (const bool* b = value.boolean()) return *b;
    if (const std::int64_t* i = value.integer()) return *i != 0;
    if (value.unsignedInteger()) return true;  // never zero
    if (const std::string* text = value.string())
        return Ascii::equalsIgnoringCase(*text, "yes") || Ascii::equalsIgnoringCase(*text, "true") || *text == "1";
    return false;
}

}  // namespace TessivaneSensors::InfoPlist
