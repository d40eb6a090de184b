#pragma once

// Typed reading of one action call's arguments. Every reader takes the argument's name and
// throws `NativeAIError` with a fixed text followed by that name: "Missing string: ",
// "Missing finite number: ", "Missing boolean: ", "Invalid UUID: ", "Invalid ISO 8601 date: ",
// "Missing argument: ". The optional readers answer absent only when the name is not in the map
// at all; an entry holding null is present and fails like any other wrong value.
//
// Dates are the internet date-time form: "2025-01-31T12:00:00Z", with an optional fraction of
// the seconds and a zone of "Z" or a signed "+hh:mm" offset; a date without a time, a time
// without seconds or a missing zone is refused. `decode` hands the entry, as JSON, to a decoder
// of the caller's choice and lets its failure through unchanged.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

// Full header: `decode` hands a JSON document to the caller's decoder. Include this header only
// where actions read their arguments.
#include <nlohmann/json.hpp>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/platform/UUID.h"

namespace TessivaneSensors {

class NativeAIArguments {
public:
    using Date = std::chrono::sys_time<std::chrono::nanoseconds>;

    explicit NativeAIArguments(NativeAIValue::Object values) : values_(std::move(values)) {}
    const NativeAIValue::Object& values() const { return values_; }

    std::string string(const std::string& name) const;
    std::optional<std::string> optionalString(const std::string& name) const;
    /// Any finite number; integers are converted.
    double number(const std::string& name) const;
    std::optional<double> optionalNumber(const std::string& name) const;
    /// true or false only.
    bool boolean(const std::string& name) const;
    std::optional<bool> optionalBoolean(const std::string& name) const;
    /// The 36-character text form, either letter case.
    UUID uuid(const std::string& name) const;
    std::optional<UUID> optionalUUID(const std::string& name) const;
    Date date(const std::string& name) const;
    std::optional<Date> optionalDate(const std::string& name) const;

    /// The entry as the encoder writes it and the reader reads it back (null included);
    /// "Missing argument: " when absent, the encoder's error for a value it refuses.
    nlohmann::json json(const std::string& name) const;
    /// `decoder(json(name))`: whatever the decoder throws passes through unchanged.
    template <class Decoder>
    auto decode(const std::string& name, Decoder&& decoder) const {
        return std::forward<Decoder>(decoder)(json(name));
    }

    /// The internet date-time parser used by `date` (exposed for tests).
    static std::optional<Date> parseDate(std::string_view text);

private:
    NativeAIValue::Object values_;
};

}  // namespace TessivaneSensors
