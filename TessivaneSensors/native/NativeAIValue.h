#pragma once

// The shared layer's JSON value: object, array, string, signed and unsigned 64-bit integers,
// double, boolean and null. Whole numbers stay exact. Every payload lives in an immutable,
// reference-counted box, so copying a value of any depth costs one reference count and a value
// never changes once built.
//
// A value is one pointer to its box (the count lives in the box), or, for a whole number from
// -2^62 to 2^62 - 1, the number itself in the pointer's place, with no box. The commonest boxes
// are made once and shared: null, true and false, and the empty text, array and object; so an
// array of a million numbers or empty objects holds its pointers and nothing else.
// Boxes, the members of arrays and objects, and long texts live in page memory
// (platform/PageMemory.h), which goes back to the system as soon as the values die, however many
// threads made them (see `TextAllocator`).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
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

/// The allocator of a value's text. A block that a slab of page memory holds (up to
/// `PageMemory::largestPooled` bytes), or one of `pageMemoryFrom` bytes or more, comes from page
/// memory, which keeps the pages of a burst's texts for the next request while requests keep
/// coming, and gives them back once they stop. A block in between comes from the C library's
/// heap, since page memory would map each on its own; the heap gives back the pages of a burst's
/// such texts as soon as they are freed, and they fault in again with the next request's. 128 KiB
/// is where the C library starts to map a block on its own, and freeing such a block raises that
/// threshold for the rest of the process, after which its heaps keep what long texts took: below
/// it, a text leaves the C library as it found it.
template <class T>
class TextAllocator {
public:
    static constexpr std::size_t pageMemoryFrom = 128 * 1024;
    using value_type = T;

    TextAllocator() noexcept = default;
    template <class U>
    TextAllocator(const TextAllocator<U>&) noexcept {}

    /// Whether a block of `bytes` comes from page memory.
    static constexpr bool inPageMemory(std::size_t bytes) {
        return bytes <= PageMemory::largestPooled || bytes >= pageMemoryFrom;
    }

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        return static_cast<T*>(inPageMemory(bytes) ? PageMemory::allocate(bytes) : ::operator new(bytes));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (inPageMemory(bytes)) {
            PageMemory::deallocate(block, bytes);
        } else {
            ::operator delete(block);
        }
    }

    template <class U>
    bool operator==(const TextAllocator<U>&) const noexcept {
        return true;
    }
};

class NativeAIValue {
public:
    enum class Kind { object, array, string, integer, unsignedInteger, number, boolean, null };
    using Object = std::map<std::string, NativeAIValue, std::less<std::string>,
                            PageMemory::Allocator<std::pair<const std::string, NativeAIValue>>>;
    using Array = std::vector<NativeAIValue, PageMemory::Allocator<NativeAIValue>>;
    /// A text's UTF-8 bytes. It converts to std::string_view; make a std::string of it
    /// explicitly (`std::string(text)`), as a copy.
    using String = std::basic_string<char, std::char_traits<char>, TextAllocator<char>>;

    /// The most memory the values read from one document may hold: `parse` refuses a text that
    /// would build more, the moment its values reach it. The most values 8 MiB of text can
    /// hold, over four million zeros, hold 32 MiB; small arrays and objects or short texts,
    /// each a box of its own, cost up to twenty times their text and meet the limit first.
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
    static NativeAIValue string(String text);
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
    const String* stringValue() const;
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

private:
    static NativeAIValue fromJson(const nlohmann::json& json, int depth);
    /// Takes over one reference to `box`.
    explicit NativeAIValue(const Box* box) noexcept : box_(box) {}
    const Box* box_;
};

}  // namespace TessivaneSensors
