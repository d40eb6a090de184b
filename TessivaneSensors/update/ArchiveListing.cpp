/*
 * Judges an archive tool's verbose listing before the archive is unpacked. `refusal` first splits
 * off the last line and checks it with `formatRefusal`. It then passes every earlier line to
 * `parseLine`, which cuts eight fields and keeps the rest as the escaped name. Each entry must be
 * a file or folder, carry no set-id bit and pass `nameRefusal`, while entry and byte counts build
 * up against `Limits`. The first rule broken comes back as text, and absent means the archive may
 * be unpacked.
 */
#include "TessivaneSensors/update/ArchiveListing.h"

#include <charconv>
#include <vector>

namespace TessivaneSensors::ArchiveListing {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

/// Why `name` could leave the extraction target, or absent.
std::optional<std::string> nameRefusal(std::string_view name, bool folder) {
    if (name.empty()) return "an entry without a name";
    if (name.front() == '/') return "an absolute name";
    std::string_view rest = name;
    // Only a folder loses one trailing slash, so folder "a/b/" is judged as "a/b", while a file
    // named "a/" keeps it and fails on its empty last component.
    if (folder && rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    // Checks components left to right: "a//b" stops at the empty middle part and "a/../b" at "..",
    // and the last part is checked before `npos` ends the loop.
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty()) return "an empty name component";
        if (part == "." || part == "..") return "a \".\" or \"..\" name component";
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::nullopt;
}

constexpr std::string_view formatPrefix = "Archive Format: ";
constexpr std::string_view compressionSeparator = ",  Compression: ";

/// Why the format line (the listing's last) does not name a zip archive read without outer
/// compression, or absent.
std::optional<std::string> formatRefusal(std::string_view line) {
    if (line.substr(0, formatPrefix.size()) != formatPrefix) return "the listing does not name the archive's format";
    line.remove_prefix(formatPrefix.size());
    // The last separator is taken, so the compression is whatever follows the final ",
    // Compression: " on the line.
    const std::size_t separator = line.rfind(compressionSeparator);
    if (separator == std::string_view::npos) return "the listing does not name the archive's compression";
    const std::string_view format = line.substr(0, separator);
    const std::string_view compression = line.substr(separator + compressionSeparator.size());
    // Accepts "ZIP" alone or "ZIP " followed by a variant such as "ZIP 2.0 (deflation)"; a word
    // that only begins with "ZIP" is refused.
    if (format.substr(0, 4) != "ZIP " && format != "ZIP") return "not a zip archive: " + std::string(format);
    if (compression != "none") return "a zip archive inside " + std::string(compression) + " compression";
    return std::nullopt;
}

}  // namespace

// True only for a nine-character string with 's' or 'S' at index 2 (owner execute) or index 5
// (group execute); a 't' or 'T' at index 8 does not count.
bool Entry::setId() const {
    return permissions.size() == 9 && (permissions[2] == 's' || permissions[2] == 'S' || permissions[5] == 's' ||
                                       permissions[5] == 'S');
}

std::optional<Entry> parseLine(std::string_view line) {
    // Eight whitespace-separated fields, then one space, then the name (which may itself begin
    // with spaces).
    std::vector<std::string_view> fields;
    std::size_t position = 0;
    // Each pass skips spaces and tabs, then takes one run of other characters; a line that ends
    // before the eighth run yields absent.
    while (fields.size() < 8) {
        while (position < line.size() && isSpace(line[position])) ++position;
        const std::size_t start = position;
        while (position < line.size() && !isSpace(line[position])) ++position;
        if (start == position) return std::nullopt;
        fields.push_back(line.substr(start, position - start));
    }
    // Exactly one space is consumed after the date, so further leading spaces stay part of the
    // name.
    if (position >= line.size() || line[position] != ' ') return std::nullopt;
    Entry entry;
    entry.name = std::string(line.substr(position + 1));

    const std::string_view mode = fields[0];
    // Needs the type character plus nine permission characters; any longer mode keeps only
    // characters 1 to 9.
    if (mode.size() < 10) return std::nullopt;
    entry.type = mode[0];
    entry.permissions = std::string(mode.substr(1, 9));
    const std::string_view size = fields[4];
    // The size is read only for files and folders and must be all digits, so "12k" or "-1" makes
    // the line unreadable.
    if (entry.type == '-' || entry.type == 'd') {
        const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), entry.size);
        if (error != std::errc() || end != size.data() + size.size() || entry.size < 0) return std::nullopt;
    }
    return entry;
}

std::optional<std::string> refusal(std::string_view listing, const Limits& limits) {
    // The format line comes last: judged first, so that nothing of another format is read as
    // entries at all.
    if (!listing.empty() && listing.back() == '\n') listing.remove_suffix(1);
    const std::size_t lastBreak = listing.rfind('\n');
    const std::string_view formatLine = lastBreak == std::string_view::npos ? listing : listing.substr(lastBreak + 1);
    if (auto why = formatRefusal(formatLine)) return why;
    // The remainder keeps the line feed after the last entry, which the loop below treats as the
    // end of input.
    listing = lastBreak == std::string_view::npos ? std::string_view{} : listing.substr(0, lastBreak + 1);

    std::int64_t entries = 0;
    std::int64_t total = 0;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        if (line.empty() && listing.empty()) break;  // the final line feed

        // The count goes up before the line is parsed, so with the default limit the 8193rd line
        // refuses on the count alone.
        if (++entries > limits.maximumEntries) return "more than " + std::to_string(limits.maximumEntries) + " entries";
        const std::optional<Entry> entry = parseLine(line);
        if (!entry) return "an unreadable listing line";
        if (entry->type != '-' && entry->type != 'd') return "an entry that is neither a file nor a folder: " + entry->name;
        if (entry->setId()) return "a set-user-ID or set-group-ID entry: " + entry->name;
        if (auto why = nameRefusal(entry->name, entry->type == 'd'))
            return entry->name.empty() ? *why : *why + ": " + entry->name;
        if (entry->type == '-') {
            // Only file sizes count. Two files of 300 MiB each pass the per-file bound of
            // 536870912, but the second brings the total to 629145600 and is refused.
            if (entry->size > limits.maximumFileBytes) return "a file larger than allowed: " + entry->name;
            total += entry->size;
            if (total > limits.maximumTotalBytes) return "more content than allowed";
        }
    }
    if (entries == 0) return "an empty archive";
    return std::nullopt;
}

}  // namespace TessivaneSensors::ArchiveListing
