/*
 * Defines libplist's C functions inside this program and forwards each call to the shared library,
 * so the program links without libplist. One X-macro list yields both an index for each function
 * and its name, in the same order, so an index picks out its name's entry in the loaded library.
 * When an entry is null, each forwarder returns or writes the empty answer of its kind (null,
 * zero, PLIST_NONE) instead of calling.
 */
#include "TessivaneSensors/platform/PlistLibrary.h"

#include <plist/plist.h>

#include <array>

#include "TessivaneSensors/platform/LateLibrary.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors::PlistLibrary {
namespace {

// Every libplist function the program calls; linking fails on one missing here, since nothing
// else defines it.
#define TESSIVANE_PLIST_FUNCTIONS(X)                                                                     \
    X(plist_array_get_item) X(plist_array_get_size) X(plist_dict_get_item) X(plist_dict_new_iter)      \
    X(plist_dict_next_item) X(plist_dict_set_item) X(plist_free) X(plist_from_memory)                  \
    X(plist_get_bool_val) X(plist_get_data_ptr) X(plist_get_date_val) X(plist_get_node_type)           \
    X(plist_get_real_val) X(plist_get_string_ptr) X(plist_get_string_val) X(plist_get_uid_val)         \
    X(plist_get_uint_val) X(plist_new_bool) X(plist_new_dict) X(plist_new_string) X(plist_to_xml)

// Each enumerator is the function's position in TESSIVANE_PLIST_FUNCTIONS. For example,
// plist_free_index is 6, the same position that "plist_free" holds in `names`.
enum Function : std::size_t {
#define TESSIVANE_INDEX(name) name##_index,
    TESSIVANE_PLIST_FUNCTIONS(TESSIVANE_INDEX)
#undef TESSIVANE_INDEX
};

// Built from the same list as `Function`, so names[plist_free_index] is "plist_free". Adding a
// function to the list keeps both in step.
constexpr std::array names{
#define TESSIVANE_NAME(name) #name,
    TESSIVANE_PLIST_FUNCTIONS(TESSIVANE_NAME)
#undef TESSIVANE_NAME
};

// The folder is the one the build found libplist in.
constexpr const char* path = TESSIVANE_PLIST_FOLDER "/libplist-2.0.so.3";

// A function-local static, created by the first caller; the language runs that initialisation once
// even when several threads arrive at once. Every forwarder and both queries below reach the
// library only through here.
LateLibrary& library() {
    static NeverDestroyed<LateLibrary> plist(path, names);
    return *plist;
}

}  // namespace

// Like every forwarder, this creates the library object if no plist call has done so yet.
bool isLoaded() { return library().isLoaded(); }

std::string loadError() { return library().error(); }

}  // namespace TessivaneSensors::PlistLibrary

using TessivaneSensors::PlistLibrary::library;

// Asks for the entry at the function's index, typed by decltype of libplist's own declaration of
// the same name. Each forwarder treats a null result as no library.
#define TESSIVANE_ENTRY(name) library().entry<decltype(::name)>(TessivaneSensors::PlistLibrary::name##_index)

// The forwarding definitions, with libplist's own declarations.
extern "C" {

// Inside extern "C" and with libplist's own signatures, these definitions carry the unmangled
// names that the program's calls to libplist resolve to.
plist_t plist_new_dict(void) {
    auto* f = TESSIVANE_ENTRY(plist_new_dict);
    return f ? f() : nullptr;
}

plist_t plist_new_string(const char* val) {
    auto* f = TESSIVANE_ENTRY(plist_new_string);
    return f ? f(val) : nullptr;
}

plist_t plist_new_bool(uint8_t val) {
    auto* f = TESSIVANE_ENTRY(plist_new_bool);
    return f ? f(val) : nullptr;
}

void plist_free(plist_t node) {
    if (auto* f = TESSIVANE_ENTRY(plist_free)) f(node);
}

uint32_t plist_array_get_size(plist_t node) {
    auto* f = TESSIVANE_ENTRY(plist_array_get_size);
    return f ? f(node) : 0;
}

plist_t plist_array_get_item(plist_t node, uint32_t n) {
    auto* f = TESSIVANE_ENTRY(plist_array_get_item);
    return f ? f(node, n) : nullptr;
}

// Without the library, the iterator is set to null, which PropertyListXml's convert treats as a
// failed dictionary. The `return f(...)` of a void call only ends the function.
void plist_dict_new_iter(plist_t node, plist_dict_iter* iter) {
    if (auto* f = TESSIVANE_ENTRY(plist_dict_new_iter)) return f(node, iter);
    if (iter) *iter = nullptr;
}

// With no library, both outputs are nulled, so a caller's loop that stops on a null value ends at
// once.
void plist_dict_next_item(plist_t node, plist_dict_iter iter, char** key, plist_t* val) {
    if (auto* f = TESSIVANE_ENTRY(plist_dict_next_item)) return f(node, iter, key, val);
    if (key) *key = nullptr;
    if (val) *val = nullptr;
}

plist_t plist_dict_get_item(plist_t node, const char* key) {
    auto* f = TESSIVANE_ENTRY(plist_dict_get_item);
    return f ? f(node, key) : nullptr;
}

void plist_dict_set_item(plist_t node, const char* key, plist_t item) {
    if (auto* f = TESSIVANE_ENTRY(plist_dict_set_item)) f(node, key, item);
}

plist_type plist_get_node_type(plist_t node) {
    auto* f = TESSIVANE_ENTRY(plist_get_node_type);
    return f ? f(node) : PLIST_NONE;
}

void plist_get_string_val(plist_t node, char** val) {
    if (auto* f = TESSIVANE_ENTRY(plist_get_string_val)) return f(node, val);
    if (val) *val = nullptr;
}

// The length is zeroed along with the null text, so a caller never reads an unset length.
const char* plist_get_string_ptr(plist_t node, uint64_t* length) {
    if (auto* f = TESSIVANE_ENTRY(plist_get_string_ptr)) return f(node, length);
    if (length) *length = 0;
    return nullptr;
}

void plist_get_bool_val(plist_t node, uint8_t* val) {
    if (auto* f = TESSIVANE_ENTRY(plist_get_bool_val)) return f(node, val);
    if (val) *val = 0;
}

void plist_get_uint_val(plist_t node, uint64_t* val) {
    if (auto* f = TESSIVANE_ENTRY(plist_get_uint_val)) return f(node, val);
    if (val) *val = 0;
}

void plist_get_real_val(plist_t node, double* val) {
    if (auto* f = TESSIVANE_ENTRY(plist_get_real_val)) return f(node, val);
    if (val) *val = 0;
}

const char* plist_get_data_ptr(plist_t node, uint64_t* length) {
    if (auto* f = TESSIVANE_ENTRY(plist_get_data_ptr)) return f(node, length);
    if (length) *length = 0;
    return nullptr;
}

void plist_get_date_val(plist_t node, int32_t* sec, int32_t* usec) {
    if (auto* f = TESSIVANE_ENTRY(plist_get_date_val)) return f(node, sec, usec);
    if (sec) *sec = 0;
    if (usec) *usec = 0;
}

void plist_get_uid_val(plist_t node, uint64_t* val) {
    if (auto* f = TESSIVANE_ENTRY(plist_get_uid_val)) return f(node, val);
    if (val) *val = 0;
}

// Both outputs are cleared, so the caller sees no text and a zero length.
void plist_to_xml(plist_t plist, char** plist_xml, uint32_t* length) {
    if (auto* f = TESSIVANE_ENTRY(plist_to_xml)) return f(plist, plist_xml, length);
    if (plist_xml) *plist_xml = nullptr;
    if (length) *length = 0;
}

// The output node is nulled, which PropertyListXml::decode reads as a document that did not parse.
void plist_from_memory(const char* plist_data, uint32_t length, plist_t* plist) {
    if (auto* f = TESSIVANE_ENTRY(plist_from_memory)) return f(plist_data, length, plist);
    if (plist) *plist = nullptr;
}

}  // extern "C"
