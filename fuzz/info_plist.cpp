// Info.plist files of application bundles: of running applications, of the bundles the seal
// check and the update check look at. One reader reads them all (InfoPlist): it must refuse any
// bytes cleanly, read exactly what it reads (the same value again from its binary and, where
// the form can hold it, its XML writing), and the facts each part takes from a file (identifier,
// presentation, main executable) must be those the decoded dictionary holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/prefs/InfoPlist.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "fuzz/StoredValues.h"

using namespace TessivaneSensors;

namespace {

// What the running-applications walk and the seal check take from one document.
struct Facts {
    std::optional<RunningApplication::BundleInfo> info;
    std::optional<std::string> executable;
    bool operator==(const Facts& other) const {
        return info.has_value() == other.info.has_value() && executable == other.executable &&
               (!info || (info->identifier == other.info->identifier && info->activationPolicy == other.info->activationPolicy));
    }
};

Facts factsOf(std::string_view document) {
    return {RunningApplication::readInfo(document), CodeSigningSupport::bundleExecutable(document)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Facts facts = factsOf(bytes);
    const auto value = InfoPlist::decode(bytes);
    const PropertyList::Dictionary* dictionary = value ? value->dictionary() : nullptr;
    if (facts.info.has_value() != (dictionary != nullptr)) std::abort();
    if (!dictionary) {
        if (facts.executable) std::abort();
        return 0;
    }

    // Each part's facts are the dictionary's.
    const std::string* id = InfoPlist::text(*dictionary, "CFBundleIdentifier");
    if (facts.info->identifier != (id && !id->empty() ? std::optional<std::string>(*id) : std::nullopt)) std::abort();
    const auto policy = InfoPlist::flag(*dictionary, "LSBackgroundOnly") ? ApplicationActivationPolicy::prohibited
                        : InfoPlist::flag(*dictionary, "LSUIElement")    ? ApplicationActivationPolicy::accessory
                                                              : ApplicationActivationPolicy::regular;
    if (facts.info->activationPolicy != policy) std::abort();
    const std::string* name = InfoPlist::text(*dictionary, "CFBundleExecutable");
    const bool plainName = name && !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
                           name->find('\0') == std::string::npos;
    if (facts.executable != (plainName ? std::optional<std::string>(*name) : std::nullopt)) std::abort();

    // What was read is read exactly: its binary form reads back the same value, so every part
    // finds the same facts in it, and its XML form too where that form holds the value.
    const auto binary = PropertyListBinary::encode(*value);
    if (!binary) std::abort();
    const auto again = InfoPlist::decode(*binary);
    if (!again || !Fuzzing::sameValue(*again, *value)) std::abort();
    if (binary->size() <= InfoPlist::maximumBytes && !(factsOf(*binary) == facts)) std::abort();
    if (!value->isStorableAsXml()) return 0;
    const auto xml = PropertyListXml::encode(*value);
    if (!xml) std::abort();
    const auto fromXml = PropertyListXml::decode(*xml);
    if (!fromXml || !Fuzzing::sameValue(*fromXml, Fuzzing::asXmlHolds(*value))) std::abort();
    return 0;
}
