/*
 * Parses the per-process "status" and "io" texts of /proc into typed fields and derives a fixed
 * 16-byte executable identity. A shared line walker hands each "key:value" pair to a per-format
 * visitor, and a word splitter cuts each value into words without allocating. Any visitor that
 * returns false rejects the whole text. A line that is absent only leaves its field empty. The
 * identity packs the file facts into bytes, hashes them, and keeps the leading digest bytes, which
 * `hex` then prints.
 */
#include "TessivaneSensors/platform/process/ProcessStatus.h"
#include "TessivaneSensors/platform/Sha256.h"


#include <array>
#include <charconv>
#include <limits>

namespace TessivaneSensors {
namespace {

bool parseUnsigned(std::string_view token, std::uint64_t& out) {
    // Signs are refused up front because from_chars would accept '-' for an unsigned type and wrap
    // it.
    if (token.empty() || token.front() == '-' || token.front() == '+') return false;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    return error == std::errc() && end == token.data() + token.size();
}

// The words of `text` separated by spaces and tabs: the first N in `out`, and how many there are
// in all. (Every process of a walk has its status parsed: nothing is allocated.)
template <std::size_t N>
std::size_t words(std::string_view text, std::array<std::string_view, N>& out) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) {
            // Words past N are still counted, so callers can demand an exact count, as "Uid"
            // demands four.
            if (count < N) out[count] = text.substr(start, i - start);
            ++count;
        }
    }
    return count;
}

// Calls `visit(key, value)` for every "key:value" line.
template <typename Visit>
bool forEachLine(std::string_view text, Visit visit) {
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        auto colon = line.find(':');
        // A line without a colon is skipped rather than treated as malformed.
        if (colon == std::string_view::npos) continue;
        // The value keeps its leading spaces and tabs; `words` strips them later.
        if (!visit(line.substr(0, colon), line.substr(colon + 1))) return false;
    }
    return true;
}

// "  1234 kB" → bytes.
bool parseKilobytes(std::string_view value, std::optional<std::uint64_t>& out) {
    std::array<std::string_view, 2> parts;
    std::uint64_t kilobytes = 0;
    if (words(value, parts) != 2 || parts[1] != "kB" || !parseUnsigned(parts[0], kilobytes)) return false;
    // The limit check keeps the multiplication from wrapping; "1234 kB" gives 1234 × 1024 =
    // 1263616 bytes.
    if (kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024) return false;
    out = kilobytes * 1024;
    return true;
}

}  // namespace

std::optional<std::uint64_t> ProcessStatus::physicalFootprint() const {
    // For example, 4096 anonymous bytes and 8192 swapped bytes give 12288.
    if (!residentAnonymousBytes || !swappedBytes) return std::nullopt;
    if (*swappedBytes > std::numeric_limits<std::uint64_t>::max() - *residentAnonymousBytes) return std::nullopt;
    return *residentAnonymousBytes + *swappedBytes;
}

std::optional<ProcessStatus> ProcessStatus::parse(std::string_view text) {
    ProcessStatus status;
    bool haveUid = false;
    bool ok = forEachLine(text, [&](std::string_view key, std::string_view value) {
        if (key == "State") {
            std::array<std::string_view, 1> letter;
            // Only the first character of the first word is kept: "S (sleeping)" gives 'S'. An
            // empty value leaves '?'.
            if (words(value, letter) > 0) status.state = letter[0].front();
        } else if (key == "Uid") {
            std::array<std::string_view, 4> ids;
            std::uint64_t real = 0;
            std::uint64_t effective = 0;
            // Only the first two of the four words are kept, as the real and effective ids, but
            // all four must be there.
            if (words(value, ids) != 4 || !parseUnsigned(ids[0], real) || !parseUnsigned(ids[1], effective)) return false;
            // Values that do not fit uid_t are refused rather than truncated.
            if (real > std::numeric_limits<uid_t>::max() || effective > std::numeric_limits<uid_t>::max()) return false;
            status.realUid = static_cast<uid_t>(real);
            status.effectiveUid = static_cast<uid_t>(effective);
            haveUid = true;
        } else if (key == "TracerPid") {
            std::array<std::string_view, 1> parts;
            std::uint64_t tracer = 0;
            if (words(value, parts) != 1 || !parseUnsigned(parts[0], tracer) ||
                tracer > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
                return false;
            status.tracerPid = static_cast<pid_t>(tracer);
        } else if (key == "RssAnon") {
            // A present but malformed memory line rejects the whole status. A missing one leaves
            // the field absent.
            return parseKilobytes(value, status.residentAnonymousBytes);
        } else if (key == "VmSwap") {
            return parseKilobytes(value, status.swappedBytes);
        } else if (key == "VmRSS") {
            return parseKilobytes(value, status.residentBytes);
        }
        return true;
    });
    // The owner is the only required line, since callers filter on it.
    if (!ok || !haveUid) return std::nullopt;
    return status;
}

std::optional<ProcessIO> ProcessIO::parse(std::string_view text) {
    std::optional<std::uint64_t> read;
    std::optional<std::uint64_t> write;
    bool ok = forEachLine(text, [&](std::string_view key, std::string_view value) {
        // Other counters are ignored. If a key repeats, its last value wins.
        if (key != "read_bytes" && key != "write_bytes") return true;
        std::array<std::string_view, 1> parts;
        std::uint64_t number = 0;
        if (words(value, parts) != 1 || !parseUnsigned(parts[0], number)) return false;
        (key == "read_bytes" ? read : write) = number;
        return true;
    });
    if (!ok || !read || !write) return std::nullopt;
    return ProcessIO{*read, *write};
}

std::optional<ExecutableIdentity> ExecutableIdentity::of(std::uint64_t device, std::uint64_t inode, std::uint64_t size,
                                          std::int64_t modifiedSeconds, std::int64_t modifiedNanoseconds) {
    // Fixed-width little-endian fields, so the digest does not depend on text formatting.
    std::uint8_t input[40];
    // The signed times are converted modulo 2^64, so a negative value still gives 8 definite
    // bytes.
    const std::uint64_t fields[5] = {device, inode, size, static_cast<std::uint64_t>(modifiedSeconds),
                                     static_cast<std::uint64_t>(modifiedNanoseconds)};
    for (int field = 0; field < 5; ++field) {
        // Byte 0 of each 8-byte slot is the lowest: device 0x0102 becomes 02 01 00 00 00 00 00 00.
        for (int byte = 0; byte < 8; ++byte) input[field * 8 + byte] = static_cast<std::uint8_t>(fields[field] >> (8 * byte));
    }
    const std::string digest = Sha256::digest(std::string_view(reinterpret_cast<const char*>(input), sizeof input));
    ExecutableIdentity identity;
    // The first 16 characters of the digest string become the identity bytes.
    for (std::size_t i = 0; i < identity.bytes.size(); ++i) identity.bytes[i] = static_cast<std::uint8_t>(digest[i]);
    return identity;
}

std::string ExecutableIdentity::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (auto byte : bytes) {
        // High nibble first, so byte 0xa7 prints as "a7".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

}  // namespace TessivaneSensors
