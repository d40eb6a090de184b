// "diskview\n" bodies and the relative-path rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessivaneSensors/wire/StorageDirectoryRequest.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto request = StorageDirectoryRequest::decode(bytes)) {
        const auto encoded = StorageDirectoryRequest::encode(*request);
        // Re-encoding may grow ("/" becomes "\/"), so only a body within the limit must come back.
        if (encoded && StorageDirectoryRequest::decode(*encoded) != request) std::abort();
    }
    const bool valid = StorageDirectoryRequest::validPath(bytes, false);
    if (valid && (bytes.empty() || bytes.front() == '/' || bytes.find('\0') != std::string_view::npos)) std::abort();
    return 0;
}
