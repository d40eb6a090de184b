#pragma once

// Reading of single-value attribute files (hwmon inputs, chip names) that are read again and
// again: the descriptor of each file stays open between reads and every read starts again at
// offset 0, so a value costs one pread instead of open, fstat, read, read and close. sysfs
// produces the attribute afresh for a read at offset 0, so the value is as live as a new open.
//
// A kept descriptor never serves a file that has gone: sysfs fails the read of an attribute whose
// device was removed (the entry is then dropped and the path opened again), and on any other file
// system (fixture trees) the link count is checked at each read, so a file that was removed or
// replaced by a rename is opened again by its path.
//
// The number of kept descriptors is bounded by `capacity` and by a share of the process's
// descriptor limit; when the bound is reached every kept descriptor is closed and keeping starts
// over. Descriptors are close-on-exec, and kept at or above `descriptorFloor`: the descriptors a
// process opens and closes as it works (a server's connections above all) then keep the lowest
// numbers, and a peer check, which looks for its connection among the server's descriptors in
// ascending order, finds it after a handful however many files are kept. Safe for concurrent
// use.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace TessivaneSensors {

class AttributeFiles {
public:
    /// The most descriptors kept: every reading a snapshot can hold, with room to spare.
    static constexpr std::size_t capacity = 600;
    /// The lowest number a kept descriptor takes, while the process's descriptor limit leaves
    /// room above it (else it keeps the number it was opened at).
    static constexpr int descriptorFloor = 256;

    AttributeFiles();
    ~AttributeFiles();
    AttributeFiles(const AttributeFiles&) = delete;
    AttributeFiles& operator=(const AttributeFiles&) = delete;

    /// The process-wide instance.
    static AttributeFiles& shared();

    /// The text of the file at `path` from its start, without its trailing "\n"; absent when it
    /// cannot be opened or read, is not a regular file, or holds more than `limit` bytes (at most
    /// 4096). Meant for files that hold one value; a file of several records may come back cut.
    std::optional<std::string> read(const std::string& path, std::size_t limit);
    std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
        return read(path.native(), limit);
    }

    /// Descriptors kept now.
    std::size_t size() const;
    /// Closes every kept descriptor.
    void clear();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace TessivaneSensors
