#include "TessivaneSensors/native/errors/NativeRedaction.h"

#include <cctype>
#include <map>
#include <set>

#include "TessivaneSensors/platform/Url.h"

namespace TessivaneSensors::NativeRedaction {

namespace {

std::string normalizedKey(std::string_view key) {
    std::string out;
    for (char c : key)
        if (c != '_' && c != '-' && c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

constexpr std::string_view secretWords[] = {"password", "passwd", "token", "secret", "sessionid",
                                            "authorization", "cookie", "apikey", "credential"};

bool containsSecretWord(const std::string& normalized) {
    for (auto word : secretWords)
        if (normalized.find(word) != std::string::npos) return true;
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

// Replaces the value after `word` in `key = value`, `key: value`, `"key": "value"` forms; a
// value that is a JSON array or object is replaced whole, and "Bearer <token>" anywhere loses
// its token.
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
        for (auto word : secretWords) {
            std::size_t at = lower.find(word, position);
            if (at < best) best = at, bestLength = word.size(), bestWord = word;
        }
        // "session_id", "session-id", "api_key" and friends.
        for (std::string_view word : {"session_id", "session-id", "api_key", "api-key", "bearer"}) {
            std::size_t at = lower.find(word, position);
            if (at < best) best = at, bestLength = word.size(), bestWord = word;
        }
        if (best == std::string::npos) break;
        std::size_t cursor = best + bestLength;
        std::size_t probe = cursor;
        if (bestWord == "bearer") {
            // A bearer credential: the token after the scheme word, whatever comes before it.
            if (probe >= text.size() || text[probe] != ' ') {
                position = cursor;
                continue;
            }
            while (probe < text.size() && text[probe] == ' ') ++probe;
        } else {
            // The rest of the key name ("accessToken", "password2").
            while (cursor < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[cursor])) || text[cursor] == '_'))
                ++cursor;
            probe = cursor;
            if (probe < text.size() && (text[probe] == '"' || text[probe] == '\'')) ++probe;
            while (probe < text.size() && text[probe] == ' ') ++probe;
            if (probe >= text.size() || (text[probe] != '=' && text[probe] != ':')) {
                position = best + bestLength;
                continue;
            }
            ++probe;
            while (probe < text.size() && text[probe] == ' ') ++probe;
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

}  // namespace

bool isSecretKey(std::string_view key) { return containsSecretWord(normalizedKey(key)); }

std::string redactText(std::string_view text) {
    if (text.empty()) return {};
    return redactAssignments(redactUrls(text));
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
