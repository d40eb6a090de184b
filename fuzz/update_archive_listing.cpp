// Listings of update archives, as the archive tool prints them: whatever the text, the rules
// never crash, and an accepted listing names only files and folders with safe relative names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessivaneSensors/update/ArchiveListing.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view listing(reinterpret_cast<const char*>(data), size);
    if (ArchiveListing::refusal(listing)) return 0;
    // The last line names the format, not an entry.
    if (!listing.empty() && listing.back() == '\n') listing.remove_suffix(1);
    const std::size_t lastBreak = listing.rfind('\n');
    listing = lastBreak == std::string_view::npos ? std::string_view{} : listing.substr(0, lastBreak + 1);
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        if (line.empty() && listing.empty()) break;
        const auto entry = ArchiveListing::parseLine(line);
        if (!entry || (entry->type != '-' && entry->type != 'd') || entry->setId() || entry->name.empty() ||
            entry->name.front() == '/' || entry->name == ".." || entry->name.find("/../") != std::string::npos ||
            entry->name.rfind("../", 0) == 0)
            std::abort();
    }
    return 0;
}
