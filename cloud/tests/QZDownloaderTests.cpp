// The file downloader against the simulator's web host: whole files, resumed
// ones, servers that ignore or refuse ranges, missing and cut transfers.
#include <gtest/gtest.h>

#include "cloud/NSString+MD5.h"
#include "cloud/QZDownloader.h"
#include "cloud/tests/CloudSimFixture.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/HttpResponseSerializer.h"

namespace cloud_test {
namespace {

namespace files = platform::files;

// What the two callbacks of one download reported. The calls are counted, not just flagged, so
// that a test can tell a second completion from the first; progress keeps the percentages in order
// of arrival.
struct DownloadOutcome {
    int calls = 0;
    std::optional<platform::Error> error;
    std::optional<std::string> path;
    std::vector<std::int64_t> progress;
};

// The text repeats every 23 bytes, which does not divide the sizes used here, so misplaced blocks
// show. With seed 'A', byte 1000 is 'A' + 11 = 'L', because 1000 % 23 is 11; a rest wrongly
// fetched from the start would put 'A' there.
std::string pattern(std::size_t size, char seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 23);
    return text;
}

// A file that cannot be read gives a marker text, so a comparison fails with a readable message
// instead of touching an empty result.
std::string contentsOf(const std::string& path) {
    auto read = files::readFile(path, 1 << 24);
    return read ? read->bytes : std::string("(missing)");
}

class QZDownloaderTest : public CloudSimTest {
protected:
    std::string url(const std::string& name) const {
        return "https://" + sim_->authority(sim_->hosts().web) + "/files/" + name;
    }

    // Starts a download and returns at once with an outcome that the callbacks fill in later. Both
    // callbacks share ownership of it, so a late report still has somewhere to write after the
    // test has let go. The last parameter hands out the operation for tests that compare
    // operations.
    std::shared_ptr<DownloadOutcome> start(const std::string& fileUrl, bool resume,
                                           const std::optional<std::string>& directory = std::nullopt,
                                           const std::optional<std::string>& name = std::nullopt,
                                           std::shared_ptr<QZDownloadOperation>* operation = nullptr) {
        auto outcome = std::make_shared<DownloadOutcome>();
        auto op = QZDownloader::sharedInstance()->downloadFileFromURLString(
            fileUrl, directory, name, resume,
            [outcome](const std::optional<platform::Error>& error, const std::optional<std::string>& path) {
                ++outcome->calls;
                outcome->error = error;
                outcome->path = path;
            },
            [outcome](std::int64_t percent) { outcome->progress.push_back(percent); });
        if (operation) *operation = op;
        return outcome;
    }

    // Waits for the completion only. Progress reports may still be on their way then, which is why
    // some tests wait separately for the last percentage.
    static bool waitFor(const std::shared_ptr<DownloadOutcome>& outcome) {
        return runUntil([&] { return outcome->calls > 0; });
    }

    // A temporary file as an ended process would have left it.
    std::string leaveTemporary(const std::string& fileUrl, const std::string& bytes,
                               const std::optional<std::string>& validator = std::nullopt) {
        auto path = QZDownloader::temporaryFileForURL(fileUrl);
        EXPECT_TRUE(path);
        // No download may have run in this sandbox yet, so the folder has to be made before the
        // file can be written. These checks are EXPECT and not ASSERT because the function returns
        // a value.
        EXPECT_TRUE(files::ensureDirectory(QZDownloader::LibraryCachesSubDirectoryWithRelativePath("Downloads").value()));
        EXPECT_TRUE(files::writeFileAtomically(path.value(), bytes));
        if (validator) {
            // The validator lies beside the temporary file, under the same name with ".validator"
            // added. A resumed download sends it as the If-Range header.
            EXPECT_TRUE(files::writeFileAtomically(path.value() + ".validator", *validator));
        }
        return path.value();
    }

    // Where a file lands when the caller gives neither folder nor name: its name is the MD5 text
    // of the whole URL, so different URLs with the same last part do not meet.
    static std::string defaultDestination(const std::string& fileUrl) {
        return QZDownloader::DocumentsSubDirectoryWithRelativePath("Downloads").value() + "/" +
               MD5::qz_md5String(fileUrl);
    }
};

TEST_F(QZDownloaderTest, AWholeFileLandsInTheDocumentsDownloadsFolder) {
    const std::string content = pattern(300'000, 'a');
    sim_->putFile("big.bin", content);
    const std::string fileUrl = url("big.bin");
    auto outcome = start(fileUrl, false);
    // The download is registered under its URL as soon as the call returns, and is gone from the
    // table by the time the completion has been seen.
    EXPECT_EQ(QZDownloader::sharedInstance()->downloads().count(fileUrl), 1u);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_FALSE(outcome->error) << outcome->error->description();
    EXPECT_EQ(outcome->path, defaultDestination(fileUrl));
    EXPECT_EQ(contentsOf(*outcome->path), content);
    EXPECT_TRUE(QZDownloader::sharedInstance()->downloads().empty());
    EXPECT_FALSE(files::exists(QZDownloader::temporaryFileForURL(fileUrl).value()));
    // The result is not checked here because the lines below report a missing 100 more clearly.
    runUntil([&] { return !outcome->progress.empty() && outcome->progress.back() == 100; });
    ASSERT_FALSE(outcome->progress.empty());
    EXPECT_EQ(outcome->progress.back(), 100);
    // Percentages may repeat but must not go backwards.
    EXPECT_TRUE(std::is_sorted(outcome->progress.begin(), outcome->progress.end()));
    EXPECT_GE(outcome->progress.front(), 0);
}

TEST_F(QZDownloaderTest, AResumedFileAsksForTheRestAndAppendsIt) {
    const std::string content = pattern(2000, 'A');
    sim_->putFile("part.bin", content);
    const std::string fileUrl = url("part.bin");
    // Half of the 2000 bytes are in place and no validator is stored, so the range is asked for
    // without a condition.
    leaveTemporary(fileUrl, content.substr(0, 1000));
    auto outcome = start(fileUrl, true);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_FALSE(outcome->error) << outcome->error->description();
    EXPECT_EQ(contentsOf(*outcome->path), content);
    const Json seen = requests("web", "/files/part.bin");
    ASSERT_EQ(seen.size(), 1u);
    // Offsets count from zero, so the 1000 bytes already there are 0 to 999 and byte 1000 is the
    // first one missing.
    EXPECT_EQ(seen[0]["range"], "bytes=1000-");
    EXPECT_EQ(seen[0]["status"], 206);
    runUntil([&] { return !outcome->progress.empty() && outcome->progress.back() == 100; });
    ASSERT_FALSE(outcome->progress.empty());
    // Counted over the whole file: the first half was already there.
    EXPECT_GE(outcome->progress.front(), 50);
    EXPECT_EQ(outcome->progress.back(), 100);
}

// In both cases the temporary file must be emptied before the reply is written. A 200 carries the
// whole file, and appending it would leave 1000 old bytes in front of the 1500 new ones.
TEST_F(QZDownloaderTest, AnyReplyButTheRangeAskedForStartsTheFileAfresh) {
    struct Case {
        const char* name;
        bool honoursRanges;
        std::optional<std::string> validator;
        int status;
    };
    // A server without ranges answers 200; a validator of an older version
    // makes a ranging server send the whole new file.
    const Case cases[] = {{"no ranges", false, std::nullopt, 200}, {"changed file", true, "\"v0-stale\"", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clearRequests();
        const std::string content = pattern(1500, 'k');
        const std::string name = std::string(c.honoursRanges ? "ranged" : "plain") + ".bin";
        sim_->putFile(name, content, c.honoursRanges);
        const std::string fileUrl = url(name);
        // The old bytes are all 'x', unlike the pattern, so any that survive make the comparison
        // below fail.
        leaveTemporary(fileUrl, std::string(1000, 'x'), c.validator);
        auto outcome = start(fileUrl, true);
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_FALSE(outcome->error) << outcome->error->description();
        EXPECT_EQ(contentsOf(*outcome->path), content);
        const Json seen = requests("web", "/files/" + name);
        // The whole-file reply is used as it comes; no second request follows the refused range.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["status"], c.status);
        if (c.validator) {
            // With If-Range the server sends the rest only if the validator still matches, and
            // otherwise the whole file with status 200.
            EXPECT_EQ(seen[0]["ifRange"], *c.validator);
        }
    }
}

TEST_F(QZDownloaderTest, WithoutResumeATemporaryFileIsOverwritten) {
    const std::string content = pattern(800, 'q');
    sim_->putFile("fresh.bin", content);
    const std::string fileUrl = url("fresh.bin");
    // The leftover is longer than the new file, 5000 bytes against 800, so writing over it without
    // cutting it short would leave a tail that shows.
    leaveTemporary(fileUrl, std::string(5000, 'x'));
    auto outcome = start(fileUrl, false);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_FALSE(outcome->error) << outcome->error->description();
    EXPECT_EQ(contentsOf(*outcome->path), content);
    EXPECT_FALSE(requests("web", "/files/fresh.bin")[0].contains("range"));
}

// The destination exists beforehand, so the test can show that it is replaced only by a complete
// file.
TEST_F(QZDownloaderTest, FailedTransfersKeepTheDestinationAndDropTheTemporaryFile) {
    const std::string folder = sandbox().root() + "/target";
    ASSERT_TRUE(files::ensureDirectory(folder));
    ASSERT_TRUE(files::writeFileAtomically(folder + "/kept.bin", "old contents"));
    sim_->putFile("cut.bin", pattern(200'000, 'c'));
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json{{"service", "web"}, {"path", "/files/cut.bin"}, {"drop", "midBody"}}, &error));
    struct Case {
        const char* name;
        std::string file;
        std::optional<int> status;
    };
    // Only the missing file has a status to check. The cut transfer fails while its body is
    // arriving, so the case leaves the status out.
    const Case cases[] = {{"missing", "nothing.bin", 404}, {"cut in the body", "cut.bin", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fileUrl = url(c.file);
        auto outcome = start(fileUrl, true, folder, std::string("kept.bin"));
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_TRUE(outcome->error);
        EXPECT_FALSE(outcome->path);
        if (c.status) {
            // The status travels inside the error, so a caller can tell a 404 from a broken
            // connection without another callback argument.
            auto response = platform::HttpResponseSerializer::failingResponse(*outcome->error);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->statusCode, *c.status);
        }
        EXPECT_EQ(contentsOf(folder + "/kept.bin"), "old contents");
        // The temporary file goes even though resuming was asked for, so the next try starts from
        // byte zero.
        EXPECT_FALSE(files::exists(QZDownloader::temporaryFileForURL(fileUrl).value()));
        EXPECT_TRUE(QZDownloader::sharedInstance()->downloads().empty());
    }
}

TEST_F(QZDownloaderTest, AFolderThatCannotTakeTheFileFailsAndKeepsTheTransfer) {
    const std::string notAFolder = sandbox().root() + "/not-a-folder";
    // An ordinary file stands where the folder should be, so the transfer itself succeeds and only
    // the last step, putting the file in place, fails.
    ASSERT_TRUE(files::writeFileAtomically(notAFolder, "a file"));
    const std::string content = pattern(1000, 'm');
    sim_->putFile("moved.bin", content);
    const std::string fileUrl = url("moved.bin");
    auto outcome = start(fileUrl, false, notAFolder, std::string("f.bin"));
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome->error);
    // The error comes from the file layer, which tells this failure apart from one of the
    // transfer.
    EXPECT_EQ(outcome->error->domain(), files::kErrorDomain);
    EXPECT_EQ(contentsOf(notAFolder), "a file");
    // The downloaded bytes stay for another try.
    EXPECT_EQ(contentsOf(QZDownloader::temporaryFileForURL(fileUrl).value()), content);
}

TEST_F(QZDownloaderTest, ASecondCallForARunningUrlJoinsTheFirst) {
    sim_->putFile("slow.bin", pattern(1000, 's'));
    std::string error;
    // The delay keeps the first download running while the second call is made.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "web"}, {"path", "/files/slow.bin"}, {"delayMs", 200}}, &error));
    const std::string fileUrl = url("slow.bin");
    std::shared_ptr<QZDownloadOperation> first, second;
    auto a = start(fileUrl, false, std::nullopt, std::nullopt, &first);
    auto b = start(fileUrl, false, std::nullopt, std::nullopt, &second);
    EXPECT_EQ(first, second);
    ASSERT_TRUE(waitFor(a));
    // Everything pending is run before counting, so a late second completion or a call to the
    // second caller would be seen.
    drain();
    platform::RunLoop::main()->runUntilIdle();
    EXPECT_EQ(a->calls, 1);
    // Joining hands back the running operation and nothing more: the second caller's callbacks are
    // not called, so it has to follow the operation itself.
    EXPECT_EQ(b->calls, 0);
    EXPECT_EQ(requests("web", "/files/slow.bin").size(), 1u);
}

// A name must be a single plain component. Parent steps and subfolders are refused through the
// completion, with an error code of their own.
TEST_F(QZDownloaderTest, NamesThatLeaveTheFolderAreRefused) {
    sim_->putFile("x.bin", "x");
    for (const char* name : {"../escape.bin", "a/b.bin", ".."}) {
        SCOPED_TRACE(name);
        auto outcome = start(url("x.bin"), false, sandbox().root() + "/target", std::string(name));
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->code(), files::kInvalidFileNameError);
    }
    // Without a URL there is no operation to return, and the callbacks may be null.
    EXPECT_FALSE(QZDownloader::sharedInstance()->downloadFileFromURLString(std::nullopt, std::nullopt, std::nullopt,
                                                                           false, nullptr, nullptr));
    // The name is checked before the network is used, so a refused download costs no request.
    EXPECT_TRUE(requests("web", "").empty());
    // From the target folder "../escape.bin" would land in the sandbox root, so that is where to
    // look.
    EXPECT_FALSE(files::exists(sandbox().root() + "/escape.bin"));
}

}  // namespace
}  // namespace cloud_test
