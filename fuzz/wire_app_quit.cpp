// "quitapp1\n" bodies and their replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessivaneSensors/wire/AppQuitResponse.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A decoded request must encode again, and that body must decode to the same optional; a
    // failed encoding also aborts.
    if (const auto request = AppQuitRequest::decode(bytes)) {
        const auto encoded = AppQuitRequest::encode(*request);
        if (!encoded || AppQuitRequest::decode(*encoded) != request) std::abort();
    }
    // Replies are decoded against one fixed request. A reply that decodes must carry exactly that
    // request and must round-trip through `encode` and `decode` at the same clock of 100.0.
    static const AppQuitRequest sent{{4242, 1700000000, 123456}, "com.apple.TextEdit"};
    if (const auto response = AppQuitResponse::decode(bytes, sent, 100.0)) {
        if (!(response->request == sent)) std::abort();
        const auto again = AppQuitResponse::decode(response->encode(), sent, 100.0);
        if (!again || !(*again == *response)) std::abort();
    }
    return 0;
}
