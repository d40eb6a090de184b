/*
 * Compiles a requirement text in two passes and then judges verified signatures by it. tokenize
 * turns the text into words, quoted strings and punctuation, closed by an end token. Parser
 * descends recursively through or, and and primary, building a tree of immutable shared nodes.
 * evaluate walks that tree with a visitor. compile refuses the whole text when its size, the
 * tokenizer or the parser objects.
 */
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"

#include <variant>
#include <vector>

namespace TessivaneSensors {

namespace {

// Texts over 16 KiB are refused before tokenizing. maximumNesting bounds how deeply parentheses
// may nest, and so how deeply parsing recurses through them.
constexpr std::size_t maximumTextBytes = 16 * 1024;
constexpr int maximumNesting = 32;

// text is filled only for word and string tokens; punctuation and end carry it empty.
struct Token {
    enum class Kind { word, string, open, close, openBracket, closeBracket, equals, end };
    Kind kind;
    std::string text;
};

// Dots and hyphens count as word characters, so "subject.CN" or "field.1.2.3" arrives as a single
// word token.
bool isWordCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
            using K = Token::Kind;
            tokens.push_back({c == '(' ? K::open : c == ')' ? K::close : c == '[' ? K::openBracket
                              : c == ']' ? K::closeBracket : K::equals, {}});
            ++i;
        } else if (c == '"') {
            std::string value;
            ++i;
            for (;;) {
                if (i >= text.size()) return std::nullopt;  // unterminated
                const char d = text[i++];
                if (d == '"') break;
                if (d == '\\') {
                    if (i >= text.size()) return std::nullopt;
                    value.push_back(text[i++]);
                } else {
                    value.push_back(d);
                }
            }
            tokens.push_back({Token::Kind::string, std::move(value)});
        } else if (isWordCharacter(c)) {
            const std::size_t start = i;
            while (i < text.size() && isWordCharacter(text[i])) ++i;
            tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
        } else {
            // Any other character, such as '!' or a non-ASCII byte, refuses the whole text.
            return std::nullopt;
        }
    }
    // The end token always closes the list, so the parser's peek never runs past the vector.
    tokens.push_back({Token::Kind::end, {}});
    return tokens;
}

bool isOid(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    char previous = '.';
    for (char c : text) {
        // previous starts as '.', so digits must be separated by single dots: "1.2.840" passes,
        // while "1..2" fails.
        if (c == '.' ? previous == '.' : (c < '0' || c > '9')) return false;
        previous = c;
    }
    return true;
}

}  // namespace

// And and Or hold their children by shared pointers to const, so copies of a SigningRequirement
// share one tree.
struct SigningRequirement::Node {
    struct AnchorAppleGeneric {};
    struct Notarized {};
    struct Identifier { std::string value; };
    struct Certificate {
        std::size_t slot;
        bool subject;          // subject.<name>, else field.<oid>
        std::string key;
        std::optional<std::string> equals;  // absent: "exists"
    };
    struct And { std::shared_ptr<const Node> left, right; };
    struct Or { std::shared_ptr<const Node> left, right; };
    std::variant<AnchorAppleGeneric, Notarized, Identifier, Certificate, And, Or> value;

    bool evaluate(const CodeSignature& signature) const;
};

namespace {

using Node = SigningRequirement::Node;
using NodePtr = std::shared_ptr<const Node>;

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    NodePtr requirement() {
        NodePtr root = disjunction(0);
        // Any token left before end, as in "notarized notarized", refuses the text.
        if (!root || peek().kind != Token::Kind::end) return nullptr;
        return root;
    }

private:
    const Token& peek() const { return tokens_[position_]; }
    // next() stays on the last token, the end token, so reading past the input keeps returning
    // end.
    const Token& next() { return tokens_[position_ < tokens_.size() - 1 ? position_++ : position_]; }
    bool word(std::string_view text) {
        if (peek().kind == Token::Kind::word && peek().text == text) {
            next();
            return true;
        }
        return false;
    }
    bool take(Token::Kind kind) {
        if (peek().kind != kind) return false;
        next();
        return true;
    }

    NodePtr disjunction(int depth) {
        NodePtr left = conjunction(depth);
        // The loop builds left-nested trees: "a or b or c" becomes Or(Or(a,b),c). Because each
        // operand is a whole conjunction, "a or b and c" becomes Or(a, And(b,c)).
        while (left && word("or")) {
            NodePtr right = conjunction(depth);
            if (!right) return nullptr;
            left = std::make_shared<Node>(Node{Node::Or{left, right}});
        }
        return left;
    }

    NodePtr conjunction(int depth) {
        NodePtr left = primary(depth);
        while (left && word("and")) {
            NodePtr right = primary(depth);
            if (!right) return nullptr;
            left = std::make_shared<Node>(Node{Node::And{left, right}});
        }
        return left;
    }

    NodePtr primary(int depth) {
        if (take(Token::Kind::open)) {
            // depth counts open parentheses only, so a 33rd nested "(" refuses the text.
            if (depth >= maximumNesting) return nullptr;
            NodePtr inner = disjunction(depth + 1);
            if (!inner || !take(Token::Kind::close)) return nullptr;
            return inner;
        }
        if (word("anchor")) {
            if (!word("apple") || !word("generic")) return nullptr;
            return std::make_shared<Node>(Node{Node::AnchorAppleGeneric{}});
        }
        if (word("notarized")) return std::make_shared<Node>(Node{Node::Notarized{}});
        if (word("identifier")) {
            // The "=" is optional: identifier "x" and identifier = "x" compile alike.
            take(Token::Kind::equals);
            if (peek().kind != Token::Kind::string) return nullptr;
            return std::make_shared<Node>(Node{Node::Identifier{next().text}});
        }
        if (word("certificate")) return certificate();
        return nullptr;
    }

    NodePtr certificate() {
        Node::Certificate clause{};
        if (word("leaf")) {
            clause.slot = 0;
        } else if (peek().kind == Token::Kind::word && !peek().text.empty() && peek().text.size() <= 2 &&
                   peek().text.find_first_not_of("0123456789") == std::string::npos) {
            clause.slot = static_cast<std::size_t>(std::stoul(next().text));
        } else {
            return nullptr;
        }
        if (!take(Token::Kind::openBracket) || peek().kind != Token::Kind::word) return nullptr;
        const std::string key = next().text;
        // "subject." is 8 characters; the name after it must be non-empty and dot-free.
        // "subject.CN" gives key CN, while "subject." and "subject.a.b" are refused. "field.1.2.3"
        // gives key 1.2.3.
        if (key.rfind("subject.", 0) == 0 && key.size() > 8 &&
            key.find('.', 8) == std::string::npos) {
            clause.subject = true;
            clause.key = key.substr(8);
        } else if (key.rfind("field.", 0) == 0 && isOid(std::string_view(key).substr(6))) {
            clause.subject = false;
            clause.key = key.substr(6);
        } else {
            return nullptr;
        }
        if (!take(Token::Kind::closeBracket)) return nullptr;
        // "exists" leaves equals absent, which is how evaluation tells an existence test apart.
        if (word("exists")) {
            // absent value: existence test
        } else if (take(Token::Kind::equals)) {
            if (peek().kind != Token::Kind::string) return nullptr;
            clause.equals = next().text;
        } else {
            return nullptr;
        }
        return std::make_shared<Node>(Node{std::move(clause)});
    }

    std::vector<Token> tokens_;
    std::size_t position_ = 0;
};

}  // namespace

bool SigningRequirement::Node::evaluate(const CodeSignature& signature) const {
    struct Visitor {
        const CodeSignature& signature;
        bool operator()(const AnchorAppleGeneric&) const { return signature.anchored; }
        bool operator()(const Notarized&) const { return signature.notarized; }
        bool operator()(const Identifier& clause) const { return signature.identifier == clause.value; }
        bool operator()(const Certificate& clause) const {
            // A slot past the end of the chain is false, not an error.
            if (clause.slot >= signature.certificates.size()) return false;
            const CodeSigningCertificate& cert = signature.certificates[clause.slot];
            if (clause.subject) {
                const auto it = cert.names().find(clause.key);
                if (it == cert.names().end()) return false;
                // An existence test holds whenever the name is present; otherwise the value must
                // match exactly.
                return !clause.equals || it->second == *clause.equals;
            }
            // Marker extensions carry no value here: they exist or they do not.
            return !clause.equals && cert.hasMarker(clause.key);
        }
        bool operator()(const And& clause) const {
            // && and || short-circuit, so the right side is evaluated only when it can change the
            // result.
            return clause.left->evaluate(signature) && clause.right->evaluate(signature);
        }
        bool operator()(const Or& clause) const {
            return clause.left->evaluate(signature) || clause.right->evaluate(signature);
        }
    };
    return std::visit(Visitor{signature}, value);
}

std::optional<SigningRequirement> SigningRequirement::compile(std::string_view text) {
    // Empty text is refused outright, without tokenizing.
    if (text.empty() || text.size() > maximumTextBytes) return std::nullopt;
    auto tokens = tokenize(text);
    if (!tokens) return std::nullopt;
    NodePtr root = Parser(std::move(*tokens)).requirement();
    if (!root) return std::nullopt;
    // The original text is kept as given, so text() returns it unchanged.
    return SigningRequirement(std::string(text), std::move(root));
}

bool SigningRequirement::isSatisfiedBy(const CodeSignature& signature) const {
    // A requirement without a tree is never satisfied.
    return root_ && root_->evaluate(signature);
}

}  // namespace TessivaneSensors
