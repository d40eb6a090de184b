/*
 * Gives the installation error its text form and bridged form, and takes the optional reason out
 * of any exception.
 */
#include "TessivaneSensors/update/SensorInstallationError.h"

#include <string>

namespace TessivaneSensors {

const char* SensorInstallationError::what() const noexcept {
    switch (kind_) {
        case Case::download: return "download";
        case Case::untrusted: return "untrusted";
        case Case::install: return "install";
    }
    // Reached only when `kind_` holds a value outside the three enumerators, such as one cast from
    // an integer; such a value reads as "install".
    return "install";
}

NativeError SensorInstallationError::nativeError() const {
    const std::string type = "TessivaneSensors.SensorInstallationError";
    // The enumerator's underlying value becomes the code, so download is 0, untrusted is 1 and
    // install is 2.
    const auto code = static_cast<std::int64_t>(kind_);
    return NativeError::enumerationCase(type, code, what(),
                                        "The operation couldn\u2019t be completed. (" + type + " error " +
                                            std::to_string(code) + ".)");
}

std::string refusalReason(const std::exception& error) {
    if (auto own = dynamic_cast<const SensorInstallationError*>(&error)) return own->reason();
    return {};
}

}  // namespace TessivaneSensors
