#pragma once

// Compiled requirement texts: the subset of the platform's requirement language that this
// program writes.
//
//   requirement := or
//   or          := and ("or" and)*
//   and         := primary ("and" primary)*
//   primary     := "(" or ")"
//                | "anchor" "apple" "generic"
//                | "identifier" ["="] string
//                | "certificate" slot "[" key "]" ("exists" | "=" string)
//                | "notarized"
//   slot        := "leaf" | decimal index (0 is the leaf, 1 its issuer, ...)
//   key         := "subject." name | "field." dotted-decimal OID
//   string      := a double-quoted text; "\" escapes the next character
//
// Keywords are case-sensitive; "and" binds tighter than "or". A text outside this subset, or
// with anything after the requirement, does not compile.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/codesign/CodeSignature.h"

namespace TessivaneSensors {

class SigningRequirement {
public:
    /// The compiled requirement, or absent when `text` is not a requirement of the subset above.
    static std::optional<SigningRequirement> compile(std::string_view text);

    /// The text it was compiled from, unchanged.
    const std::string& text() const { return text_; }

    /// True when a verified seal meets the requirement. A certificate slot beyond the chain,
    /// a missing subject name or marker, and a missing or untrusted ticket all count as not met.
    bool isSatisfiedBy(const CodeSignature& signature) const;

    struct Node;

private:
    SigningRequirement(std::string text, std::shared_ptr<const Node> root)
        : text_(std::move(text)), root_(std::move(root)) {}
    std::string text_;
    std::shared_ptr<const Node> root_;
};

}  // namespace TessivaneSensors
