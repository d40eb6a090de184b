// A settings file on disk holding any bytes, read and then written through the user defaults:
// the store reads exactly what the property-list reader reads (a dictionary) or nothing, and
// reports the keys it left unread; a later write keeps every key it read, exactly, and adds the
// new one; and a file it could not read is set aside byte for byte, never overwritten, and the
// setting aside is reported once, naming the copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "fuzz/StoredValues.h"

using namespace TessivaneSensors;
namespace fs = std::filesystem;

namespace {

const char* const domain = "com.example.fuzz";
const char* const writtenKey = "fuzz.written";

// One private folder for the whole run, on a memory file system when there is one (every write
// of the store is flushed to disk). Removed when the fuzzer exits normally.
const fs::path& folder() {
    static const fs::path path = [] {
        std::error_code error;
        fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "tessivane-fuzz-settings-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        static const fs::path made(pattern);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        return made;
    }();
    return path;
}

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path& dir = folder();
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    const fs::path file = dir / (std::string(domain) + ".plist");
    {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
        if (!out.flush()) std::abort();
    }
    ::chmod(file.c_str(), 0600);

    PropertyList::Dictionary expected;
    bool readable = false;
    std::size_t unread = 0;
    const PropertyListReading reading = PropertyListXml::read(bytes);
    if (reading.value && reading.value->dictionary()) {
        expected = *reading.value->dictionary();
        readable = true;
        unread = reading.unreadKeys.size();
    }
    std::vector<UserDefaults::Failure> reported;
    const auto previous = UserDefaults::setFailureReporter([&](const UserDefaults::Failure& failure) { reported.push_back(failure); });
    {
        UserDefaults store(dir, domain);
        if (!Fuzzing::sameValue(store.dictionaryRepresentation(), expected)) std::abort();
        store.set(PropertyList(std::int64_t{7}), writtenKey);
        if (!store.synchronize()) std::abort();
    }
    expected.insert_or_assign(writtenKey, PropertyList(std::int64_t{7}));
    {
        UserDefaults reader(dir, domain);
        if (!Fuzzing::sameValue(reader.dictionaryRepresentation(), expected)) std::abort();
    }
    UserDefaults::setFailureReporter(previous);

    // Unread keys are reported, once for the file; nothing else is, but the setting aside of a
    // file that could not be read.
    std::size_t unreadReports = 0, asideReports = 0;
    std::string asideName;
    for (const auto& failure : reported) {
        if (failure.kind == UserDefaults::Failure::Kind::unreadValue) {
            ++unreadReports;
        } else if (failure.kind == UserDefaults::Failure::Kind::setAside) {
            ++asideReports;
            asideName = failure.file;
        } else {
            std::abort();
        }
    }
    if (unreadReports != (unread ? 1u : 0u)) std::abort();

    // A file that could not be read is kept aside, whole; a readable one is simply replaced.
    std::size_t asideCount = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(std::string(domain) + ".plist.damaged-")) continue;
        ++asideCount;
        if (readWhole(entry.path()) != bytes || name != asideName) std::abort();
    }
    if (asideCount != (readable ? 0u : 1u) || asideReports != asideCount) std::abort();
    return 0;
}
