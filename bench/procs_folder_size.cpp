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
#include <map>
#include <memory>
#include <thread>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/readers/StorageDirectoryJobs.h"
#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

using namespace TessivaneSensors;
namespace fs = std::filesystem;

namespace {

// 20 folders of 5 subfolders with `perFolder` files each: 120 folders, and 2000 files with 20
// per folder, 50000 with 500.
struct Tree {
    fs::path root;
    explicit Tree(int perFolder) {
        char pattern[] = "/tmp/procs-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        for (int a = 0; a < 20; ++a) {
            for (int b = 0; b < 5; ++b) {
                auto folder = root / "tree" / ("dir" + std::to_string(a)) / ("sub" + std::to_string(b));
                fs::create_directories(folder);
                for (int f = 0; f < perFolder; ++f)
                    std::ofstream(folder / ("file" + std::to_string(f))) << std::string(100 * (f % 20), 'x');
            }
        }
    }
    ~Tree() { fs::remove_all(root); }
};

Tree& tree(std::int64_t perFolder) {
    static std::map<std::int64_t, std::unique_ptr<Tree>> trees;
    auto& made = trees[perFolder];
    if (!made) made = std::make_unique<Tree>(static_cast<int>(perFolder));
    return *made;
}

}  // namespace

static void BM_StorageJobOverTree(benchmark::State& state) {
    const bool recursive = state.range(0) != 0;
    StorageDirectoryJobs::Settings settings;
    settings.homePath = tree(state.range(1)).root.string();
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
BENCHMARK(BM_StorageJobOverTree)->ArgsProduct({{0, 1}, {20, 500}})->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_DuOverTree(benchmark::State& state) {
    ChildProcess::Options options;
    options.program = "/usr/bin/du";
    options.arguments = {"/usr/bin/du", "-sk", (tree(state.range(0)).root / "tree").string()};
    options.standardOutput = ChildProcess::Stream::capture;
    for (auto _ : state) {
        auto child = ChildProcess::spawn(options);
        ChildProcess::RunLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        benchmark::DoNotOptimize(child.run(limits));
    }
}
BENCHMARK(BM_DuOverTree)->Arg(20)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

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
        const fs::path root = tree(state.range(0)).root / "tree";
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.is_directory()) measure(entry.path());
        measure(root);
    }
}
BENCHMARK(BM_DuPerFolderOverTree)->Arg(20)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);
