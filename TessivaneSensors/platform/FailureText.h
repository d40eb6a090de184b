#pragma once

// The text a failure carried, for a line a person reads.

#include <exception>
#include <string>
#include <string_view>

namespace TessivaneSensors {

/// What `failure` says of itself (`what()`), or `otherwise` when it is no `std::exception`.
inline std::string failureText(const std::exception_ptr& failure, std::string_view otherwise) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string(otherwise);
    }
}

}  // namespace TessivaneSensors
