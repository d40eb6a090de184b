/*
 * Encodes error reports as JSON within `CLIENT_ERROR_PACKET_MAX_BYTES`. `encodeDetails` runs
 * `DetailsWalk`, an iterative walk of a details map under a byte budget. The walk keeps what fits,
 * records the dotted path of each value it leaves out, flags values that cannot be encoded, and
 * notes the largest raw data size it met. `encodePacket` copies a finished report, drops any
 * single field too large on its own, and then encodes the whole packet. Each time the packet is
 * still too large it sheds one more field in a fixed order, and if nothing fits it returns a fixed
 * minimal packet.
 */
#include "TessivaneSensors/native/errors/NativeErrorReport.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/errors/NativeDebugText.h"

namespace TessivaneSensors {

std::string NativeErrorReport::DetailsEncoding::debugDescription() const {
    return "(text: " + NativeDebugText::optionalString(text) + ", omitted: " + NativeDebugText::stringList(omitted) +
           ", failed: " + NativeDebugText::boolean(failed) +
           ", originalBytes: " + NativeDebugText::optionalInteger(originalBytes) + ")";
}

namespace {

// Every value begun counts as a node, including the map built for an expanded error. Going past
// either limit fails at that path.
constexpr std::int64_t maximumNodes = 4096;
constexpr int maximumDepth = 2048;

// The length in bytes, not characters.
std::int64_t length(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

class DetailsWalk {
public:
    // A negative maximum clamps to 0, so every value is left out. Without a maximum the packet
    // limit is used, but omitted paths and keys are then not charged to the budget; scalars still
    // are.
    explicit DetailsWalk(std::optional<std::int64_t> maximumBytes)
        : hasLimit_(maximumBytes.has_value()),
          limit_(maximumBytes ? std::max<std::int64_t>(0, *maximumBytes)
                              : NativeErrorReport::CLIENT_ERROR_PACKET_MAX_BYTES),
          budget_(limit_) {}

    NativeErrorReport::DetailsEncoding run(const NativeDetailValue::Map& details) {
        NativeErrorReport::DetailsEncoding result;
        std::optional<nlohmann::json> kept = read(NativeDetailValue(details));
        result.originalBytes = originalBytes_;
        // Once the walk has stopped, its partial omission list is replaced by the single path
        // "details" and the result is marked failed.
        if (stopped_) {
            result.omitted = {"details"};
            result.failed = true;
            return result;
        }
        result.omitted = std::move(omitted_);
        result.failed = failed_;
        // The root map itself was not kept, for example because it had too many members, so the
        // text stays absent while the omissions are still returned.
        if (!kept) return result;
        std::string text;
        try {
            text = Json::encode(*kept);
        } catch (const std::exception&) {
            result.omitted.push_back("details");
            result.failed = true;
            return result;
        }
        // The budget charges scalars and keys but not braces, commas, colons or the quotes around
        // keys. The full text can therefore exceed the limit even when every piece fit; then
        // details is dropped whole, without marking a failure.
        if (length(text) > limit_) {
            result.omitted.push_back("details");
            return result;
        }
        result.text = std::move(text);
        return result;
    }

private:
    // With a limit, each recorded path also spends budget, which bounds the omission list. A path
    // that no longer fits stops the whole walk.
    void omit(const std::string& path) {
        if (stopped_) return;
        if (hasLimit_) {
            if (length(path) > budget_) {
                stopped_ = true;
                return;
            }
            budget_ -= length(path);
        }
        omitted_.push_back(path);
    }

    std::optional<nlohmann::json> fail(const std::string& path) {
        omit(path);
        failed_ = true;
        return std::nullopt;
    }

    // The charge is the length of the encoded fragment, not of the raw value. A fragment that
    // cannot be encoded is a failure, while one that is merely too large is only left out.
    std::optional<nlohmann::json> scalar(nlohmann::json value, const std::string& path) {
        std::string fragment;
        try {
            fragment = Json::encode(value);
        } catch (const std::exception&) {
            return fail(path);
        }
        if (length(fragment) > budget_) {
            omit(path);
            return std::nullopt;
        }
        budget_ -= length(fragment);
        return value;
    }

    // The walk keeps its own stack of open maps and arrays instead of recursing, so 2048
    // levels cost heap, not the calling thread's stack.
    struct Frame {
        // For an error, `begin` builds the expanded map as a local. Copying it here keeps the
        // shared map alive after `begin` returns, since `map` points into it.
        NativeDetailValue holder;  // keeps an expanded error's map alive
        const NativeDetailValue::Map* map = nullptr;
        NativeDetailValue::Map::const_iterator nextMember;
        const NativeDetailValue::Array* array = nullptr;
        std::size_t nextIndex = 0;
        std::string path;
        int depth = 0;
        nlohmann::json kept;
        std::string pendingKey;                  // the member being read, for maps
        const NativeError* expanding = nullptr;  // the error this frame expands
    };

    enum class Step { done, opened };

    // Starts reading one value: either its result is known at once (`out` holds what is kept,
    // or nothing), or a frame for its members was pushed.
    Step begin(const NativeDetailValue& value, const std::string& path, int depth, std::optional<nlohmann::json>& out,
               const NativeError* expanding = nullptr) {
        out.reset();
        if (stopped_) return Step::done;
        // The node count rises before the checks, so values that fail here still count.
        if (++nodes_ > maximumNodes || depth > maximumDepth) {
            out = fail(path);
            return Step::done;
        }
        if (auto data = value.get<NativeDetailValue::Data>()) {
            std::int64_t size = length(data->bytes);
            omit(path);
            originalBytes_ = std::max(originalBytes_.value_or(0), size);
            // Data is never kept: its path is always left out, and `originalBytes_` keeps the
            // largest size seen. With a limit of 1000, 200 bytes of data mark a failure, because
            // it would have fit but cannot be represented. 5000 bytes are only recorded as
            // oversized.
            if (size <= limit_) failed_ = true;
            return Step::done;
        }
        if (auto text = value.get<std::string>()) {
            // If the raw text is already longer than the budget, it is left out without being
            // encoded.
            if (length(*text) > budget_) {
                omit(path);
                return Step::done;
            }
            out = scalar(nlohmann::json(*text), path);
            return Step::done;
        }
        if (auto b = value.get<bool>()) {
            out = scalar(nlohmann::json(*b), path);
            return Step::done;
        }
        if (auto i = value.get<std::int64_t>()) {
            out = scalar(nlohmann::json(*i), path);
            return Step::done;
        }
        if (auto u = value.get<std::uint64_t>()) {
            out = scalar(nlohmann::json(*u), path);
            return Step::done;
        }
        if (auto d = value.get<double>()) {
            // NaN and the infinities have no JSON form, so they fail.
            out = std::isfinite(*d) ? scalar(nlohmann::json(*d), path) : fail(path);
            return Step::done;
        }
        if (value.get<std::nullptr_t>()) {
            out = scalar(nlohmann::json(nullptr), path);
            return Step::done;
        }
        if (auto error = value.get<NativeDetailValue::ErrorRef>()) {
            if (!*error) {
                out = fail(path);
                return Step::done;
            }
            const NativeError* identity = error->get();
            // `expanding_` holds the errors whose expansion is open along the current path. An
            // error that contains itself, directly or through nested user information, fails at
            // the inner occurrence instead of looping. The same error as two siblings is expanded
            // twice, because it is erased once its frame closes.
            if (expanding_.count(identity)) {
                out = fail(path);
                return Step::done;
            }
            expanding_.insert(identity);
            // The expansion sits one level deeper and costs a second node. Its keys are read in
            // map order: code, domain, message, userInfo.
            NativeDetailValue expanded(NativeDetailValue::Map{
                {"domain", (*error)->domain},
                {"code", static_cast<std::int64_t>((*error)->code)},
                {"message", (*error)->localizedDescription()},
                {"userInfo", (*error)->userInfo},
            });
            Step step = begin(expanded, path, depth + 1, out, identity);
            // When the expansion finished at once, for example because it was left out for size,
            // no frame will erase the error, so it is erased here. An opened frame erases it when
            // it is popped.
            if (step == Step::done) expanding_.erase(identity);
            return step;
        }
        if (auto map = value.map()) {
            // A container with more than half the remaining budget in members is left out whole
            // before any member is read. With a budget of 10, six members are refused and five are
            // accepted.
            if (budget_ / 2 < static_cast<std::int64_t>(map->size())) {
                omit(path);
                return Step::done;
            }
            Frame frame;
            frame.holder = value;
            frame.map = map;
            frame.nextMember = map->begin();
            frame.path = path;
            frame.depth = depth;
            frame.kept = nlohmann::json::object();
            frame.expanding = expanding;
            stack_.push_back(std::move(frame));
            return Step::opened;
        }
        if (auto array = value.array()) {
            if (budget_ / 2 < static_cast<std::int64_t>(array->size())) {
                omit(path);
                return Step::done;
            }
            Frame frame;
            frame.holder = value;
            frame.array = array;
            frame.path = path;
            frame.depth = depth;
            frame.kept = nlohmann::json::array();
            frame.expanding = expanding;
            stack_.push_back(std::move(frame));
            return Step::opened;
        }
        out = fail(path);
        return Step::done;
    }

    // Takes a member's result into its open parent; answers whether the parent is thereby
    // dropped whole (an array with a member that was not kept, or a walk that has stopped).
    bool takeMember(Frame& parent, std::optional<nlohmann::json> member) {
        if (parent.map) {
            // A map member that was not kept is simply absent from the map, which is dropped only
            // when the walk has stopped.
            if (member) parent.kept[parent.pendingKey] = std::move(*member);
            return stopped_;
        }
        if (!member) {
            // An array missing any member is dropped whole with its path recorded, so a kept array
            // never has shifted indexes.
            omit(parent.path);
            return true;
        }
        parent.kept.push_back(std::move(*member));
        return false;
    }

    std::optional<nlohmann::json> read(const NativeDetailValue& root) {
        std::optional<nlohmann::json> result;
        if (begin(root, "details", 0, result) == Step::done) return result;
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            bool keepTop = false;
            bool dropTop = false;
            std::optional<nlohmann::json> member;
            if (top.map) {
                if (top.nextMember == top.map->end()) {
                    keepTop = true;
                } else {
                    const auto& [key, value] = *top.nextMember++;
                    // A key longer than the budget drops the whole map and records the map's path,
                    // not the member's.
                    if (length(key) > budget_) {
                        omit(top.path);
                        dropTop = true;
                    } else {
                        if (hasLimit_) budget_ -= length(key);
                        top.pendingKey = key;
                        // `pendingKey` is set before `begin` so that `takeMember` can store the
                        // result under it. An opened child is read on the next turn of the loop.
                        if (begin(value, top.path + "." + key, top.depth + 1, member) == Step::opened) continue;
                        // `begin` may have pushed frames and reallocated the stack, so the parent
                        // is read again through `back()` rather than through `top`.
                        dropTop = takeMember(stack_.back(), std::move(member));
                    }
                }
            } else if (top.nextIndex == top.array->size()) {
                keepTop = true;
            } else {
                std::size_t index = top.nextIndex++;
                if (begin((*top.array)[index], top.path + "." + std::to_string(index), top.depth + 1, member) ==
                    Step::opened)
                    continue;
                dropTop = takeMember(stack_.back(), std::move(member));
            }
            if (!keepTop && !dropTop) continue;

            // The top frame is complete: hand its result up, closing every parent it drops.
            std::optional<nlohmann::json> finished;
            if (keepTop) finished = std::move(stack_.back().kept);
            for (;;) {
                // Popping a frame that expands an error ends that error's open expansion.
                if (stack_.back().expanding) expanding_.erase(stack_.back().expanding);
                stack_.pop_back();
                if (stack_.empty()) {
                    result = std::move(finished);
                    break;
                }
                // A dropped parent is popped in turn and passes nothing further up. For example,
                // an unkept "details.a.0" drops the array "details.a", and the map "details" keeps
                // its other members.
                if (!takeMember(stack_.back(), std::move(finished))) break;
                finished.reset();
            }
        }
        return result;
    }

    bool hasLimit_;
    std::int64_t limit_;
    std::int64_t budget_;
    std::int64_t nodes_ = 0;
    std::set<const NativeError*> expanding_;
    std::vector<Frame> stack_;
    std::vector<std::string> omitted_;
    bool stopped_ = false;
    bool failed_ = false;
    std::optional<std::int64_t> originalBytes_;
};

// Same order as `contextField`'s indexes 0 to 5.
constexpr const char* contextTextFields[] = {"pageId", "screen", "componentId", "operation", "stage", "requestId"};

// Returns a reference, so the caller can reset the chosen field in place.
std::optional<std::string>& contextField(NativeDiagnosticContext& context, int index) {
    switch (index) {
        case 0: return context.pageId;
        case 1: return context.screen;
        case 2: return context.componentId;
        case 3: return context.operation;
        case 4: return context.stage;
        default: return context.requestId;
    }
}

// `eventId`, `level` and `message` are always written; the other keys appear only when present.
nlohmann::json reportObject(const NativeErrorReport& r) {
    nlohmann::json json = nlohmann::json::object();
    json["eventId"] = r.eventId;
    json["level"] = r.level;
    json["message"] = r.message;
    auto put = [&](const char* key, const auto& optional) {
        if (optional) json[key] = *optional;
    };
    put("code", r.code);
    put("source", r.source);
    put("details", r.details);
    put("locale", r.locale);
    put("timezone", r.timezone);
    put("platform", r.platform);
    put("platformVersion", r.platformVersion);
    put("nativeAppVersion", r.nativeAppVersion);
    put("sessionId", r.sessionId);
    put("context", r.context);
    put("oversized", r.oversized);
    put("omittedFields", r.omittedFields);
    put("originalBytes", r.originalBytes);
    put("encodingFailure", r.encodingFailure);
    return json;
}

}  // namespace

NativeErrorReport::DetailsEncoding NativeErrorReport::encodeDetails(const NativeDetailValue::Map& details,
                                                                    std::optional<std::int64_t> maximumBytes) {
    return DetailsWalk(maximumBytes).run(details);
}

std::string NativeErrorReport::encodePacket(const NativeErrorReport& original) {
    constexpr std::int64_t limit = CLIENT_ERROR_PACKET_MAX_BYTES;
    NativeErrorReport report = original;
    // Omissions already recorded on the report are kept and added to.
    std::vector<std::string> omitted = report.omittedFields.value_or(std::vector<std::string>{});

    struct Shed {
        const char* name;
        std::optional<std::string> NativeErrorReport::*field;
    };
    static constexpr Shed sheddingList[] = {
        {"details", &NativeErrorReport::details},         {"platformVersion", &NativeErrorReport::platformVersion},
        {"nativeAppVersion", &NativeErrorReport::nativeAppVersion}, {"timezone", &NativeErrorReport::timezone},
        {"locale", &NativeErrorReport::locale},           {"platform", &NativeErrorReport::platform},
        {"source", &NativeErrorReport::source},           {"code", &NativeErrorReport::code},
        {"sessionId", &NativeErrorReport::sessionId},
    };
    auto shed = [&](const Shed& entry) {
        if (report.*entry.field) {
            (report.*entry.field).reset();
            omitted.push_back(entry.name);
        }
    };
    // Before any encoding, each optional text field that alone exceeds the whole limit is dropped.
    for (const Shed& entry : sheddingList)
        if (report.*entry.field && length(*(report.*entry.field)) > limit) shed(entry);
    // An empty message is replaced as well as an oversized one.
    if (report.message.empty() || length(report.message) > limit) {
        report.message = "Native diagnostic omitted an original message.";
        omitted.push_back("message");
    }
    if (report.context) {
        for (int i = 0; i < 6; ++i) {
            auto& field = contextField(*report.context, i);
            if (field && length(*field) > limit) {
                field.reset();
                omitted.push_back(std::string("context.") + contextTextFields[i]);
            }
        }
        // A non-finite `elapsedMs` cannot be encoded, so besides being dropped it marks an
        // encoding failure.
        if (report.context->elapsedMs && !std::isfinite(*report.context->elapsedMs)) {
            report.context->elapsedMs.reset();
            omitted.push_back("context.elapsedMs");
            report.encodingFailure = true;
        }
    }

    auto byName = [&](const char* name) -> const Shed& {
        for (const Shed& entry : sheddingList)
            if (std::string_view(entry.name) == name) return entry;
        // Every name passed below is in the list, so this fallback is not reached by those calls.
        return sheddingList[0];
    };
    // Each attempt encodes the report and, if the packet is still too large, sheds the next item.
    // Attempt 10 drops the context and attempt 11 tries without it. After that the fixed packet
    // below is returned.
    for (int attempt = 0; attempt <= 11; ++attempt) {
        // Omissions are sorted and deduplicated on every attempt, and any omission marks the
        // report oversized.
        if (!omitted.empty()) {
            std::vector<std::string> sorted = omitted;
            std::sort(sorted.begin(), sorted.end());
            sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
            report.omittedFields = std::move(sorted);
            report.oversized = true;
        }
        nlohmann::json object = reportObject(report);
        // An oversized packet always carries `originalBytes`, as null when the size is unknown.
        if (report.oversized == true && !report.originalBytes) object["originalBytes"] = nullptr;
        std::string packet = Json::encode(object);
        if (length(packet) <= limit) return packet;
        switch (attempt) {
            case 0: shed(byName("details")); break;
            case 1: shed(byName("platformVersion")); break;
            case 2: shed(byName("nativeAppVersion")); break;
            case 3: shed(byName("timezone")); break;
            case 4: shed(byName("locale")); break;
            case 5: shed(byName("platform")); break;
            case 6:
                // The message is replaced only after the six environment fields are shed, and
                // before source, code and session.
                report.message = "Native diagnostic exceeded the complete packet budget.";
                omitted.push_back("message");
                break;
            case 7: shed(byName("source")); break;
            case 8: shed(byName("code")); break;
            case 9: shed(byName("sessionId")); break;
            default:
                if (report.context) {
                    report.context.reset();
                    omitted.push_back("context");
                }
                break;
        }
    }
    // Only `eventId` and `level` come from the report; every other key is fixed, with "report" as
    // the only omitted field.
    nlohmann::json lastResort = {
        {"eventId", report.eventId},
        {"level", report.level},
        {"message", "Native diagnostic could not be encoded within the packet budget."},
        {"source", "NativeErrorReport.encodePacket"},
        {"oversized", true},
        {"encodingFailure", true},
        {"omittedFields", {"report"}},
        {"originalBytes", nullptr},
    };
    return Json::encode(lastResort);
}

}  // namespace TessivaneSensors
