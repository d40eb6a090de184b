#pragma once

// The user defaults: one property-list file per domain, `<folder>/<domain>.plist`, in the
// preferences folder `${XDG_CONFIG_HOME:-~/.config}/preferences`.
//
// Files are written as binary property lists, which hold every value a setting can have
// exactly (text with any character, NUL included; dates with their fraction of a second);
// XML property lists (what earlier versions wrote, and what people write by hand) are read as
// well and become binary on the next write.
//
// Only the user's own files are believed. Reading and writing refuse a preferences folder or
// file owned by another user, a symbolic link in their place, and a folder reached through a
// folder another user can write (one with the sticky bit, such as /tmp, excepted: there nobody
// else can replace the user's entries). The user's own folder and file are tightened to 0700
// and 0600 whenever they are opened, reads included; missing folders are created 0700.
//
// Several processes share a domain (the companion and its server child): every write takes an
// exclusive lock on `<domain>.plist.lock` beside the file, re-reads the file under the lock,
// applies its change and replaces the file atomically (a private temporary file in the same
// folder, flushed to disk, then renamed over the old one). A crash at any point leaves either
// the old or the new file, never a mixture, and no writer loses another's keys.
//
// Reads cost one `lstat` while the file is unchanged: the decoded file is kept with the
// file's identity (device, inode, size, owner, mode, modification and change times), and any
// other process's write replaces the file and so changes it. A write is visible to this object
// at once and reaches the disk a moment later: a writer thread stores every write made
// meanwhile in one replacement of the file, without holding up readers and writers of this
// object while it works. `synchronize()` stores what is still unsaved at once and reports
// whether everything reached the disk; destroying the object does the same, and so does a
// normal exit for the standard user defaults. A write that cannot be stored stays visible to
// this object (as the platform keeps unsaved changes in memory) until a later write or
// `synchronize()` stores it.
//
// Failures are never silent: a write that cannot be stored, a file that cannot be read, a
// value that cannot be stored, a value in the file that cannot be read and a file set aside go
// to the failure reporter (see `setFailureReporter`), a failing write or read once until it
// works again. A value that cannot be stored is refused alone: its key keeps its old value and
// every other write goes on as if it had not been made. Such a value is text that is not valid
// UTF-8, a date that is no finite instant, or one that would make the file unreadable: nested
// deeper than the readers read, or growing the file beyond the values or bytes they read
// (`PropertyListBounds`, 64 MiB). What `set` accepts is checked against the file as this object
// last read it, and every write against the file as it is under the lock: what is stored always
// reads back.
//
// Values are read exactly as the file holds them, never repaired. A value the file holds that
// no setting can hold exactly (see `PropertyListReading`: an unpaired surrogate, a key named
// twice, an integer beyond 64 bits, ...) leaves its key unread and is reported; the rest of the
// file reads as usual, and the next write stores the file without that key.
//
// A file that was read whole and is not a property-list dictionary reads as empty; the next
// write moves it aside as `<domain>.plist.damaged-<UUID>` rather than overwriting it, and says
// so. A file that changed while it was read (another program rewriting it in place) is read
// again before it is taken for damaged. A file that cannot be opened or read (no free
// descriptor, no access, an I/O error, not a regular file) is left exactly as it is: reads give
// nothing and writes fail until it can be read.
//
// A process that forks must not use, in the child, an object its parent was writing through
// (the child would inherit the writer's lock); children that run another program are unaffected.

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
#include <memory>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/prefs/SettingPreferences.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"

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

    /// Where a test acts inside a read or a store (platform/TestHooks.h); the program sets none.
    struct TestHooks {
        /// Called after the new file is written and flushed, just before it replaces the old one
        /// (a test ends a child process here to stand for a crash).
        std::function<void()> beforeReplace = {};
        /// Flushes the folder once the new file has replaced the old one, in place of `fsync` of
        /// the open folder (a test makes it fail as a failing disk would).
        std::function<int(int folder)> folderSync = {};
        /// Called after the file is read and before it is examined again for a change (a test
        /// rewrites the file here, as another program writing it in place would).
        std::function<void()> afterRead = {};
    };
    /// The domain `domain` in `folder` (tests and tools use their own folders), calling a copy of
    /// `hooks` when given.
    UserDefaults(std::filesystem::path folder, std::string domain, const TestHooks* hooks = nullptr);

    ~UserDefaults() override;
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const { return domain_; }
    const std::filesystem::path& folder() const { return folder_; }
    /// The property-list file of the domain.
    const std::filesystem::path& filePath() const { return file_; }

    std::optional<PropertyList> object(const std::string& key) override;
    /// Stores the value (an absent value removes the key). A value that is not storable
    /// (`PropertyList::isStorable`) or would make the file unreadable (see above), or a key that
    /// is not valid UTF-8, is refused and reported: the key keeps its old value, nothing else
    /// changes.
    void set(const std::optional<PropertyList>& value, const std::string& key) override;
    PropertyList::Dictionary dictionaryRepresentation() override;

    /// Writes whatever has not reached the disk (the file and the folder's entry of it flushed);
    /// true when nothing is left unsaved. A write refused as it is stored (the file grew
    /// meanwhile through another process) is reported and counts as done.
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

    /// A failure of the store, as the reporter receives it. It carries no value, and no path
    /// (a path holds the user's home folder): the domain names the file.
    struct Failure {
        enum class Kind {
            write,         ///< a write could not be stored
            read,          ///< the file could not be read
            refusedValue,  ///< a value was refused (`key`)
            unreadValue,   ///< values of the file cannot be read exactly and are left out (`key`: the first)
            setAside,      ///< a damaged file was set aside (`file`: the copy's name)
        };
        Kind kind = Kind::write;
        std::string domain;
        std::string key;      ///< the refused or unread key
        std::string file;     ///< the name, in the preferences folder, of a set-aside copy
        int error = 0;        ///< the system error number, 0 when there is none
        std::string reason;   ///< what went wrong, in a few words
    };
    using FailureReporter = std::function<void(const Failure&)>;
    /// Installs the process's one reporter of store failures (the shared layer sends them to
    /// its error road); an empty function removes it. It is called on the thread that met the
    /// failure, with no lock of the store held. Answers the reporter it replaces.
    static FailureReporter setFailureReporter(FailureReporter reporter);

    /// `synchronize()` that also says why: when writes are left unsaved, `why` receives the
    /// failure that kept them back (what the reporter is given, even when it is not told again).
    bool synchronize(Failure& why);

private:
    /// Who the file is and what state it was in when read: equal identities mean equal bytes,
    /// because writers replace the file rather than change it, and even a change in place
    /// moves the modification time.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        uid_t owner = 0;
        mode_t mode = 0;
        std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;
        bool operator==(const Identity&) const = default;
    };
    /// The decoded file as last read.
    struct Snapshot {
        enum class Status { absent, read, damaged, failed };
        Status status = Status::absent;
        std::optional<Identity> identity;
        std::shared_ptr<const PropertyList::Dictionary> values;
        std::shared_ptr<const std::string> document;  // the bytes `values` came from
        PropertyListBinary::Measure measure;          // of `values` written as a document here
    };
    struct PendingWrite {
        std::optional<PropertyList> value;
        PropertyListBinary::Measure entry;  // of the entry `value` makes (nothing for a removal)
    };
    /// What a store changes: every key of `writes`, or the whole domain to `whole`.
    struct Change {
        const std::map<std::string, PendingWrite>* writes = nullptr;
        const PropertyList::Dictionary* whole = nullptr;
    };
    /// Reports made once no lock is held.
    using Notices = std::vector<Failure>;

    static Identity identityOf(const struct stat& info);
    bool domainUsable() const;
    std::shared_ptr<const Snapshot> currentSnapshot();
    std::shared_ptr<const Snapshot> load(Failure& failure, Notices& notices);
    // The steps of a store, in order: lock the domain, read the file again, apply the change,
    // clear dead writers' files, set a damaged file aside, replace the file, publish it.
    std::shared_ptr<const Snapshot> store(const Change& change, Failure& failure, Notices& notices);
    UniqueFd lockDomain(Failure& failure);
    PropertyList::Dictionary applyChange(const Snapshot& current, const Change& change, Notices& notices);
    void removeDeadTemporaries();
    bool setAside(Failure& failure, Notices& notices);
    bool replaceFile(const std::string& document, Failure& failure);
    std::shared_ptr<const Snapshot> publish(PropertyList::Dictionary values, std::string document);
    /// Stores the pending writes; false, with the failure in `why` when given, when they stay pending.
    bool flush(Failure* why = nullptr);
    void flushLoop();
    void reportReadFailure(Failure failure);
    void reportWriteOutcome(bool stored, const Failure& failure);
    PropertyList::Dictionary currentValues();
    /// Under `mutex_`: the measure of the document this object would write now.
    PropertyListBinary::Measure knownMeasure();

    std::filesystem::path folder_;
    std::string domain_;
    const TestHooks hooks_;
    std::filesystem::path file_;  // `<folder>/<domain>.plist`, named once: reads look at it every time
    // `ioMutex_` orders this object's file work (loads and stores); `mutex_` guards the
    // fields below and is never held during file work, so reads and writes of values that
    // need no file work never wait for the disk.
    std::mutex ioMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool newWork_ = false;
    bool stopping_ = false;
    std::thread flusher_;  // started by the first write
    // Writes not stored yet, and those a store under way has taken (newer ones in `pending_`
    // win). Reads look at both before the file.
    std::map<std::string, PendingWrite> pending_;
    std::map<std::string, PendingWrite> storing_;
    std::shared_ptr<const Snapshot> snapshot_;
    // What the writes of `storing_` and `pending_` add to the measure of `overlayAgainst_`'s
    // values (signed: a write may shrink the file).
    std::shared_ptr<const Snapshot> overlayAgainst_;
    std::int64_t overlayValues_ = 0, overlayBytes_ = 0;
    bool overlayStale_ = false;
    bool writeFailureReported_ = false;
    bool readFailureReported_ = false;
};

}  // namespace TessivaneSensors
