#pragma once

// A reader of JSON text that hands what it reads to a handler, event by event, and holds
// nothing itself but the stack of open containers and the text of the token at hand: the
// reader behind the shared JSON value, whose requests come 8 MiB at a time.
//
// It takes the texts nlohmann's parser takes and reports the same events with the same values
// (the differential fuzz target holds it to that), save one: nlohmann reads a NUL byte as the
// end of the input (`[1]\0junk` reads as `[1]`), while this reader refuses any text holding a
// NUL (the fuzz target requires the refusal and compares only texts without one). It takes
// RFC 8259 JSON after an optional UTF-8 byte-order mark; strings of well-formed UTF-8 (RFC 3629), control characters escaped, "\u"
// surrogates in pairs; a whole number is `number_unsigned` when it is not negative and fits 64
// bits, `number_integer` when it is negative and fits, and otherwise, like every number written
// with a fraction or an exponent, `number_float`, refused when it is too large for a double.
// nlohmann's own lexer keeps every character of a run without strings or numbers for its error
// messages, which for `[{},{},...]` is the whole text again; this one keeps none.
//
// The handler has nlohmann's SAX interface (null, boolean, number_integer, number_unsigned,
// number_float with the number's text, string, start_object, key, end_object, start_array,
// end_array); an event it answers false to stops the reading.

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <locale.h>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/Ascii.h"

namespace TessivaneSensors::Json {

/// What a handler takes a string value in: its `Text` when it names one (the shared value reads
/// long texts straight into page memory), else std::string, like a key.
template <class Handler>
struct TextOf {
    using type = std::string;
};
template <class Handler>
    requires requires { typename Handler::Text; }
struct TextOf<Handler> {
    using type = typename Handler::Text;
};

template <class Handler>
class EventParser {
public:
    EventParser(std::string_view text, Handler& handler) : text_(text), handler_(handler) {}

    /// True when the whole text is one JSON value and the handler took every event.
    bool parse() {
        if (!skipByteOrderMark()) return false;
        for (;;) {
            // A value is expected here.
            skipWhitespace();
            if (atEnd()) return false;
            const char c = text_[position_];
            if (c == '{') {
                ++position_;
                if (!handler_.start_object(unknownSize)) return false;
                skipWhitespace();
                if (peek('}')) {
                    ++position_;
                    if (!handler_.end_object()) return false;
                } else {
                    open_.push_back(true);
                    if (!readKey()) return false;
                    continue;
                }
            } else if (c == '[') {
                ++position_;
                if (!handler_.start_array(unknownSize)) return false;
                skipWhitespace();
                if (peek(']')) {
                    ++position_;
                    if (!handler_.end_array()) return false;
                } else {
                    open_.push_back(false);
                    continue;
                }
            } else if (!readScalar()) {
                return false;
            }
            // A value is complete: close the containers it completes, up to one that goes on.
            for (;;) {
                if (open_.empty()) {
                    skipWhitespace();
                    return atEnd();
                }
                skipWhitespace();
                if (atEnd()) return false;
                const char next = text_[position_++];
                if (next == ',') {
                    if (open_.back() && !readKey()) return false;
                    break;
                }
                if (next != (open_.back() ? '}' : ']')) return false;
                const bool object = open_.back();
                open_.pop_back();
                if (!(object ? handler_.end_object() : handler_.end_array())) return false;
            }
        }
    }

private:
    static constexpr std::size_t unknownSize = static_cast<std::size_t>(-1);

    bool atEnd() const { return position_ >= text_.size(); }
    bool peek(char c) const { return !atEnd() && text_[position_] == c; }
    unsigned byteAt(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }

    bool skipByteOrderMark() {
        if (text_.empty() || byteAt(0) != 0xEF) return true;
        if (text_.size() < 3 || byteAt(1) != 0xBB || byteAt(2) != 0xBF) return false;
        position_ = 3;
        return true;
    }

    void skipWhitespace() {
        while (!atEnd()) {
            const char c = text_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++position_;
        }
    }

    /// An object's key and its colon, with the whitespace around them.
    bool readKey() {
        skipWhitespace();
        if (!peek('"')) return false;
        ++position_;
        if (!readString(token_)) return false;
        if (!handler_.key(token_)) return false;
        skipWhitespace();
        if (!peek(':')) return false;
        ++position_;
        return true;
    }

    bool readScalar() {
        const char c = text_[position_];
        switch (c) {
            case '"':
                ++position_;
                return readString(stringToken_) && handler_.string(stringToken_);
            case 't': return readLiteral("true") && handler_.boolean(true);
            case 'f': return readLiteral("false") && handler_.boolean(false);
            case 'n': return readLiteral("null") && handler_.null();
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return readNumber();
                return false;
        }
    }

    bool readLiteral(std::string_view literal) {
        if (text_.substr(position_, literal.size()) != literal) return false;
        position_ += literal.size();
        return true;
    }

    bool readNumber() {
        const std::size_t start = position_;
        const bool negative = peek('-');
        if (negative) ++position_;
        if (peek('0')) {
            ++position_;
        } else if (!atEnd() && text_[position_] >= '1' && text_[position_] <= '9') {
            while (!atEnd() && Ascii::isDigit(text_[position_])) ++position_;
        } else {
            return false;
        }
        bool whole = true;
        if (peek('.')) {
            ++position_;
            if (atEnd() || !Ascii::isDigit(text_[position_])) return false;
            while (!atEnd() && Ascii::isDigit(text_[position_])) ++position_;
            whole = false;
        }
        if (peek('e') || peek('E')) {
            ++position_;
            if (peek('+') || peek('-')) ++position_;
            if (atEnd() || !Ascii::isDigit(text_[position_])) return false;
            while (!atEnd() && Ascii::isDigit(text_[position_])) ++position_;
            whole = false;
        }
        if (whole) {
            // Up to 18 digits fit 64 bits whatever they are: read at once, with no copy.
            const std::size_t digits = position_ - start - (negative ? 1 : 0);
            if (digits <= 18) {
                std::uint64_t value = 0;
                for (std::size_t i = position_ - digits; i < position_; ++i)
                    value = value * 10 + static_cast<unsigned>(text_[i] - '0');
                if (negative) return handler_.number_integer(-static_cast<std::int64_t>(value));
                return handler_.number_unsigned(value);
            }
        }
        token_.assign(text_.data() + start, position_ - start);
        if (whole) {
            // Whole numbers that fit 64 bits stay exact; the others are read as doubles.
            errno = 0;
            char* end = nullptr;
            if (negative) {
                const long long value = std::strtoll(token_.c_str(), &end, 10);
                if (errno == 0) return handler_.number_integer(static_cast<std::int64_t>(value));
            } else {
                const unsigned long long value = std::strtoull(token_.c_str(), &end, 10);
                if (errno == 0) return handler_.number_unsigned(static_cast<std::uint64_t>(value));
            }
        }
        const double value = ::strtod_l(token_.c_str(), nullptr, standardLocale());
        if (!std::isfinite(value)) return false;
        return handler_.number_float(value, token_);
    }

    /// The "C" locale, whose decimal point is the JSON one whatever the process has set.
    static locale_t standardLocale() {
        static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        return locale;
    }

    /// The string after its opening quote, unescaped into `out`. A string of plain characters
    /// alone, the commonest, is scanned once and copied at once; any other is sized once: its
    /// closing quote is found first, and what the escapes stand for is never longer than they are.
    template <class Out>
    bool readString(Out& out) {
        const std::size_t plainEnd = plainRunEnd(text_.size());
        if (plainEnd < text_.size() && text_[plainEnd] == '"') {
            out.assign(text_.data() + position_, plainEnd - position_);
            position_ = plainEnd + 1;
            return true;
        }
        const std::size_t end = closingQuote();
        if (end >= text_.size()) return false;
        out.clear();
        out.reserve(end - position_);
        while (position_ < end) {
            // Characters that stand for themselves are copied a run at a time.
            const std::size_t run = plainRunEnd(end);
            if (run > position_) {
                out.append(text_.data() + position_, run - position_);
                position_ = run;
                if (position_ == end) break;
            }
            const unsigned c = byteAt(position_);
            if (c < 0x20) return false;  // control characters must be escaped
            if (c == '\\') {
                if (!readEscape(out)) return false;
            } else if (!readMultiByte(out, end)) {
                return false;
            }
        }
        ++position_;  // the closing quote
        return true;
    }

    /// Where the string that starts at `position_` ends: the first quote not escaped, that is
    /// not after an odd run of backslashes; the text's size when there is none.
    std::size_t closingQuote() const {
        std::size_t from = position_;
        for (;;) {
            const void* quote = std::memchr(text_.data() + from, '"', text_.size() - from);
            if (!quote) return text_.size();
            const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - text_.data());
            std::size_t backslashes = 0;
            while (at - backslashes > position_ && text_[at - backslashes - 1] == '\\') ++backslashes;
            if (backslashes % 2 == 0) return at;
            from = at + 1;
        }
    }

    /// The end of the run from `position_`, before `end`, of printable ASCII other than the
    /// backslash and the quote: sixty-four bytes at a step, then sixteen from the step that
    /// holds the end. (Before the closing quote, a quote is an escaped one and follows a
    /// backslash, which ends the run first.)
    std::size_t plainRunEnd(std::size_t end) const {
        using Bytes = signed char __attribute__((vector_size(16)));
        // A byte below 0x20 or of 0x80 or more (negative, as a signed byte), a backslash or a
        // quote: any one stops the run.
        const auto stops = [this](std::size_t at) {
            Bytes bytes;
            std::memcpy(&bytes, text_.data() + at, sizeof bytes);
            return (bytes < 0x20) | (bytes == '\\') | (bytes == '"');
        };
        const auto any = [](Bytes stop) {
            std::uint64_t halves[2];
            std::memcpy(halves, &stop, sizeof halves);
            return (halves[0] | halves[1]) != 0;
        };
        std::size_t at = position_;
        while (end - at >= 64 && !any(stops(at) | stops(at + 16) | stops(at + 32) | stops(at + 48))) at += 64;
        while (end - at >= 16 && !any(stops(at))) at += 16;
        while (at < end) {
            const unsigned c = byteAt(at);
            if (c < 0x20 || c >= 0x80 || c == '\\' || c == '"') break;
            ++at;
        }
        return at;
    }

    template <class Out>
    bool readEscape(Out& out) {
        ++position_;
        const char c = text_[position_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        int codepoint = readHex4();
        if (codepoint < 0) return false;
        if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {
            if (text_.substr(position_, 2) != "\\u") return false;
            position_ += 2;
            const int low = readHex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            codepoint = 0x10000 + ((codepoint - 0xD800) << 10) + (low - 0xDC00);
        } else if (codepoint >= 0xDC00 && codepoint <= 0xDFFF) {
            return false;
        }
        appendUtf8(out, static_cast<std::uint32_t>(codepoint));
        return true;
    }

    /// Four hexadecimal digits as a number; -1 when they are not there.
    int readHex4() {
        if (text_.size() - position_ < 4) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = Ascii::hexDigitValue(text_[position_++]);
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    /// One well-formed UTF-8 sequence of two to four bytes (RFC 3629), copied as it is.
    template <class Out>
    bool readMultiByte(Out& out, std::size_t end) {
        const unsigned lead = byteAt(position_);
        // The allowed range of the second byte; every later one is 80..BF.
        unsigned low = 0x80;
        unsigned high = 0xBF;
        std::size_t length;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end - position_ < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const unsigned byte = byteAt(position_ + i);
            if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return false;
        }
        out.append(text_.data() + position_, length);
        position_ += length;
        return true;
    }

    /// The UTF-8 form of one Unicode scalar value.
    template <class Out>
    static void appendUtf8(Out& out, std::uint32_t scalar) {
        if constexpr (std::is_same_v<Out, std::string>) {
            Unicode::appendUtf8(out, scalar);
        } else {
            std::string bytes;
            Unicode::appendUtf8(bytes, scalar);
            out.append(bytes.data(), bytes.size());
        }
    }

    std::string_view text_;
    Handler& handler_;
    std::size_t position_ = 0;
    std::vector<bool> open_;  // per open container: whether it is an object
    std::string token_;
    typename TextOf<Handler>::type stringToken_;
};

/// Reads `text` as one JSON value into `handler`; see EventParser.
template <class Handler>
bool parseEvents(std::string_view text, Handler& handler) {
    return EventParser<Handler>(text, handler).parse();
}

}  // namespace TessivaneSensors::Json
