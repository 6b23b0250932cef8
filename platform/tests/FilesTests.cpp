/*
 * Exercises file-name checks, private folders, whole-file writes, bounded reads and the directory
 * layout built under a configurable root. The fixture tests build their expected paths from the
 * sandbox's root, while the name and root tests run without the fixture. Permissions are checked
 * through modeOf, which asks the system directly instead of the library being tested. The last
 * test changes process-wide state, so it reads the root first and sets it again at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "testing/Sandbox.h"

namespace {

using namespace platform;
using ombrik::test::SandboxTest;

// Keeps only the permission bits, so a folder whose st_mode is 040700 compares as 0700. The struct
// starts zeroed: a failed stat records a failure and gives 0, not stack garbage.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// A good name is a single path component of 1 to 255 bytes. ".." is refused even in the middle, as
// in "x..y", while a single leading dot passes. The explicit length 3 carries "a\0b" to the check
// whole; as a C string it would end after "a".
TEST(FileName, CheckAcceptsOneComponentAndRefusesTheRest) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"device.png", true},
        {"zo.light.v1", true},
        {"timerList_12345", true},
        {".hidden", true},
        {"name with spaces", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/etc", false},
        {"../x", false},
        {"x..y", false},
        {std::string("a\0b", 3), false},
        {std::string(256, 'a'), false},
        {std::string(255, 'a'), true},
    };
    for (const auto& c : cases) {
        auto status = files::checkFileName(c.name);
        EXPECT_EQ(status.ok(), c.ok) << "name: " << c.name;
        if (!status.ok()) {
            EXPECT_EQ(status.error().domain(), files::kErrorDomain);
            EXPECT_EQ(status.error().code(), files::kInvalidFileNameError);
        }
    }
    // join refuses a climbing name too, and adds no second slash when the folder already ends in
    // one.
    EXPECT_FALSE(files::join("/tmp", "../etc").ok());
    EXPECT_EQ(*files::join("/tmp/", "a"), "/tmp/a");
}

TEST_F(SandboxTest, FoldersAreMadePrivateAndFilesAreWrittenWhole) {
    std::string folder = sandbox().root() + "/a/b/c";
    ASSERT_TRUE(files::ensureDirectory(folder).ok());
    EXPECT_EQ(modeOf(sandbox().root() + "/a"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);

    std::string file = folder + "/f";
    ASSERT_TRUE(files::writeFileAtomically(file, "first").ok());
    EXPECT_EQ(modeOf(file), 0600u);
    // The second write replaces the content: an append would read back as "firstsecond".
    ASSERT_TRUE(files::writeFileAtomically(file, "second").ok());
    EXPECT_EQ(files::readFile(file, 100)->bytes, "second");

    // A file in the way of a folder is an error, not something to follow.
    EXPECT_FALSE(files::ensureDirectory(file).ok());
    EXPECT_FALSE(files::ensureDirectory(file + "/sub").ok());
    // Writing into a missing folder fails and leaves nothing behind.
    EXPECT_FALSE(files::writeFileAtomically(folder + "/missing/f", "x").ok());
}

TEST_F(SandboxTest, ReadsAreBoundedAndMissingFilesReportedApart) {
    std::string file = sandbox().root() + "/big";
    ASSERT_TRUE(files::writeFileAtomically(file, std::string(1000, 'x')).ok());
    // The limit is inclusive: 1000 bytes fit a limit of 1000, and a limit of 999 gives an error,
    // not a shortened text.
    EXPECT_TRUE(files::readFile(file, 1000).ok());
    auto tooLarge = files::readFile(file, 999);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error().code(), files::kReadTooLargeError);
    auto missing = files::readFile(file + ".none", 10);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), files::kNoSuchFileError);
    EXPECT_FALSE(files::readFile(sandbox().root(), 10).ok());  // a folder
}

TEST_F(SandboxTest, EnvironmentLaysOutContainersGroupsAndKeychain) {
    const std::string root = sandbox().root();
    const std::string id = sandbox().bundleIdentifier();
    struct Case {
        Result<std::string> path;
        std::string expected;
    } cases[] = {
        {Environment::documentsDirectory(), root + "/containers/" + id + "/Documents"},
        {Environment::cachesDirectory(), root + "/containers/" + id + "/Library/Caches"},
        {Environment::preferencesDirectory(), root + "/containers/" + id + "/Library/Preferences"},
        {Environment::temporaryDirectory(), root + "/containers/" + id + "/tmp"},
        {Environment::documentsDirectory("other.bundle"), root + "/containers/other.bundle/Documents"},
        {Environment::groupContainerDirectory("group.x"), root + "/groups/group.x"},
        {Environment::keychainDirectory(), root + "/keychain"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.path.ok()) << c.expected;
        EXPECT_EQ(*c.path, c.expected);
        // Asking for a path also creates it. The calls ran while the table was being filled, so
        // the folders are there by now.
        EXPECT_TRUE(files::isDirectory(c.expected));
        EXPECT_EQ(modeOf(c.expected), 0700u) << c.expected;
    }
    EXPECT_EQ(modeOf(root + "/containers/" + id), 0700u);

    for (const char* bad : {"", "..", "a/b", "../../etc"}) {
        EXPECT_FALSE(Environment::documentsDirectory(bad).ok()) << bad;
        EXPECT_FALSE(Environment::groupContainerDirectory(bad).ok()) << bad;
    }
    EXPECT_FALSE(files::exists(root + "/etc"));
}

TEST(EnvironmentRoot, ComesFromTheSettingThenTheVariableThenHome) {
    std::string saved = Environment::root();
    // An empty setting counts as none, which lets the variable decide.
    Environment::setRoot("");
    ::setenv(Environment::kRootVariable, "/srv/ombrik-root", 1);
    EXPECT_EQ(Environment::root(), "/srv/ombrik-root");
    ::unsetenv(Environment::kRootVariable);
    // Without HOME there is no expected path to compare, so that step is passed over.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    if (!home.empty()) {
        EXPECT_EQ(Environment::root(), home + "/.local/share/ombrik");
    }
    // The trailing slash is dropped, so appending "/containers" gives no double slash.
    Environment::setRoot("/x/y/");
    EXPECT_EQ(Environment::root(), "/x/y");
    Environment::setRoot(saved);
}

}  // namespace
