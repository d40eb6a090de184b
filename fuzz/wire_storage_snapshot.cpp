// "diskview\n" replies, checked against the request that was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const UUID job = *UUID::parse("5F0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5");
    // The same bytes are decoded against three poll requests for one job. These are the empty path
    // with the last flag false and then true, and the relative path "Documents" with it true, so a
    // reply can pass under one request and fail under another.
    static const StorageDirectoryRequest requests[] = {
        {1, StorageDirectoryRequest::Action::poll, job, "", false},
        {1, StorageDirectoryRequest::Action::poll, job, "", true},
        {1, StorageDirectoryRequest::Action::poll, job, "Documents", true},
    };
    for (const StorageDirectoryRequest& request : requests) {
        const auto snapshot = StorageDirectorySnapshot::decode(bytes, request);
        if (!snapshot) continue;
        const std::string encoded = snapshot->encode();
        // An encoding over `maximumBytes` is skipped, not counted as a failure. Only encodings
        // within the limit must decode back equal.
        if (encoded.size() > StorageDirectorySnapshot::maximumBytes) continue;
        const auto again = StorageDirectorySnapshot::decode(encoded, request);
        if (!again || !(*again == *snapshot)) std::abort();
    }
    return 0;
}
