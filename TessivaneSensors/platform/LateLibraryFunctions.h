#pragma once

// The table of a file of forwarding definitions (see LateLibrary.h), from one list of the
// library's functions written once as an X-macro: `LIST(X)` expands to `X(name)` for every
// function the program calls, by the name its headers declare it under.
//
//   #define TESSIVANE_CURL_FUNCTIONS(X) X(curl_easy_init) X(curl_easy_perform) ...
//   TESSIVANE_LATE_LIBRARY_TABLE(TESSIVANE_CURL_FUNCTIONS);
//
// declares, in the enclosing namespace, `enum Function` with one index per function and `names`,
// the array of their exported names that `LateLibrary` takes, in the same order. Names are taken
// after the headers' own renaming (ICU's `u_charType` is exported as `u_charType_72`); a header's
// pass-through macro under a function's own name must be undefined before the list is expanded.
//
// `TESSIVANE_LATE_LIBRARY_ENTRY(space, name)` is then the entry point of `name`, typed as the
// headers declare it, in the `LateLibrary&` that `space::library()` gives, `space` being the
// namespace of the table; null when the library is unavailable.

#include <array>
#include <cstddef>

// The macros below hand their argument on to these, so it is expanded first: a renamed function
// has one index and one exported name, however many macros it passes through.
#define TESSIVANE_LATE_LIBRARY_PASTE(first, second) first##second
#define TESSIVANE_LATE_LIBRARY_TEXT(name) #name

#define TESSIVANE_LATE_LIBRARY_INDEX(name) TESSIVANE_LATE_LIBRARY_PASTE(name, _index),
#define TESSIVANE_LATE_LIBRARY_NAME(name) TESSIVANE_LATE_LIBRARY_TEXT(name),

#define TESSIVANE_LATE_LIBRARY_TABLE(LIST)                              \
    enum Function : std::size_t { LIST(TESSIVANE_LATE_LIBRARY_INDEX) }; \
    constexpr std::array names { LIST(TESSIVANE_LATE_LIBRARY_NAME) }

#define TESSIVANE_LATE_LIBRARY_ENTRY(space, name) \
    space::library().entry<decltype(::name)>(space::TESSIVANE_LATE_LIBRARY_PASTE(name, _index))
