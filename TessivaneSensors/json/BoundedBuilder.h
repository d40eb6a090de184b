#pragma once

// The one builder behind every bounded JSON reader. It takes the parser's events (nlohmann's
// SAX interface) and builds one value of the reader's own type bottom-up, on one stack of open
// containers: a container is filled while it is open and handed to its parent when it closes.
//
// What every reader shares is decided here:
//  - nesting is bounded where it happens: a container opened below `maximumNesting` levels
//    stops the parse at once, so a refused text never costs more than the levels it was allowed;
//  - an object's key waits on the stack until its value is complete, and a key seen before in
//    the same object takes the new value (the last one wins, as the parser's own document does);
//  - nothing is built after the first event that fails;
//  - the stack of open containers lives in page memory (platform/PageMemory.h): it comes and
//    goes with every parse, up to `maximumNesting` deep.
//
// What a value is, and how a container holds what it is given, belongs to the reader's
// `Traits`, which provides:
//
//   using Value = ...;                       the type built
//   using Container = ...;                   an open array or object while it is filled
//   Container openArray();  Container openObject();
//   void append(Container&, Value&&);                     an array's next element
//   void insert(Container&, std::string&& key, Value&&);  an object's member, replacing an earlier one
//   Value close(Container&&, bool isObject);
//   Value null();  Value boolean(bool);  Value integer(std::int64_t);
//   Value unsignedInteger(std::uint64_t);  Value number(double, const std::string& text);
//   Value string(Text&&);                   Text: the traits' `Text` when they name one, else std::string
//   bool withinLimits();                     asked after every value is placed; false stops the parse
//
// Include only where a reader is implemented: it needs the full nlohmann header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/EventParser.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/platform/PageMemory.h"

namespace TessivaneSensors::Json {

template <class Traits>
class BoundedBuilder {
public:
    using json = nlohmann::json;
    using Value = typename Traits::Value;
    using Text = typename TextOf<Traits>::type;

    explicit BoundedBuilder(Traits& traits) : traits_(traits) {}

    bool null() { return add(traits_.null()); }
    bool boolean(bool value) { return add(traits_.boolean(value)); }
    bool number_integer(json::number_integer_t value) { return add(traits_.integer(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return add(traits_.unsignedInteger(value)); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return add(traits_.number(value, text));
    }
    bool string(Text& value) { return add(traits_.string(std::move(value))); }
    bool binary(json::binary_t&) { return false; }  // never produced for JSON text
    bool start_object(std::size_t) { return open(true); }
    bool key(json::string_t& key) {
        open_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    /// Whether the parse stopped at a container nested past the bound.
    bool tooDeep() const { return tooDeep_; }
    /// The value built; meaningful only after a parse that succeeded.
    Value& result() { return root_; }

private:
    struct Open {
        typename Traits::Container container;
        bool isObject = false;
        std::string key;  // an object's member whose value is being read
    };

    bool add(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (Open& open = open_.back(); open.isObject) {
            traits_.insert(open.container, std::move(open.key), std::move(value));
        } else {
            traits_.append(open.container, std::move(value));
        }
        return traits_.withinLimits();
    }

    bool open(bool isObject) {
        if (open_.size() > static_cast<std::size_t>(maximumNesting)) {
            tooDeep_ = true;
            return false;
        }
        open_.push_back(Open{isObject ? traits_.openObject() : traits_.openArray(), isObject, {}});
        return true;
    }

    bool close() {
        Open& open = open_.back();
        Value value = traits_.close(std::move(open.container), open.isObject);
        open_.pop_back();
        return add(std::move(value));
    }

    Traits& traits_;
    Value root_{};
    std::vector<Open, PageMemory::Allocator<Open>> open_;
    bool tooDeep_ = false;
};

}  // namespace TessivaneSensors::Json
