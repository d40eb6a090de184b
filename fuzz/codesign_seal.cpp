// Seal files come from downloaded bundles: the code directory, certificate and requirement
// readers must refuse any bytes cleanly, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto cd = CodeSigningSupport::CodeDirectory::decode(bytes)) {
        // What decodes must encode and decode to the same members.
        const auto again = CodeSigningSupport::CodeDirectory::decode(cd->encode());
        if (!again || again->members != cd->members) __builtin_trap();
    }
    if (auto cert = CodeSigningCertificate::decode(bytes)) {
        if (!CodeSigningCertificate::decode(cert->encode())) __builtin_trap();
    }
    if (auto requirement = SigningRequirement::compile(bytes)) {
        CodeSignature empty;
        (void)requirement->isSatisfiedBy(empty);
    }
    return 0;
}
