// Arbitrary bytes as a release manifest: decoding either fails with the decoder's error or
// gives a manifest whose encoding decodes to the same value, and the road's checks never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/update/SensorInstallDownload.h"
#include "TessivaneSensors/update/SensorInstallManifest.h"
#include "TessivaneSensors/update/SensorInstallationError.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    SensorInstallManifest manifest;
    try {
        manifest = SensorInstallManifest::decode(bytes);
    } catch (const JsonDecodeError&) {
        return 0;
    }
    try {
        if (!(SensorInstallManifest::decode(manifest.encode()) == manifest)) std::abort();
    } catch (const JsonEncodeError&) {
        // Text that is not valid UTF-8 cannot have been decoded in the first place.
        std::abort();
    }
    try {
        SensorInstallDownload::checkManifest(manifest, "x86_64");
    } catch (const SensorInstallationError&) {
    }
    (void)SensorInstallDownload::minimumSystemVersion(manifest.minimumMacOS);
    return 0;
}
