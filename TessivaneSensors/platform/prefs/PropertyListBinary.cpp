#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"

#include <algorithm>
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
            // A key named twice has no one value: readers that keep the first and readers that
            // keep the last would see different files.
            if (!entries.emplace(std::move(*key), std::move(*element)).second) return std::nullopt;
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

namespace {

// The writer: every value becomes one object (text and numbers are not shared between
// places, which keeps the writer simple and a rewrite of one key cheap), objects are laid out
// depth first after the header, then the offset table and the trailer.
class Writer {
public:
    std::optional<std::string> document(const PropertyList& top) {
        out_.assign("bplist00");
        objectCount_ = count(top, 0);
        if (!objectCount_) return std::nullopt;
        refSize_ = bytesFor(*objectCount_ - 1);
        offsets_.reserve(*objectCount_);
        std::uint64_t next = 0;
        write(top, next);
        const std::uint64_t tableStart = out_.size();
        const std::size_t offsetSize = bytesFor(tableStart);
        for (const std::uint64_t offset : offsets_) appendBigEndian(offset, offsetSize);
        out_.append(6, '\0');
        out_ += static_cast<char>(offsetSize);
        out_ += static_cast<char>(refSize_);
        appendBigEndian(*objectCount_, 8);
        appendBigEndian(0, 8);
        appendBigEndian(tableStart, 8);
        return std::move(out_);
    }

private:
    static std::size_t bytesFor(std::uint64_t largest) {
        if (largest <= 0xFF) return 1;
        if (largest <= 0xFFFF) return 2;
        if (largest <= 0xFFFFFFFFu) return 4;
        return 8;
    }

    void appendBigEndian(std::uint64_t value, std::size_t length) {
        for (std::size_t i = length; i-- > 0;) out_ += static_cast<char>((value >> (8 * i)) & 0xFF);
    }

    // The number of objects `value` needs (keys included); absent when it cannot be written.
    static std::optional<std::uint64_t> count(const PropertyList& value, std::size_t depth) {
        if (depth > maximumDepth) return std::nullopt;
        switch (value.kind()) {
        case PropertyList::Kind::string:
            if (!Unicode::isValidUtf8(*value.string())) return std::nullopt;
            return 1;
        case PropertyList::Kind::date:
            if (!std::isfinite(value.date()->secondsSince1970)) return std::nullopt;
            return 1;
        case PropertyList::Kind::array: {
            std::uint64_t total = 1;
            for (const auto& element : *value.array()) {
                const auto n = count(element, depth + 1);
                if (!n) return std::nullopt;
                total += *n;
            }
            return total;
        }
        case PropertyList::Kind::dictionary: {
            std::uint64_t total = 1;
            for (const auto& [key, element] : *value.dictionary()) {
                const auto n = count(element, depth + 1);
                if (!n || !Unicode::isValidUtf8(key)) return std::nullopt;
                total += 1 + *n;
            }
            return total;
        }
        default: return 1;
        }
    }

    // The marker of a sized object, its count in the low nibble or in an integer that follows.
    void appendMarker(std::uint8_t type, std::uint64_t length) {
        if (length < 15) {
            out_ += static_cast<char>((type << 4) | length);
            return;
        }
        out_ += static_cast<char>((type << 4) | 0x0F);
        appendInteger(length);
    }

    void appendInteger(std::uint64_t value) {
        if (value <= 0xFF) {
            out_ += '\x10';
            appendBigEndian(value, 1);
        } else if (value <= 0xFFFF) {
            out_ += '\x11';
            appendBigEndian(value, 2);
        } else if (value <= 0xFFFFFFFFu) {
            out_ += '\x12';
            appendBigEndian(value, 4);
        } else {
            out_ += '\x13';
            appendBigEndian(value, 8);
        }
    }

    void appendText(std::string_view text) {
        const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            appendMarker(0x5, text.size());
            out_ += text;
            return;
        }
        std::u16string units;
        units.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            std::uint32_t scalar = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
            for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            i += length;
            if (scalar >= 0x10000) {
                scalar -= 0x10000;
                units += static_cast<char16_t>(0xD800 + (scalar >> 10));
                units += static_cast<char16_t>(0xDC00 + (scalar & 0x3FF));
            } else {
                units += static_cast<char16_t>(scalar);
            }
        }
        appendMarker(0x6, units.size());
        for (const char16_t unit : units) appendBigEndian(unit, 2);
    }

    void appendReal(std::uint8_t marker, double value) {
        std::uint64_t raw;
        std::memcpy(&raw, &value, sizeof raw);
        out_ += static_cast<char>(marker);
        appendBigEndian(raw, 8);
    }

    // Writes `value` as object number `index` (taken from `next`), then the objects it refers
    // to; every reference is known before it is written because numbering is depth first.
    void write(const PropertyList& value, std::uint64_t& next) {
        offsets_.push_back(out_.size());
        ++next;
        switch (value.kind()) {
        case PropertyList::Kind::boolean: out_ += *value.boolean() ? '\x09' : '\x08'; break;
        case PropertyList::Kind::integer: {
            const std::int64_t i = *value.integer();
            // Negative integers are always written in eight bytes, as every reader expects.
            if (i < 0) {
                out_ += '\x13';
                appendBigEndian(static_cast<std::uint64_t>(i), 8);
            } else {
                appendInteger(static_cast<std::uint64_t>(i));
            }
            break;
        }
        case PropertyList::Kind::unsignedInteger:
            out_ += '\x14';
            appendBigEndian(0, 8);
            appendBigEndian(*value.unsignedInteger(), 8);
            break;
        case PropertyList::Kind::real: appendReal(0x23, *value.real()); break;
        case PropertyList::Kind::date: appendReal(0x33, value.date()->secondsSince1970 - referenceDateOffset); break;
        case PropertyList::Kind::data:
            appendMarker(0x4, value.data()->size());
            out_.append(reinterpret_cast<const char*>(value.data()->data()), value.data()->size());
            break;
        case PropertyList::Kind::string: appendText(*value.string()); break;
        case PropertyList::Kind::array: {
            const auto& array = *value.array();
            appendMarker(0xA, array.size());
            // Reserve the references, then fill them in as the elements are numbered.
            const std::size_t refsAt = out_.size();
            out_.append(array.size() * refSize_, '\0');
            for (std::size_t i = 0; i < array.size(); ++i) {
                patchReference(refsAt + i * refSize_, next);
                write(array[i], next);
            }
            break;
        }
        case PropertyList::Kind::dictionary: {
            const auto& dictionary = *value.dictionary();
            appendMarker(0xD, dictionary.size());
            const std::size_t keysAt = out_.size();
            const std::size_t valuesAt = keysAt + dictionary.size() * refSize_;
            out_.append(2 * dictionary.size() * refSize_, '\0');
            std::size_t i = 0;
            for (const auto& [key, element] : dictionary) {
                patchReference(keysAt + i * refSize_, next);
                offsets_.push_back(out_.size());
                ++next;
                appendText(key);
                patchReference(valuesAt + i * refSize_, next);
                write(element, next);
                ++i;
            }
            break;
        }
        }
    }

    void patchReference(std::size_t at, std::uint64_t ref) {
        for (std::size_t i = 0; i < refSize_; ++i) out_[at + i] = static_cast<char>((ref >> (8 * (refSize_ - 1 - i))) & 0xFF);
    }

    std::string out_;
    std::optional<std::uint64_t> objectCount_;
    std::size_t refSize_ = 1;
    std::vector<std::uint64_t> offsets_;
};

}  // namespace

std::optional<std::string> encode(const PropertyList& value) { return Writer().document(value); }

bool looksBinary(std::string_view document) { return document.starts_with("bplist"); }

std::optional<PropertyList> decode(std::string_view document) { return Reader(document).document(); }

}  // namespace TessivaneSensors::PropertyListBinary
