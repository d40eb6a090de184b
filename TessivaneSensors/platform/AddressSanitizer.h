#pragma once

// Defines TESSIVANE_ADDRESS_SANITIZER in a build under AddressSanitizer, as gcc (which defines
// __SANITIZE_ADDRESS__) and clang (which answers __has_feature) each tell it.

#if defined(__SANITIZE_ADDRESS__)
#define TESSIVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSIVANE_ADDRESS_SANITIZER 1
#endif
#endif
