// "process1\n" bodies and their replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "TessivaneSensors/wire/ProcessDetailSnapshot.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A decoded request list must re-encode, and the encoding must decode to an equal list.
    if (const auto requests = ProcessDetailRequest::decode(bytes)) {
        const auto encoded = ProcessDetailRequest::encode(*requests);
        if (!encoded || ProcessDetailRequest::decode(*encoded) != requests) std::abort();
    }
    // Two fixed requests, with third fields 0 and 999999, serve as what was asked. A reply decoded
    // against them at 100.0 must survive `encode` and `decode` unchanged.
    static const std::vector<ProcessDetailRequest> asked{{101, 1700000001, 0}, {102, 1700000002, 999999}};
    if (const auto snapshot = ProcessDetailSnapshot::decode(bytes, 100.0, asked)) {
        const auto again = ProcessDetailSnapshot::decode(snapshot->encode(), 100.0, asked);
        if (!again || !(*again == *snapshot)) std::abort();
    }
    return 0;
}
