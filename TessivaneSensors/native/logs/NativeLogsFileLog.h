#pragma once

// The diagnostics log's file writer: "diagnostics.jsonl" in the application-support folder of
// the main bundle identifier, one JSON row per line, oldest first, never longer than
// `maximumBytes`.
//
// Every write reads and checks the whole file first: an unreadable line becomes an error row
// that keeps its text, a missing final line feed is mended, and a file that would pass the
// limit is rewritten with the newest rows within half of it. The companion and its server child
// write the same file, so every write holds an exclusive `flock` on "diagnostics.jsonl.lock"
// beside it from the first read to the last byte written: neither process drops rows the other
// wrote in between. The folder is private (0700) and so is the file (0600); the file is never
// opened through a symbolic link.
//
// A file found longer than the limit (left by an older writer or edited by hand) is trimmed by
// the next write as a full file is, rather than refusing every write from then on; reading it
// without writing still fails.
//
// The writer's operations run one at a time on its own serial queue, never on the log's.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"

namespace TessivaneSensors {

class NativeLogs::FileLog {
public:
    static constexpr std::int64_t maximumBytes = 1000000;
    static constexpr const char* fileName = "diagnostics.jsonl";
    static constexpr const char* lockFileName = "diagnostics.jsonl.lock";

    /// What decides where the file lives.
    struct Placement {
        /// The main bundle's folder; absent when the process does not run from a bundle.
        std::optional<std::filesystem::path> bundlePath;
        std::optional<std::string> bundleIdentifier;
        /// The application-support folder; absent when it cannot be determined.
        std::optional<std::filesystem::path> applicationSupportDirectory;

        /// The running process's placement.
        static Placement current();
        /// Whether the main bundle is an application extension (".appex").
        bool isExtension() const;
        /// Whether rows should be queued for the file at all: the process runs from a bundle
        /// that is not an extension. A bare program (a development build, a test) has no
        /// bundle, hence no identifier to name its folder, and keeps its rows in memory only.
        bool keepsFile() const;
    };

    /// The rows of a file as parsed, and whether the file must be rewritten to match them.
    struct Rows {
        std::vector<std::string> rows;
        bool repaired = false;
    };

    explicit FileLog(Placement placement = Placement::current());
    ~FileLog();
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    const Placement& placement() const;

    /// `<application support>/<bundle identifier>/diagnostics.jsonl`. Throws `NativeAIError`
    /// "Desktop log files require a main application bundle identifier." for an extension or
    /// an identifier that is missing, empty, holds "/", or is "." or "..".
    std::filesystem::path fileURL() const;

    /// Parses the file at `url`: no file reads as no rows; empty lines are skipped; a line that
    /// is not JSON becomes the damaged-line error row. Throws "Desktop log exceeds its
    /// 1000000-byte limit." for a longer file, and any read failure.
    Rows rows(const std::filesystem::path& url) const;

    /// Writes a batch of encoded rows (without line feeds), oldest first. Blocks until written.
    void append(std::vector<std::string> batch);
    /// The same without blocking: `completion` runs on the writer's queue with the failure, or
    /// null on success.
    void appendAsync(std::vector<std::string> batch, std::function<void(std::exception_ptr)> completion);

    /// {"maximumBytes": 1000000, "bytes", "entries"} of the file, leaving the file as it is.
    NativeAIValue read();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
