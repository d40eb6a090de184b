/*
 * Turns the value an action returned into text records, following a declaration object. records
 * checks the declaration with isValid and returns nothing when the onscreen readyWhen conditions
 * fail. It then takes its items: each element or map entry found at itemsPath, or else the whole
 * value. For each item it builds an identity from a fixed id, a field path, several paths joined
 * as JSON, or a fallback path, plus a title. The body is the title followed by one "path: text"
 * line per present text field. value walks dotted paths through nested objects, and the path
 * "$key" names the map key of the current item.
 */
#include "TessivaneSensors/commands/NativeAIContent.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

// The four strings here are exactly the keys fromJson requires back.
NativeAIValue NativeAIContentRecord::json() const {
    return NativeAIValue::object({
        {"id", NativeAIValue::string(id)},
        {"kind", NativeAIValue::string(kind)},
        {"title", NativeAIValue::string(title)},
        {"text", NativeAIValue::string(text)},
    });
}

NativeAIContentRecord NativeAIContentRecord::fromJson(const NativeAIValue& value) {
    const NativeAIValue::Object* object = value.objectValue();
    if (!object) throw NativeAIError("Content record must be a JSON object.");
    // The braced list below evaluates these calls left to right, so the error names the first
    // missing key in the order id, kind, title, text.
    auto text = [&](const char* key) {
        auto it = object->find(key);
        if (it == object->end() || !it->second.stringValue())
            throw NativeAIError(std::string("Content record needs a string: ") + key);
        return std::string(*it->second.stringValue());
    };
    return NativeAIContentRecord{text("id"), text("kind"), text("title"), text("text")};
}

namespace NativeAIContent {
namespace {

const NativeAIValue* member(const NativeAIValue::Object& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

std::optional<std::string_view> stringMember(const NativeAIValue::Object& object, const char* key) {
    const NativeAIValue* value = member(object, key);
    return value ? value->stringValue() : std::nullopt;
}

const NativeAIValue::Array* arrayMember(const NativeAIValue::Object& object, const char* key) {
    const NativeAIValue* value = member(object, key);
    return value ? value->arrayValue() : nullptr;
}

// kind must be non-empty and free of ':', because ':' separates the parts of the record id. The
// declaration also needs some identity source, some title source, and a textFields array holding
// only strings.
bool isValid(const NativeAIValue::Object& declaration) {
    const std::optional<std::string_view> kind = stringMember(declaration, "kind");
    if (!kind || kind->empty() || kind->find(':') != std::string::npos) return false;
    if (!stringMember(declaration, "idField") && !arrayMember(declaration, "idFields") &&
        !stringMember(declaration, "id"))
        return false;
    if (!stringMember(declaration, "titleField") && !stringMember(declaration, "title")) return false;
    const NativeAIValue::Array* textFields = arrayMember(declaration, "textFields");
    if (!textFields) return false;
    for (const NativeAIValue& field : *textFields)
        if (!field.stringValue()) return false;
    const NativeAIValue* index = member(declaration, "index");
    // boolValue yields an optional, so this tests that index is present and a boolean, of either
    // value.
    return index && index->boolValue();
}

// An absent path and a JSON null are treated alike everywhere below.
bool isNothingOrNull(const std::optional<NativeAIValue>& value) {
    return !value || value->kind() == NativeAIValue::Kind::null;
}

// Slashes stay unescaped, so identities and text lines keep "/" as returned.
std::string jsonText(const NativeAIValue& value) {
    Json::EncodeOptions options;
    options.escapeSlashes = false;
    return Json::encode(value.toJson(), options);
}

// Strings are used raw, without quotes; any other value becomes its JSON text.
std::string text(const NativeAIValue& value) {
    if (const std::optional<std::string_view> string = value.stringValue()) return std::string(*string);
    return jsonText(value);
}

// readyWhen maps paths to expected values, and every path must resolve and compare equal. A
// missing or non-object onscreen or readyWhen, or an empty condition map, counts as ready.
bool readyWhenMet(const NativeAIValue::Object& declaration, const NativeAIValue& returnedValue) {
    const NativeAIValue* onscreen = member(declaration, "onscreen");
    const NativeAIValue::Object* onscreenObject = onscreen ? onscreen->objectValue() : nullptr;
    if (!onscreenObject) return true;
    const NativeAIValue* readyWhen = member(*onscreenObject, "readyWhen");
    const NativeAIValue::Object* conditions = readyWhen ? readyWhen->objectValue() : nullptr;
    if (!conditions) return true;
    for (const auto& [path, expected] : *conditions) {
        std::optional<NativeAIValue> found = value(path, returnedValue);
        if (!found || !(*found == expected)) return false;
    }
    return true;
}

// key is set only for entries of an object collection, so "$key" resolves only for those.
struct Item {
    std::optional<std::string> key;
    NativeAIValue value;
};

}  // namespace

std::optional<NativeAIValue> value(std::string_view path, const NativeAIValue& root,
                                   const std::optional<std::string>& key) {
    // "$key" is matched before any splitting, so it is never looked up as a member name.
    if (path == "$key") {
        if (!key) return std::nullopt;
        return NativeAIValue::string(*key);
    }
    const NativeAIValue* current = &root;
    std::size_t start = 0;
    // The `<=` lets the text after the last dot be processed. Empty components are skipped, so
    // "a..b" acts as "a.b", and "" or "." return the root itself.
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) dot = path.size();
        std::string_view component = path.substr(start, dot - start);
        start = dot + 1;
        if (component.empty()) continue;
        const NativeAIValue::Object* object = current->objectValue();
        // Only objects are stepped into; an array or scalar on the way yields absent.
        if (!object) return std::nullopt;
        auto it = object->find(std::string(component));
        if (it == object->end()) return std::nullopt;
        current = &it->second;
    }
    return *current;
}

std::vector<NativeAIContentRecord> records(const std::string& action, const NativeAIValue::Object& declaration,
                                           const NativeAIValue& returnedValue, const std::string& scope) {
    if (!isValid(declaration)) throw NativeAIError("Invalid content declaration: " + action);
    // Unready content produces no records rather than an error.
    if (!readyWhenMet(declaration, returnedValue)) return {};

    std::vector<Item> items;
    // Any itemsPath member counts, even a non-string one. With a non-string itemsPath, the whole
    // value becomes the single item, yet a missing identity still throws.
    const bool declaresCollection = member(declaration, "itemsPath") != nullptr;
    if (const std::optional<std::string_view> itemsPath = stringMember(declaration, "itemsPath")) {
        std::optional<NativeAIValue> collection = value(*itemsPath, returnedValue);
        if (!collection) throw NativeAIError("Missing content collection: " + action + "." + std::string(*itemsPath));
        if (const NativeAIValue::Array* elements = collection->arrayValue()) {
            for (const NativeAIValue& element : *elements) items.push_back(Item{std::nullopt, element});
        } else if (const NativeAIValue::Object* entries = collection->objectValue()) {
            // The map keeps its keys in ascending byte order.
            for (const auto& [entryKey, entryValue] : *entries) items.push_back(Item{entryKey, entryValue});
        } else {
            throw NativeAIError("Content collection must be an array or object: " + action + "." + std::string(*itemsPath));
        }
    } else {
        // Without a collection, the returned value itself is the one item, and it has no key.
        items.push_back(Item{std::nullopt, returnedValue});
    }

    const std::string kind(*stringMember(declaration, "kind"));
    const NativeAIValue* fixedId = member(declaration, "id");
    const std::optional<std::string_view> idField = stringMember(declaration, "idField");
    const NativeAIValue::Array* idFields = arrayMember(declaration, "idFields");
    const std::optional<std::string_view> fallbackIdField = stringMember(declaration, "fallbackIdField");
    const NativeAIValue* fixedTitle = member(declaration, "title");
    const std::optional<std::string_view> titleField = stringMember(declaration, "titleField");
    // isValid has already required textFields to be an array, so this dereference has a target.
    const NativeAIValue::Array& textFields = *arrayMember(declaration, "textFields");

    std::set<std::string> seen;
    std::vector<NativeAIContentRecord> result;
    std::size_t total = 0;
    for (const Item& item : items) {
        // Cancellation is checked once per item, so a long collection can be stopped between
        // records.
        if (Task::isCancelled()) throw CancellationError();

        std::optional<NativeAIValue> identity;
        if (fixedId) {
            identity = *fixedId;
        } else if (idField) {
            identity = value(*idField, item.value, item.key);
        }
        // When idFields is present, it replaces any identity taken from id or idField. Every path
        // must resolve to a non-null value, and the identity becomes the JSON text of the array of
        // those values.
        if (idFields) {
            if (idFields->empty()) throw NativeAIError("Empty composite content identity: " + action);
            NativeAIValue::Array parts;
            for (const NativeAIValue& field : *idFields) {
                const std::optional<std::string_view> path = field.stringValue();
                // A non-string entry in idFields counts as a missing part.
                std::optional<NativeAIValue> part = path ? value(*path, item.value, item.key) : std::nullopt;
                if (isNothingOrNull(part)) throw NativeAIError("Missing composite content identity: " + action);
                parts.push_back(std::move(*part));
            }
            identity = NativeAIValue::string(jsonText(NativeAIValue::array(std::move(parts))));
        }
        // The fallback path is consulted only when the primary sources gave nothing or null.
        if (isNothingOrNull(identity) && fallbackIdField) identity = value(*fallbackIdField, item.value, item.key);
        if (isNothingOrNull(identity)) {
            // A lone value without itemsPath that has no identity is skipped. Inside a declared
            // collection the same case is an error.
            if (!declaresCollection) continue;
            throw NativeAIError("Missing content identity or title: " + action);
        }
        // Only strings and numbers may identify a record; booleans, arrays and objects are
        // refused.
        if (!identity->stringValue() && !identity->numberValue())
            throw NativeAIError("Missing content identity or title: " + action);

        std::optional<NativeAIValue> title;
        if (fixedTitle) {
            title = *fixedTitle;
        } else if (titleField) {
            title = value(*titleField, item.value, item.key);
        }
        if (isNothingOrNull(title)) throw NativeAIError("Missing content identity or title: " + action);

        const std::string identityText = text(*identity);
        const std::string titleText = text(*title);
        // An identity or title that converts to empty text, such as "", is refused.
        if (identityText.empty() || titleText.empty())
            throw NativeAIError("Empty content identity or title: " + action);

        // With action "list", kind "note", scope "home" and identity 42, the id is
        // "list:note:home:42". A repeat within one call throws.
        std::string recordId = action + ":" + kind + ":" + scope + ":" + identityText;
        if (!seen.insert(recordId).second) throw NativeAIError("Duplicate content identity: " + recordId);

        // A title "Milk" with text field "qty" holding 2 gives the body "Milk\nqty: 2". Absent,
        // null or empty fields add no line.
        std::string body = titleText;
        for (const NativeAIValue& field : textFields) {
            const std::string path(*field.stringValue());
            std::optional<NativeAIValue> found = value(path, item.value, item.key);
            if (isNothingOrNull(found)) continue;
            std::string line = text(*found);
            if (line.empty()) continue;
            body += "\n" + path + ": " + line;
        }

        // The running total covers id, kind, title and body of every record so far. It is checked
        // before each push, so no returned list exceeds maximumBytes.
        total += recordId.size() + kind.size() + titleText.size() + body.size();
        if (total > maximumBytes) throw NativeAIError("Declared content exceeds 8 MiB: " + action);
        result.push_back(NativeAIContentRecord{std::move(recordId), kind, titleText, std::move(body)});
    }
    return result;
}

}  // namespace NativeAIContent
}  // namespace TessivaneSensors
