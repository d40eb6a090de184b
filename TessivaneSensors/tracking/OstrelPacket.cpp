// Packet lines: splitting, the common fields and the page bookkeeping of the builder, the
// placeholders, delivery ids, the JSON text of action data, the location and the encoding.

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/Base64.h"
#include "TessivaneSensors/platform/RandomBytes.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"

namespace TessivaneSensors {

using namespace OstrelInternal;

namespace {

// Used as the file name in logError reports.
constexpr std::string_view filename = "TessivaneSensors/ostrel";
// The 52 ASCII letters, one of which is chosen at random to lead each encoded packet.
constexpr std::string_view initialChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Bytes in this set pass through encodeURIComponent unchanged; every other byte is
// percent-encoded.
constexpr std::string_view uriComponentCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()";

/// Random bytes for delivery ids and delays, drawn from the kernel a few hundred at a time: a
/// page view needs 16, and a system call for each cost more than the rest of the page view.
/// One pool per thread (tracking runs on the main thread); a forked child starts with an empty
/// one, so that it never repeats its parent's ids.
class RandomPool {
public:
    static RandomPool& own() {
        static const bool registered = [] {
            ::pthread_atfork(nullptr, nullptr, [] { own().used_ = size; });
            return true;
        }();
        (void)registered;
        thread_local RandomPool pool;
        return pool;
    }

    // Copies as many pooled bytes as remain, refills when the pool is spent, and repeats; asking
    // for 16 bytes with 10 left copies 10, refills, then copies 6.
    void take(std::span<std::uint8_t> out) {
        for (std::size_t given = 0; given < out.size();) {
            if (used_ == size) {
                RandomBytes::fill(bytes_);
                used_ = 0;
            }
            const std::size_t n = std::min(out.size() - given, size - used_);
            std::memcpy(out.data() + given, bytes_.data() + used_, n);
            // Bytes handed out are not kept.
            std::memset(bytes_.data() + used_, 0, n);
            used_ += n;
            given += n;
        }
    }

private:
    static constexpr std::size_t size = 256;  // answered whole by the kernel
    std::array<std::uint8_t, size> bytes_ {};
    // Starting at size makes the first take fill the pool.
    std::size_t used_ = size;
};

std::uint64_t randomWord() {
    std::uint64_t word = 0;
    RandomPool::own().take(std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    return word;
}

std::size_t randomBelow(std::size_t bound) {
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        const std::uint64_t word = randomWord();
        if (word < limit) return static_cast<std::size_t>(word % bound);
    }
}

}  // namespace

namespace OstrelInternal {

// Always yields at least one field: "" gives one empty field, and "a||b" gives "a", "" and "b"; a
// trailing bar adds a trailing empty field.
Fields splitLine(std::string_view line) {
    Fields fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find('|', start);
        if (bar == std::string_view::npos) {
            fields.emplace_back(line.substr(start));
            return fields;
        }
        fields.emplace_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

std::string joinFields(const Fields& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '|';
        line += fields[i];
    }
    return line;
}

std::optional<Fields> splitPacket(std::string_view line) {
    Fields fields = splitLine(line);
    // fields[0] always exists. A page line needs 20 fields, made of its 6 leading fields plus the
    // 14 page fields; other lines need at least 6.
    const bool accepted = fields[0] == "1" ? fields.size() >= 20 : fields.size() >= 6;
    if (accepted) return fields;
    // The session field never reaches a report.
    Fields shown = fields;
    if (shown.size() > 1) shown[1] = "<redacted>";
    nativeLogErrorOnce("Ostrel", "A tracking packet has too few fields and was skipped.", "Ostrel.splitPacket",
                       std::map<std::string, std::string>{{"packet", joinFields(shown)},
                                                          {"fields", std::to_string(fields.size())}});
    return std::nullopt;
}

Fields splitPageFields(std::string_view text, std::string_view location) {
    Fields fields = splitLine(text);
    // Short page fields are padded to 14, so createStringLine can always write index 13.
    if (fields.size() >= 14) return fields;
    nativeLogErrorOnce("Ostrel", "Page fields have too few fields; padding with empty fields.", location,
                       std::map<std::string, std::string>{{"fields", std::string(text)}});
    fields.resize(14);
    return fields;
}

// Rejects an empty field, a leading plus, trailing characters such as "12a", and values that
// overflow 64 bits; a leading minus is accepted.
std::optional<std::int64_t> readInteger(std::string_view field) {
    std::int64_t value = 0;
    if (field.empty()) return std::nullopt;
    const char* first = field.data();
    const char* last = field.data() + field.size();
    if (*first == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Each byte becomes two hex digits, high nibble first, so 16 bytes give 32 characters and 0xA7
// gives "a7".
std::string newDeliveryId() {
    // A version-4 UUID in lower-case hex without its dashes, from the pool's bytes.
    std::array<std::uint8_t, 16> random;
    RandomPool::own().take(random);
    const UUID uuid = UUID::fromRandomBytes(random);
    constexpr std::string_view digits = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        id[2 * i] = digits[uuid.bytes[i] >> 4];
        id[2 * i + 1] = digits[uuid.bytes[i] & 0x0f];
    }
    return id;
}

bool isSafeField(std::string_view value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    const int32_t length = static_cast<int32_t>(value.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Malformed UTF-8 yields a negative code point and is refused, and a bar would split the
        // field; an empty value passes.
        if (c < 0 || c == '|') return false;
        // ASCII has no line or paragraph separators; its controls are C0 and DEL.
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            continue;
        }
        const int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) return false;
    }
    return true;
}

std::optional<std::string> readSessionId() {
    // A missing or non-string setting and an empty string all count as no session;
    // createStringLine then uses the placeholder.
    const auto value = getSetting(std::string("sessionId"), Ostrel::defaults(), std::nullopt);
    if (!value) return std::nullopt;
    const std::string* text = value->string();
    if (!text || text->empty()) return std::nullopt;
    if (!isSafeField(*text)) {
        // A session that would shift the fields of every line counts as absent; its value
        // stays out of the report.
        nativeLogErrorOnce("Ostrel", "The stored session identifier cannot stand in a tracking packet; tracking waits for a usable one.",
                           "Ostrel.readSessionId");
        return std::nullopt;
    }
    return *text;
}

std::string stringify(const NativeAIValue& value) {
    try {
        // Slashes are written unescaped; on an encoding error the failure is logged and the empty
        // string returned.
        return Json::encode(value.toJson(), Json::EncodeOptions{.escapeSlashes = false});
    } catch (const JsonEncodeError&) {
        logError(NativeError("ostrel: action data is not JSON", 1, NativeDetailValue::Map{}), "ostrel.stringify",
                 filename);
        return {};
    }
}

bool matchesLocationSegment(std::string_view value) {
    // A plain scan: no backtracking, and a trailing line break is refused like any other byte.
    if (value.empty() || value.size() > Ostrel::locationSegmentLimit) return false;
    for (char c : value) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string encodeURIComponent(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte on the UTF-8 text with upper-case hex: a space gives %20, and "é" gives
    // %C3%A9.
    for (char c : text) {
        if (uriComponentCharacters.find(c) != std::string_view::npos) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

void fillInSessionId(const std::string& sessionId) {
    auto& s = state();
    // Only lines made before a session was known hold the placeholder; once they are filled in,
    // nothing is split here again.
    for (std::size_t i = 0; i < s.waiting.size() && s.waiting.sessionPlaceholderLines() != 0; ++i) {
        auto fields = splitPacket(s.waiting[i]);
        if (!fields || (*fields)[1] != Ostrel::sessionPlaceholder) continue;
        (*fields)[1] = sessionId;
        s.waiting.replace(i, joinFields(*fields));
    }
    // A page selected while the session was unknown is moved under the real session id, so
    // selectedPage finds it.
    auto placeholder = s.ordinaryPageSelections.find(std::string(Ostrel::sessionPlaceholder));
    if (placeholder != s.ordinaryPageSelections.end()) {
        std::string deliveryId = std::move(placeholder->second);
        s.ordinaryPageSelections.erase(placeholder);
        s.ordinaryPageSelections[sessionId] = std::move(deliveryId);
    }
}

}  // namespace OstrelInternal

std::string Ostrel::createStringLine(int type, const std::string& data) {
    auto& s = state();
    const std::optional<std::string> stored = readSessionId();
    const std::string session = stored ? *stored : std::string(sessionPlaceholder);
    // Placeholders are filled in before selectedPage runs, so a selection made under the
    // placeholder is found under the real id.
    if (stored) fillInSessionId(*stored);
    const PagePtr selected = selectedPage(session);
    const std::int64_t timeOnPage = getTimeOnPage();
    const std::string average = std::to_string(s.timing.averageTime);
    const std::string maximum = std::to_string(s.timing.maxTime);
    const std::string time = std::to_string(timeOnPage);

    if (type != 1) {
        // Non-page lines take the form type, session, delivery id or page placeholder, average,
        // maximum, time, then the data.
        return std::to_string(type) + "|" + session + "|" +
               (selected ? selected->deliveryId : std::string(pagePlaceholder)) + "|" + average + "|" + maximum + "|" +
               time + "|" + data;
    }

    Fields pageFields = splitPageFields(data, "Ostrel.createStringLine");
    const std::string deliveryId = newDeliveryId();
    pageFields[13] = deliveryId;
    const std::string pageData = joinFields(pageFields);
    // The first page, made when no page is known and no pageId is set, starts at time 0; later
    // pages start at the current time on page.
    const std::int64_t start = s.ordinaryPages.empty() && !s.pageId ? 0 : timeOnPage;
    auto page = std::make_shared<OrdinaryPage>(deliveryId, session, start);

    // Claim the lines of this session that wait for a page.
    std::optional<Fields> templateLine;
    bool sawRealUser = false;
    bool sawInteracted = false;
    for (std::size_t i = 0; i < s.waiting.size() && s.waiting.pagePlaceholderLines(session) != 0; ++i) {
        auto fields = splitPacket(s.waiting[i]);
        if (!fields || (*fields)[1] != session || (*fields)[2] != pagePlaceholder) continue;
        // The page start moves back to the earliest time among the claimed lines: a start of 5000
        // with a waiting line at 1200 becomes 1200.
        if (auto value = readInteger((*fields)[5]); value && *value < page->startedTimeOnPage)
            page->startedTimeOnPage = *value;
        // The first claimed line becomes the template, but a later action line (type 6) replaces a
        // template that is not an action line.
        if (!templateLine || ((*templateLine)[0] != "6" && (*fields)[0] == "6")) templateLine = *fields;
        // Action lines carry the location in field 6 and the action name in field 7; this records
        // which of the two flags the claimed lines already carry.
        if ((*fields)[0] == "6" && fields->size() > 7) {
            if ((*fields)[7] == "realuser") sawRealUser = true;
            if ((*fields)[7] == "interacted") sawInteracted = true;
        }
        (*fields)[2] = deliveryId;
        s.waiting.replace(i, joinFields(*fields));
    }
    s.ordinaryPages[deliveryId] = page;
    s.ordinaryPageSelections[session] = deliveryId;
    s.currentOrdinaryPage = page;

    std::string location;
    if (templateLine) {
        // With a template that is not an action line, the location stays empty.
        if ((*templateLine)[0] == "6" && templateLine->size() > 6) location = (*templateLine)[6];
    } else {
        location = readOstrelLocation().value_or("");
    }
    const std::string prefix =
        "6|" + session + "|" + deliveryId + "|" + average + "|" + maximum + "|" + time + "|" + location;
    // Flags set before this page are repeated for it unless a claimed line already carries them,
    // so each page gets each action once.
    if (s.realUser && !sawRealUser) enqueue(prefix + "|realuser|");
    if (s.userInteracted && !sawInteracted) enqueue(prefix + "|interacted|");

    // Page lines carry landingReferrer where other lines carry the delivery id; the delivery id
    // sits inside the page data instead.
    return "1|" + session + "|" + std::string(landingReferrer) + "|" + average + "|" + maximum + "|" + time + "|" +
           pageData;
}

std::optional<std::string> Ostrel::readOstrelLocation() {
    auto& s = state();
    if (!s.selectedOstrelPageId) return std::nullopt;
    std::string location = *s.selectedOstrelPageId;
    // The location reads as "page.section", and is refused when its grapheme count exceeds
    // locationSegmentLimit.
    if (s.selectedOstrelSection) location += "." + *s.selectedOstrelSection;
    if (Unicode::graphemeCount(location) > locationSegmentLimit) return std::nullopt;
    return location;
}

std::string Ostrel::encodeString(const std::string& line) {
    // A random letter from initialChars comes first, followed by the base64url form of the line.
    return std::string(1, initialChars[randomBelow(initialChars.size())]) + base64urlEncoded(line);
}

Url Ostrel::getOstrelUrl(const std::string& packet) { return serverUrl("ostrel/" + packet); }

namespace OstrelInternal {

// The top 53 bits of a random word times 2^-53 give evenly spaced values in [0, 1).
double randomUnit() { return static_cast<double>(randomWord() >> 11) * 0x1.0p-53; }

}  // namespace OstrelInternal
}  // namespace TessivaneSensors
