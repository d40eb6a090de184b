#include "TessivaneSensors/native/errors/NativeRedaction.h"

#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "TessivaneSensors/platform/Url.h"

namespace TessivaneSensors::NativeRedaction {

namespace {

std::string normalizedKey(std::string_view key) {
    std::string out;
    for (char c : key)
        if (c != '_' && c != '-' && c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Words long and particular enough to mark a secret wherever they stand in a key
// ("accessToken", "user_password2", "X-Session-Id").
constexpr std::string_view secretWords[] = {"password", "passwd", "token", "secret", "sessionid",
                                            "authorization", "cookie", "apikey", "credential"};

// Short words that mark a secret only as whole words of a key ("auth", "user_pass",
// "idJwt"), so that "author", "passenger" and "bypass" stay readable.
constexpr std::string_view secretWholeWords[] = {"auth", "bearer", "jwt", "pass", "pwd", "passphrase", "privatekey"};

bool containsSecretWord(const std::string& normalized) {
    for (auto word : secretWords)
        if (normalized.find(word) != std::string::npos) return true;
    return false;
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLetter(char c) { return isLower(c) || isUpper(c); }

// Whether a word starts at `at`: after no letter at all, or where a lower-case letter meets an
// upper-case one ("userPass"), or an upper-case run meets a capitalised word ("HTTPAuth").
bool wordStartsAt(std::string_view text, std::size_t at) {
    if (at == 0 || !isLetter(text[at - 1])) return true;
    if (isLower(text[at - 1]) && isUpper(text[at])) return true;
    return isUpper(text[at - 1]) && isUpper(text[at]) && at + 1 < text.size() && isLower(text[at + 1]);
}

// Whether a word ends at `end` (one past its last letter), by the same rules.
bool wordEndsAt(std::string_view text, std::size_t end) {
    if (end >= text.size() || !isLetter(text[end])) return true;
    return isLower(text[end - 1]) && isUpper(text[end]);
}

// The words of a key, in lower case: split at every character that is not a letter or a digit
// and at the case changes above ("privateKey", "PRIVATE_KEY" and "private-key" alike).
std::vector<std::string> keyWords(std::string_view key) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool alphanumeric = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (!alphanumeric || (isLetter(c) && wordStartsAt(key, i) && !current.empty())) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        }
        if (alphanumeric) current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool isSecretWholeWord(std::string_view word) {
    for (auto secret : secretWholeWords)
        if (word == secret) return true;
    return false;
}

bool isUrlChar(unsigned char c) {
    return c > 0x20 && c != 0x7f && c != '"' && c != '\'' && c != '<' && c != '>' && c != '`' && c != ')' &&
           c != ']' && c != '}' && c != ',';
}

bool isSchemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

std::string redactUrls(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        std::size_t marker = text.find("://", search);
        if (marker == std::string_view::npos) break;
        std::size_t start = marker;
        while (start > copied && isSchemeChar(static_cast<unsigned char>(text[start - 1]))) --start;
        std::size_t end = marker + 3;
        while (end < text.size() && isUrlChar(static_cast<unsigned char>(text[end]))) ++end;
        search = end > marker + 3 ? end : marker + 3;
        if (start == marker) continue;
        std::string_view candidate = text.substr(start, end - start);
        std::string replacement;
        if (auto url = Url::parse(candidate)) {
            replacement = url->redactedString();
        } else if (candidate.find('@') != std::string_view::npos || candidate.find('?') != std::string_view::npos) {
            replacement = std::string(text.substr(start, marker + 3 - start)) + placeholder;
        } else {
            continue;
        }
        out.append(text.substr(copied, start - copied));
        out += replacement;
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

// Where a JSON array or object that starts at `start` ends (one past its closing bracket), or
// the end of the text when it is never closed. Brackets inside strings do not count.
std::size_t endOfStructure(const std::string& text, std::size_t start) {
    int level = 0;
    bool inString = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') ++level;
        else if ((c == ']' || c == '}') && --level == 0) return i + 1;
    }
    return text.size();
}

// Header-like values run to the end of their line: "Authorization: Bearer <token>" and
// "Cookie: a=1; b=2" hold spaces and semicolons inside one secret.
bool takesWholeLine(std::string_view word) { return word == "authorization" || word == "cookie"; }

// Where the value of an assignment begins when a key name ends at `cursor`: after an optional
// closing quote, spaces, "=", ":", "=>" or ":=", and spaces; npos when no assignment follows.
std::size_t assignedValueAt(const std::string& text, std::size_t cursor) {
    std::size_t probe = cursor;
    if (probe < text.size() && (text[probe] == '"' || text[probe] == '\'')) ++probe;
    while (probe < text.size() && text[probe] == ' ') ++probe;
    if (probe >= text.size() || (text[probe] != '=' && text[probe] != ':')) return std::string::npos;
    ++probe;
    if (probe < text.size() && (text[probe] == '>' || text[probe] == '=')) ++probe;
    while (probe < text.size() && text[probe] == ' ') ++probe;
    return probe;
}

// The first place at or after `from` where `word` (lower case) stands in `lower`, as a whole
// word of `text` when `whole` is set.
std::size_t findWord(const std::string& text, const std::string& lower, std::string_view word, std::size_t from,
                     bool whole) {
    for (std::size_t at = lower.find(word, from); at != std::string::npos; at = lower.find(word, at + 1)) {
        if (!whole || (wordStartsAt(text, at) && wordEndsAt(text, at + word.size()))) return at;
    }
    return std::string::npos;
}

// Replaces the value after `word` in `key = value`, `key: value`, `key => value`,
// `"key": "value"` forms; a value that is a JSON array or object is replaced whole, and
// "Bearer <token>" or "bearer:<token>" anywhere loses its token.
std::string redactAssignments(const std::string& text) {
    std::string lower;
    lower.reserve(text.size());
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string out;
    std::size_t copied = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t best = std::string::npos, bestLength = 0;
        std::string_view bestWord;
        const auto consider = [&](std::string_view word, bool whole) {
            std::size_t at = findWord(text, lower, word, position, whole);
            if (at < best) best = at, bestLength = word.size(), bestWord = word;
        };
        for (auto word : secretWords) consider(word, false);
        // "session_id", "session-id", "api_key" and friends.
        for (std::string_view word : {"session_id", "session-id", "api_key", "api-key", "private_key", "private-key"})
            consider(word, false);
        for (auto word : secretWholeWords) consider(word, true);
        if (best == std::string::npos) break;
        std::size_t cursor = best + bestLength;
        // The rest of the key name ("accessToken", "password2", "refresh-token").
        while (cursor < text.size() && (std::isalnum(static_cast<unsigned char>(text[cursor])) || text[cursor] == '_' ||
                                        (text[cursor] == '-' && cursor + 1 < text.size() &&
                                         std::isalnum(static_cast<unsigned char>(text[cursor + 1])))))
            ++cursor;
        std::size_t probe = assignedValueAt(text, cursor);
        if (probe == std::string::npos && bestWord == "bearer" && cursor == best + bestLength && cursor < text.size() &&
            text[cursor] == ' ') {
            // A bearer credential: the token after the scheme word, whatever comes before it.
            probe = cursor;
            while (probe < text.size() && text[probe] == ' ') ++probe;
        }
        if (probe == std::string::npos) {
            position = best + bestLength;
            continue;
        }
        char quote = 0;
        if (probe < text.size() && (text[probe] == '"' || text[probe] == '\'')) quote = text[probe++];
        std::size_t valueEnd = probe;
        if (!quote && probe < text.size() && (text[probe] == '[' || text[probe] == '{')) {
            valueEnd = endOfStructure(text, probe);
        } else if (!quote && takesWholeLine(bestWord)) {
            while (valueEnd < text.size() && text[valueEnd] != '\n' && text[valueEnd] != '\r' && text[valueEnd] != '"' &&
                   text[valueEnd] != '\'')
                ++valueEnd;
        } else {
            while (valueEnd < text.size()) {
                char c = text[valueEnd];
                if (quote ? c == quote
                          : (c == ' ' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'' || c == '}' ||
                             c == ']' || c == ')' || c == '\n' || c == '\r' || c == '\t'))
                    break;
                if (quote && c == '\\' && valueEnd + 1 < text.size()) ++valueEnd;
                ++valueEnd;
            }
        }
        if (valueEnd == probe) {
            position = probe;
            continue;
        }
        out.append(text, copied, probe - copied);
        out += placeholder;
        copied = valueEnd;
        position = valueEnd;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// Errors being copied right now: an error that contains itself is cut at its inner occurrence
// (as a value the details encoder cannot represent, which it records as such).
using ActiveErrors = std::set<const NativeError*>;

NativeDetailValue redactValue(const NativeDetailValue& value, int depth, ActiveErrors& active);

NativeDetailValue::Map redactMap(const NativeDetailValue::Map& map, int depth, ActiveErrors& active) {
    NativeDetailValue::Map out;
    for (auto& [key, member] : map) {
        // Everything under a secret key goes, whatever its kind: a list of tokens or a map of
        // credentials is no less secret than one text.
        if (isSecretKey(key))
            out.emplace(key, NativeDetailValue(std::string(placeholder)));
        else
            out.emplace(key, redactValue(member, depth + 1, active));
    }
    return out;
}

NativeDetailValue redactValue(const NativeDetailValue& value, int depth, ActiveErrors& active) {
    // Past the depth the details encoder keeps (2048 levels) nothing is kept anyway; stopping
    // here bounds the recursion on pathological input.
    if (depth > 2050) return NativeDetailValue(std::string(placeholder));
    if (auto text = value.get<std::string>()) return NativeDetailValue(redactText(*text));
    if (auto map = value.map()) return NativeDetailValue(redactMap(*map, depth, active));
    if (auto array = value.array()) {
        NativeDetailValue::Array out;
        for (auto& element : *array) out.push_back(redactValue(element, depth + 1, active));
        return NativeDetailValue(std::move(out));
    }
    if (auto error = value.get<NativeDetailValue::ErrorRef>()) {
        if (!*error) return value;
        if (active.count(error->get())) return NativeDetailValue(NativeDetailValue::Unsupported{"recursive error"});
        active.insert(error->get());
        auto copy = std::make_shared<NativeError>(**error);
        copy->userInfo = redactMap((*error)->userInfo, depth + 1, active);
        active.erase(error->get());
        if (!copy->debugDescriptionOverride.empty())
            copy->debugDescriptionOverride = redactText(copy->debugDescriptionOverride);
        return NativeDetailValue(NativeDetailValue::ErrorRef(std::move(copy)));
    }
    return value;
}

bool isBase64UrlChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// A JSON web token standing alone in text: a header that starts as base64url of '{"' ("eyJ"),
// a payload, and a signature (empty for an unsigned token), joined by dots.
std::string redactWebTokens(const std::string& text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find("eyJ"); at != std::string::npos; at = text.find("eyJ", at + 1)) {
        if (at < copied || (at > 0 && isBase64UrlChar(text[at - 1]))) continue;
        std::size_t end = at;
        int dots = 0;
        bool emptyPart = false;
        for (std::size_t partStart = at;; ++end) {
            if (end < text.size() && isBase64UrlChar(text[end])) continue;
            if (end == partStart && dots < 2) emptyPart = true;
            if (end < text.size() && text[end] == '.' && dots < 2) {
                ++dots;
                partStart = end + 1;
                continue;
            }
            break;
        }
        if (dots < 2 || emptyPart) continue;
        out.append(text, copied, at - copied);
        out += placeholder;
        copied = end;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

bool isSecretKey(std::string_view key) {
    if (containsSecretWord(normalizedKey(key))) return true;
    const auto words = keyWords(key);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (isSecretWholeWord(words[i])) return true;
        if (words[i] == "private" && i + 1 < words.size() && words[i + 1] == "key") return true;
    }
    return false;
}

std::string redactText(std::string_view text) {
    if (text.empty()) return {};
    return redactWebTokens(redactAssignments(redactUrls(text)));
}

NativeDetailValue::Map redactDetails(const NativeDetailValue::Map& details) {
    ActiveErrors active;
    return redactMap(details, 0, active);
}

NativeError redactError(const NativeError& error) {
    NativeError copy = error;
    ActiveErrors active{&error};
    copy.userInfo = redactMap(error.userInfo, 0, active);
    if (!copy.debugDescriptionOverride.empty())
        copy.debugDescriptionOverride = redactText(copy.debugDescriptionOverride);
    return copy;
}

}  // namespace TessivaneSensors::NativeRedaction
