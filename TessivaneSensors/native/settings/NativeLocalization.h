#pragma once

// The interface language of an application bundle: the identifiers the bundle supports (its
// string catalog "Localizable.xcstrings" together with its compiled ".lproj" folders), the
// choice among them for the user's preferred languages, and the folder the chosen language's
// strings load from. Lists and selections are cached per bundle (8 bundles each). A catalog that
// cannot be used and a bundle without any language are reported through `logError`; the
// selection itself never fails.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors {

/// A bundle as a folder. An application bundle (`<Name>.app` with `Contents/`) keeps its
/// resources in `Contents/Resources/`; any other bundle folder holds them directly.
class LocalizationBundle {
public:
    explicit LocalizationBundle(std::filesystem::path url);
    /// The bundle at `path` when it is a folder.
    static std::optional<LocalizationBundle> open(const std::filesystem::path& path);

    const std::filesystem::path& bundleURL() const { return url_; }
    std::filesystem::path resourceFolder() const;
    /// The names of the bundle's ".lproj" folders ("Base" included), sorted.
    std::vector<std::string> localizations() const;
    /// The resource `<name>.<extension>` when the bundle holds one.
    std::optional<std::filesystem::path> urlForResource(std::string_view name, std::string_view extension) const;

private:
    std::filesystem::path url_;
};

namespace NativeLocalization {

/// One choice of language for one bundle; fixed at creation.
class Selection {
public:
    Selection(std::vector<std::string> preferredLanguages, std::string identifier, const LocalizationBundle& bundle);

    /// The preferences it was made for, most preferred first.
    const std::vector<std::string> preferredLanguages;
    /// The chosen language identifier.
    const std::string identifier;
    /// The canonical locale identifier of `identifier` ("yue_Hant" for "yue-Hant").
    const std::string locale;
    /// The bundle the strings load from: the chosen ".lproj" folder, else the given bundle.
    const LocalizationBundle stringsBundle;
};

/// The sorted, never empty list of language identifiers the bundle supports ("fil" listed as
/// "tl", "yue" as "yue-Hant", "Base" left out; "en" when nothing is left).
std::vector<std::string> supportedIdentifiers(const LocalizationBundle& bundle);

/// The selection for these preferences: the cached one when it was made for exactly the same
/// list, else a new one that replaces it in the cache.
std::shared_ptr<const Selection> current(const std::vector<std::string>& preferredLanguages,
                                         const LocalizationBundle& bundle);

/// The identifier of `current(preferredLanguages, bundle)`.
std::string identifier(const std::vector<std::string>& preferredLanguages, const LocalizationBundle& bundle);

/// The supported identifiers in order of preference: for each preferred language, the first
/// supported identifier equal to it or to one of its shorter forms ("zh-Hant-TW", "zh-Hant",
/// "zh"), else one of the same base language. Exposed for tests.
std::vector<std::string> preferredLocalizations(const std::vector<std::string>& supported,
                                                const std::vector<std::string>& preferredLanguages);

}  // namespace NativeLocalization
}  // namespace TessivaneSensors
