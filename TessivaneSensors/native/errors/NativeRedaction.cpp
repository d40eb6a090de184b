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

// Replaces the value after `word` in `key = value`, `key: value`, `"key": "value"` forms.
std::string redactAssignments(const std::string& text) {
    std::string lower;
    lower.reserve(text.size());
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string out;
    std::size_t copied = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t best = std::string::npos, bestLength = 0;
        for (auto word : secretWords) {
            std::size_t at = lower.find(word, position);
            if (at < best) best = at, bestLength = word.size();
        }
        // "session_id", "session-id", "api_key" and friends.
        for (std::string_view word : {"session_id", "session-id", "api_key", "api-key"}) {
            std::size_t at = lower.find(word, position);
            if (at < best) best = at, bestLength = word.size();
        }
        if (best == std::string::npos) break;
        std::size_t cursor = best + bestLength;
        // The rest of the key name ("accessToken", "password2").
        while (cursor < text.size() && (std::isalnum(static_cast<unsigned char>(text[cursor])) || text[cursor] == '_'))
            ++cursor;
        std::size_t probe = cursor;
        if (probe < text.size() && (text[probe] == '"' || text[probe] == '\'')) ++probe;
        while (probe < text.size() && text[probe] == ' ') ++probe;
        if (probe >= text.size() || (text[probe] != '=' && text[probe] != ':')) {
            position = best + bestLength;
            continue;
        }
        ++probe;
        while (probe < text.size() && text[probe] == ' ') ++probe;
        char quote = 0;
        if (probe < text.size() && (text[probe] == '"' || text[probe] == '\'')) quote = text[probe++];
        std::size_t valueEnd = probe;
        while (valueEnd < text.size()) {
            char c = text[valueEnd];
            if (quote ? c == quote : (c == ' ' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'' ||
                                      c == '}' || c == ']' || c == ')' || c == '\n' || c == '\r' || c == '\t'))
                break;
            if (quote && c == '\\' && valueEnd + 1 < text.size()) ++valueEnd;
            ++valueEnd;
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
        if (isSecretKey(key) && !member.map() && !member.array())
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
