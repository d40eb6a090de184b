// tessivane-test-application: a stand-in application for tests that start, find, stop and
// relaunch applications. Copied into a bundle as its main executable ("<Name>.app/Contents/MacOS/
// <executable>"), it appends one line to the file "launches" beside the bundle, then waits for
// SIGTERM or SIGINT and exits with status 0.
//
//   line:  <text of Contents/Resources/version, or "-"> <arguments separated by spaces>
//
// "--ignore-term" makes it ignore SIGTERM (only SIGKILL ends it), for tests of copies that do
// not quit. Other arguments are only recorded.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/support/ToolCommandLine.h"

namespace {

constexpr std::string_view usage =
    "usage: tessivane-test-application [--ignore-term] [ARGUMENT]...\n"
    "\n"
    "A stand-in application for tests, run as the main executable of a bundle: appends\n"
    "\"<version> <arguments>\" to the file \"launches\" beside the bundle, then waits for SIGTERM or\n"
    "SIGINT. --ignore-term leaves only SIGINT and SIGKILL to end it.\n";

int runApplication(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return 1;
    const fs::path bundle = executable.parent_path().parent_path().parent_path();

    std::string version = "-";
    if (std::ifstream in(bundle / "Contents" / "Resources" / "version"); in) std::getline(in, version);
    bool ignoreTerm = false;
    std::ostringstream line;
    line << version;
    for (int i = 1; i < argc; ++i) {
        line << ' ' << argv[i];
        if (std::string(argv[i]) == "--ignore-term") ignoreTerm = true;
    }
    line << '\n';

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    if (!ignoreTerm) sigaddset(&wanted, SIGTERM);
    if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
    ::sigprocmask(SIG_BLOCK, &wanted, nullptr);

    if (std::FILE* launches = std::fopen((bundle.parent_path() / "launches").c_str(), "a")) {
        std::fputs(line.str().c_str(), launches);
        std::fclose(launches);
    }
    int signal = 0;
    ::sigwait(&wanted, &signal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every other argument is only recorded, so only these two are answered here.
    return TessivaneSensors::ToolCommandLine::run({"tessivane-test-application", usage}, argc, argv,
                                                  [&](std::vector<std::string>&) { return runApplication(argc, argv); });
}
