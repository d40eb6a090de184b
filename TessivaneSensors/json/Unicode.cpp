/*
 * Checks, repairs, compares and measures UTF-8 text, using ICU for Unicode categories,
 * normalization, case folding and grapheme breaks. Most operations first pass the text through
 * `sanitizeUtf8`, so later steps see only well-formed text, and take a byte-level shortcut when
 * the text is pure ASCII. ICU's C calls work on UTF-16 with int32 lengths, so text goes through
 * `toUtf16` and `toUtf8`, and lengths above INT32_MAX are refused. When a conversion or
 * transformation fails, callers return the sanitized text unchanged or fall back to counting
 * scalars.
 */
#include "TessivaneSensors/json/Unicode.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace TessivaneSensors::Unicode {
namespace {

// Walks `utf8` scalar by scalar; `visit` receives the scalar (negative for an ill-formed
// sequence) and returns false to stop.
template <class F>
void forEachScalar(std::string_view utf8, F&& visit) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances `i` past one scalar, or past the ill-formed bytes it rejected, so the
        // loop always makes progress.
        U8_NEXT(s, i, length, c);
        if (!visit(c)) return;
    }
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU's C functions work on UTF-16. Each conversion and transformation answers nothing when ICU
// fails (or is not available), and the callers keep the text as it was.

/// UTF-16 of well-formed UTF-8 `text`.
std::optional<std::u16string> toUtf16(std::string_view text) {
    // ICU lengths are int32, so longer text is not converted.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    // Never more UTF-16 units than UTF-8 bytes.
    std::u16string out(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

/// UTF-8 of `text`; an unpaired surrogate becomes U+FFFD.
std::optional<std::string> toUtf8(std::u16string_view text) {
    // Limiting to INT32_MAX / 3 keeps the tripled buffer size within int32.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::nullopt;
    // At most three UTF-8 bytes per UTF-16 unit.
    std::string out(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

/// The result of an ICU transformation `write(destination, capacity, status)` that reports the
/// length it needs when the first guess is too small (normalization and case folding can grow).
template <class Write>
std::optional<std::u16string> transformed(std::size_t guess, Write write) {
    if (guess > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    std::u16string out(guess, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = write(out.data(), static_cast<int32_t>(out.size()), &status);
    // ICU reports the length it needs together with U_BUFFER_OVERFLOW_ERROR, and one retry is made
    // with exactly that size.
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
        out.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = write(out.data(), static_cast<int32_t>(out.size()), &status);
    }
    // Any remaining failure, or a length the buffer cannot hold, gives absent.
    if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > out.size()) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view utf8) {
    // U8_NEXT indexes with int32, so text longer than that counts as invalid.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    bool valid = true;
    // The assignment records each scalar's verdict and stops at the first negative one, so `valid`
    // ends false exactly when an ill-formed sequence was found.
    forEachScalar(utf8, [&](UChar32 c) { return valid = (c >= 0); });
    return valid;
}

std::string sanitizeUtf8(std::string_view utf8) {
    if (isValidUtf8(utf8)) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Each ill-formed sequence that U8_NEXT skips becomes one U+FFFD, written as UTF-8.
        // Well-formed scalars are copied as their original bytes.
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(utf8.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

bool isControlCharacter(char32_t scalar) {
    // ASCII has no format characters; its controls are C0 and DEL.
    if (scalar < 0x80) return scalar < 0x20 || scalar == 0x7F;
    const int8_t category = u_charType(static_cast<UChar32>(scalar));
    // Outside ASCII, both general categories Cc and Cf count, so a format character such as U+200E
    // is treated as a control.
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

bool containsControlCharacters(std::string_view utf8) {
    bool found = false;
    forEachScalar(utf8, [&](UChar32 c) {
        // Ill-formed UTF-8 counts as found, and the walk stops at the first hit.
        found = c < 0 || isControlCharacter(static_cast<char32_t>(c));
        return !found;
    });
    return found;
}

bool isWhitespaceOrNewline(char32_t scalar) {
    // Tab through carriage return and U+0085 are controls (category Cc), so the separator
    // categories below would miss them.
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    // The only other ASCII separator is the space.
    if (scalar < 0x80) return scalar == 0x20;
    const int8_t category = u_charType(static_cast<UChar32>(scalar));
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
           category == U_PARAGRAPH_SEPARATOR;
}

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
    // Sanitizing first means U8_NEXT and U8_PREV never meet ill-formed bytes, so `c` is always a
    // real scalar.
    const std::string text = sanitizeUtf8(utf8);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // U8_PREV moves `previous` back to the start of the last scalar before `end`. The loop
        // stops at `begin`, so text made only of whitespace yields an empty string.
        U8_PREV(s, 0, previous, c);
        if (!isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string canonicalComposition(std::string_view utf8) {
    std::string text = sanitizeUtf8(utf8);
    // ASCII text is its own canonical composition.
    if (isAscii(text)) return text;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    // Without the NFC instance, the sanitized text is returned unnormalized.
    if (U_FAILURE(status)) return text;
    const auto source = toUtf16(text);
    if (!source) return text;
    // NFC may lengthen the text, so the first guess leaves 16 spare units before `transformed`
    // asks ICU for the exact size.
    const auto normalized = transformed(source->size() + 16, [&](UChar* out, int32_t capacity, UErrorCode* error) {
        return unorm2_normalize(nfc, source->data(), static_cast<int32_t>(source->size()), out, capacity, error);
    });
    if (!normalized) return text;
    auto out = toUtf8(*normalized);
    return out ? std::move(*out) : text;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Byte-equal strings skip normalization.
    if (a == b) return true;
    return canonicalComposition(a) == canonicalComposition(b);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto folded = [](std::string_view text) {
        std::string sanitized = sanitizeUtf8(text);
        if (isAscii(sanitized)) {
            // Full case folding of ASCII maps A-Z to a-z and nothing else.
            for (char& c : sanitized)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return sanitized;
        }
        const auto source = toUtf16(sanitized);
        // If the conversion fails, the text is compared after NFC alone, without case folding.
        if (!source) return canonicalComposition(sanitized);
        const auto caseFolded = transformed(source->size() + 16, [&](UChar* out, int32_t capacity, UErrorCode* error) {
            return u_strFoldCase(out, capacity, source->data(), static_cast<int32_t>(source->size()),
                                 U_FOLD_CASE_DEFAULT, error);
        });
        const auto out = caseFolded ? toUtf8(*caseFolded) : std::nullopt;
        // NFC runs after folding, so a precomposed letter and its decomposed spelling fold to the
        // same bytes.
        return canonicalComposition(out ? *out : sanitized);
    };
    return folded(a) == folded(b);
}

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    const std::string clean = sanitizeUtf8(utf8);
    if (isAscii(clean)) {
        // In ASCII every character is a cluster of its own, except a line feed after a carriage
        // return, which joins it.
        std::size_t count = clean.size();
        // "a\r\nb" has 4 bytes and one CR LF pair, so it counts as 3 clusters.
        for (std::size_t i = 1; i < clean.size(); ++i)
            if (clean[i - 1] == '\r' && clean[i] == '\n') --count;
        return count;
    }
    const auto text = toUtf16(clean);
    // When ICU cannot take the text, the scalar count stands in for the cluster count.
    if (!text) return scalarCount(clean);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale's rules ("").
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", text->data(), static_cast<int32_t>(text->size()), &status), &ubrk_close);
    if (U_FAILURE(status) || !breaks) return scalarCount(clean);
    std::size_t count = 0;
    // Each ubrk_next after the first boundary returns the end of one cluster, so the loop counts
    // clusters.
    ubrk_first(breaks.get());
    while (ubrk_next(breaks.get()) != UBRK_DONE) ++count;
    return count;
}

std::size_t scalarCount(std::string_view utf8) {
    std::size_t count = 0;
    // Each ill-formed sequence counts as one scalar, because U8_NEXT steps over it as a unit.
    forEachScalar(utf8, [&](UChar32) { ++count; return true; });
    return count;
}

void appendUtf8(std::string& out, std::uint32_t scalar) {
    // Writes 1 to 4 bytes chosen by range. For example, U+00E9 gives 0xC3 0xA9, that is 0xC0|3
    // followed by 0x80|0x29.
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

}  // namespace TessivaneSensors::Unicode
