// Sizing a folder tree with a storage job (listing, discovery and du per folder) next to one
// `du -sk` over the same tree, and next to the `du` runs a job makes (one per folder entry at nice
// 10, then one for the whole folder) without the job around them: the difference between the last
// two is the job's own cost, the rest is starting one `du` per folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/readers/StorageDirectoryJobs.h"
#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

using namespace TessivaneSensors;
namespace fs = std::filesystem;

namespace {

// 20 folders of 5 subfolders with 20 files each: 2000 files, 120 folders.
struct Tree {
    fs::path root;
    Tree() {
        char pattern[] = "/tmp/procs-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        for (int a = 0; a < 20; ++a) {
            for (int b = 0; b < 5; ++b) {
                auto folder = root / "tree" / ("dir" + std::to_string(a)) / ("sub" + std::to_string(b));
                fs::create_directories(folder);
                for (int f = 0; f < 20; ++f) std::ofstream(folder / ("file" + std::to_string(f))) << std::string(100 * f, 'x');
            }
        }
    }
    ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
    static Tree instance;
    return instance;
}

}  // namespace

static void BM_StorageJobOverTree(benchmark::State& state) {
    const bool recursive = state.range(0) != 0;
    StorageDirectoryJobs::Settings settings;
    settings.homePath = tree().root.string();
    StorageDirectoryJobs jobs(settings);
    for (auto _ : state) {
        StorageDirectoryRequest request;
        request.jobID = UUID::random();
        request.relativePath = "tree";
        request.recursive = recursive;
        jobs.reply(request);
        request.action = StorageDirectoryRequest::Action::poll;
        for (;;) {
            auto reply = jobs.reply(request);
            auto snapshot = reply ? StorageDirectorySnapshot::decode(*reply, request) : std::nullopt;
            if (snapshot && snapshot->phase == StorageDirectorySnapshot::Phase::complete) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}
BENCHMARK(BM_StorageJobOverTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

static void BM_DuOverTree(benchmark::State& state) {
    ChildProcess::Options options;
    options.program = "/usr/bin/du";
    options.arguments = {"/usr/bin/du", "-sk", (tree().root / "tree").string()};
    options.standardOutput = ChildProcess::Stream::capture;
    for (auto _ : state) {
        auto child = ChildProcess::spawn(options);
        ChildProcess::RunLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        benchmark::DoNotOptimize(child.run(limits));
    }
}
BENCHMARK(BM_DuOverTree)->Unit(benchmark::kMillisecond);

static void BM_DuPerFolderOverTree(benchmark::State& state) {
    auto measure = [](const fs::path& folder) {
        const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ChildProcess::Options options;
        options.program = "/usr/bin/du";
        options.arguments = {"/usr/bin/du", "-k", "-s", "-P", "-x", "."};
        options.environment = std::vector<std::string>{"LC_ALL=C"};
        options.workingDirectoryFd = descriptor;
        options.standardOutput = ChildProcess::Stream::capture;
        options.niceness = 10;
        auto child = ChildProcess::spawn(options);
        ChildProcess::RunLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        benchmark::DoNotOptimize(child.run(limits));
        ::close(descriptor);
    };
    for (auto _ : state) {
        for (const auto& entry : fs::directory_iterator(tree().root / "tree"))
            if (entry.is_directory()) measure(entry.path());
        measure(tree().root / "tree");
    }
}
BENCHMARK(BM_DuPerFolderOverTree)->Unit(benchmark::kMillisecond);
