#pragma once

// The error value every component reports: what the reporting road reads of any failure —
// its domain, integer code, localized description, user information and full debug
// description. Errors the layer creates itself carry the message as their only user
// information, under "NSLocalizedDescription".

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace TessivaneSensors {

struct NativeError;

/// One value of an error's user information or of a report's details: raw data, text, a
/// number (signed, unsigned, double or boolean), null, a nested error, a map, an array, or a
/// value of a kind the reporting road cannot represent.
class NativeDetailValue {
public:
    struct Data {
        std::string bytes;
    };
    /// A value of a kind outside the list above (it makes the details encoder record a failure).
    struct Unsupported {
        std::string typeName;
    };
    using Map = std::map<std::string, NativeDetailValue>;
    using Array = std::vector<NativeDetailValue>;
    using ErrorRef = std::shared_ptr<NativeError>;
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                                 Data, ErrorRef, std::shared_ptr<const Map>, std::shared_ptr<const Array>,
                                 Unsupported>;

    NativeDetailValue() : storage_(nullptr) {}
    NativeDetailValue(std::nullptr_t) : storage_(nullptr) {}
    NativeDetailValue(bool v) : storage_(v) {}
    NativeDetailValue(int v) : storage_(static_cast<std::int64_t>(v)) {}
    NativeDetailValue(long v) : storage_(static_cast<std::int64_t>(v)) {}
    NativeDetailValue(unsigned v) : storage_(static_cast<std::int64_t>(v)) {}
    NativeDetailValue(long long v) : storage_(static_cast<std::int64_t>(v)) {}
    NativeDetailValue(unsigned long v) : storage_(static_cast<std::uint64_t>(v)) {}
    NativeDetailValue(unsigned long long v) : storage_(static_cast<std::uint64_t>(v)) {}
    NativeDetailValue(double v) : storage_(v) {}
    NativeDetailValue(std::string v) : storage_(std::move(v)) {}
    NativeDetailValue(const char* v) : storage_(std::string(v)) {}
    NativeDetailValue(Data v) : storage_(std::move(v)) {}
    NativeDetailValue(ErrorRef v) : storage_(std::move(v)) {}
    NativeDetailValue(Map v) : storage_(std::make_shared<const Map>(std::move(v))) {}
    NativeDetailValue(Array v) : storage_(std::make_shared<const Array>(std::move(v))) {}
    NativeDetailValue(Unsupported v) : storage_(std::move(v)) {}

    const Storage& storage() const { return storage_; }

    template <class T>
    const T* get() const {
        return std::get_if<T>(&storage_);
    }
    const Map* map() const {
        auto p = std::get_if<std::shared_ptr<const Map>>(&storage_);
        return p ? p->get() : nullptr;
    }
    const Array* array() const {
        auto p = std::get_if<std::shared_ptr<const Array>>(&storage_);
        return p ? p->get() : nullptr;
    }

private:
    Storage storage_;
};

struct NativeError {
    /// The user-information key under which the localized description travels.
    static constexpr const char* localizedDescriptionKey = "NSLocalizedDescription";

    std::string domain;
    std::int64_t code = 0;
    NativeDetailValue::Map userInfo;
    /// A debug description of the error's own, for errors that are not plain domain/code
    /// errors (a thrown enumeration case such as "TessivaneSensors.NativeHTTP.Failure.
    /// responseUnavailable"); empty means the platform form built from the fields.
    std::string debugDescriptionOverride;

    NativeError() = default;
    /// The layer's usual error: the message is the only user information.
    NativeError(std::string domain, std::int64_t code, std::string message);
    NativeError(std::string domain, std::int64_t code, NativeDetailValue::Map userInfo);

    /// The message under "NSLocalizedDescription" when it is text, else the platform's
    /// generic sentence naming the domain and code.
    std::string localizedDescription() const;
    /// The override when set, else `Error Domain=<domain> Code=<code> "<description>"
    /// UserInfo={key=value, ...}`.
    std::string debugDescription() const;

    /// An error standing for a failure of the system's own thrown types: `type` is the
    /// module-qualified type ("TessivaneSensors.NativeHTTP.Failure"), `caseText` the case with
    /// its associated values; its debug description is "<type>.<caseText>".
    static NativeError enumerationCase(const std::string& type, std::int64_t code, const std::string& caseText,
                                       std::string message);
};

/// An exception that carries a `NativeError`, for layers whose thrown failures must reach the
/// reporting road with their domain and code intact.
class NativeErrorException : public std::runtime_error {
public:
    explicit NativeErrorException(NativeError error);
    const NativeError& error() const { return error_; }

private:
    NativeError error_;
};

/// The error value of any exception: a `NativeErrorException`'s own error; otherwise an error
/// of domain "TessivaneSensors.<exception type>" with code 1 and `what()` as its message.
NativeError nativeError(const std::exception& failure);

}  // namespace TessivaneSensors
