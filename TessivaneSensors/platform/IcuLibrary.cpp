#include "TessivaneSensors/platform/IcuLibrary.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include "TessivaneSensors/platform/LateLibrary.h"
#include "TessivaneSensors/platform/LateLibraryFunctions.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors::IcuLibrary {
namespace {

// Every ICU function the program calls, by the names the headers give them (the table takes the
// exported names after the headers' renaming, u_charType → u_charType_72); linking fails on one
// missing here, since nothing else defines it.
#define TESSIVANE_ICU_FUNCTIONS(X)                                                                       \
    X(u_charType) X(u_strFromUTF8WithSub) X(u_strToUTF8WithSub) X(u_strFoldCase)                       \
    X(unorm2_getNFCInstance) X(unorm2_normalize) X(ubrk_open) X(ubrk_first) X(ubrk_next) X(ubrk_close) \
    X(uloc_getLanguage) X(uloc_getScript) X(uloc_getCountry) X(uloc_getVariant) X(uloc_canonicalize)   \
    X(uloc_toLanguageTag) X(uloc_forLanguageTag) X(utf8_prevCharSafeBody)

TESSIVANE_LATE_LIBRARY_TABLE(TESSIVANE_ICU_FUNCTIONS);

// The library of the ICU whose headers the program was built with (the same major version), in
// the folder the build found it in.
#define TESSIVANE_TEXT(name) #name
#define TESSIVANE_EXPANDED_TEXT(name) TESSIVANE_TEXT(name)
constexpr const char* path = TESSIVANE_ICU_FOLDER "/libicuuc.so." TESSIVANE_EXPANDED_TEXT(U_ICU_VERSION_MAJOR_NUM);

LateLibrary& library() {
    static NeverDestroyed<LateLibrary> icu(path, names);
    return *icu;
}

}  // namespace

bool isLoaded() { return library().isLoaded(); }

std::string loadError() { return library().error(); }

/// Reports the library's absence through an ICU error status, as ICU reports missing data.
void missing(UErrorCode* status) {
    if (status && U_SUCCESS(*status)) *status = U_MISSING_RESOURCE_ERROR;
}

}  // namespace TessivaneSensors::IcuLibrary

using TessivaneSensors::IcuLibrary::missing;

#define TESSIVANE_ENTRY(name) TESSIVANE_LATE_LIBRARY_ENTRY(TessivaneSensors::IcuLibrary, name)

// The forwarding definitions, with ICU's own declarations.
extern "C" {

int8_t u_charType(UChar32 c) {
    auto* f = TESSIVANE_ENTRY(u_charType);
    return f ? f(c) : static_cast<int8_t>(U_CONTROL_CHAR);
}

UChar* u_strFromUTF8WithSub(UChar* dest, int32_t destCapacity, int32_t* pDestLength, const char* src,
                            int32_t srcLength, UChar32 subchar, int32_t* pNumSubstitutions, UErrorCode* pErrorCode) {
    if (auto* f = TESSIVANE_ENTRY(u_strFromUTF8WithSub))
        return f(dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions, pErrorCode);
    missing(pErrorCode);
    return nullptr;
}

char* u_strToUTF8WithSub(char* dest, int32_t destCapacity, int32_t* pDestLength, const UChar* src, int32_t srcLength,
                         UChar32 subchar, int32_t* pNumSubstitutions, UErrorCode* pErrorCode) {
    if (auto* f = TESSIVANE_ENTRY(u_strToUTF8WithSub))
        return f(dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions, pErrorCode);
    missing(pErrorCode);
    return nullptr;
}

int32_t u_strFoldCase(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength, uint32_t options,
                      UErrorCode* pErrorCode) {
    if (auto* f = TESSIVANE_ENTRY(u_strFoldCase)) return f(dest, destCapacity, src, srcLength, options, pErrorCode);
    missing(pErrorCode);
    return 0;
}

const UNormalizer2* unorm2_getNFCInstance(UErrorCode* pErrorCode) {
    if (auto* f = TESSIVANE_ENTRY(unorm2_getNFCInstance)) return f(pErrorCode);
    missing(pErrorCode);
    return nullptr;
}

int32_t unorm2_normalize(const UNormalizer2* norm2, const UChar* src, int32_t length, UChar* dest, int32_t capacity,
                         UErrorCode* pErrorCode) {
    if (auto* f = TESSIVANE_ENTRY(unorm2_normalize)) return f(norm2, src, length, dest, capacity, pErrorCode);
    missing(pErrorCode);
    return 0;
}

UBreakIterator* ubrk_open(UBreakIteratorType type, const char* locale, const UChar* text, int32_t textLength,
                          UErrorCode* status) {
    if (auto* f = TESSIVANE_ENTRY(ubrk_open)) return f(type, locale, text, textLength, status);
    missing(status);
    return nullptr;
}

// An iterator exists only when the library was loaded.
int32_t ubrk_first(UBreakIterator* bi) {
    auto* f = TESSIVANE_ENTRY(ubrk_first);
    return f ? f(bi) : UBRK_DONE;
}

int32_t ubrk_next(UBreakIterator* bi) {
    auto* f = TESSIVANE_ENTRY(ubrk_next);
    return f ? f(bi) : UBRK_DONE;
}

void ubrk_close(UBreakIterator* bi) {
    if (auto* f = TESSIVANE_ENTRY(ubrk_close)) f(bi);
}

int32_t uloc_getLanguage(const char* localeID, char* language, int32_t languageCapacity, UErrorCode* err) {
    if (auto* f = TESSIVANE_ENTRY(uloc_getLanguage)) return f(localeID, language, languageCapacity, err);
    missing(err);
    return 0;
}

int32_t uloc_getScript(const char* localeID, char* script, int32_t scriptCapacity, UErrorCode* err) {
    if (auto* f = TESSIVANE_ENTRY(uloc_getScript)) return f(localeID, script, scriptCapacity, err);
    missing(err);
    return 0;
}

int32_t uloc_getCountry(const char* localeID, char* country, int32_t countryCapacity, UErrorCode* err) {
    if (auto* f = TESSIVANE_ENTRY(uloc_getCountry)) return f(localeID, country, countryCapacity, err);
    missing(err);
    return 0;
}

int32_t uloc_getVariant(const char* localeID, char* variant, int32_t variantCapacity, UErrorCode* err) {
    if (auto* f = TESSIVANE_ENTRY(uloc_getVariant)) return f(localeID, variant, variantCapacity, err);
    missing(err);
    return 0;
}

int32_t uloc_canonicalize(const char* localeID, char* name, int32_t nameCapacity, UErrorCode* err) {
    if (auto* f = TESSIVANE_ENTRY(uloc_canonicalize)) return f(localeID, name, nameCapacity, err);
    missing(err);
    return 0;
}

int32_t uloc_toLanguageTag(const char* localeID, char* langtag, int32_t langtagCapacity, UBool strict, UErrorCode* err) {
    if (auto* f = TESSIVANE_ENTRY(uloc_toLanguageTag)) return f(localeID, langtag, langtagCapacity, strict, err);
    missing(err);
    return 0;
}

int32_t uloc_forLanguageTag(const char* langtag, char* localeID, int32_t localeIDCapacity, int32_t* parsedLength,
                            UErrorCode* err) {
    if (auto* f = TESSIVANE_ENTRY(uloc_forLanguageTag)) return f(langtag, localeID, localeIDCapacity, parsedLength, err);
    missing(err);
    return 0;
}

// Behind U8_PREV for a non-ASCII byte: without the library the sequence reads as ill-formed, and
// the offset has already moved back one byte, so a backward walk still ends.
UChar32 utf8_prevCharSafeBody(const uint8_t* s, int32_t start, int32_t* pi, UChar32 c, UBool strict) {
    auto* f = TESSIVANE_ENTRY(utf8_prevCharSafeBody);
    return f ? f(s, start, pi, c, strict) : U_SENTINEL;
}

}  // extern "C"
