#pragma once

// The user defaults: one XML property list per domain, `<folder>/<domain>.plist`, in the
// preferences folder `${XDG_CONFIG_HOME:-~/.config}/preferences` (created 0700, owner checked,
// never a symbolic link; files 0600).
//
// Several processes share a domain (the companion and its server child): every write takes an
// exclusive lock on `<domain>.plist.lock` beside the file, re-reads the file under the lock,
// applies its change and replaces the file atomically (a private temporary file in the same
// folder, flushed to disk, then renamed over the old one). A crash at any point leaves either
// the old or the new file, never a mixture, and no writer loses another's keys.
//
// A write is visible to this object at once and reaches the disk a moment later: a writer
// thread of the object stores every write made meanwhile in one replacement of the file, so a
// burst of writes costs a few file replacements, not one each. `synchronize()` stores what is
// still unsaved at once and reports whether everything has reached the disk; destroying the
// object does the same, and so does a normal exit for the standard user defaults. A write that
// cannot be stored stays visible to this object (as the platform keeps unsaved changes in
// memory) until a later write or `synchronize()` stores it.
//
// A process that forks must not use, in the child, an object its parent was writing through
// (the child would inherit the writer's lock); children that run another program are unaffected. A file that cannot be read as a property-list
// dictionary reads as empty; the next write moves it aside as `<domain>.plist.damaged-<UUID>`
// rather than overwriting it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <condition_variable>

#include "TessivaneSensors/platform/prefs/SettingPreferences.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors {

class UserDefaults final : public SettingPreferences {
public:
    /// The domain of the standard user defaults: the companion's bundle identifier.
    static constexpr std::string_view standardDomainName = "com.zarvik.orvanta.sensors";

    /// The standard user defaults: `standardDomainName` in `preferencesFolder()`, resolved at
    /// first use and shared for the life of the process.
    static UserDefaults& standard();

    /// `${XDG_CONFIG_HOME:-$HOME/.config}/preferences` (a relative XDG_CONFIG_HOME is ignored).
    static std::filesystem::path preferencesFolder();

    /// Whether `name` can name a domain: letters, digits, ".", "_" and "-", not starting with
    /// "." and at most 200 bytes, so that it always names a file directly inside the folder.
    static bool isValidDomainName(std::string_view name);

    /// A suite: the domain `suiteName` in the preferences folder. A name that is not a valid
    /// domain name gives a store that holds nothing and stores nothing.
    explicit UserDefaults(std::string suiteName);

    /// The domain `domain` in `folder` (tests and tools use their own folders).
    UserDefaults(std::filesystem::path folder, std::string domain);

    ~UserDefaults() override;
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const { return domain_; }
    const std::filesystem::path& folder() const { return folder_; }
    /// The property-list file of the domain.
    std::filesystem::path filePath() const;

    std::optional<PropertyList> object(const std::string& key) override;
    /// Stores the value (an absent value removes the key). A value holding text that is not
    /// valid UTF-8 or holds a NUL character cannot be stored in the file and is refused: the
    /// key keeps its old value and `synchronize()` reports false.
    void set(const std::optional<PropertyList>& value, const std::string& key) override;
    PropertyList::Dictionary dictionaryRepresentation() override;

    /// Writes whatever has not reached the disk; true when nothing is left unsaved and no
    /// write was refused since the last call.
    bool synchronize();

    /// Typed reads with the platform's conversions: text as itself or a number's text;
    /// Boolean, integer and reals from numbers or from leading-number text (false / 0 / 0.0
    /// otherwise); a URL from text taken as a file-system path ("~" expanded), as the
    /// absolute "file://" URL text.
    std::optional<std::string> stringForKey(const std::string& key);
    bool boolForKey(const std::string& key);
    std::int64_t integerForKey(const std::string& key);
    double doubleForKey(const std::string& key);
    float floatForKey(const std::string& key);
    std::optional<std::string> urlForKey(const std::string& key);

    /// The whole stored dictionary of the domain `name` in this store's folder; absent when the
    /// domain has no readable file or the name is not a valid domain name.
    std::optional<PropertyList::Dictionary> persistentDomain(const std::string& name);
    /// Replaces the whole domain `name` in this store's folder with `dictionary`.
    void setPersistentDomain(const PropertyList::Dictionary& dictionary, const std::string& name);

    /// The preferences of another application (`applicationID` as the domain) in the
    /// preferences folder, read and written directly; an absent value removes the key.
    static std::optional<PropertyList> copyAppValue(const std::string& key, const std::string& applicationID);
    static void setAppValue(const std::string& key, const std::optional<PropertyList>& value,
                            const std::string& applicationID);

    /// Key observation: `observer` is called with the key after every write of `key` to this
    /// domain's file made in this process (through any `UserDefaults` object of the same folder
    /// and domain: a keyed write, a removal or a replacement of the whole domain), on the
    /// writing thread, after the write. Writes by other processes are not observed.
    using KeyObserver = std::function<void(const std::string& key)>;
    std::uint64_t addKeyObserver(const std::string& key, KeyObserver observer);
    /// Removes an observation. A notification already under way on another thread may still
    /// call the observer once, so observers hold what they touch weakly.
    static void removeKeyObserver(std::uint64_t token);

    /// The absolute "file://" URL text of a file-system path (relative paths are taken from the
    /// current folder; a path naming an existing folder gets a trailing "/").
    static std::string fileURL(std::string_view path);

    /// Test seam: called after the new file is written and flushed, just before it replaces the
    /// old one (a test ends a child process here to stand for a crash).
    static void setBeforeReplaceHookForTesting(std::function<void()> hook);

private:
    struct FileState {
        bool exists = false;
        bool damaged = false;
        PropertyList::Dictionary values;
    };
    bool domainUsable() const;
    bool flushPendingLocked();
    void flushLoop();
    const FileState& readFile();
    bool modify(const std::function<void(PropertyList::Dictionary&)>& change, bool replaceWhole);
    PropertyList::Dictionary currentValues();

    std::filesystem::path folder_;
    std::string domain_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool newWork_ = false;
    bool stopping_ = false;
    std::thread flusher_;  // started by the first write
    std::map<std::string, std::optional<PropertyList>> pending_;
    bool refusedWrite_ = false;
    std::optional<std::string> cachedDocument_;
    FileState cache_;
};

}  // namespace TessivaneSensors
