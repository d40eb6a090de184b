#pragma once

// A main for the benchmarks whose figure is the ratio of two cases. One repetition of one case
// says little on a shared machine, whose speed drifts within a run: every case runs several
// times (nine unless --benchmark_repetitions says otherwise), the repetitions of all cases in a
// random order (so that a drift moves both sides of a ratio alike), and each case is reported
// by its median; after the table, each ratio is printed as the quotient of the two medians.
//
//   TESSIVANE_BENCH_MAIN_WITH_RATIOS({"atTheBound:1", "atTheBound:0"})
//
// names the ratios: every case whose name holds the first text is divided by the case whose
// name holds the second there instead. Flags given on the command line override the defaults.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace TessivaneBench {

struct Ratio {
    std::string numerator;    // a part of the numerator case's name
    std::string denominator;  // what stands in its place in the denominator case's name
};

class MedianRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit MedianRatioReporter(std::vector<Ratio> ratios)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                medians_[run.run_name.str()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        bool first = true;
        for (const auto& [name, median] : medians_) {
            for (const Ratio& ratio : ratios_) {
                const auto at = name.find(ratio.numerator);
                if (at == std::string::npos) continue;
                std::string other = name;
                other.replace(at, ratio.numerator.size(), ratio.denominator);
                const auto found = medians_.find(other);
                if (found == medians_.end() || found->second <= 0) continue;
                if (first) std::printf("\nratios of the medians (real time):\n");
                first = false;
                std::printf("  %s / %s: %.2fx\n", name.c_str(), ratio.denominator.c_str(), median / found->second);
            }
        }
        std::fflush(stdout);
    }

private:
    std::vector<Ratio> ratios_;
    std::map<std::string, double> medians_;
};

inline int runWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
    std::vector<char*> arguments(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=9";
    static char interleaved[] = "--benchmark_enable_random_interleaving=true";
    static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    // The defaults go first, so that the same flag given on the command line wins.
    arguments.insert(arguments.begin() + 1, {repetitions, interleaved, aggregatesOnly});
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    MedianRatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace TessivaneBench

#define TESSIVANE_BENCH_MAIN_WITH_RATIOS(...) \
    int main(int argc, char** argv) { return TessivaneBench::runWithRatios(argc, argv, {__VA_ARGS__}); }
