// The example client's reading of the folder its `disk` request names: what a shell writes for a
// folder in the home is taken, and what reaches the storage request is always a relative path the
// wire's rule accepts.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TessivaneSensors/wire/StorageDirectoryRequest.h"
#include "tools/support/HomeRelativePath.h"
#include "tools/support/ToolCommandLine.h"

namespace TessivaneSensors {
namespace {

using ToolCommandLine::homeRelativePath;

TEST(HomeRelativePath, TakesTheFormsAShellWritesAndSendsOnlyARelativePath) {
    struct Case {
        std::string text;
        std::string home;
        std::optional<std::string> path;  // absent: refused
    };
    const std::string ana = "/home/ana";
    const Case cases[] = {
        {"Documents", ana, "Documents"},
        {"Documents/Old", ana, "Documents/Old"},
        {"Documents/", ana, "Documents"},  // tab completion
        {"Documents/Old//", ana, "Documents/Old"},
        {"~/Documents", ana, "Documents"},  // quoted, so the shell left the tilde
        {"~/Documents/", ana, "Documents"},
        {"~", ana, ""},
        {"~/", ana, ""},
        {"/home/ana/Documents", ana, "Documents"},  // the shell's own expansion of ~/Documents
        {"/home/ana/Documents/", ana, "Documents"},
        {"/home/ana", ana, ""},
        {"/home/ana/", ana, ""},
        {"/home/ana/x", "/home/ana/", "x"},
        {"/etc", "/", "etc"},
        {"~ana/x", ana, "~ana/x"},  // an ordinary name, as the shell leaves it when quoted
        {"a b/\xc3\xbc", ana, "a b/\xc3\xbc"},
        // Refused: outside the home, or not a path the wire takes.
        {"", ana, std::nullopt},
        {"/etc", ana, std::nullopt},
        {"/home", ana, std::nullopt},
        {"/home/anabel/x", ana, std::nullopt},
        {"/home/ana/x", "", std::nullopt},  // no home folder known
        {"../x", ana, std::nullopt},
        {"~/../x", ana, std::nullopt},
        {"/home/ana/../x", ana, std::nullopt},
        {"/home/ana//x", ana, std::nullopt},
        {"~//x", ana, std::nullopt},
        {"./x", ana, std::nullopt},
        {"Documents//Old", ana, std::nullopt},
        {"Documents/./Old", ana, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "' in '" + c.home + "'");
        if (!c.path) {
            EXPECT_THROW(homeRelativePath(c.text, c.home), ToolCommandLine::UsageError);
            continue;
        }
        const std::string path = homeRelativePath(c.text, c.home);
        EXPECT_EQ(path, *c.path);
        EXPECT_TRUE(StorageDirectoryRequest::validPath(path, true));
    }
}

TEST(HomeRelativePath, ARefusalSaysWhatIsTaken) {
    const auto refusal = [](const std::string& text, const std::string& home) {
        try {
            homeRelativePath(text, home);
        } catch (const ToolCommandLine::UsageError& error) {
            return std::string(error.what());
        }
        return std::string("taken");
    };
    EXPECT_EQ(refusal("/etc", "/home/ana"), "disk takes a folder in the home folder (/home/ana), not '/etc'");
    EXPECT_EQ(refusal("/etc", ""), "disk takes a folder in the home folder, not '/etc'");
    EXPECT_EQ(refusal("~/../x", "/home/ana"),
              "disk takes a folder relative to the home folder, without \".\", \"..\" or empty parts, not '~/../x'");
    EXPECT_EQ(refusal("a\nb/..", "/home/ana"),
              "disk takes a folder relative to the home folder, without \".\", \"..\" or empty parts, not 'a\\nb/..'");
}

}  // namespace
}  // namespace TessivaneSensors
