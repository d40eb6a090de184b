#include "TessivaneSensors/json/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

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
        U8_NEXT(s, i, length, c);
        if (!visit(c)) return;
    }
}

}  // namespace

bool isValidUtf8(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    bool valid = true;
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
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(utf8.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

bool isControlCharacter(char32_t scalar) {
    const int8_t category = u_charType(static_cast<UChar32>(scalar));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

bool containsControlCharacters(std::string_view utf8) {
    bool found = false;
    forEachScalar(utf8, [&](UChar32 c) {
        found = c < 0 || isControlCharacter(static_cast<char32_t>(c));
        return !found;
    });
    return found;
}

bool isWhitespaceOrNewline(char32_t scalar) {
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    const int8_t category = u_charType(static_cast<UChar32>(scalar));
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
           category == U_PARAGRAPH_SEPARATOR;
}

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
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
        U8_PREV(s, 0, previous, c);
        if (!isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string canonicalComposition(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const std::string text = sanitizeUtf8(utf8);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return canonicalComposition(a) == canonicalComposition(b);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto folded = [](std::string_view text) {
        std::string sanitized = sanitizeUtf8(text);
        icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(sanitized);
        unicode.foldCase(U_FOLD_CASE_DEFAULT);
        std::string out;
        unicode.toUTF8String(out);
        return canonicalComposition(out);
    };
    return folded(a) == folded(b);
}

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    const std::string clean = sanitizeUtf8(utf8);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(clean);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(text.countChar32());
    breaks->setText(text);
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::size_t scalarCount(std::string_view utf8) {
    std::size_t count = 0;
    forEachScalar(utf8, [&](UChar32) { ++count; return true; });
    return count;
}

void appendUtf8(std::string& out, std::uint32_t scalar) {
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
