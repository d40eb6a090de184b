#pragma once

// A module of the user's planted where a library of the system loads code from: a copy of the
// marker library (MarkerLibrary.c) in a folder of the test's, and an OpenSSL configuration there
// whose provider and engine sections name it, as an attacker running as the same user would
// write one. `ran()` tells whether its constructor ever ran, in any process. For the test
// programs built with TESSIVANE_MARKER_LIBRARY (see tests/CMakeLists.txt).

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

struct PlantedModule {
    std::filesystem::path library, configuration;

    explicit PlantedModule(const std::filesystem::path& folder)
        : library(folder / "libplanted.so"), configuration(folder / "openssl.cnf") {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(TESSIVANE_MARKER_LIBRARY, library);
        writeFile(configuration, "openssl_conf = planted_init\n"
                                 "[planted_init]\n"
                                 "providers = planted_providers\n"
                                 "engines = planted_engines\n"
                                 "[planted_providers]\n"
                                 "planted = planted_provider\n"
                                 "[planted_provider]\n"
                                 "module = " + library.string() + "\n"
                                 "activate = 1\n"
                                 "[planted_engines]\n"
                                 "planted = planted_engine\n"
                                 "[planted_engine]\n"
                                 "dynamic_path = " + library.string() + "\n"
                                 "init = 1\n");
    }

    bool ran() const { return std::filesystem::exists(library.string() + ".ran"); }
};

}  // namespace TessivaneSensors::Testing
