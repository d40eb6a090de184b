// Trust-store files (root's, and the user's in a development build) and the minimum builds they
// name. Any bytes are refused cleanly; a store that is read writes back to a file that reads as
// the same store, every minimum it holds is a dotted decimal that admits its own release, and a
// release named by any text is compared without fault.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/codesign/TrustStore.h"

using namespace TessivaneSensors;

namespace {

// The store read from a private file holding `text`; the file is gone again on return.
std::optional<TrustStore> loadText(std::string_view text) {
    std::string path = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                       "/trust-store-fuzz-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    auto store = TrustStore::load(path);
    ::unlink(path.c_str());
    return store;
}

bool sameStore(const TrustStore& a, const TrustStore& b) {
    return a.anchorCount() == b.anchorCount() && a.notaryCount() == b.notaryCount() &&
           a.minimumBuilds() == b.minimumBuilds() && a.encode() == b.encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto store = loadText(text)) {
        for (const auto& [identifier, minimum] : store->minimumBuilds()) {
            if (identifier.empty() || !TrustStore::isReleaseNumber(minimum.version) ||
                !TrustStore::isReleaseNumber(minimum.build) || !minimum.admits(minimum.version, minimum.build))
                std::abort();
        }
        const auto again = loadText(store->encode());
        if (!again || !sameStore(*store, *again)) std::abort();
    }

    // A release named by any two texts against a minimum of the same texts and against a fixed
    // one; and the build settings' list form of the same bytes.
    const std::size_t cut = text.find('\n');
    const std::string_view version = text.substr(0, cut);
    const std::string_view build = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    (void)TrustStore::MinimumBuild{"1.1.0", "1"}.admits(version, build);
    if (TrustStore::isReleaseNumber(version) && TrustStore::isReleaseNumber(build) &&
        !TrustStore::MinimumBuild{std::string(version), std::string(build)}.admits(version, build))
        std::abort();
    if (const auto settings = TrustStore::fromBuildSettings("", "", text)) {
        for (const auto& [identifier, minimum] : settings->minimumBuilds()) {
            if (!TrustStore::isReleaseNumber(minimum.version) || !TrustStore::isReleaseNumber(minimum.build))
                std::abort();
        }
    }
    return 0;
}
