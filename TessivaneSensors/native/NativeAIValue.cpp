#include "TessivaneSensors/native/NativeAIValue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/BoundedBuilder.h"
#include "TessivaneSensors/json/EventParser.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors {

/// A box's header; the payload of its kind follows it. A shared box is made once and never
/// freed, so its count is never touched (no cache line bounces between threads that copy the
/// same zero).
struct NativeAIValue::Box {
    explicit Box(Kind kind, bool shared = false) : kind(static_cast<std::uint8_t>(kind)), shared(shared) {}
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    mutable std::atomic<std::uint32_t> references{1};
    const std::uint8_t kind;
    const bool shared;

    /// Releases every element of an array that is going away, first to last, each one's box
    /// fetched into the cache a few elements before its turn: the boxes of a large array lie
    /// apart, so releasing them one after the other otherwise waits on memory for each. The
    /// elements are left null.
    static void releaseElements(NativeAIValue::Array& elements) noexcept;
};

namespace {

using Box = NativeAIValue::Box;
using Kind = NativeAIValue::Kind;

template <class T, Kind payloadKind>
struct PayloadBox : Box {
    explicit PayloadBox(T value, bool shared = false) : Box(payloadKind, shared), payload(std::move(value)) {}
    const T payload;
};

using ObjectBox = PayloadBox<NativeAIValue::Object, Kind::object>;
using ArrayBox = PayloadBox<NativeAIValue::Array, Kind::array>;

/// A text's box: its header, then the text's bytes in the same block (no terminating NUL), so
/// that a text costs one block, taken and freed once. `capacity` is the room the block was taken
/// for, which a text read with escapes may not fill.
struct StringBox : Box {
    StringBox(std::size_t size, std::size_t capacity, bool shared = false)
        : Box(Kind::string, shared), size(size), capacity(capacity) {}
    std::size_t size;
    std::size_t capacity;

    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    std::string_view text() const { return {reinterpret_cast<const char*>(this + 1), size}; }
    /// The block of a box with room for `capacity` bytes.
    static std::size_t blockBytes(std::size_t capacity) {
        if (capacity > std::numeric_limits<std::size_t>::max() - sizeof(StringBox)) throw std::bad_alloc();
        return sizeof(StringBox) + capacity;
    }

    /// A box with room for `capacity` bytes, none of them written yet: its text is empty.
    static StringBox* make(std::size_t capacity) {
        return new (PageMemory::allocate(blockBytes(capacity))) StringBox(0, capacity);
    }
    static void free(StringBox* box) noexcept {
        const std::size_t capacity = box->capacity;
        box->~StringBox();
        PageMemory::deallocate(box, sizeof(StringBox) + capacity);
    }
};
static_assert(alignof(StringBox) <= PageMemory::alignment);
using IntegerBox = PayloadBox<std::int64_t, Kind::integer>;
using UnsignedBox = PayloadBox<std::uint64_t, Kind::unsignedInteger>;
using NumberBox = PayloadBox<double, Kind::number>;
using BooleanBox = PayloadBox<bool, Kind::boolean>;

/// A whole number from -2^62 to 2^62 - 1 has no box: the value's pointer holds it, shifted left
/// by one with the low bit set, which no box's address has (a box is aligned to four bytes). An
/// array of a million numbers then holds its pointers and nothing else, and reading one takes
/// no memory of its own.
constexpr std::int64_t inlineLimit = std::int64_t{1} << 62;
static_assert(sizeof(std::uintptr_t) == sizeof(std::int64_t), "a pointer holds a number of 63 bits");
static_assert(alignof(Box) >= 2, "a box's address never has the low bit set");

bool isInline(const Box* box) noexcept { return (reinterpret_cast<std::uintptr_t>(box) & 1) != 0; }

const Box* inlineInteger(std::int64_t value) noexcept {
    return reinterpret_cast<const Box*>((static_cast<std::uintptr_t>(value) << 1) | 1);
}

std::int64_t inlineValue(const Box* box) noexcept {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(box)) >> 1;  // arithmetic shift
}

struct SharedBoxes {
    Box null{Kind::null, true};
    BooleanBox no{false, true};
    BooleanBox yes{true, true};
    StringBox emptyString{0, 0, true};
    ArrayBox emptyArray{NativeAIValue::Array(), true};
    ObjectBox emptyObject{NativeAIValue::Object(), true};
};

const SharedBoxes& shared() {
    // Values that point at these may outlive every exit handler.
    static const NeverDestroyed<SharedBoxes> boxes;
    return *boxes;
}

template <class B, class T>
const Box* makeBox(T&& payload) {
    void* memory = PageMemory::allocate(sizeof(B));
    try {
        return new (memory) B(std::forward<T>(payload));
    } catch (...) {
        PageMemory::deallocate(memory, sizeof(B));
        throw;
    }
}

/// How many elements ahead of the one released an array's release fetches a box.
constexpr std::size_t releasePrefetchDistance = 8;

template <class B>
void destroyAs(const Box* box) noexcept {
    auto* typed = static_cast<B*>(const_cast<Box*>(box));
    typed->~B();
    PageMemory::deallocate(typed, sizeof(B));
}

void destroy(const Box* box) noexcept {
    switch (static_cast<Kind>(box->kind)) {
        case Kind::object: return destroyAs<ObjectBox>(box);
        case Kind::array:
            Box::releaseElements(const_cast<NativeAIValue::Array&>(static_cast<const ArrayBox*>(box)->payload));
            return destroyAs<ArrayBox>(box);
        case Kind::string: return StringBox::free(static_cast<StringBox*>(const_cast<Box*>(box)));
        case Kind::integer: return destroyAs<IntegerBox>(box);
        case Kind::unsignedInteger: return destroyAs<UnsignedBox>(box);
        case Kind::number: return destroyAs<NumberBox>(box);
        case Kind::boolean: return destroyAs<BooleanBox>(box);
        case Kind::null: return;  // only the shared one exists
    }
}

void retain(const Box* box) noexcept {
    if (!isInline(box) && !box->shared) box->references.fetch_add(1, std::memory_order_relaxed);
}

void release(const Box* box) noexcept {
    if (!isInline(box) && !box->shared && box->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(box);
}

}  // namespace

void NativeAIValue::Box::releaseElements(NativeAIValue::Array& elements) noexcept {
    const std::size_t count = elements.size();
    const Box* const null = &TessivaneSensors::shared().null;
    for (std::size_t i = 0; i < count; ++i) {
        // A prefetch never faults, so a number held in place of a box's address costs nothing.
        if (i + releasePrefetchDistance < count) __builtin_prefetch(elements[i + releasePrefetchDistance].box_, 1);
        release(std::exchange(elements[i].box_, null));
    }
}

namespace {

template <class B>
const auto& payloadOf(const Box* box) {
    return static_cast<const B*>(box)->payload;
}

std::int64_t integerOf(const Box* box) noexcept {
    return isInline(box) ? inlineValue(box) : payloadOf<IntegerBox>(box);
}

}  // namespace

/// A text as the reader unescapes it, written straight into the box that will hold it: the
/// reader asks for room for the text's bytes as they stand in the document (never fewer than
/// they stand for) before it writes, so the box is taken once. `take` hands the box over as a
/// value.
class NativeAIValue::TextInBox {
public:
    TextInBox() = default;
    TextInBox(const TextInBox&) = delete;
    TextInBox& operator=(const TextInBox&) = delete;
    ~TextInBox() {
        if (box_) StringBox::free(box_);
    }

    void clear() { size_ = 0; }
    void reserve(std::size_t capacity) {
        if (!box_ || capacity > box_->capacity) grow(capacity);
    }
    void assign(const char* bytes, std::size_t count) {
        size_ = 0;
        append(bytes, count);
    }
    void append(const char* bytes, std::size_t count) {
        if (count == 0) return;
        if (!box_ || box_->capacity - size_ < count) grow(size_ + count);
        std::memcpy(box_->bytes() + size_, bytes, count);
        size_ += count;
    }
    TextInBox& operator+=(char c) {
        append(&c, 1);
        return *this;
    }

    /// The text read as a value; the builder is empty again.
    NativeAIValue take() {
        if (size_ == 0) return NativeAIValue(&shared().emptyString);
        StringBox* box = std::exchange(box_, nullptr);
        box->size = std::exchange(size_, 0);
        return NativeAIValue(box);
    }

private:
    /// A box with room for `capacity`, holding what was written so far.
    void grow(std::size_t capacity) {
        StringBox* box = StringBox::make(capacity);
        if (box_) {
            std::memcpy(box->bytes(), box_->bytes(), size_);
            StringBox::free(box_);
        }
        box_ = box;
    }

    StringBox* box_ = nullptr;
    std::size_t size_ = 0;
};

NativeAIValue::NativeAIValue() noexcept : box_(&shared().null) {}
NativeAIValue::NativeAIValue(const NativeAIValue& other) noexcept : box_(other.box_) { retain(box_); }
NativeAIValue::NativeAIValue(NativeAIValue&& other) noexcept : box_(other.box_) { other.box_ = &shared().null; }

NativeAIValue& NativeAIValue::operator=(const NativeAIValue& other) noexcept {
    // The old box goes last: it may hold `other`.
    retain(other.box_);
    const Box* old = box_;
    box_ = other.box_;
    release(old);
    return *this;
}

NativeAIValue& NativeAIValue::operator=(NativeAIValue&& other) noexcept {
    if (this == &other) return *this;
    const Box* old = box_;
    box_ = other.box_;
    other.box_ = &shared().null;
    release(old);
    return *this;
}

NativeAIValue::~NativeAIValue() { release(box_); }

NativeAIValue NativeAIValue::object(Object members) {
    if (members.empty()) return NativeAIValue(&shared().emptyObject);
    return NativeAIValue(makeBox<ObjectBox>(std::move(members)));
}
NativeAIValue NativeAIValue::array(Array elements) {
    if (elements.empty()) return NativeAIValue(&shared().emptyArray);
    return NativeAIValue(makeBox<ArrayBox>(std::move(elements)));
}
NativeAIValue NativeAIValue::string(std::string_view text) {
    TextInBox box;
    box.assign(text.data(), text.size());
    return box.take();
}
NativeAIValue NativeAIValue::string(const char* text) { return string(std::string_view(text)); }
NativeAIValue NativeAIValue::integer(std::int64_t value) {
    if (value >= -inlineLimit && value < inlineLimit) return NativeAIValue(inlineInteger(value));
    return NativeAIValue(makeBox<IntegerBox>(value));
}
NativeAIValue NativeAIValue::unsignedInteger(std::uint64_t value) { return NativeAIValue(makeBox<UnsignedBox>(value)); }
NativeAIValue NativeAIValue::number(double value) { return NativeAIValue(makeBox<NumberBox>(value)); }
NativeAIValue NativeAIValue::boolean(bool value) { return NativeAIValue(value ? &shared().yes : &shared().no); }
NativeAIValue NativeAIValue::null() { return NativeAIValue(); }

NativeAIValue::Kind NativeAIValue::kind() const {
    return isInline(box_) ? Kind::integer : static_cast<Kind>(box_->kind);
}

const NativeAIValue::Object* NativeAIValue::objectValue() const {
    return kind() == Kind::object ? &payloadOf<ObjectBox>(box_) : nullptr;
}
const NativeAIValue::Array* NativeAIValue::arrayValue() const {
    return kind() == Kind::array ? &payloadOf<ArrayBox>(box_) : nullptr;
}
std::optional<std::string_view> NativeAIValue::stringValue() const {
    if (kind() != Kind::string) return std::nullopt;
    return static_cast<const StringBox*>(box_)->text();
}

std::optional<double> NativeAIValue::numberValue() const {
    switch (kind()) {
        case Kind::number: return payloadOf<NumberBox>(box_);
        case Kind::integer: return static_cast<double>(integerOf(box_));
        case Kind::unsignedInteger: return static_cast<double>(payloadOf<UnsignedBox>(box_));
        default: return std::nullopt;
    }
}

std::optional<bool> NativeAIValue::boolValue() const {
    if (kind() == Kind::boolean) return payloadOf<BooleanBox>(box_);
    return std::nullopt;
}

std::optional<std::int64_t> NativeAIValue::integerValue() const {
    if (kind() == Kind::integer) return integerOf(box_);
    return std::nullopt;
}

std::optional<std::uint64_t> NativeAIValue::unsignedValue() const {
    if (kind() == Kind::unsignedInteger) return payloadOf<UnsignedBox>(box_);
    return std::nullopt;
}

bool NativeAIValue::operator==(const NativeAIValue& other) const {
    const Kind mine = kind();
    if (mine != other.kind()) return false;
    // The same box is equal to itself unless it holds NaN somewhere, which the walk below decides.
    if (box_ == other.box_ && mine != Kind::number && mine != Kind::object && mine != Kind::array) return true;
    switch (mine) {
        case Kind::string: {
            const std::string_view a = static_cast<const StringBox*>(box_)->text();
            const std::string_view b = static_cast<const StringBox*>(other.box_)->text();
            return a == b || Unicode::canonicallyEqual(a, b);
        }
        case Kind::object: {
            const Object& a = payloadOf<ObjectBox>(box_);
            const Object& b = payloadOf<ObjectBox>(other.box_);
            if (a.size() != b.size()) return false;
            for (const auto& [key, value] : a) {
                auto it = b.find(key);
                if (it == b.end() || !(value == it->second)) return false;
            }
            return true;
        }
        case Kind::array: return payloadOf<ArrayBox>(box_) == payloadOf<ArrayBox>(other.box_);
        case Kind::integer: return integerOf(box_) == integerOf(other.box_);
        case Kind::unsignedInteger: return payloadOf<UnsignedBox>(box_) == payloadOf<UnsignedBox>(other.box_);
        case Kind::number: return payloadOf<NumberBox>(box_) == payloadOf<NumberBox>(other.box_);
        case Kind::boolean: return payloadOf<BooleanBox>(box_) == payloadOf<BooleanBox>(other.box_);
        case Kind::null: return true;
    }
    return false;
}

namespace {
// The platform's JSON reader refuses documents nested deeper than this; so does this one, so a
// hostile document cannot exhaust the stack of the recursive conversion.
constexpr int maximumNesting = Json::maximumNesting;

/// Values built straight from the parser's events by the shared bounded builder, with no
/// document in between. A whole number that fits the signed range is an `integer`, a larger one
/// `unsigned`; a number written with a fraction or an exponent stays a `number`.
///
/// What the values hold is bounded while they are built: the page memory this thread takes
/// from the first event on (texts included), and the heap buffers of keys too long to sit inside
/// their string, may not pass the limit. The elements of every open array wait on one stack of
/// the reading's own, in segments of growing size, so that filling an array never copies what it
/// holds; closing it moves its elements off the stack into one array of the exact size. The first
/// segments, and the one just above the stack's top, stay for the next arrays, so that a text
/// of many small arrays takes one block per array and none for its filling; the others go back
/// as soon as they are emptied, so that an array never needs room for its elements twice and the
/// limit sees what the finished values hold.
class ValueTraits {
public:
    using Value = NativeAIValue;
    using Array = NativeAIValue::Array;

    /// Where an array's first element goes on the stack.
    struct Position {
        std::size_t segment = 0;
        std::size_t offset = 0;
    };

    struct Container {
        Position start;
        NativeAIValue::Object members;
    };

    explicit ValueTraits(std::size_t maximumBytes)
        : maximumBytes_(static_cast<std::int64_t>(std::min<std::size_t>(maximumBytes, std::numeric_limits<std::int64_t>::max()))),
          takenBefore_(PageMemory::takenByThisThread()) {}

    Value null() { return NativeAIValue::null(); }
    Value boolean(bool value) { return NativeAIValue::boolean(value); }
    Value integer(std::int64_t value) { return NativeAIValue::integer(value); }
    Value unsignedInteger(std::uint64_t value) {
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return NativeAIValue::integer(static_cast<std::int64_t>(value));
        return NativeAIValue::unsignedInteger(value);
    }
    Value number(double value, const std::string&) { return NativeAIValue::number(value); }
    /// Texts are read straight into their value's box, in page memory, where the limit sees it
    /// as it is taken.
    using Text = NativeAIValue::TextInBox;
    Value string(Text&& value) { return value.take(); }

    Container openArray() { return {top(), {}}; }
    Container openObject() { return {}; }
    void append(Container&, Value&& value) {
        if (used_ == 0 || segments_[used_ - 1].size() == segments_[used_ - 1].capacity()) {
            if (used_ == segments_.size()) segments_.emplace_back();
            if (segments_[used_].capacity() == 0)
                segments_[used_].reserve(std::min(firstSegment << std::min<std::size_t>(used_, 16), largestSegment));
            ++used_;
        }
        segments_[used_ - 1].push_back(std::move(value));
    }
    void insert(Container& object, std::string&& key, Value&& value) {
        countText(key);
        object.members.insert_or_assign(std::move(key), std::move(value));
    }
    Value close(Container&& container, bool isObject) {
        if (isObject) return NativeAIValue::object(std::move(container.members));
        const Position start = container.start;
        std::size_t count = 0;
        for (std::size_t i = start.segment; i < used_; ++i) count += segments_[i].size() - (i == start.segment ? start.offset : 0);
        if (count == 0) return NativeAIValue::array({});
        // The segment the next element goes to stays, however large.
        const std::size_t nextUsed = start.offset == 0 ? start.segment : start.segment + 1;
        Array elements;
        elements.reserve(count);
        for (std::size_t i = start.segment; i < used_; ++i) {
            Array& segment = segments_[i];
            const auto from = segment.begin() + static_cast<std::ptrdiff_t>(i == start.segment ? start.offset : 0);
            std::move(from, segment.end(), std::back_inserter(elements));
            segment.erase(from, segment.end());
            if (i > nextUsed && i >= keptSegments) Array().swap(segment);
        }
        used_ = nextUsed;
        const std::size_t kept = std::max(nextUsed + 1, keptSegments);
        if (segments_.size() > kept) segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(kept), segments_.end());
        return NativeAIValue::array(std::move(elements));
    }
    bool withinLimits() {
        exceeded_ = PageMemory::takenByThisThread() - takenBefore_ + textBytes_ > maximumBytes_;
        return !exceeded_;
    }

    bool exceeded() const { return exceeded_; }

private:
    /// The next element's place on the stack.
    Position top() const {
        if (used_ == 0) return {};
        if (segments_[used_ - 1].size() == segments_[used_ - 1].capacity()) return {used_, 0};
        return {used_ - 1, segments_[used_ - 1].size()};
    }

    /// 4 KiB of elements, then twice as much per segment.
    static constexpr std::size_t firstSegment = 512;
    /// Segments below this index (60 KiB in all) stay while the reading lasts.
    static constexpr std::size_t keptSegments = 4;
    /// 1 MiB of elements: a mapping of its own, freed as soon as it is emptied (and kept warm
    /// for the next large array while requests keep coming); the pages of its unused end are
    /// never touched.
    static constexpr std::size_t largestSegment = 131072;

    /// A key too long to sit inside its string holds a heap buffer of its capacity.
    void countText(const std::string& text) {
        if (text.capacity() > std::string().capacity()) textBytes_ += static_cast<std::int64_t>(text.capacity() + 1);
    }

    std::int64_t maximumBytes_;
    std::int64_t takenBefore_;
    std::int64_t textBytes_ = 0;
    bool exceeded_ = false;
    /// The stack of elements of the open arrays: `used_` segments hold them, every one of those
    /// but the last full. The ones after are empty; beyond the first `keptSegments`, only the one
    /// the next element goes to keeps its room.
    std::vector<Array, PageMemory::Allocator<Array>> segments_;
    std::size_t used_ = 0;
};
}  // namespace

NativeAIValue NativeAIValue::fromJson(const nlohmann::json& json) { return fromJson(json, 0); }

NativeAIValue NativeAIValue::fromJson(const nlohmann::json& json, int depth) {
    using V = nlohmann::json::value_t;
    if (depth > maximumNesting && (json.is_array() || json.is_object()))
        throw JsonDecodeError("JSON nested deeper than 512 levels");
    switch (json.type()) {
        case V::null: return null();
        case V::boolean: return boolean(json.get<bool>());
        case V::number_integer: return integer(json.get<std::int64_t>());
        case V::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return integer(static_cast<std::int64_t>(u));
            return unsignedInteger(u);
        }
        case V::number_float: return number(json.get<double>());
        case V::string: return string(std::string_view(json.get_ref<const std::string&>()));
        case V::array: {
            Array elements;
            elements.reserve(json.size());
            for (auto& element : json) elements.push_back(fromJson(element, depth + 1));
            return array(std::move(elements));
        }
        case V::object: {
            Object members;
            for (auto it = json.begin(); it != json.end(); ++it) members.emplace(it.key(), fromJson(it.value(), depth + 1));
            return object(std::move(members));
        }
        default: throw JsonDecodeError("value has no JSON form");
    }
}

nlohmann::json NativeAIValue::toJson() const {
    switch (kind()) {
        case Kind::object: {
            nlohmann::json json = nlohmann::json::object();
            for (const auto& [key, value] : payloadOf<ObjectBox>(box_)) json[key] = value.toJson();
            return json;
        }
        case Kind::array: {
            nlohmann::json json = nlohmann::json::array();
            for (const auto& value : payloadOf<ArrayBox>(box_)) json.push_back(value.toJson());
            return json;
        }
        case Kind::string: return std::string(static_cast<const StringBox*>(box_)->text());
        case Kind::integer: return integerOf(box_);
        case Kind::unsignedInteger: return payloadOf<UnsignedBox>(box_);
        case Kind::number: return payloadOf<NumberBox>(box_);
        case Kind::boolean: return payloadOf<BooleanBox>(box_);
        case Kind::null: return nullptr;
    }
    return nullptr;
}

NativeAIValue NativeAIValue::parse(std::string_view text, std::size_t maximumBytes) {
    if (text.empty()) throw JsonDecodeError("empty JSON");
    ValueTraits traits(maximumBytes);
    Json::BoundedBuilder<ValueTraits> builder(traits);
    if (!Json::parseEvents(text, builder)) {
        if (traits.exceeded()) throw JsonSizeError("JSON values over " + std::to_string(maximumBytes) + " bytes");
        throw JsonDecodeError(builder.tooDeep() ? "JSON nested deeper than 512 levels" : "malformed JSON");
    }
    return std::move(builder.result());
}

namespace {

// The encoder writes what `Json::encode` writes for `toJson()`, byte for byte, without building
// that document: a long text is never copied into one. It walks the value twice: once to
// measure the text and check that it can be written (the same checks, in the same order, as
// `Json::encode`), then to write it into a buffer of that exact size.

bool escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

/// Sixteen bytes, compared at once.
using Bytes = signed char __attribute__((vector_size(16)));

/// The end of the run from `at` of bytes written as they are, sixteen bytes at a step; with
/// `stopAtHigh`, a byte above 0x7F ends it too.
std::size_t plainRunEnd(std::string_view text, std::size_t at, bool stopAtHigh) {
    while (text.size() - at >= 16) {
        Bytes bytes;
        std::memcpy(&bytes, text.data() + at, sizeof bytes);
        // As signed bytes, those above 0x7F are negative: below 0x20 as well.
        const Bytes low = stopAtHigh ? bytes < 0x20 : (bytes < 0x20) & (bytes >= 0);
        const Bytes stop = low | (bytes == '"') | (bytes == '\\') | (bytes == '/');
        std::uint64_t halves[2];
        std::memcpy(halves, &stop, sizeof halves);
        if (halves[0] | halves[1]) break;
        at += 16;
    }
    for (; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (escaped(c) || (stopAtHigh && c >= 0x80)) break;
    }
    return at;
}

/// Measures the encoded text, and throws what `Json::encode` throws for what cannot be written.
class Measure {
public:
    void raw(std::string_view bytes) { size_ += bytes.size(); }
    /// One pass: the escapes are counted, and the first byte above 0x7F found, sixteen bytes at
    /// a step; `Unicode::isValidUtf8` checks the text from there.
    void text(std::string_view utf8) {
        std::size_t size = utf8.size() + 2;
        std::size_t firstHigh = utf8.size();
        for (std::size_t at = 0;; ++at) {
            at = plainRunEnd(utf8, at, firstHigh == utf8.size());
            if (at == utf8.size()) break;
            const auto c = static_cast<unsigned char>(utf8[at]);
            if (c >= 0x80) {
                firstHigh = at;
            } else {
                char buffer[6];
                size += Json::escapeOf(c, buffer).size() - 1;
            }
        }
        // What comes before the first byte above 0x7F is ASCII, so a character starts there.
        const bool valid = utf8.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
                           (firstHigh == utf8.size() || Unicode::isValidUtf8(utf8.substr(firstHigh)));
        if (!valid) throw JsonEncodeError("text is not valid UTF-8");
        size_ += size;
    }
    template <class Number>
    void number(Number value) {
        std::string digits;
        append(digits, value);
        size_ += digits.size();
    }
    std::size_t size() const { return size_; }

    static void append(std::string& out, std::int64_t value) { Json::appendInteger(out, value); }
    static void append(std::string& out, std::uint64_t value) { Json::appendInteger(out, value); }
    static void append(std::string& out, double value) { Json::appendNumber(out, value); }

private:
    std::size_t size_ = 0;
};

/// Writes the encoded text of a value that `Measure` has checked.
template <class Out>
class Write {
public:
    explicit Write(Out& out) : out_(out) {}
    void raw(std::string_view bytes) { out_.append(bytes.data(), bytes.size()); }
    void text(std::string_view utf8) {
        out_.push_back('"');
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = plainRunEnd(utf8, from, false);
            out_.append(utf8.data() + from, at - from);
            if (at == utf8.size()) break;
            char buffer[6];
            raw(Json::escapeOf(static_cast<unsigned char>(utf8[at]), buffer));
            from = at + 1;
        }
        out_.push_back('"');
    }
    template <class Number>
    void number(Number value) {
        std::string digits;
        Measure::append(digits, value);
        raw(digits);
    }

private:
    Out& out_;
};

/// Walks `root` in the order `Json::encode` writes it (members by key), without recursion, so
/// that a deep value cannot exhaust the stack.
template <class Sink>
void walk(const NativeAIValue& root, Sink& sink) {
    struct Open {
        const NativeAIValue::Object* object = nullptr;
        NativeAIValue::Object::const_iterator member;
        const NativeAIValue::Array* array = nullptr;
        std::size_t index = 0;
    };
    std::vector<Open> stack;
    auto visit = [&](const NativeAIValue& value) {
        switch (value.kind()) {
            case Kind::object:
                stack.push_back(Open{value.objectValue(), value.objectValue()->begin()});
                sink.raw("{");
                break;
            case Kind::array:
                stack.push_back(Open{nullptr, {}, value.arrayValue()});
                sink.raw("[");
                break;
            case Kind::string: sink.text(*value.stringValue()); break;
            case Kind::integer: sink.number(*value.integerValue()); break;
            case Kind::unsignedInteger: sink.number(*value.unsignedValue()); break;
            case Kind::number: sink.number(*value.numberValue()); break;
            case Kind::boolean: sink.raw(*value.boolValue() ? "true" : "false"); break;
            case Kind::null: sink.raw("null"); break;
        }
    };
    visit(root);
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.object) {
            if (top.member == top.object->end()) {
                stack.pop_back();
                sink.raw("}");
                continue;
            }
            if (top.member != top.object->begin()) sink.raw(",");
            const auto& [key, value] = *top.member++;
            sink.text(key);
            sink.raw(":");
            visit(value);  // may move `top`
        } else {
            if (top.index == top.array->size()) {
                stack.pop_back();
                sink.raw("]");
                continue;
            }
            if (top.index != 0) sink.raw(",");
            const NativeAIValue& value = (*top.array)[top.index++];
            visit(value);  // may move `top`
        }
    }
}

template <class Out>
Out encodeAs(const NativeAIValue& value, std::size_t size) {
    Out out;
    out.reserve(size);
    Write<Out> write(out);
    walk(value, write);
    return out;
}

std::size_t encodedSize(const NativeAIValue& value) {
    Measure measure;
    walk(value, measure);
    return measure.size();
}

}  // namespace

std::string NativeAIValue::encode() const { return encodeAs<std::string>(*this, encodedSize(*this)); }

std::optional<std::string> NativeAIValue::encode(std::size_t maximumBytes) const {
    const std::size_t size = encodedSize(*this);
    if (size > maximumBytes) return std::nullopt;
    return encodeAs<std::string>(*this, size);
}

std::optional<NativeAIValue::String> NativeAIValue::encodeString(std::size_t maximumBytes) const {
    const std::size_t size = encodedSize(*this);
    if (size > maximumBytes) return std::nullopt;
    return encodeAs<String>(*this, size);
}

const NativeAIValue& NativeAIValue::stringSchema() {
    static const NeverDestroyed<NativeAIValue> v(object({{"type", string("string")}}));
    return *v;
}
const NativeAIValue& NativeAIValue::numberSchema() {
    static const NeverDestroyed<NativeAIValue> v(object({{"type", string("number")}}));
    return *v;
}
const NativeAIValue& NativeAIValue::boolSchema() {
    static const NeverDestroyed<NativeAIValue> v(object({{"type", string("boolean")}}));
    return *v;
}
const NativeAIValue& NativeAIValue::objectSchema() {
    static const NeverDestroyed<NativeAIValue> v(object({{"type", string("object")}}));
    return *v;
}
const NativeAIValue& NativeAIValue::nullableObjectSchema() {
    static const NeverDestroyed<NativeAIValue> v(object({{"type", array({string("object"), string("null")})}}));
    return *v;
}
NativeAIValue NativeAIValue::enumSchema(const std::vector<std::string>& values) {
    Array texts;
    for (auto& value : values) texts.push_back(string(value));
    return object({{"type", string("string")}, {"enum", array(std::move(texts))}});
}

}  // namespace TessivaneSensors
