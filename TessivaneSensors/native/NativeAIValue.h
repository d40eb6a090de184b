#pragma once

// The shared layer's JSON value: object, array, string, signed and unsigned 64-bit integers,
// double, boolean and null. Whole numbers stay exact. Every payload lives in an immutable,
// reference-counted box, so copying a value of any depth costs one reference count and a value
// never changes once built.
//
// A value is one pointer to its box (the count lives in the box), or, for a whole number from
// -2^62 to 2^62 - 1, the number itself in the pointer's place, with no box. The commonest boxes
// are made once and shared: null, true and false, and the empty text, array and object; so an
// array of a million numbers or empty objects holds its pointers and nothing else. A text lives
// in its box, after the box's header: one block a text, however long.
// Boxes and the members of arrays and objects live in page memory (platform/PageMemory.h), which
// keeps them warm while requests keep coming and gives them back to the system once they stop,
// however many threads made them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/platform/PageMemory.h"

namespace TessivaneSensors {

/// The layer's error that carries nothing but a message; its localized description is the
/// message.
class NativeAIError : public std::runtime_error {
public:
    explicit NativeAIError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

class NativeAIValue {
public:
    enum class Kind { object, array, string, integer, unsignedInteger, number, boolean, null };
    using Object = std::map<std::string, NativeAIValue, std::less<std::string>,
                            PageMemory::Allocator<std::pair<const std::string, NativeAIValue>>>;
    using Array = std::vector<NativeAIValue, PageMemory::Allocator<NativeAIValue>>;
    /// An encoded text (`encodeString`), in page memory. It converts to std::string_view; make a
    /// std::string of it explicitly (`std::string(text)`), as a copy.
    using String = std::basic_string<char, std::char_traits<char>, PageMemory::Allocator<char>>;

    /// The most memory the values read from one document may hold: `parse` refuses a text that
    /// would build more, the moment its values reach it. The most values 8 MiB of text can
    /// hold, over four million zeros, hold 32 MiB; small arrays and objects or short texts,
    /// each a box of its own, cost up to twenty times their text and meet the limit first. A
    /// text counts by its block: its box's header and its bytes, rounded up to page memory's
    /// size class (`PageMemory::footprint`).
    static constexpr std::size_t maximumParsedBytes = 40 * 1024 * 1024;

    /// null
    NativeAIValue() noexcept;
    NativeAIValue(const NativeAIValue& other) noexcept;
    NativeAIValue(NativeAIValue&& other) noexcept;
    NativeAIValue& operator=(const NativeAIValue& other) noexcept;
    NativeAIValue& operator=(NativeAIValue&& other) noexcept;
    ~NativeAIValue();

    static NativeAIValue object(Object members);
    static NativeAIValue array(Array elements);
    static NativeAIValue string(std::string_view text);
    static NativeAIValue string(const char* text);
    static NativeAIValue integer(std::int64_t value);
    static NativeAIValue unsignedInteger(std::uint64_t value);
    static NativeAIValue number(double value);
    static NativeAIValue boolean(bool value);
    static NativeAIValue null();

    Kind kind() const;

    const Object* objectValue() const;
    const Array* arrayValue() const;
    /// The text, valid while this value (or a copy of it) lives.
    std::optional<std::string_view> stringValue() const;
    /// The double of `number`, or the nearest double of an `integer` or `unsigned` payload.
    std::optional<double> numberValue() const;
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> integerValue() const;
    std::optional<std::uint64_t> unsignedValue() const;

    /// Same case and equal payloads: texts compare canonically, doubles as floating point
    /// (NaN is unequal to itself, 0.0 equals -0.0); `integer` 1, `unsigned` 1 and `number`
    /// 1.0 are three different values.
    bool operator==(const NativeAIValue& other) const;
    bool operator!=(const NativeAIValue& other) const { return !(*this == other); }

    /// Reads one JSON value: null, boolean, signed integer, unsigned integer (2^63 to 2^64-1),
    /// double, string, array, object, in that order of preference. Throws `JsonDecodeError` for
    /// arrays and objects nested deeper than 512 levels.
    static NativeAIValue fromJson(const nlohmann::json& json);
    /// The JSON form; a `number` payload that is not finite is kept in the DOM but refused by
    /// `encode`.
    nlohmann::json toJson() const;

    /// Parses JSON text; throws `JsonDecodeError` for malformed text and `JsonSizeError` for a
    /// text whose values would hold more than `maximumBytes`.
    static NativeAIValue parse(std::string_view text, std::size_t maximumBytes = maximumParsedBytes);
    /// The compact JSON text (keys sorted, "/" as "\/"); throws `JsonEncodeError` for a
    /// non-finite number.
    std::string encode() const;
    /// `encode`'s text when it is at most `maximumBytes` long, else std::nullopt, known before
    /// any of it is written. What `encode` throws, it throws too, however long the text.
    std::optional<std::string> encode(std::size_t maximumBytes) const;
    /// `encode(maximumBytes)`'s text, as a `String` (in page memory when it is long).
    std::optional<String> encodeString(std::size_t maximumBytes) const;

    // JSON-Schema fragments for tool declarations.
    static const NativeAIValue& stringSchema();
    static const NativeAIValue& numberSchema();
    static const NativeAIValue& boolSchema();
    static const NativeAIValue& objectSchema();
    static const NativeAIValue& nullableObjectSchema();
    static NativeAIValue enumSchema(const std::vector<std::string>& values);

    struct Box;
    /// The reader's text, written straight into the box that holds it.
    class TextInBox;

private:
    static NativeAIValue fromJson(const nlohmann::json& json, int depth);
    /// Takes over one reference to `box`.
    explicit NativeAIValue(const Box* box) noexcept : box_(box) {}
    const Box* box_;
};

}  // namespace TessivaneSensors
