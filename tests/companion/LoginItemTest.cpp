// The login item as an XDG autostart entry, in a private XDG_CONFIG_HOME: each status from the
// entry as it is on disk, the atomic write and the removal, and an awkward executable path
// surviving the Exec= line's quoting.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "TessivaneSensors/companion/SystemSensorCompanionLogin.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using Status = SensorCompanionLoginControlling::Status;

// Fixture that points XDG_CONFIG_HOME at a fresh temporary folder for each test, so the login's
// autostart entry lands there and never in the real user's configuration.
class LoginItem : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps any earlier value before overwriting it; previous_ stays empty when the variable
        // was unset, and TearDown relies on that difference.
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_ = previous;
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    }
    // Puts the variable back, or removes it, so later tests in the same process see the
    // environment they started with.
    void TearDown() override {
        if (previous_)
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    // The one path where the login is expected to read and write its entry.
    fs::path entry() const { return config / "autostart" / std::string(SystemSensorCompanionLogin::entryName); }

    // setEnabled reports through a completion; this expects that completion to run before the call
    // returns and hands back its exception_ptr, where null means success.
    static std::exception_ptr setEnabled(SystemSensorCompanionLogin& login, bool enabled) {
        std::exception_ptr result;
        bool called = false;
        login.setEnabled(enabled, [&](std::exception_ptr failure) {
            result = failure;
            called = true;
        });
        EXPECT_TRUE(called);
        return result;
    }

    Testing::TempDir config;
    std::optional<std::string> previous_;
};

/// The arguments of an Exec= value, read back as a desktop environment reads them: the value's
/// escapes first, then the quoting, then "%%".
std::vector<std::string> execArguments(const std::string& value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> arguments;
    std::string current;
    // any marks that an argument has begun, so "" still yields one empty argument while a run of
    // spaces yields none.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < unescaped.size()) {
                current += unescaped[++i];
            } else {
                current += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any) arguments.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) arguments.push_back(current);
    for (std::string& argument : arguments)
        for (std::size_t at = 0; (at = argument.find("%%", at)) != std::string::npos; ++at) argument.erase(at, 1);
    return arguments;
}

// Returns the rest of the first line that begins with prefix, or an empty string if no line does;
// a last line without a newline still counts.
std::string lineStartingWith(const std::string& text, const std::string& prefix) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0) return text.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return {};
}

TEST_F(LoginItem, StatusIsReadFromTheEntryAsItIsNow) {
    SystemSensorCompanionLogin login(fs::path("/opt/Tessivane Sensors.app/Contents/MacOS/tessivane-sensors"));
    // The entry names /x and not this login's executable, yet it reads as enabled, so the status
    // depends on the entry as it is on disk, not on a matching path.
    const std::string written = SystemSensorCompanionLogin::entryText("/x");
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;
        Status status;
    };
    const Case cases[] = {
        {"no entry", [](const fs::path&) {}, Status::notRegistered},
        {"as written", [&](const fs::path& path) { Testing::writeFile(path, written); }, Status::enabled},
        {"hidden", [&](const fs::path& path) { Testing::writeFile(path, written + "Hidden=true\n"); },
         Status::requiresApproval},
        {"switched off at startup",
         [](const fs::path& path) {
             // Spaces around the '=' still count as switching the entry off.
             Testing::writeFile(path, "[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled = false\n");
         },
         Status::requiresApproval},
        {"switch in another group",
         [&](const fs::path& path) { Testing::writeFile(path, written + "[Desktop Action x]\nHidden=true\n"); },
         Status::enabled},
        {"a link to an entry",
         [&](const fs::path& path) {
             Testing::writeFile(path.parent_path() / "elsewhere.desktop", written);
             fs::create_symlink(path.parent_path() / "elsewhere.desktop", path);
         },
         Status::notRegistered},
        {"a folder", [](const fs::path& path) { fs::create_directories(path); }, Status::notRegistered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty autostart folder, so nothing left by one case leaks into
        // the next.
        fs::remove_all(config / "autostart");
        fs::create_directories(config / "autostart");
        c.make(entry());
        EXPECT_EQ(login.status(), c.status);
    }
    // Only root can hand the file to another owner; an entry the user does not own reads as not
    // registered.
    if (::geteuid() == 0) {  // an entry of another user does not count
        fs::remove_all(config / "autostart");
        Testing::writeFile(entry(), written);
        ASSERT_EQ(::chown(entry().c_str(), 65534, 65534), 0);
        EXPECT_EQ(login.status(), Status::notRegistered);
    }

    fs::remove_all(config / "autostart");
    Testing::writeFile(entry(), written);
    // With no executable path, status is notFound even though an entry exists, and enabling fails.
    SystemSensorCompanionLogin bare(std::nullopt);  // not running from a bundle
    EXPECT_EQ(bare.status(), Status::notFound);
    EXPECT_NE(setEnabled(bare, true), nullptr);
}

TEST_F(LoginItem, EnableWritesAValidEntryThatRunsTheExactPathAndDisableRemovesIt) {
    // A path with spaces, an apostrophe, double quotes, $, backticks, % and a backslash, so that
    // every quoting layer of Exec= is exercised.
    const fs::path executable = config / "Tessivane Sensors.app/Contents/MacOS/it's \"$HOME\" `x` 100% \\n";
    SystemSensorCompanionLogin login(executable);
    EXPECT_EQ(login.status(), Status::notRegistered);
    ASSERT_EQ(setEnabled(login, true), nullptr);
    EXPECT_EQ(login.status(), Status::enabled);

    const std::string text = Testing::readFile(entry());
    // Read back as a desktop environment reads it, Exec= must give exactly one argument, the path
    // unchanged.
    EXPECT_EQ(execArguments(lineStartingWith(text, "Exec=")), std::vector<std::string>{executable.string()});
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Name=Tessivane Sensors\n", "NoDisplay=true\n",
                             "Terminal=false\n", "X-GNOME-Autostart-enabled=true\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    struct stat info {};
    ASSERT_EQ(::lstat(entry().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The written entry grants no group or other permissions.
    EXPECT_EQ(info.st_mode & 077, 0u);
    // Exactly one file remains, so the atomic write leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), fs::directory_iterator()), 1);

    // The validator runs only where it is installed; empty output means it found no warnings
    // either.
    if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        ChildProcess::Options options;
        options.program = "/usr/bin/desktop-file-validate";
        options.arguments = {options.program, entry().string()};
        options.standardOutput = ChildProcess::Stream::capture;
        auto validate = ChildProcess::spawn(options);
        ChildProcess::RunLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto result = validate.run(limits);
        EXPECT_TRUE(result.succeeded()) << result.output;
        EXPECT_EQ(result.output, "");
    }

    // Switched off by the user, then registered again: the entry is rewritten as enabled.
    Testing::writeFile(entry(), text + "Hidden=true\n");
    EXPECT_EQ(login.status(), Status::requiresApproval);
    ASSERT_EQ(setEnabled(login, true), nullptr);
    EXPECT_EQ(login.status(), Status::enabled);

    ASSERT_EQ(setEnabled(login, false), nullptr);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(login.status(), Status::notRegistered);
    // Disabling when no entry exists still reports success.
    EXPECT_EQ(setEnabled(login, false), nullptr);  // already gone counts as done
}

TEST_F(LoginItem, APathWithControlCharactersIsRefusedAndNothingIsWritten) {
    // A newline in the path would end the Exec= line and begin another key, so enabling must fail
    // with invalid_argument before anything is written.
    SystemSensorCompanionLogin login(fs::path("/opt/Tessivane Sensors.app/Contents/MacOS/a\nExec=/bin/evil"));
    std::exception_ptr failure = setEnabled(login, true);
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), std::invalid_argument);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(login.status(), Status::notRegistered);
}

}  // namespace
}  // namespace TessivaneSensors
