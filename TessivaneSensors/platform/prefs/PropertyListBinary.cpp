#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TessivaneSensors/json/Unicode.h"

namespace TessivaneSensors::PropertyListBinary {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr double referenceDateOffset = 978307200.0;
constexpr std::size_t trailerBytes = 32;
constexpr std::size_t headerBytes = 8;
constexpr std::size_t maximumDepth = 512;
// Objects may be shared (a document is a graph, not a tree), so a small document could expand
// into an enormous value; reading stops beyond this many values.
constexpr std::size_t maximumValues = std::size_t{1} << 20;

class Reader {
public:
    explicit Reader(std::string_view document) : bytes_(document) {}

    std::optional<PropertyList> document() {
        if (bytes_.size() < headerBytes + trailerBytes || bytes_.substr(0, 8) != "bplist00") return std::nullopt;
        const std::size_t trailer = bytes_.size() - trailerBytes;
        offsetSize_ = byteAt(trailer + 6);
        refSize_ = byteAt(trailer + 7);
        const std::uint64_t objects = bigEndian(trailer + 8, 8);
        const std::uint64_t top = bigEndian(trailer + 16, 8);
        const std::uint64_t tableStart = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return std::nullopt;
        if (objects == 0 || top >= objects || tableStart < headerBytes || tableStart > trailer) return std::nullopt;
        if (objects > (trailer - tableStart) / offsetSize_) return std::nullopt;
        objectCount_ = objects;
        tableStart_ = tableStart;
        // Every object starts after the header and before the offset table.
        offsets_.resize(objects);
        for (std::uint64_t i = 0; i < objects; ++i) {
            const std::uint64_t offset = bigEndian(tableStart + i * offsetSize_, offsetSize_);
            if (offset < headerBytes || offset >= tableStart) return std::nullopt;
            offsets_[i] = offset;
        }
        open_.assign(objects, false);
        return object(top, 0);
    }

private:
    std::uint8_t byteAt(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }

    std::uint64_t bigEndian(std::size_t at, std::size_t length) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < length; ++i) value = (value << 8) | byteAt(at + i);
        return value;
    }

    // Whether `length` bytes from `at` lie inside the object area.
    bool fits(std::uint64_t at, std::uint64_t length) const { return at <= tableStart_ && length <= tableStart_ - at; }

    // The count of a container or text: the marker's low nibble, or an integer object after it.
    std::optional<std::uint64_t> count(std::uint64_t& at, std::uint8_t nibble) const {
        if (nibble != 0x0F) return nibble;
        if (!fits(at, 1)) return std::nullopt;
        const std::uint8_t marker = byteAt(at);
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return std::nullopt;
        const std::size_t length = std::size_t{1} << (marker & 0x0F);
        if (!fits(at + 1, length)) return std::nullopt;
        const std::uint64_t value = bigEndian(at + 1, length);
        at += 1 + length;
        return value;
    }

    std::optional<std::uint64_t> reference(std::uint64_t at) const {
        const std::uint64_t ref = bigEndian(at, refSize_);
        if (ref >= objectCount_) return std::nullopt;
        return ref;
    }

    static PropertyList integer(std::uint64_t value) {
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return PropertyList(static_cast<std::int64_t>(value));
        return PropertyList(value);
    }


    // Text of a string object: ASCII (0x5) or UTF-16 big-endian (0x6). Unpaired surrogates and
    // bytes outside ASCII become U+FFFD, as text read from the XML form does.
    std::optional<std::string> text(std::uint64_t index) const {
        std::uint64_t at = offsets_[index];
        const std::uint8_t marker = byteAt(at++);
        const std::uint8_t type = marker >> 4;
        if (type != 0x5 && type != 0x6) return std::nullopt;
        const auto length = count(at, marker & 0x0F);
        if (!length) return std::nullopt;
        if (type == 0x5) {
            if (!fits(at, *length)) return std::nullopt;
            return Unicode::sanitizeUtf8(bytes_.substr(at, *length));
        }
        if (*length > tableStart_ / 2 || !fits(at, *length * 2)) return std::nullopt;
        std::string out;
        out.reserve(*length);
        for (std::uint64_t i = 0; i < *length; ++i) {
            std::uint32_t unit = static_cast<std::uint32_t>(bigEndian(at + 2 * i, 2));
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < *length) {
                const std::uint32_t low = static_cast<std::uint32_t>(bigEndian(at + 2 * (i + 1), 2));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    Unicode::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
            Unicode::appendUtf8(out, unit);
        }
        return out;
    }

    std::optional<PropertyList> object(std::uint64_t index, std::size_t depth) {
        if (depth > maximumDepth || ++values_ > maximumValues) return std::nullopt;
        std::uint64_t at = offsets_[index];
        const std::uint8_t marker = byteAt(at++);
        const std::uint8_t nibble = marker & 0x0F;
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08) return PropertyList(false);
            if (marker == 0x09) return PropertyList(true);
            return std::nullopt;  // null and fill bytes are no property-list values
        case 0x1: {
            if (nibble > 4) return std::nullopt;
            const std::size_t length = std::size_t{1} << nibble;
            if (!fits(at, length)) return std::nullopt;
            if (length <= 4) return PropertyList(static_cast<std::int64_t>(bigEndian(at, length)));
            if (length == 8) return PropertyList(static_cast<std::int64_t>(bigEndian(at, 8)));
            // 16 bytes: a 128-bit integer; only unsigned 64-bit values (high half zero) are kept.
            if (bigEndian(at, 8) != 0) return std::nullopt;
            return integer(bigEndian(at + 8, 8));
        }
        case 0x2: {
            if (nibble == 2 && fits(at, 4)) {
                const auto raw = static_cast<std::uint32_t>(bigEndian(at, 4));
                float value;
                std::memcpy(&value, &raw, sizeof value);
                return PropertyList(static_cast<double>(value));
            }
            if (nibble == 3 && fits(at, 8)) {
                const std::uint64_t raw = bigEndian(at, 8);
                double value;
                std::memcpy(&value, &raw, sizeof value);
                return PropertyList(value);
            }
            return std::nullopt;
        }
        case 0x3: {
            if (marker != 0x33 || !fits(at, 8)) return std::nullopt;
            const std::uint64_t raw = bigEndian(at, 8);
            double seconds;
            std::memcpy(&seconds, &raw, sizeof seconds);
            if (!std::isfinite(seconds)) return std::nullopt;
            return PropertyList(PropertyList::Date{seconds + referenceDateOffset});
        }
        case 0x4: {
            const auto length = count(at, nibble);
            if (!length || !fits(at, *length)) return std::nullopt;
            const auto* start = reinterpret_cast<const std::uint8_t*>(bytes_.data() + at);
            return PropertyList(PropertyList::Data(start, start + *length));
        }
        case 0x5:
        case 0x6: {
            auto value = text(index);
            if (!value) return std::nullopt;
            return PropertyList(std::move(*value));
        }
        case 0x8: {
            const std::size_t length = nibble + 1u;
            if (length > 8 || !fits(at, length)) return std::nullopt;
            return integer(bigEndian(at, length));
        }
        case 0xA: return container(index, at, nibble, depth, false);
        case 0xD: return container(index, at, nibble, depth, true);
        default: return std::nullopt;  // sets, ordered sets and unknown markers
        }
    }

    std::optional<PropertyList> container(std::uint64_t index, std::uint64_t at, std::uint8_t nibble, std::size_t depth,
                                          bool dictionary) {
        const auto length = count(at, nibble);
        if (!length) return std::nullopt;
        const std::uint64_t refs = dictionary ? 2 : 1;
        if (*length > tableStart_ / (refs * refSize_) || !fits(at, *length * refs * refSize_)) return std::nullopt;
        // A container reached again while it is being read holds itself.
        if (open_[index]) return std::nullopt;
        open_[index] = true;
        struct Close {
            std::vector<bool>& open;
            std::uint64_t index;
            ~Close() { open[index] = false; }
        } close{open_, index};

        if (!dictionary) {
            PropertyList::Array array;
            array.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 4096)));
            for (std::uint64_t i = 0; i < *length; ++i) {
                const auto ref = reference(at + i * refSize_);
                if (!ref) return std::nullopt;
                auto element = object(*ref, depth + 1);
                if (!element) return std::nullopt;
                array.push_back(std::move(*element));
            }
            return PropertyList(std::move(array));
        }
        PropertyList::Dictionary entries;
        const std::uint64_t valuesAt = at + *length * refSize_;
        for (std::uint64_t i = 0; i < *length; ++i) {
            const auto keyRef = reference(at + i * refSize_);
            const auto valueRef = reference(valuesAt + i * refSize_);
            if (!keyRef || !valueRef) return std::nullopt;
            if (++values_ > maximumValues) return std::nullopt;
            auto key = text(*keyRef);
            if (!key) return std::nullopt;
            auto element = object(*valueRef, depth + 1);
            if (!element) return std::nullopt;
            entries.insert_or_assign(std::move(*key), std::move(*element));
        }
        return PropertyList(std::move(entries));
    }

    std::string_view bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableStart_ = 0;
    std::vector<std::uint64_t> offsets_;
    std::vector<bool> open_;
    std::size_t values_ = 0;
};

}  // namespace

bool looksBinary(std::string_view document) { return document.starts_with("bplist"); }

std::optional<PropertyList> decode(std::string_view document) { return Reader(document).document(); }

}  // namespace TessivaneSensors::PropertyListBinary
