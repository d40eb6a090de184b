#include "support/ProgramRun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace TessivaneSensors::Testing {

ProgramRun runProgram(ChildProcess::Options options, std::chrono::seconds limit, const std::string& input) {
    options.standardOutput = ChildProcess::Stream::capture;
    options.standardError = ChildProcess::Stream::capture;
    if (!input.empty()) options.standardInput = ChildProcess::Stream::capture;
    ChildProcess child = ChildProcess::spawn(options);
    if (!input.empty()) {
        // Written whole before the program runs: a short text fits in the pipe.
        std::size_t written = 0;
        while (written < input.size()) {
            const ssize_t n = ::write(child.inputFd(), input.data() + written, input.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        child.closeInput();
    }
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + limit;
    ChildProcess::Result result = child.run(limits);
    ProgramRun run;
    run.timedOut = result.ending == ChildProcess::Result::Ending::timedOut;
    if (result.ending == ChildProcess::Result::Ending::exited && WIFEXITED(result.status))
        run.status = WEXITSTATUS(result.status);
    run.output = std::move(result.output);
    // The program has ended: its standard error holds all it wrote (the descriptor does not block).
    char buffer[4096];
    for (ssize_t got; (got = ::read(child.errorFd(), buffer, sizeof buffer)) > 0;)
        run.error.append(buffer, static_cast<std::size_t>(got));
    return run;
}

}  // namespace TessivaneSensors::Testing
