#include "support/CodeSigningFixture.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

namespace {

CodeSigningCertificate issue(const CodeSigningCertificate::Subject& subject, const CodeSigningKey& key,
                             const CodeSigningKey& issuer) {
    auto cert = CodeSigningCertificate::issue(subject, key.publicKey(), issuer);
    if (!cert) throw std::runtime_error("cannot issue a test certificate");
    return *cert;
}

std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

SigningIdentity::SigningIdentity(const std::string& team, std::vector<std::string> leafMarkers,
                                 std::vector<std::string> intermediateMarkers)
    : anchor(CodeSigningKey::generate()),
      intermediate(CodeSigningKey::generate()),
      leaf(CodeSigningKey::generate()),
      notary(CodeSigningKey::generate()),
      intermediateCertificate(issue({{{"CN", "Developer ID Certification Authority"}},
                                     std::move(intermediateMarkers), true},
                                    intermediate, anchor)),
      leafCertificate(issue({{{"CN", "Developer ID Application (" + team + ")"}, {"OU", team}},
                             std::move(leafMarkers), false},
                            leaf, intermediate)),
      trust(TrustStore::fromKeys({anchor.publicKey()}, {notary.publicKey()}).value()) {}

void SigningIdentity::seal(const std::filesystem::path& bundle, const std::string& identifier,
                           bool notarize) const {
    if (auto r = BundleSeal::seal(bundle, identifier, leaf, chain()); !r)
        throw std::runtime_error("seal failed: " + r.message);
    if (notarize) {
        if (auto r = BundleSeal::notarize(bundle, notary); !r)
            throw std::runtime_error("notarize failed: " + r.message);
    }
}

std::string infoPlist(const std::vector<std::pair<std::string, PlistValue>>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) {
        xml += "\t<key>" + escapeXml(key) + "</key>\n";
        if (const auto* text = std::get_if<std::string>(&value)) xml += "\t<string>" + escapeXml(*text) + "</string>\n";
        else xml += std::get<bool>(value) ? "\t<true/>\n" : "\t<false/>\n";
    }
    return xml + "</dict>\n</plist>\n";
}

void makeBundle(const std::filesystem::path& bundle, const std::string& plist,
                const std::string& executable, const std::filesystem::path& executableSource) {
    writeFile(bundle / "Contents" / "Info.plist", plist);
    const auto target = bundle / "Contents" / "MacOS" / executable;
    std::filesystem::create_directories(target.parent_path());
    if (executableSource.empty()) {
        writeFile(target, "#!/bin/sh\nexit 0\n");
    } else {
        std::filesystem::copy_file(executableSource, target, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::permissions(target, std::filesystem::perms(0755));
}

void waitUntilChangesSettle(const std::filesystem::path& tree) {
    struct timespec newest {};
    auto consider = [&](const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 &&
            (st.st_ctim.tv_sec > newest.tv_sec ||
             (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec)))
            newest = st.st_ctim;
    };
    consider(tree);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) consider(entry.path());
    for (int i = 0; i < 2000; ++i) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > newest.tv_sec || (now.tv_sec == newest.tv_sec && now.tv_nsec > newest.tv_nsec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the coarse clock did not pass the bundle's change times");
}

}  // namespace TessivaneSensors::Testing
