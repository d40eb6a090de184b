#include "SealedPrograms.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors::Testing {

namespace {

namespace fs = std::filesystem;

/// A bundle holding a copy of the socket peer program, readable and runnable by every user (the
/// tests run one of them as another user), of release `version` (`build`).
fs::path makeSleeper(const fs::path& bundle, const std::string& version = SealedPrograms::minimumVersion,
                     const std::string& build = SealedPrograms::minimumBuild) {
    makeBundle(bundle,
               infoPlist({{"CFBundleExecutable", std::string("Sensors")},
                          {"CFBundleShortVersionString", version},
                          {"CFBundleVersion", build}}),
               "Sensors", socketPeerProgram());
    for (const fs::path& folder : {bundle, bundle / "Contents", bundle / "Contents/MacOS"})
        ::chmod(folder.c_str(), 0755);
    return bundle / "Contents/MacOS/Sensors";
}

}  // namespace

SealedPrograms::SealedPrograms() {
    ::chmod(dir.path().c_str(), 0755);
    companion = makeSleeper(dir / "Companion.app");
    trusted.seal(dir / "Companion.app", std::string(SensorTransport::companionID), false);
    application = makeSleeper(dir / "Application.app");
    trusted.seal(dir / "Application.app", std::string(SensorTransport::applicationID), false);
    strangerCompanion = makeSleeper(dir / "Stranger.app");
    stranger.seal(dir / "Stranger.app", std::string(SensorTransport::companionID), false);
    unsealed = makeSleeper(dir / "Unsealed.app");
    olderCompanion = makeSleeper(dir / "Older Companion.app", "1.0.0", "1");
    trusted.seal(dir / "Older Companion.app", std::string(SensorTransport::companionID), false);
    olderApplication = makeSleeper(dir / "Older Application.app", minimumVersion, "0.9");
    trusted.seal(dir / "Older Application.app", std::string(SensorTransport::applicationID), false);

    // The store trusts `trusted` from the minimum build on, for both identifiers.
    const TrustStore::MinimumBuild minimum{minimumVersion, minimumBuild};
    const fs::path store = dir / "trust-store.json";
    writeFile(store, trusted.trust
                         .merged(TrustStore::fromKeys({}, {},
                                                      {{std::string(SensorTransport::companionID), minimum},
                                                       {std::string(SensorTransport::applicationID), minimum}})
                                     .value())
                         .encode());
    ::chmod(store.c_str(), 0600);
    ::setenv("TESSIVANE_TRUST_STORE", store.c_str(), 1);

    // Verify the trusted bundles once now, so that the exchanges under test meet a warm cache:
    // a cold verification of a bundle can outlast an exchange's deadline on a loaded machine.
    waitUntilChangesSettle(dir.path());
    for (const fs::path& program : {companion, application})
        VerifiedBundleCache::shared().verify(program.parent_path().parent_path().parent_path(),
                                             CodeCheckFlags::noNetworkAccess,
                                             TrustStore::processDefault());
}

const SealedPrograms& sealedPrograms() {
    static const SealedPrograms programs;
    return programs;
}

LentSocket::Options lend(const fs::path& program, const fs::path& socketPath, LentSocket::Mode mode,
                         std::optional<uid_t> user) {
    LentSocket::Options options;
    options.executable = program;
    options.mode = mode;
    options.socketPath = socketPath;
    options.user = user;
    return options;
}

fs::path socketPeerProgram() { return fs::path(TESSIVANE_BINARY_DIR) / "tessivane-socket-peer"; }

}  // namespace TessivaneSensors::Testing
