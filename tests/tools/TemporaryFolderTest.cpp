// The suite's temporary folders follow TMPDIR, as a newcomer whose /tmp is small sets it, as far
// as the socket paths the suite makes inside them still fit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;

/// TMPDIR set to `value` while the object lives, then as it was.
class TemporaryFolderVariable {
public:
    explicit TemporaryFolderVariable(const std::string& value) {
        if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TemporaryFolderVariable() {
        if (previous_)
            ::setenv("TMPDIR", previous_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TemporaryFolderVariable(const TemporaryFolderVariable&) = delete;
    TemporaryFolderVariable& operator=(const TemporaryFolderVariable&) = delete;

private:
    std::optional<std::string> previous_;
};

TEST(TemporaryFolder, FollowsTmpdirWhileTheSuitesSocketPathsFitBelowIt) {
    // Folders of this test below /tmp, whatever this run's own TMPDIR is.
    std::optional<Testing::TempDir> outer;
    {
        const TemporaryFolderVariable variable("/tmp");
        outer.emplace();
    }
    ASSERT_EQ(outer->path().parent_path(), "/tmp");
    fs::permissions(outer->path(), fs::perms(01777));  // shared as /tmp is
    // The longest TMPDIR taken: 21 bytes, so that the folder itself has at most 32.
    const fs::path longest = outer->path().string() + "/" + std::string(20 - outer->path().string().size(), 'l');
    fs::create_directory(longest);
    fs::permissions(longest, fs::perms(01777));
    ASSERT_EQ(longest.string().size(), 21u);
    for (const std::string& value : {outer->path().string(), outer->path().string() + "/", longest.string()}) {
        SCOPED_TRACE(value);
        const TemporaryFolderVariable variable(value);
        std::string parent = value;
        if (parent.back() == '/') parent.pop_back();
        fs::path made;
        {
            const Testing::TempDir inner;
            made = inner.path();
            EXPECT_EQ(made.parent_path(), parent);
            EXPECT_EQ(made.filename().string().rfind("tsv-", 0), 0u);
            EXPECT_LE(made.string().size(), 32u);
            EXPECT_TRUE(fs::is_directory(made));
        }
        EXPECT_FALSE(fs::exists(made)) << "removed with the object";
    }

    // Longer, or not absolute: /tmp, where the sockets fit.
    const fs::path tooLong = longest.string() + "x";
    fs::create_directory(tooLong);
    for (const std::string& value : {tooLong.string(), std::string("relative/tmp")}) {
        SCOPED_TRACE(value);
        const TemporaryFolderVariable variable(value);
        const Testing::TempDir inner;
        EXPECT_EQ(inner.path().parent_path(), "/tmp");
    }

    // A folder not shared as /tmp is (a private home's) is this user's own to use, except for
    // root, whose tests hand folders in it to another user.
    const fs::path closed = outer->path() / "c";
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms(0755));
    const TemporaryFolderVariable variable(closed.string());
    const Testing::TempDir inner;
    EXPECT_EQ(inner.path().parent_path(), ::geteuid() == 0 ? fs::path("/tmp") : closed);
}

}  // namespace
}  // namespace TessivaneSensors
