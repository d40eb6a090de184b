#pragma once

// Fixture trees and test doubles shared by the sensor reader tests.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessivaneSensors/platform/hardware/SmcDevice.h"
#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

/// A sysfs tree under a temp folder, with helpers for hwmon chips and power supplies.
class SysfsFixture {
public:
    const std::filesystem::path& root() const { return dir_.path(); }

    /// Creates class/hwmon/hwmon<number> with its "name" file; returns the chip folder.
    std::filesystem::path chip(unsigned number, const std::string& name) {
        std::filesystem::path folder = root() / "class/hwmon" / ("hwmon" + std::to_string(number));
        writeFile(folder / "name", name + "\n");
        return folder;
    }
    /// As the kernel lays a chip out: its folder under devices/`device`/hwmon, and
    /// class/hwmon/hwmon<number> a relative link to it; returns the chip folder.
    std::filesystem::path linkedChip(unsigned number, const std::string& name, const std::string& device) {
        const std::string entry = "hwmon" + std::to_string(number);
        std::filesystem::path folder = root() / "devices" / device / "hwmon" / entry;
        writeFile(folder / "name", name + "\n");
        std::filesystem::create_directories(root() / "class/hwmon");
        std::filesystem::create_directory_symlink("../../devices/" + device + "/hwmon/" + entry,
                                                  root() / "class/hwmon" / entry);
        return folder;
    }
    void attribute(const std::filesystem::path& folder, const std::string& name, const std::string& value) {
        writeFile(folder / name, value + "\n");
    }

private:
    TempDir dir_;
};

/// A connection that records every request and answers with a scripted reply.
class ScriptedConnection final : public SmcConnection {
public:
    std::vector<std::vector<std::uint8_t>> requests;
    std::int32_t status = 0;
    std::size_t replyLength = recordSize;
    std::vector<std::uint8_t> reply = std::vector<std::uint8_t>(recordSize, 0);
    /// When set, makes the reply of each request instead of `reply`.
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& request)> answer;

    std::int32_t callStructMethod(std::uint32_t, const std::uint8_t* input, std::size_t inputSize,
                                  std::uint8_t* output, std::size_t* outputSize) override {
        requests.emplace_back(input, input + inputSize);
        std::vector<std::uint8_t> bytes = answer ? answer(requests.back()) : reply;
        std::memcpy(output, bytes.data(), std::min(bytes.size(), *outputSize));
        *outputSize = replyLength;
        return status;
    }
};

/// Wraps a real connection: counts the calls per command and can fail chosen ones.
class WatchedConnection final : public SmcConnection {
public:
    struct Log {
        std::vector<std::pair<std::uint8_t, std::string>> calls;  // command, key
        /// Returns true to answer the call with result byte 0x84 instead of passing it on.
        std::function<bool(std::uint8_t command, const std::string& key, std::uint32_t index)> fail;

        std::size_t count(std::uint8_t command) const {
            std::size_t n = 0;
            for (const auto& call : calls) n += call.first == command;
            return n;
        }
        std::size_t count(std::uint8_t command, const std::string& key) const {
            std::size_t n = 0;
            for (const auto& call : calls) n += call.first == command && call.second == key;
            return n;
        }
    };

    WatchedConnection(std::unique_ptr<SmcConnection> inner, std::shared_ptr<Log> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}

    std::int32_t callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize,
                                  std::uint8_t* output, std::size_t* outputSize) override {
        std::string key{static_cast<char>(input[3]), static_cast<char>(input[2]), static_cast<char>(input[1]),
                        static_cast<char>(input[0])};
        std::uint8_t command = input[42];
        std::uint32_t index = input[44] | input[45] << 8 | input[46] << 16 | static_cast<std::uint32_t>(input[47]) << 24;
        if (command == 8) key.clear();
        log_->calls.emplace_back(command, key);
        if (log_->fail && log_->fail(command, key, index)) {
            std::memset(output, 0, recordSize);
            output[40] = 0x84;
            *outputSize = recordSize;
            return 0;
        }
        return inner_->callStructMethod(selector, input, inputSize, output, outputSize);
    }

private:
    std::unique_ptr<SmcConnection> inner_;
    std::shared_ptr<Log> log_;
};

}  // namespace TessivaneSensors::Testing
