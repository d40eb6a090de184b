// tessivane-codesign: makes signing keys and certificates, seals application bundles, staples
// notarisation tickets and verifies bundles, for development, tests and fixtures.
//
//   tessivane-codesign identity --dir DIR --team TEAM
//       makes a complete development identity in DIR (created 0700): anchor, Developer ID
//       intermediate, Developer ID Application leaf for TEAM and a notary, their private keys
//       (0600), certificates and "trust-store.json" trusting the anchor and the notary
//   tessivane-codesign bundle --executable FILE --out APP --identifier ID [--name NAME]
//       [--version TEXT] [--build TEXT] [--minimum-system TEXT]
//       makes an application bundle APP ("<Name>.app") holding a copy of FILE as its main
//       executable NAME (default "Tessivane Sensors") and an Info.plist with the identifier,
//       versions and LSUIElement true, ready to seal
//   tessivane-codesign keygen --out KEY                   new Ed25519 private key (0600)
//   tessivane-codesign pubkey --key KEY                   its public key as hex
//   tessivane-codesign certify --issuer-key KEY (--subject-key KEY | --subject-public HEX)
//       [--cn NAME] [--ou TEAM] [--marker OID]... [--authority] --out CERT
//   tessivane-codesign seal --bundle APP --identifier ID --key LEAFKEY --chain CERT [--chain CERT]...
//       [--entitlement NAME]...
//   tessivane-codesign notarize --bundle APP --notary-key KEY
//   tessivane-codesign trust-store [--anchor HEX]... [--notary HEX]... --out FILE
//   tessivane-codesign verify --bundle APP [--requirement TEXT] [--flags N] [--trust-store FILE]
//   tessivane-codesign own-entitlement --name NAME
//       whether this very program, run from a sealed bundle, is granted NAME under the
//       default trust store (status 0 when it is)
//
// Exit status: 0 on success, 1 when a check or an operation fails, 2 for a bad command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"

using namespace TessivaneSensors;

namespace {

constexpr const char* developerIdAuthority = "1.2.840.113635.100.6.2.6";
constexpr const char* developerIdApplication = "1.2.840.113635.100.6.1.13";

struct UsageError {
    std::string message;
};

/// Options as name -> values; flags without a value hold "".
class Options {
public:
    Options(int argc, char** argv, int first, const std::vector<std::string>& flags) {
        for (int i = first; i < argc; ++i) {
            const std::string name = argv[i];
            if (name.rfind("--", 0) != 0) throw UsageError{"unexpected argument " + name};
            if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
                values_[name].push_back("");
                continue;
            }
            if (i + 1 >= argc) throw UsageError{name + " needs a value"};
            values_[name].push_back(argv[++i]);
        }
    }
    std::string one(const std::string& name) const {
        const auto it = values_.find(name);
        if (it == values_.end() || it->second.size() != 1) throw UsageError{"give " + name + " once"};
        return it->second.front();
    }
    std::optional<std::string> optional(const std::string& name) const {
        const auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        if (it->second.size() != 1) throw UsageError{"give " + name + " at most once"};
        return it->second.front();
    }
    std::vector<std::string> all(const std::string& name) const {
        const auto it = values_.find(name);
        return it == values_.end() ? std::vector<std::string>{} : it->second;
    }
    bool has(const std::string& name) const { return values_.count(name) != 0; }

private:
    std::map<std::string, std::vector<std::string>> values_;
};

struct Failure {
    std::string message;
};

std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string fromHex(const std::string& text) {
    std::string out;
    if (text.size() % 2 != 0) throw Failure{"not a hex key: " + text};
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto digit = [&](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw Failure{"not a hex key: " + text};
        };
        out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
    }
    return out;
}

CodeSigningKey loadKey(const std::string& path) {
    std::string why;
    auto key = CodeSigningKey::loadPrivate(path, &why);
    if (!key) throw Failure{"cannot load key " + path + ": " + why};
    return *key;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

/// Writes a new public file (certificates, trust stores); refuses to replace one.
void writeNew(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw Failure{"cannot create " + path.string() + ": " + std::strerror(errno)};
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw Failure{"cannot write " + path.string()};
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

CodeSigningCertificate certify(const CodeSigningCertificate::Subject& subject,
                               const std::string& publicKey, const CodeSigningKey& issuer) {
    auto cert = CodeSigningCertificate::issue(subject, publicKey, issuer);
    if (!cert) throw Failure{"cannot issue the certificate (bad marker OID or name)"};
    return *cert;
}

void check(const CodeSigningResult& result) {
    if (!result) throw Failure{std::string(codeSigningErrorName(result.error)) + ": " + result.message};
}

int identity(const Options& options) {
    const std::filesystem::path dir = options.one("--dir");
    const std::string team = options.one("--team");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure{"cannot create " + dir.string() + ": " + std::strerror(errno)};
    const auto anchor = CodeSigningKey::generate();
    const auto intermediate = CodeSigningKey::generate();
    const auto leaf = CodeSigningKey::generate();
    const auto notary = CodeSigningKey::generate();
    check(anchor.savePrivate(dir / "anchor.key"));
    check(intermediate.savePrivate(dir / "intermediate.key"));
    check(leaf.savePrivate(dir / "leaf.key"));
    check(notary.savePrivate(dir / "notary.key"));
    const auto intermediateCert = certify(
        {{{"CN", "Developer ID Certification Authority"}}, {developerIdAuthority}, true},
        intermediate.publicKey(), anchor);
    const auto leafCert = certify(
        {{{"CN", "Developer ID Application (" + team + ")"}, {"OU", team}}, {developerIdApplication}, false},
        leaf.publicKey(), intermediate);
    writeNew(dir / "intermediate.cert", intermediateCert.encode() + "\n");
    writeNew(dir / "leaf.cert", leafCert.encode() + "\n");
    const auto store = TrustStore::fromKeys({anchor.publicKey()}, {notary.publicKey()});
    writeNew(dir / "trust-store.json", store->encode());
    std::cout << "identity for team " << team << " in " << dir.string() << "\n"
              << "seal with: --key " << (dir / "leaf.key").string() << " --chain "
              << (dir / "leaf.cert").string() << " --chain " << (dir / "intermediate.cert").string() << "\n";
    return 0;
}

int bundle(const Options& options) {
    const std::filesystem::path out = options.one("--out");
    const std::filesystem::path executable = options.one("--executable");
    const std::string name = options.optional("--name").value_or("Tessivane Sensors");
    if (out.extension() != ".app") throw UsageError{"--out must name a <Name>.app folder"};
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw UsageError{"--name must be a plain file name"};
    if (std::filesystem::exists(std::filesystem::symlink_status(out)))
        throw Failure{out.string() + " already exists"};
    plist_t dict = plist_new_dict();
    auto text = [&](const char* key, const std::string& value) {
        plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
    };
    text("CFBundleExecutable", name);
    text("CFBundleIdentifier", options.one("--identifier"));
    text("CFBundleShortVersionString", options.optional("--version").value_or("1.0"));
    text("CFBundleVersion", options.optional("--build").value_or("1"));
    text("LSMinimumSystemVersion", options.optional("--minimum-system").value_or("15.0"));
    text("CFBundlePackageType", "APPL");
    plist_dict_set_item(dict, "LSUIElement", plist_new_bool(1));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    const std::string info(xml ? xml : "", length);
    std::free(xml);
    plist_free(dict);
    if (info.empty()) throw Failure{"cannot write the property list"};
    std::filesystem::create_directories(out / "Contents" / "MacOS");
    writeNew(out / "Contents" / "Info.plist", info);
    const std::filesystem::path target = out / "Contents" / "MacOS" / name;
    std::filesystem::copy_file(executable, target);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    std::cout << "bundle " << out.string() << "\n";
    return 0;
}

int verify(const Options& options) {
    const std::filesystem::path bundle = options.one("--bundle");
    TrustStore store;
    if (const auto path = options.optional("--trust-store")) {
        std::string why;
        auto loaded = TrustStore::load(*path, &why);
        if (!loaded) throw Failure{"cannot load trust store " + why};
        store = std::move(*loaded);
    } else {
        store = TrustStore::processDefault();
    }
    std::uint32_t flags = CodeCheckFlags::noNetworkAccess;
    if (const auto text = options.optional("--flags")) {
        try {
            flags = static_cast<std::uint32_t>(std::stoul(*text, nullptr, 0));
        } catch (const std::exception&) {
            throw UsageError{"--flags needs a number"};
        }
    }
    CodeSigningResult result;
    const auto signature = CodeCheck::verify(bundle, flags, store, &result);
    if (!signature) {
        std::cout << codeSigningErrorName(result.error) << ": " << result.message << "\n";
        return 1;
    }
    std::cout << "identifier " << signature->identifier << "\nteam " << signature->teamIdentifier
              << "\narchitecture " << signature->architecture << "\nnotarized "
              << (signature->notarized ? "yes" : "no") << "\ncode directory " << signature->codeDirectoryHash << "\n";
    if (const auto text = options.optional("--requirement")) {
        const auto requirement = SigningRequirement::compile(*text);
        if (!requirement) {
            std::cout << "the requirement does not compile\n";
            return 1;
        }
        if (!requirement->isSatisfiedBy(*signature)) {
            std::cout << "requirementUnsatisfied: the code does not satisfy the requirement\n";
            return 1;
        }
        std::cout << "requirement satisfied\n";
    }
    std::cout << "valid\n";
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) throw UsageError{"no command"};
    const std::string command = argv[1];
    if (command == "identity") return identity(Options(argc, argv, 2, {}));
    if (command == "bundle") return bundle(Options(argc, argv, 2, {}));
    if (command == "keygen") {
        const Options options(argc, argv, 2, {});
        const auto key = CodeSigningKey::generate();
        check(key.savePrivate(options.one("--out")));
        std::cout << toHex(key.publicKey()) << "\n";
        return 0;
    }
    if (command == "pubkey") {
        const Options options(argc, argv, 2, {});
        std::cout << toHex(loadKey(options.one("--key")).publicKey()) << "\n";
        return 0;
    }
    if (command == "certify") {
        const Options options(argc, argv, 2, {"--authority"});
        const auto issuer = loadKey(options.one("--issuer-key"));
        std::string subjectKey;
        if (const auto key = options.optional("--subject-key")) subjectKey = loadKey(*key).publicKey();
        else subjectKey = fromHex(options.one("--subject-public"));
        CodeSigningCertificate::Subject subject;
        if (const auto cn = options.optional("--cn")) subject.names["CN"] = *cn;
        if (const auto ou = options.optional("--ou")) subject.names["OU"] = *ou;
        subject.markers = options.all("--marker");
        subject.authority = options.has("--authority");
        writeNew(options.one("--out"), certify(subject, subjectKey, issuer).encode() + "\n");
        return 0;
    }
    if (command == "seal") {
        const Options options(argc, argv, 2, {});
        std::vector<CodeSigningCertificate> chain;
        for (const std::string& path : options.all("--chain")) {
            auto cert = CodeSigningCertificate::decode(readText(path));
            if (!cert) throw Failure{"not a certificate: " + path};
            chain.push_back(std::move(*cert));
        }
        check(BundleSeal::seal(options.one("--bundle"), options.one("--identifier"),
                               loadKey(options.one("--key")), chain, options.all("--entitlement")));
        std::cout << "sealed\n";
        return 0;
    }
    if (command == "notarize") {
        const Options options(argc, argv, 2, {});
        check(BundleSeal::notarize(options.one("--bundle"), loadKey(options.one("--notary-key"))));
        std::cout << "notarized\n";
        return 0;
    }
    if (command == "trust-store") {
        const Options options(argc, argv, 2, {});
        std::vector<std::string> anchors, notaries;
        for (const auto& text : options.all("--anchor")) anchors.push_back(fromHex(text));
        for (const auto& text : options.all("--notary")) notaries.push_back(fromHex(text));
        const auto store = TrustStore::fromKeys(anchors, notaries);
        if (!store) throw Failure{"every key must be 64 hex digits"};
        writeNew(options.one("--out"), store->encode());
        return 0;
    }
    if (command == "verify") return verify(Options(argc, argv, 2, {}));
    if (command == "own-entitlement") {
        const Options options(argc, argv, 2, {});
        const bool granted = CodeCheck::ownEntitlement(options.one("--name"));
        std::cout << (granted ? "granted" : "not granted") << "\n";
        return granted ? 0 : 1;
    }
    throw UsageError{"unknown command " + command};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "tessivane-codesign: " << e.message
                  << "\nusage: tessivane-codesign identity|bundle|keygen|pubkey|certify|seal|notarize|trust-store|verify|own-entitlement ...\n";
        return 2;
    } catch (const Failure& e) {
        std::cerr << "tessivane-codesign: " << e.message << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tessivane-codesign: " << e.what() << "\n";
        return 1;
    }
}
