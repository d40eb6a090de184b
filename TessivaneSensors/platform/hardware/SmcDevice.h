#pragma once

// The SMC user client of this machine: a device that answers the SMC's 80-byte structure calls
// (key at index, key information, read value) from the key list of `SmcKeyTable`. It can never
// change the hardware: every other command, including every write, is refused with the SMC's own
// result codes, and a call of the wrong shape with the user client's own return codes.
//
// Call record (both directions 80 bytes, little-endian unless noted): key code at 0 (the four key
// characters as one 32-bit number, most significant first), value size at 28, type code at 32,
// result byte at 40, command at 42, index at 44, value bytes from 48.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace TessivaneSensors {

class SmcKeyTable;

/// Return codes of a user-client call (the status of an exchange).
namespace SmcReturn {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t badArgument = static_cast<std::int32_t>(0xE00002C2u);
inline constexpr std::int32_t unsupported = static_cast<std::int32_t>(0xE00002C7u);
}  // namespace SmcReturn

/// Result bytes of a reply (offset 40); 0 is success.
namespace SmcResult {
inline constexpr std::uint8_t success = 0x00;
inline constexpr std::uint8_t badCommand = 0x82;
inline constexpr std::uint8_t keyNotFound = 0x84;
inline constexpr std::uint8_t keyNotReadable = 0x85;
inline constexpr std::uint8_t keyNotWritable = 0x86;
inline constexpr std::uint8_t keySizeMismatch = 0x87;
inline constexpr std::uint8_t keyIndexRange = 0xB8;
}  // namespace SmcResult

/// Command codes of the call record.
namespace SmcCommand {
inline constexpr std::uint8_t readValue = 5;
inline constexpr std::uint8_t writeValue = 6;
inline constexpr std::uint8_t keyAtIndex = 8;
inline constexpr std::uint8_t keyInformation = 9;
}  // namespace SmcCommand

/// An open connection to the SMC user client.
class SmcConnection {
public:
    static constexpr std::size_t recordSize = 80;
    /// The selector of the SMC's structure call.
    static constexpr std::uint32_t structSelector = 2;

    virtual ~SmcConnection() = default;

    /// One structure call: `input` holds `inputSize` bytes; on entry `*outputSize` is the room in
    /// `output`, on return the number of bytes the device wrote. Returns an `SmcReturn` code.
    virtual std::int32_t callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize,
                                          std::uint8_t* output, std::size_t* outputSize) = 0;
};

/// The SMC service of the machine whose sysfs is mounted at `sysRoot`.
class SmcDevice {
public:
    /// The service; absent only when `sysRoot` is not a folder. A machine without any hardware
    /// monitor still has the service (its key list then holds only the counters).
    static std::optional<SmcDevice> find(const std::filesystem::path& sysRoot = "/sys");

    /// The service's registry entry identifier: never 0, and different for a different set of
    /// sensor chips.
    std::uint64_t registryEntryID() const { return registryEntryID_; }

    /// Opens a user client over the key list `find` took with the identifier (the two always
    /// describe the same chips), kept for the connection's life.
    std::unique_ptr<SmcConnection> open() const;

private:
    SmcDevice(std::shared_ptr<const SmcKeyTable> table, std::uint64_t registryEntryID)
        : table_(std::move(table)), registryEntryID_(registryEntryID) {}

    std::shared_ptr<const SmcKeyTable> table_;
    std::uint64_t registryEntryID_;
};

}  // namespace TessivaneSensors
