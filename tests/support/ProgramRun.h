#pragma once

// Runs a program to its end and keeps what it wrote: for the tests that start the programs and
// tools they test.

#include <chrono>
#include <string>

#include "TessivaneSensors/platform/process/ChildProcess.h"

namespace TessivaneSensors::Testing {

/// How a program run to its end ended, and what it wrote.
struct ProgramRun {
    /// Its exit status; -1 when it did not exit by itself (a signal, or the time limit).
    int status = -1;
    /// Whether it was still running at the time limit, and was killed.
    bool timedOut = false;
    std::string output;
    std::string error;
};

/// Runs the program `options` names, its standard output and standard error captured whatever
/// `options` says of them, to its end or for at most `limit` (then it is killed). `input`, when
/// not empty, is its standard input (a few bytes: no more than a pipe holds), then closed.
ProgramRun runProgram(ChildProcess::Options options, std::chrono::seconds limit = std::chrono::seconds(60),
                      const std::string& input = {});

}  // namespace TessivaneSensors::Testing
