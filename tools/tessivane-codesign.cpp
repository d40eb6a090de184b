// tessivane-codesign: makes signing keys and certificates, seals application bundles, staples
// notarisation tickets and verifies bundles, for development, tests and fixtures. The commands
// and their options are in `usage` below ("tessivane-codesign --help").
//
// Exit status: 0 on success, 1 when a check or an operation fails, 2 for a bad command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "TessivaneSensors/platform/StandardDescriptors.h"
#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "tools/support/ToolCommandLine.h"

using namespace TessivaneSensors;

namespace {

using namespace ToolCommandLine;

// Printed by run for "--help" and by Options when help appears after the command. The option names
// each command accepts are listed again in codesign, so a new option must be added in both places.
constexpr std::string_view usage =
    "usage: tessivane-codesign COMMAND [OPTION]...\n"
    "\n"
    "  identity --dir DIR --team TEAM\n"
    "      a complete development identity in DIR (0700): anchor, Developer ID intermediate,\n"
    "      Developer ID Application leaf for TEAM, a notary, and \"trust-store.json\"\n"
    "  bundle --executable FILE --out APP --identifier ID [--name NAME] [--version TEXT]\n"
    "         [--build TEXT] [--minimum-system TEXT]\n"
    "      an application bundle APP (\"<Name>.app\") around a copy of FILE, ready to seal\n"
    "  keygen --out KEY\n"
    "      a new Ed25519 private key (0600); prints its public key\n"
    "  pubkey --key KEY\n"
    "      the public key of KEY, as hex\n"
    "  certify --issuer-key KEY (--subject-key KEY | --subject-public HEX) [--cn NAME] [--ou TEAM]\n"
    "          [--marker OID]... [--authority] --out CERT\n"
    "      a certificate for the subject's key, signed by the issuer\n"
    "  seal --bundle APP --identifier ID --key LEAFKEY --chain CERT [--chain CERT]...\n"
    "       [--entitlement NAME]...\n"
    "      seals APP with the leaf key and its certificate chain (leaf first)\n"
    "  notarize --bundle APP --notary-key KEY\n"
    "      staples a notarisation ticket to a sealed APP\n"
    "  trust-store [--keys-from STORE] [--anchor HEX]... [--notary HEX]...\n"
    "              [--minimum-build IDENTIFIER VERSION BUILD]... --out FILE\n"
    "      a trust-store file trusting those keys (and the anchors and notaries of STORE), and\n"
    "      refusing releases of IDENTIFIER below VERSION, or of VERSION below BUILD, in peer\n"
    "      checks and downloaded updates (VERSION and BUILD are dotted decimals such as 1.1.0)\n"
    "  verify --bundle APP [--requirement TEXT] [--flags N] [--trust-store FILE]\n"
    "      checks APP's seal (and the requirement) against the trust store's keys; not the\n"
    "      store's minimum builds, which only peer checks and downloaded updates apply\n"
    "  own-entitlement --name NAME\n"
    "      whether this program, run from a sealed bundle, is granted NAME\n"
    "\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when a check or an operation fails, 2 for a bad command line.\n";

// Certificate markers passed to issue as given: identity puts the first on the intermediate (the
// authority) and the second on the leaf.
constexpr const char* developerIdAuthority = "1.2.840.113635.100.6.2.6";
constexpr const char* developerIdApplication = "1.2.840.113635.100.6.1.13";

/// The options of one command as name -> values; flags (no value) hold "", and an option of
/// three values adds all three in order. A name the command does not take, or an option without
/// its values, is a usage error.
class Options {
public:
    // arguments[0] is the command and is skipped. Every later argument must be a name the command
    // takes, and help anywhere throws HelpRequested. Values pile up under their name in order, so
    // repeats are kept and only refused later by one or optional. For example "trust-store
    // --anchor A --minimum-build x 1.0 2 --out f" gives --anchor [A], --minimum-build [x, 1.0, 2]
    // and --out [f].
    Options(const std::vector<std::string>& arguments, const std::vector<std::string>& valued,
            const std::vector<std::string>& flags = {}, const std::vector<std::string>& threeValued = {}) {
        // Needs a non-empty vector; codesign checks that before building Options.
        const std::string& command = arguments.front();
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            const std::string& name = arguments[i];
            if (isHelp(name)) throw HelpRequested{};
            const bool flag = std::find(flags.begin(), flags.end(), name) != flags.end();
            const bool three = std::find(threeValued.begin(), threeValued.end(), name) != threeValued.end();
            // A stray word that is not an option name gets "unexpected argument" rather than
            // "takes no option".
            if (!flag && !three && std::find(valued.begin(), valued.end(), name) == valued.end())
                throw UsageError(name.rfind("--", 0) == 0 ? command + " takes no option " + name
                                                          : "unexpected argument '" + name + "'");
            // A flag stores "" so that has() sees it.
            if (flag) {
                values_[name].push_back("");
                continue;
            }
            const std::size_t count = three ? 3 : 1;
            // The check fails when fewer than count arguments follow the name. [cmd,
            // --minimum-build, x] has size 3, and 1+3 >= 3 refuses it; with two more words, 4 < 5
            // and indexes 2 to 4 are taken. A value is taken as it stands, even when it begins
            // with "--".
            if (i + count >= arguments.size()) throw UsageError(name + (three ? " needs three values" : " needs a value"));
            for (std::size_t n = 0; n < count; ++n) values_[name].push_back(arguments[++i]);
        }
    }
    // Missing and repeated are both refused with the same "give NAME once".
    std::string one(const std::string& name) const {
        const auto it = values_.find(name);
        if (it == values_.end() || it->second.size() != 1) throw UsageError("give " + name + " once");
        return it->second.front();
    }
    // Absent gives nullopt; given twice or more is a usage error.
    std::optional<std::string> optional(const std::string& name) const {
        const auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        if (it->second.size() != 1) throw UsageError("give " + name + " at most once");
        return it->second.front();
    }
    // Every value in command-line order, or empty when absent. A three-valued option comes back as
    // flattened triples.
    std::vector<std::string> all(const std::string& name) const {
        const auto it = values_.find(name);
        return it == values_.end() ? std::vector<std::string>{} : it->second;
    }
    bool has(const std::string& name) const { return values_.count(name) != 0; }

private:
    std::map<std::string, std::vector<std::string>> values_;
};

// Two lowercase digits per byte, high nibble first, e.g. byte 0xA5 gives "a5".
std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Either case is accepted, e.g. "0aFf" gives bytes 0x0a and 0xff. An odd length or a non-hex
// character is a Failure (status 1), and the length is not checked here.
std::string fromHex(const std::string& text) {
    std::string out;
    if (text.size() % 2 != 0) throw Failure("not a hex key: " + text);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Every return yields an int, so the lambda's return type is int; a bad character leaves
        // by the throw.
        const auto digit = [&](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw Failure("not a hex key: " + text);
        };
        out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
    }
    return out;
}

// Turns loadPrivate's empty result into a Failure that carries the reason it wrote.
CodeSigningKey loadKey(const std::string& path) {
    std::string why;
    auto key = CodeSigningKey::loadPrivate(path, &why);
    if (!key) throw Failure("cannot load key " + path + ": " + why);
    return *key;
}

// Reads the whole file as raw bytes; a path that cannot be opened is a Failure.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

/// Writes a new public file (certificates, trust stores); refuses to replace one.
void writeNew(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644) {
    // O_EXCL refuses any existing file and O_NOFOLLOW refuses a symlink as the last path part. The
    // mode is reduced by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw Failure("cannot create " + path.string() + ": " + std::strerror(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // A write interrupted by a signal is retried. A write of zero bytes counts as a failure,
        // so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw Failure("cannot write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// issue gives nothing for a subject it cannot encode, and that becomes a Failure.
CodeSigningCertificate certify(const CodeSigningCertificate::Subject& subject,
                               const std::string& publicKey, const CodeSigningKey& issuer) {
    auto cert = CodeSigningCertificate::issue(subject, publicKey, issuer);
    if (!cert) throw Failure("cannot issue the certificate (bad marker OID or name)");
    return *cert;
}

// A failed result becomes a Failure reading "<error name>: <message>".
void check(const CodeSigningResult& result) {
    if (!result) throw Failure(std::string(codeSigningErrorName(result.error)) + ": " + result.message);
}

// Steps in order: the directory, four fresh keys saved, then the chain anchor to intermediate to
// leaf, then a trust store. The store holds the anchor and notary public keys and no minimum
// builds. Because writeNew refuses existing files, a second run into the same DIR fails, at the
// latest at intermediate.cert.
int identity(const Options& options) {
    const std::filesystem::path dir = options.one("--dir");
    const std::string team = options.one("--team");
    // An existing directory is accepted as it is; 0700 applies only when it is created here.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure("cannot create " + dir.string() + ": " + std::strerror(errno));
    const auto anchor = CodeSigningKey::generate();
    const auto intermediate = CodeSigningKey::generate();
    const auto leaf = CodeSigningKey::generate();
    const auto notary = CodeSigningKey::generate();
    check(anchor.savePrivate(dir / "anchor.key"));
    check(intermediate.savePrivate(dir / "intermediate.key"));
    check(leaf.savePrivate(dir / "leaf.key"));
    check(notary.savePrivate(dir / "notary.key"));
    // The intermediate is an authority signed by the anchor. The leaf is not an authority, is
    // signed by the intermediate, and carries TEAM in both its CN and its OU.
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
    // Prints the seal options with the leaf certificate first, the order seal expects.
    std::cout << "identity for team " << team << " in " << dir.string() << "\n"
              << "seal with: --key " << (dir / "leaf.key").string() << " --chain "
              << (dir / "leaf.cert").string() << " --chain " << (dir / "intermediate.cert").string() << "\n";
    return 0;
}

// All checks run before anything is created. symlink_status makes even a dangling symlink at --out
// count as existing.
int bundle(const Options& options) {
    const std::filesystem::path out = options.one("--out");
    const std::filesystem::path executable = options.one("--executable");
    const std::string name = options.optional("--name").value_or("Tessivane Sensors");
    // Only the extension is checked: "x/Foo.app" passes, "Foo" is refused.
    if (out.extension() != ".app") throw UsageError("--out must name a <Name>.app folder");
    // NAME becomes a path part under Contents/MacOS, so slashes, "." and ".." are refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw UsageError("--name must be a plain file name");
    if (std::filesystem::exists(std::filesystem::symlink_status(out)))
        throw Failure(out.string() + " already exists");
    plist_t dict = plist_new_dict();
    auto text = [&](const char* key, const std::string& value) {
        plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
    };
    // CFBundleExecutable must equal the copied file's name at Contents/MacOS/NAME.
    text("CFBundleExecutable", name);
    text("CFBundleIdentifier", options.one("--identifier"));
    text("CFBundleShortVersionString", options.optional("--version").value_or("1.0"));
    text("CFBundleVersion", options.optional("--build").value_or("1"));
    // TESSIVANE_MINIMUM_SYSTEM is a macro this file does not define, so it has to come from the
    // build.
    text("LSMinimumSystemVersion", options.optional("--minimum-system").value_or(TESSIVANE_MINIMUM_SYSTEM));
    text("CFBundlePackageType", "APPL");
    plist_dict_set_item(dict, "LSUIElement", plist_new_bool(1));
    char* xml = nullptr;
    std::uint32_t length = 0;
    // The XML buffer belongs to the caller and is released with free. A null buffer reads as
    // empty, which is then refused.
    plist_to_xml(dict, &xml, &length);
    const std::string info(xml ? xml : "", length);
    std::free(xml);
    plist_free(dict);
    if (info.empty()) throw Failure("cannot write the property list");
    std::filesystem::create_directories(out / "Contents" / "MacOS");
    writeNew(out / "Contents" / "Info.plist", info);
    const std::filesystem::path target = out / "Contents" / "MacOS" / name;
    // copy_file with default options throws if the target exists. 0755 then replaces whatever mode
    // the copy got.
    std::filesystem::copy_file(executable, target);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    std::cout << "bundle " << out.string() << "\n";
    return 0;
}

// The store comes from --trust-store or, when absent, from the process default.
int verify(const Options& options) {
    const std::filesystem::path bundle = options.one("--bundle");
    TrustStore store;
    if (const auto path = options.optional("--trust-store")) {
        std::string why;
        auto loaded = TrustStore::load(*path, &why);
        if (!loaded) throw Failure("cannot load trust store " + why);
        store = std::move(*loaded);
    } else {
        store = TrustStore::processDefault();
    }
    // --flags replaces this default rather than adding to it, so a caller who wants no network
    // access must include that bit.
    std::uint32_t flags = CodeCheckFlags::noNetworkAccess;
    if (const auto text = options.optional("--flags")) {
        std::size_t end = 0;
        try {
            // stoul would wrap a leading minus into a huge value, so it is refused first. Base 0
            // accepts "0x10" as hex and "010" as octal. The range test matters where unsigned long
            // is 64 bits.
            if (text->empty() || (*text)[0] == '-') throw std::invalid_argument("negative");
            const unsigned long value = std::stoul(*text, &end, 0);
            if (end != text->size() || value > UINT32_MAX) throw std::out_of_range("too large");
            flags = static_cast<std::uint32_t>(value);
        } catch (const std::exception&) {
            throw UsageError("--flags needs a number from 0 to 4294967295, not '" + *text + "'");
        }
    }
    std::optional<SigningRequirement> requirement;
    if (const auto text = options.optional("--requirement")) {
        // The requirement is compiled before the bundle is examined, so a bad requirement is a
        // usage error (status 2).
        requirement = SigningRequirement::compile(*text);
        if (!requirement) throw UsageError("the requirement does not compile: " + *text);
    }
    CodeSigningResult result;
    // On failure, verify fills result, which supplies the error name and message.
    const auto signature = CodeCheck::verify(bundle, flags, store, &result);
    if (!signature) throw Failure(std::string(codeSigningErrorName(result.error)) + ": " + result.message);
    std::cout << "identifier " << signature->identifier << "\nteam " << signature->teamIdentifier
              << "\narchitecture " << signature->architecture << "\nnotarized "
              << (signature->notarized ? "yes" : "no") << "\ncode directory " << signature->codeDirectoryHash << "\n";
    // The signature details are printed first, so an unmet requirement still shows them before the
    // exit with status 1.
    if (requirement) {
        if (!requirement->isSatisfiedBy(*signature))
            throw Failure("requirementUnsatisfied: the code does not satisfy the requirement");
        std::cout << "requirement satisfied\n";
    }
    std::cout << "seal valid (minimum builds not checked)\n";
    return 0;
}

// The key is saved before the public key is printed, so a failed save prints nothing.
int keygen(const Options& options) {
    const auto key = CodeSigningKey::generate();
    check(key.savePrivate(options.one("--out")));
    std::cout << toHex(key.publicKey()) << "\n";
    return 0;
}

int pubkey(const Options& options) {
    std::cout << toHex(loadKey(options.one("--key")).publicKey()) << "\n";
    return 0;
}

// --subject-key wins when both key options are given. With neither, one("--subject-public")
// reports the missing value. CN and OU are set only when given, markers in command-line order, and
// authority only with the flag.
int certifySubject(const Options& options) {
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

int seal(const Options& options) {
    std::vector<CodeSigningCertificate> chain;
    // The chain keeps command-line order, leaf first. Each file is decoded as a whole.
    for (const std::string& path : options.all("--chain")) {
        auto cert = CodeSigningCertificate::decode(readText(path));
        if (!cert) throw Failure("not a certificate: " + path);
        chain.push_back(std::move(*cert));
    }
    check(BundleSeal::seal(options.one("--bundle"), options.one("--identifier"), loadKey(options.one("--key")), chain,
                           options.all("--entitlement")));
    std::cout << "sealed\n";
    return 0;
}

int notarize(const Options& options) {
    check(BundleSeal::notarize(options.one("--bundle"), loadKey(options.one("--notary-key"))));
    std::cout << "notarized\n";
    return 0;
}

/// The minimum builds the "--minimum-build IDENTIFIER VERSION BUILD" options give.
TrustStore::MinimumBuilds minimumBuildsOf(const Options& options) {
    TrustStore::MinimumBuilds minimumBuilds;
    const std::vector<std::string> minimums = options.all("--minimum-build");
    for (std::size_t i = 0; i + 2 < minimums.size(); i += 3) {
        const std::string& identifier = minimums[i];
        const TrustStore::MinimumBuild minimum{minimums[i + 1], minimums[i + 2]};
        if (!TrustStore::isReleaseNumber(minimum.version) || !TrustStore::isReleaseNumber(minimum.build))
            throw UsageError("--minimum-build needs a version and build of dotted decimals (such as 1.1.0 and "
                             "1), not '" + minimum.version + "' and '" + minimum.build + "'");
        if (!minimumBuilds.emplace(identifier, minimum).second)
            throw UsageError("give one --minimum-build for " + identifier);
    }
    return minimumBuilds;
}

// fromKeys checks each key's length and each identifier. fromHex has already refused non-hex text
// with its own message.
int trustStore(const Options& options) {
    std::vector<std::string> anchors, notaries;
    for (const auto& text : options.all("--anchor")) anchors.push_back(fromHex(text));
    for (const auto& text : options.all("--notary")) notaries.push_back(fromHex(text));
    auto store = TrustStore::fromKeys(anchors, notaries, minimumBuildsOf(options));
    if (!store) throw Failure("every key must be 64 hex digits, and every identifier 1 to 255 printable characters");
    // Only the keys of the store given: its minimum builds are what this command sets anew.
    if (const auto path = options.optional("--keys-from")) {
        std::string why;
        const auto from = TrustStore::load(*path, &why);
        if (!from) throw Failure("cannot load trust store " + why);
        // The merge adds only the other store's anchors and notaries.
        store = store->merged(from->keysOnly());
    }
    writeNew(options.one("--out"), store->encode());
    return 0;
}

// "not granted" is still printed, but the exit status is 1, so scripts can test it.
int ownEntitlement(const Options& options) {
    const bool granted = CodeCheck::ownEntitlement(options.one("--name"));
    std::cout << (granted ? "granted" : "not granted") << "\n";
    return granted ? 0 : 1;
}

// Each command is paired with the options it accepts; Options refuses anything else before the
// handler runs. The first argument's "--help" and "--version" are answered by run and never reach
// here.
int codesign(std::vector<std::string>& arguments) {
    if (arguments.empty()) throw UsageError("no command");
    const std::string command = arguments.front();
    if (command == "identity") return identity(Options(arguments, {"--dir", "--team"}));
    if (command == "bundle")
        return bundle(Options(arguments, {"--executable", "--out", "--identifier", "--name", "--version", "--build",
                                          "--minimum-system"}));
    if (command == "keygen") return keygen(Options(arguments, {"--out"}));
    if (command == "pubkey") return pubkey(Options(arguments, {"--key"}));
    if (command == "certify")
        return certifySubject(Options(
            arguments, {"--issuer-key", "--subject-key", "--subject-public", "--cn", "--ou", "--marker", "--out"},
            {"--authority"}));
    if (command == "seal") return seal(Options(arguments, {"--bundle", "--identifier", "--key", "--chain", "--entitlement"}));
    if (command == "notarize") return notarize(Options(arguments, {"--bundle", "--notary-key"}));
    // --minimum-build is the only option that takes three values.
    if (command == "trust-store")
        return trustStore(Options(arguments, {"--keys-from", "--anchor", "--notary", "--out"}, {}, {"--minimum-build"}));
    if (command == "verify") return verify(Options(arguments, {"--bundle", "--requirement", "--flags", "--trust-store"}));
    if (command == "own-entitlement") return ownEntitlement(Options(arguments, {"--name"}));
    throw UsageError("unknown command '" + command + "'");
}

}  // namespace

// No describeFailure is given, so a failure prints the exception's message with control characters
// escaped.
int main(int argc, char** argv) {
    openStandardDescriptors("tessivane-codesign");
    return run({"tessivane-codesign", usage}, argc, argv, codesign);
}
