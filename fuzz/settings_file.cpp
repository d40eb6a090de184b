// A settings file on disk holding any bytes, read and then written through the user defaults:
// the store reads exactly what the property-list reader accepts (a dictionary) or nothing, a
// later write keeps every key it read and adds the new one, and a file it could not read is set
// aside byte for byte, never overwritten.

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
    if (const auto decoded = PropertyListXml::decode(bytes)) {
        if (const auto* dictionary = decoded->dictionary()) {
            expected = *dictionary;
            readable = true;
        }
    }
    {
        UserDefaults store(dir, domain);
        if (!(store.dictionaryRepresentation() == expected)) std::abort();
        store.set(PropertyList(std::int64_t{7}), writtenKey);
        if (!store.synchronize()) std::abort();
    }
    expected.insert_or_assign(writtenKey, PropertyList(std::int64_t{7}));
    {
        UserDefaults reader(dir, domain);
        if (!Fuzzing::sameStoredValue(reader.dictionaryRepresentation(), expected)) std::abort();
    }

    // A file that could not be read is kept aside, whole; a readable one is simply replaced.
    std::size_t asideCount = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(std::string(domain) + ".plist.damaged-")) continue;
        ++asideCount;
        if (readWhole(entry.path()) != bytes) std::abort();
    }
    if (asideCount != (readable ? 0u : 1u)) std::abort();
    return 0;
}
