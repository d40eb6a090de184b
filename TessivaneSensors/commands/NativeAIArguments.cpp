/*
 * Reads typed values out of one call's argument map. Each optional reader looks the name up and
 * returns absent only when the key is missing; a present entry of the wrong kind throws
 * NativeAIError. Each required reader wraps its optional twin and turns absent into an error. The
 * UUID and date readers first go through optionalString, so a non-string entry fails with the
 * string message before any parsing. parseDate turns a fixed-layout date-time text into
 * nanoseconds in UTC, and json re-encodes an entry and parses it back as an nlohmann document.
 */
#include "TessivaneSensors/commands/NativeAIArguments.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Reads `count` digits at `at`; absent unless all are digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // The bounds check comes first, so a short text yields absent instead of being read past its
    // end. For example, asking for seconds at 17 in a 16-character text fails here.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isDigit(text[i])) return std::nullopt;
        // Counts here are only 2 or 4, so the decimal accumulation stays far inside int range.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<NativeAIArguments::Date> NativeAIArguments::parseDate(std::string_view text) {
    using namespace std::chrono;
    // yyyy-mm-ddThh:mm:ss
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    // A text shorter than 19 characters already fails one of these six reads. That keeps the
    // separator checks on the next lines inside the text.
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // date.ok() refuses impossible days such as February 30. The caps refuse hour 24 and a leap
    // second of 60.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    std::size_t at = 19;
    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        long long nanos = 0;
        while (at < text.size() && isDigit(text[at])) {
            // Only the first nine fraction digits count, which is nanosecond precision; later
            // digits are consumed and dropped. For example, ".1234567891" gives 123456789 ns.
            if (at - start < 9) nanos = nanos * 10 + (text[at] - '0');
            ++at;
        }
        // A dot with no digit after it is refused.
        if (at == start) return std::nullopt;
        // A short fraction is scaled up to nanoseconds: ".5" has one digit and is multiplied by 10
        // eight times, giving 500000000 ns.
        for (std::size_t n = at - start; n < 9; ++n) nanos *= 10;
        fraction = nanoseconds(nanos);
    }

    minutes offset{0};
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool negative = text[at] == '-';
        // The offset layout is sign, hh, ':', mm. Once the minutes read succeeds, index at+3 is
        // known to lie inside the text.
        auto offsetHours = digits(text, at + 1, 2), offsetMinutes = digits(text, at + 4, 2);
        if (!offsetHours || !offsetMinutes || text[at + 3] != ':' || *offsetHours > 23 || *offsetMinutes > 59)
            return std::nullopt;
        offset = hours(*offsetHours) + minutes(*offsetMinutes);
        if (negative) offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    // Any characters left after the zone make the whole text invalid.
    if (at != text.size()) return std::nullopt;

    Date local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
    // Subtracting the offset converts local time to UTC: "12:00:00+02:00" becomes 10:00:00 UTC,
    // and "-05:00" adds five hours.
    return local - offset;
}

std::optional<std::string> NativeAIArguments::optionalString(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    const std::optional<std::string_view> text = it->second.stringValue();
    // A present entry that is not a string, null included, is an error rather than absent.
    if (!text) throw NativeAIError("Missing string: " + name);
    return std::string(*text);
}

std::string NativeAIArguments::string(const std::string& name) const {
    auto text = optionalString(name);
    if (!text) throw NativeAIError("Missing string: " + name);
    return *text;
}

std::optional<double> NativeAIArguments::optionalNumber(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    auto number = it->second.numberValue();
    // NaN and infinities are reported as missing, so callers only ever see finite values.
    if (!number || !std::isfinite(*number)) throw NativeAIError("Missing finite number: " + name);
    return *number;
}

double NativeAIArguments::number(const std::string& name) const {
    auto number = optionalNumber(name);
    if (!number) throw NativeAIError("Missing finite number: " + name);
    return *number;
}

std::optional<bool> NativeAIArguments::optionalBoolean(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    auto flag = it->second.boolValue();
    if (!flag) throw NativeAIError("Missing boolean: " + name);
    return *flag;
}

bool NativeAIArguments::boolean(const std::string& name) const {
    auto flag = optionalBoolean(name);
    if (!flag) throw NativeAIError("Missing boolean: " + name);
    return *flag;
}

std::optional<UUID> NativeAIArguments::optionalUUID(const std::string& name) const {
    auto text = optionalString(name);
    if (!text) return std::nullopt;
    auto uuid = UUID::parse(*text);
    if (!uuid) throw NativeAIError("Invalid UUID: " + name);
    return *uuid;
}

UUID NativeAIArguments::uuid(const std::string& name) const {
    auto uuid = optionalUUID(name);
    // An absent UUID or date reuses the string message, since the text form is what is missing.
    if (!uuid) throw NativeAIError("Missing string: " + name);
    return *uuid;
}

std::optional<NativeAIArguments::Date> NativeAIArguments::optionalDate(const std::string& name) const {
    auto text = optionalString(name);
    if (!text) return std::nullopt;
    auto date = parseDate(*text);
    if (!date) throw NativeAIError("Invalid ISO 8601 date: " + name);
    return *date;
}

NativeAIArguments::Date NativeAIArguments::date(const std::string& name) const {
    auto date = optionalDate(name);
    if (!date) throw NativeAIError("Missing string: " + name);
    return *date;
}

nlohmann::json NativeAIArguments::json(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw NativeAIError("Missing argument: " + name);
    // The entry is written with the module's own encoder and read back, so the result matches the
    // encoder's output. An entry the encoder refuses throws from this step.
    const std::string text = it->second.encode();
    // A real number stays one even where its digits name an integer (1e19): the command layer
    // keeps the kind of every number it was given.
    return Json::parseOrThrow(text, text.size(), Json::Numbers::asWritten);
}

}  // namespace TessivaneSensors
