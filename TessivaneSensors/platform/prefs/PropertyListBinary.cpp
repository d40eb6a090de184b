#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/prefs/PropertyListEntries.h"

namespace TessivaneSensors::PropertyListBinary {
namespace {

constexpr std::size_t trailerBytes = 32;
constexpr std::size_t headerBytes = 8;
constexpr std::size_t maximumDepth = PropertyListBounds::maximumDepth;
// Objects may be shared (a document is a graph, not a tree), so a small document could expand
// into an enormous value; reading stops beyond this many values (each visit of a shared object
// counts, so the bound is that of the value read, as for a document that shares nothing).
constexpr std::size_t maximumValues = PropertyListBounds::maximumValues;

class Reader {
public:
    explicit Reader(std::string_view document) : bytes_(document) {}

    PropertyListReading document() {
        if (!table()) return {};
        // The top dictionary: an entry that cannot be read exactly is left out alone.
        if (byteAt(offsets_[top_]) >> 4 == 0xD) return topDictionary();
        auto value = object(top_, 0);
        if (!value || odd_) return {};
        return PropertyListReading{std::move(value), {}};
    }

private:
    // Reads the trailer and the offset table.
    bool table() {
        if (bytes_.size() < headerBytes + trailerBytes || bytes_.substr(0, 8) != "bplist00") return false;
        const std::size_t trailer = bytes_.size() - trailerBytes;
        offsetSize_ = byteAt(trailer + 6);
        refSize_ = byteAt(trailer + 7);
        const std::uint64_t objects = bigEndian(trailer + 8, 8);
        const std::uint64_t top = bigEndian(trailer + 16, 8);
        const std::uint64_t tableStart = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
        if (objects == 0 || top >= objects || tableStart < headerBytes || tableStart > trailer) return false;
        if (objects > (trailer - tableStart) / offsetSize_) return false;
        objectCount_ = objects;
        tableStart_ = tableStart;
        // Every object starts after the header and before the offset table.
        offsets_.resize(objects);
        for (std::uint64_t i = 0; i < objects; ++i) {
            const std::uint64_t offset = bigEndian(tableStart + i * offsetSize_, offsetSize_);
            if (offset < headerBytes || offset >= tableStart) return false;
            offsets_[i] = offset;
        }
        open_.assign(objects, false);
        top_ = top;
        return true;
    }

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


    // A value the form holds but no value here can hold exactly: it is read past, and the top
    // entry around it is left out.
    PropertyList odd() {
        odd_ = true;
        return PropertyList();
    }

    // Text of a string object: ASCII (0x5) or UTF-16 big-endian (0x6). A byte above 127 in
    // ASCII text or an unpaired surrogate is no text of its own: the value is odd (and the
    // text given back is not used).
    std::optional<std::string> text(std::uint64_t index) {
        std::uint64_t at = offsets_[index];
        const std::uint8_t marker = byteAt(at++);
        const std::uint8_t type = marker >> 4;
        if (type != 0x5 && type != 0x6) return std::nullopt;
        const auto length = count(at, marker & 0x0F);
        if (!length) return std::nullopt;
        if (type == 0x5) {
            if (!fits(at, *length)) return std::nullopt;
            const std::string_view ascii = bytes_.substr(at, *length);
            if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                odd_ = true;
            return std::string(ascii);
        }
        if (*length > tableStart_ / 2 || !fits(at, *length * 2)) return std::nullopt;
        std::string out;
        out.reserve(*length);
        for (std::uint64_t i = 0; i < *length; ++i) {
            const auto unit = static_cast<std::uint32_t>(bigEndian(at + 2 * i, 2));
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < *length) {
                const auto low = static_cast<std::uint32_t>(bigEndian(at + 2 * (i + 1), 2));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    Unicode::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                odd_ = true;
                continue;
            }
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
            // 16 bytes: a 128-bit integer; only unsigned 64-bit values (high half zero) are read.
            if (bigEndian(at, 8) != 0) return odd();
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
            // A date that is no instant has no place in a settings file.
            if (!std::isfinite(seconds)) return odd();
            return PropertyList(PropertyList::Date{seconds});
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
            // A UID (of keyed archives) is no integer, and no value here holds one.
            const std::size_t length = nibble + 1u;
            if (length > 8 || !fits(at, length)) return std::nullopt;
            return odd();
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
        for (std::uint64_t i = 0; i < *length; ++i) {
            auto read = entry(at, *length, i, depth);
            if (!read) return std::nullopt;
            // A key named twice has no one value: readers that keep the first and readers that
            // keep the last would see different files.
            if (!PropertyListEntries::insertNested(entries, std::move(read->first), std::move(read->second))) odd_ = true;
        }
        return PropertyList(std::move(entries));
    }

    // Entry `i` of the `length` entries of a dictionary at depth `depth` whose key references
    // start at `at` (its value references follow them); absent when the structure breaks.
    std::optional<std::pair<std::string, PropertyList>> entry(std::uint64_t at, std::uint64_t length, std::uint64_t i,
                                                              std::size_t depth) {
        const auto keyRef = reference(at + i * refSize_);
        const auto valueRef = reference(at + (length + i) * refSize_);
        if (!keyRef || !valueRef) return std::nullopt;
        if (++values_ > maximumValues) return std::nullopt;
        auto key = text(*keyRef);
        if (!key) return std::nullopt;
        auto element = object(*valueRef, depth + 1);
        if (!element) return std::nullopt;
        return std::make_pair(std::move(*key), std::move(*element));
    }

    // The top dictionary, entry by entry.
    PropertyListReading topDictionary() {
        if (++values_ > maximumValues) return {};
        std::uint64_t at = offsets_[top_] + 1;
        const auto length = count(at, byteAt(offsets_[top_]) & 0x0F);
        if (!length || *length > tableStart_ / (2 * refSize_) || !fits(at, *length * 2 * refSize_)) return {};
        open_[top_] = true;
        PropertyListEntries::Top entries;
        for (std::uint64_t i = 0; i < *length; ++i) {
            odd_ = false;
            auto read = entry(at, *length, i, 0);
            if (!read) return {};
            entries.add(std::move(read->first), odd_ ? std::nullopt : std::optional<PropertyList>(std::move(read->second)));
        }
        odd_ = false;
        return std::move(entries).finish();
    }

    std::string_view bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableStart_ = 0;
    std::vector<std::uint64_t> offsets_;
    std::vector<bool> open_;
    std::uint64_t top_ = 0;
    std::size_t values_ = 0;
    bool odd_ = false;  // set by a value that cannot be read exactly, until its top entry is done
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
        if (!objectCount_ || *objectCount_ > maximumValues) return std::nullopt;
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
            if (!std::isfinite(value.date()->secondsSince2001)) return std::nullopt;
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
        case PropertyList::Kind::date: appendReal(0x33, value.date()->secondsSince2001); break;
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

namespace {

// Bytes of a marker holding `length`: in its low nibble, or in an integer object after it.
std::uint64_t markerBytes(std::uint64_t length) {
    if (length < 15) return 1;
    return 1 + (length <= 0xFF ? 2 : length <= 0xFFFF ? 3 : length <= 0xFFFFFFFFu ? 5 : 9);
}

// References and offsets of a document within the bounds take at most four bytes each.
constexpr std::uint64_t referenceBytes = 4;

std::uint64_t textBytes(std::string_view text) {
    std::uint64_t units = 0;
    bool ascii = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) ascii = false;
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;  // a lead byte: one scalar, two units above U+FFFF
    }
    return ascii ? markerBytes(text.size()) + text.size() : markerBytes(units) + 2 * units;
}

void add(Measure& total, const Measure& part) {
    total.values += part.values;
    total.bytes += part.bytes;
}

}  // namespace

Measure measure(const PropertyList& value) {
    Measure m{1, referenceBytes};  // the object and its offset
    switch (value.kind()) {
    case PropertyList::Kind::boolean: m.bytes += 1; break;
    case PropertyList::Kind::integer: {
        const std::int64_t i = *value.integer();
        m.bytes += i < 0 || i > 0xFFFFFFFF ? 9 : i > 0xFFFF ? 5 : i > 0xFF ? 3 : 2;
        break;
    }
    case PropertyList::Kind::unsignedInteger: m.bytes += 17; break;
    case PropertyList::Kind::real:
    case PropertyList::Kind::date: m.bytes += 9; break;
    case PropertyList::Kind::data: m.bytes += markerBytes(value.data()->size()) + value.data()->size(); break;
    case PropertyList::Kind::string: m.bytes += textBytes(*value.string()); break;
    case PropertyList::Kind::array:
        m.bytes += markerBytes(value.array()->size()) + referenceBytes * value.array()->size();
        for (const auto& element : *value.array()) add(m, measure(element));
        break;
    case PropertyList::Kind::dictionary:
        m.bytes += markerBytes(value.dictionary()->size());
        for (const auto& [key, element] : *value.dictionary()) add(m, measureEntry(key, element));
        break;
    }
    return m;
}

Measure measureEntry(std::string_view key, const PropertyList& value) {
    Measure m{1, referenceBytes + textBytes(key) + 2 * referenceBytes};
    add(m, measure(value));
    return m;
}

namespace {

// The depth of `value`, which lies `level` levels below the value measured; a value found past
// the bound counts as one level more, and nothing below it is visited.
std::size_t depthFrom(const PropertyList& value, std::size_t level) {
    const auto* array = value.array();
    const auto* dictionary = value.dictionary();
    if (!array && !dictionary) return 0;
    if (level > PropertyListBounds::maximumDepth) return 1;
    std::size_t deepest = 1;
    if (array)
        for (const auto& element : *array) deepest = std::max(deepest, depthFrom(element, level + 1) + 1);
    else
        for (const auto& entry : *dictionary) deepest = std::max(deepest, depthFrom(entry.second, level + 1) + 1);
    return deepest;
}

}  // namespace

std::size_t depth(const PropertyList& value) { return depthFrom(value, 0); }

bool looksBinary(std::string_view document) { return document.starts_with("bplist"); }

PropertyListReading read(std::string_view document) { return Reader(document).document(); }

std::optional<PropertyList> decode(std::string_view document) { return read(document).value; }

}  // namespace TessivaneSensors::PropertyListBinary
