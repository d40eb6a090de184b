// tessivane-sensors: the sensors companion. See TessivaneSensors/companion/SensorCompanion.h
// for the modes its command line selects.

#include <string>
#include <vector>

#include "TessivaneSensors/companion/SensorCompanion.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"

int main(int argc, char** argv) {
    // Before anything else: a descriptor table no other process shares.
    TessivaneSensors::SealedProgramStart::begin(argv);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return TessivaneSensors::SensorCompanion::main(arguments);
}
