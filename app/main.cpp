// tessivane-sensors: the sensors companion. See TessivaneSensors/companion/SensorCompanion.h
// for the modes its command line selects.

#include <string>
#include <vector>

#include "TessivaneSensors/companion/SensorCompanion.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A bad command line ends the program at once, with status 2 and no output, before the first
    // step: that step protects connections, and none is open yet.
    if (!TessivaneSensors::SensorCompanion::acceptsArguments(arguments)) return 2;
    // Then, before anything else: a descriptor table no other process shares.
    TessivaneSensors::SealedProgramStart::begin(argv);
    return TessivaneSensors::SensorCompanion::main(arguments);
}
