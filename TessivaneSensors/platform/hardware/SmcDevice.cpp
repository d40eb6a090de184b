/*
 * Serves a snapshot of sensor keys through an in-process connection that answers fixed-size
 * struct-method calls in the manner of a key/value controller. `find` takes the key table and its
 * identity from the sysfs root in one step, and `open` hands out a `UserClient` sharing that
 * table. Each call checks the buffers, clears the reply record, and dispatches on the request's
 * command byte to name a key by index, describe a key, read its bytes or refuse a write, storing
 * the command's result in the reply.
 */
#include "TessivaneSensors/platform/hardware/SmcDevice.h"

#include <cstring>
#include <string>
#include <system_error>

#include "TessivaneSensors/platform/hardware/SmcKeyTable.h"

namespace TessivaneSensors {

namespace {

// Bytes are assembled least significant first.
std::uint32_t readLittle32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void writeLittle32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

/// The four characters of a key or type as the 32-bit code, first character most significant.
std::uint32_t fourCharacterCode(std::string_view text) {
    std::uint32_t code = 0;
    // "ABCD" gives 0x41424344; a longer text keeps only its last four characters, since earlier
    // bytes shift out of the 32 bits.
    for (unsigned char c : text) code = code << 8 | c;
    return code;
}

// The reverse of `fourCharacterCode` for a full code, always four characters, zero bytes included.
std::string fourCharacters(std::uint32_t code) {
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
            static_cast<char>(code)};
}

class UserClient final : public SmcConnection {
public:
    explicit UserClient(std::shared_ptr<const SmcKeyTable> table) : table_(std::move(table)) {}

    std::int32_t callStructMethod(std::uint32_t selector, const std::uint8_t* input, std::size_t inputSize,
                                  std::uint8_t* output, std::size_t* outputSize) override {
        // Only the struct selector is served; input must be exactly one record and output at least
        // one record.
        if (selector != structSelector) return SmcReturn::unsupported;
        if (!input || !output || !outputSize || inputSize != recordSize || *outputSize < recordSize)
            return SmcReturn::badArgument;
        // The reply is cleared and its size set before dispatch, so any field a command does not
        // fill reads as zero.
        std::memset(output, 0, recordSize);
        *outputSize = recordSize;
        // The command's result sits in reply byte 40; the call itself reports success whenever its
        // arguments were well-formed, even for an unknown key.
        output[40] = answer(input, output);
        return SmcReturn::success;
    }

private:
    std::uint8_t answer(const std::uint8_t* request, std::uint8_t* reply) const {
        const std::uint8_t command = request[42];
        switch (command) {
            case SmcCommand::keyAtIndex: {
                // The index comes from request bytes 44 to 47 and must be below the table's key
                // count.
                std::uint32_t index = readLittle32(request + 44);
                if (index >= table_->keys().size()) return SmcResult::keyIndexRange;
                writeLittle32(reply, fourCharacterCode(table_->keys()[index].name));
                return SmcResult::success;
            }
            case SmcCommand::keyInformation: {
                // The key arrives as a code in the first four request bytes and is turned back
                // into its name for lookup.
                const SmcKey* key = table_->find(fourCharacters(readLittle32(request)));
                if (!key) return SmcResult::keyNotFound;
                writeLittle32(reply + 28, key->size);
                writeLittle32(reply + 32, fourCharacterCode(key->type));
                return SmcResult::success;
            }
            case SmcCommand::readValue: {
                const SmcKey* key = table_->find(fourCharacters(readLittle32(request)));
                if (!key) return SmcResult::keyNotFound;
                // The caller must state the key's exact size at request byte 28; a mismatch is
                // refused before the value is fetched.
                if (readLittle32(request + 28) != key->size) return SmcResult::keySizeMismatch;
                std::optional<std::vector<std::uint8_t>> value = SmcKeyTable::value(*key);
                // A missing value, one of the wrong length, or one over 32 bytes is reported
                // unreadable, so at most 32 bytes are copied to reply offset 48.
                if (!value || value->size() != key->size || value->size() > 32) return SmcResult::keyNotReadable;
                std::memcpy(reply + 48, value->data(), value->size());
                return SmcResult::success;
            }
            case SmcCommand::writeValue: {
                // Sensor keys are read-only here; a key the device does not know is reported as such.
                const SmcKey* key = table_->find(fourCharacters(readLittle32(request)));
                return key ? SmcResult::keyNotWritable : SmcResult::keyNotFound;
            }
            default: return SmcResult::badCommand;
        }
    }

    std::shared_ptr<const SmcKeyTable> table_;
};

}  // namespace

std::optional<SmcDevice> SmcDevice::find(const std::filesystem::path& sysRoot) {
    std::error_code error;
    // No directory at the root means no device at all.
    if (!std::filesystem::is_directory(sysRoot, error)) return std::nullopt;
    // One look at the chips per snapshot: the identifier and the key list come from it together.
    SmcKeyTable::Current current = SmcKeyTable::current(sysRoot);
    return SmcDevice(std::move(current.table), current.identity);
}

// Every connection shares the same read-only snapshot, so all of them see the same keys.
std::unique_ptr<SmcConnection> SmcDevice::open() const { return std::make_unique<UserClient>(table_); }

}  // namespace TessivaneSensors
