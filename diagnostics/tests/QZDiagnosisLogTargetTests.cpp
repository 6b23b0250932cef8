/*
 * Runs the file, buffered, backup and console targets on real queues and real files in the
 * sandbox. Writes and clears are only queued; a synchronous read of the same target, or drain,
 * waits for what was queued before it, so each test puts one of them before it looks at a file or
 * an error list. The timing tests also drain before moving the clock, because a record gets its
 * time when the queue takes it. Failures don't come back from the call but through the failure
 * handler.
 */
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>

#include "diagnostics/QZDiagnosisLogBackupableFileTarget.h"
#include "diagnostics/QZDiagnosisLogBufferedInfiniteFileTarget.h"
#include "diagnostics/QZDiagnosisLogConsoleTarget.h"
#include "diagnostics/QZDiagnosisLogDispatcher.h"
#include "diagnostics/QZDiagnosisLogInfiniteFileTarget.h"
#include "diagnostics/QZDiagnosisLogPlainBuilder.h"
#include "platform/DispatchQueue.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "testing/ManualTime.h"
#include "testing/Sandbox.h"

using platform::Bytes;

namespace {

std::string text(const std::optional<Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// A record of exactly `size` bytes ending in a line feed.
Bytes record(char fill, std::size_t size) {
    // One byte is left for the line feed, so the size must be at least 1; 0 would wrap around in
    // the unsigned subtraction.
    std::string r(size - 1, fill);
    r += '\n';
    return bytes(r);
}

class QZDiagnosisLogTargetTest : public ombrik::test::SandboxTest {
protected:
    std::string logFolder() { return platform::Environment::documentsDirectory().value() + "/QZLog"; }
    std::string onDisk(const std::string& name) {
        // Reads past the target, straight from the disk, with a limit of 1 << 20 = 1,048,576
        // bytes.
        auto contents = platform::files::readFile(logFolder() + "/" + name, 1 << 20);
        return contents ? contents.value().bytes : std::string("<none>");
    }
    // Waits for the work issued to the target so far.
    static void drain(const std::shared_ptr<QZDiagnosisLogBasicTarget>& target) {
        // An empty block run synchronously returns after the blocks queued ahead of it have ended.
        target->queue()->sync([] {});
    }
};

TEST_F(QZDiagnosisLogTargetTest, FileTargetWritesItsPrivateFileAndStartsAfreshAfterClear) {
    auto target = std::make_shared<QZDiagnosisLogInfiniteFileTarget>("net.log");
    EXPECT_EQ(target->fullpath(), logFolder() + "/net.log");
    EXPECT_EQ(target->queueIdentifier(), std::string(QZDiagnosisLogBasicTarget::kDefaultQueuePrefix) + ".net.log");

    target->asyncWriteData(bytes("one\n"));
    target->asyncWriteData(bytes("two\n"));
    // No drain is needed: the read takes its turn behind the two writes.
    EXPECT_EQ(text(target->syncReadAllData()), "one\ntwo\n");
    EXPECT_EQ(onDisk("net.log"), "one\ntwo\n");

    struct stat st {};
    ASSERT_EQ(::stat(target->fullpath().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(logFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    target->asyncClear();
    EXPECT_FALSE(target->syncReadAllData());
    // Starts as true so that the check below can pass only if the block ran and found the file
    // closed. isOpen is asked on the target's queue, where the writes and the clear run.
    bool open = true;
    target->queue()->sync([&] { open = target->isOpen(); });
    EXPECT_FALSE(open);
    target->asyncWriteData(bytes("three\n"));
    EXPECT_EQ(text(target->syncReadAllData()), "three\n");

    // A target made again with the same name appends to the same file.
    auto again = std::make_shared<QZDiagnosisLogInfiniteFileTarget>("net.log");
    again->asyncWriteData(bytes("four\n"));
    EXPECT_EQ(text(again->syncReadAllData()), "three\nfour\n");
}

TEST_F(QZDiagnosisLogTargetTest, AFileOverTheReadLimitIsReportedNotReadAsNothing) {
    std::vector<platform::Error> errors;
    // The handler runs while the target works on its queue, so the list is locked on both sides.
    // List and mutex are declared before the target and therefore outlive this reference to it.
    std::mutex mutex;
    auto target = std::make_shared<QZDiagnosisLogInfiniteFileTarget>("big.log");
    target->setFailureHandler([&](const platform::Error& e) {
        std::lock_guard lock(mutex);
        errors.push_back(e);
    });
    target->asyncWriteData(bytes("one\n"));
    // The file must exist before it is resized, since resize_file throws on a missing one.
    drain(target);
    // A sparse file one byte over the limit: nothing is read into memory.
    std::filesystem::resize_file(target->fullpath(), QZDiagnosisLogInfiniteFileTarget::kMaxReadBytes + 1);
    EXPECT_FALSE(target->syncReadAllData());
    std::lock_guard lock(mutex);
    // Exactly one report, and a guard for the access to the first element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code(), platform::files::kReadTooLargeError);
}

TEST_F(QZDiagnosisLogTargetTest, FailuresAreReportedAndLoseNoEarlierRecord) {
    std::mutex mutex;
    std::vector<platform::Error> errors;
    auto collect = [&](const platform::Error& e) {
        std::lock_guard lock(mutex);
        errors.push_back(e);
    };

    // A name that is not a plain file name never becomes a path.
    auto bad = std::make_shared<QZDiagnosisLogInfiniteFileTarget>("../escape");
    bad->setFailureHandler(collect);
    bad->asyncWriteData(bytes("x\n"));
    drain(bad);
    EXPECT_TRUE(bad->fullpath().empty());
    EXPECT_FALSE(bad->syncReadAllData());
    {
        std::lock_guard lock(mutex);
        // The count is taken after the path and the read were asked for as well, so the one error
        // belongs to the write and neither of the others added a report.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code(), platform::files::kInvalidFileNameError);
        errors.clear();
    }

    // A buffered batch that can't reach the disk is kept and written later.
    auto buffered = std::make_shared<QZDiagnosisLogBufferedInfiniteFileTarget>("held.log", 0, 10);
    buffered->setFailureHandler(collect);
    buffered->asyncWriteData(bytes("a\n"));
    // Removes the file that "a" made, so that a directory can take its path next and make the
    // write of "b" fail.
    buffered->asyncClear();
    drain(buffered);
    ASSERT_TRUE(platform::files::ensureDirectory(buffered->fullpath()));  // the file's place is taken
    buffered->asyncWriteData(bytes("b\n"));
    drain(buffered);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code(), platform::files::kWriteUnknownError);
        // The report must not carry the content of the record that failed.
        EXPECT_EQ(errors[0].localizedDescription().find("b\n"), std::string::npos);
    }
    // rmdir removes nothing but an empty directory, so success also shows that nothing was put
    // inside.
    ASSERT_EQ(::rmdir(buffered->fullpath().c_str()), 0);
    buffered->asyncWriteData(bytes("c\n"));
    // The kept batch goes out ahead of the new record, so the order of the calls survives the
    // failure.
    EXPECT_EQ(text(buffered->syncReadAllData()), "b\nc\n");
}

TEST_F(QZDiagnosisLogTargetTest, LinesFromManyThreadsStayWhole) {
    // Two targets on one file, each on its own queue, fed from four threads.
    auto first = std::make_shared<QZDiagnosisLogInfiniteFileTarget>("shared.log");
    auto second = std::make_shared<QZDiagnosisLogInfiniteFileTarget>("shared.log");
    auto dispatcher = std::make_shared<QZDiagnosisLogDispatcher>();
    dispatcher->addLogType("one", std::make_shared<QZDiagnosisLogPlainBuilder>(), {first});
    dispatcher->addLogType("two", std::make_shared<QZDiagnosisLogPlainBuilder>(), {second});
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Thread and index make each line unique, and the tail of 300 equal characters
                // makes a torn or mixed line show up in the check below.
                std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(300, 'x');
                // Threads 1 and 3 write through "one", threads 0 and 2 through "two", so both
                // queues append to the file at the same time.
                dispatcher->writeLogForType(t % 2 ? "one" : "two", {platform::Value(line)});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The read below waits for the second target's queue only; the first has its own and must be
    // drained separately, or its last lines could be missing.
    drain(first);
    std::istringstream in(text(second->syncReadAllData()));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        // The builder puts the time in brackets first, so the text after the first "]" is the line
        // as the thread made it.
        auto close = line.find(']');
        ASSERT_NE(close, std::string::npos) << line;
        std::string body = line.substr(close + 1);
        ASSERT_EQ(body.substr(body.size() - 300), std::string(300, 'x')) << line;
        seen.insert(body.substr(0, body.size() - 300));
    }
    // The set holds distinct lines, so 4 * 200 = 800 means that none was lost and none ran into
    // another.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(QZDiagnosisLogTargetTest, BufferedTargetFlushesBySize) {
    struct Case {
        std::int32_t bufferSize;
        int records;
        std::size_t onDiskAfter;
    };
    // A batch is written once the buffered bytes exceed the size, not when they reach it: ten
    // records are 1000 bytes and wait, the eleventh makes 1100 and sends them all. The twelfth
    // starts a new buffer of 100 bytes, so the file stays at 1100.
    const Case cases[] = {
        {0, 1, 100},       // every record at once
        {1000, 10, 0},     // ten records of 100 bytes fill the buffer exactly
        {1000, 11, 1100},  // the eleventh writes all eleven
        {1000, 12, 1100},  // the twelfth waits again
        {-1, 30, 0},       // negative: the size rule is off
    };
    // The clock stands still throughout, so the time rule can't flush and the size rule is tested
    // alone.
    ombrik::test::ManualTime time;
    int n = 0;
    for (const auto& c : cases) {
        // A file of its own for each case, because a target appends to what it finds and would
        // count an earlier case's bytes.
        const std::string name = "buffered" + std::to_string(n++) + ".log";
        auto target = std::make_shared<QZDiagnosisLogBufferedInfiniteFileTarget>(name, c.bufferSize, 60);
        EXPECT_EQ(target->saveInterval(), 60);
        for (int i = 0; i < c.records; ++i) target->asyncWriteData(record('a' + i % 26, 100));
        // An absent file and an empty one both count as 0 bytes here.
        EXPECT_EQ(target->syncReadAllData().value_or(Bytes{}).size(), c.onDiskAfter)
            << "size " << c.bufferSize << ", " << c.records << " records";
    }
}

TEST_F(QZDiagnosisLogTargetTest, BufferedTargetFlushesOnTheFirstRecordAfter15Seconds) {
    ombrik::test::ManualTime time;
    // The few bytes below never reach 1000, so time alone decides. The 60 is the save interval,
    // and the batch still goes out at 16 seconds.
    auto target = std::make_shared<QZDiagnosisLogBufferedInfiniteFileTarget>("timed.log", 1000, 60);
    // Time is read when the queue takes the record: let it, before moving on.
    target->asyncWriteData(bytes("one\n"));
    drain(target);
    time.advance(15);  // not more than 15 s since creation
    target->asyncWriteData(bytes("two\n"));
    EXPECT_EQ(text(target->syncReadAllData()), "");
    time.advance(1);
    target->asyncWriteData(bytes("three\n"));
    EXPECT_EQ(text(target->syncReadAllData()), "one\ntwo\nthree\n");

    // The clock restarts at that batch; a quiet buffer is not written.
    target->asyncWriteData(bytes("four\n"));
    drain(target);
    // Far beyond the 15 seconds, yet nothing is written, because the age is looked at when a
    // record arrives and not by a timer.
    time.advance(60);
    EXPECT_EQ(text(target->syncReadAllData()), "one\ntwo\nthree\n");
    target->asyncWriteData(bytes("five\n"));
    EXPECT_EQ(text(target->syncReadAllData()), "one\ntwo\nthree\nfour\nfive\n");
}

TEST_F(QZDiagnosisLogTargetTest, BufferedTargetKeepsItsBufferAcrossClearAndWritesItWhenItGoes) {
    ombrik::test::ManualTime time;
    auto target = std::make_shared<QZDiagnosisLogBufferedInfiniteFileTarget>("kept.log", 1000, 60);
    target->asyncWriteData(bytes("old\n"));
    drain(target);
    time.advance(16);
    // 16 seconds have passed, so this record sends "old" and itself to the file. "pending" then
    // starts a fresh buffer, which the clear leaves alone while it deletes the file.
    target->asyncWriteData(bytes("flushed\n"));
    target->asyncWriteData(bytes("pending\n"));
    target->asyncClear();
    EXPECT_FALSE(target->syncReadAllData());
    EXPECT_FALSE(platform::files::exists(logFolder() + "/kept.log"));
    // Drops the last reference; the target writes its buffer while it goes, so the file exists
    // again with the pending record alone.
    target.reset();
    EXPECT_EQ(onDisk("kept.log"), "pending\n");
}

TEST_F(QZDiagnosisLogTargetTest, BackupTargetMovesALargeFileAside) {
    auto target = std::make_shared<QZDiagnosisLogBackupableFileTarget>("current.log", "backup.log", 100);
    EXPECT_EQ(target->backupFullpath(), logFolder() + "/backup.log");
    target->asyncWriteData(record('a', 60));
    target->asyncWriteData(record('b', 60));  // 60 bytes: under the limit
    drain(target);
    // 120 bytes are over the limit of 100, but the size is compared before a write, so the file
    // stays in place until the next record comes.
    EXPECT_EQ(target->fileSize(), 120u);
    EXPECT_FALSE(target->syncReadBackupData());

    target->asyncWriteData(record('c', 10));  // 120 > 100: moved aside first
    const std::string old = text(bytes(std::string(59, 'a') + "\n" + std::string(59, 'b') + "\n"));
    EXPECT_EQ(text(target->syncReadBackupData()), old);
    EXPECT_EQ(text(target->syncReadCurrentData()), std::string(9, 'c') + "\n");
    // The current file comes first and the backup after it, so the newer records lead even though
    // each file runs from old to new.
    EXPECT_EQ(text(target->syncReadAllData()), std::string(9, 'c') + "\n" + old);
    struct stat st {};
    ASSERT_EQ(::stat(target->backupFullpath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next move replaces the older backup.
    target->asyncWriteData(record('d', 100));
    // The file holds 10 bytes when "d" arrives, so "d" is appended and makes 110. "e" finds 110 >
    // 100 and moves "c" and "d" aside together, over the backup with "a" and "b".
    target->asyncWriteData(record('e', 10));
    EXPECT_EQ(text(target->syncReadBackupData()), std::string(9, 'c') + "\n" + std::string(99, 'd') + "\n");

    target->asyncClear();
    // Nothing to read means that the clear removed the backup as well as the current file.
    EXPECT_FALSE(target->syncReadAllData());
}

TEST_F(QZDiagnosisLogTargetTest, BackupTargetWithoutLimitNeverMoves) {
    auto target = std::make_shared<QZDiagnosisLogBackupableFileTarget>(
        "unlimited.log", "unlimited.bak", QZDiagnosisLogBackupableFileTarget::kNoLimitation);
    for (int i = 0; i < 5; ++i) target->asyncWriteData(record('z', 100));
    EXPECT_EQ(target->syncReadCurrentData().value_or(Bytes{}).size(), 500u);
    EXPECT_FALSE(target->syncReadBackupData());
}

// Filled on the target's queue and read by the test without a lock, which holds because the test
// drains the queue before it looks.
std::vector<std::string> consoleLines;
void captureConsole(platform::log::Level, std::string_view tag, std::string_view message) {
    consoleLines.push_back(std::string(tag) + ": " + std::string(message));
}

TEST_F(QZDiagnosisLogTargetTest, ConsoleTargetConvertsByType) {
    const Bytes valid = bytes("h\xc3\xa9llo\n");
    const Bytes invalid{0x66, 0xff, 0xfe};
    struct Case {
        std::int32_t type;
        const Bytes& record;
        platform::Value converted;
    };
    // Type 0 gives text or a null value, type 1 the bytes as they are, type 2 text where the
    // record is valid UTF-8 and bytes otherwise; 7 treats an invalid record as 2 does. The bytes
    // 0xff and 0xfe never occur in UTF-8.
    const Case cases[] = {
        {0, valid, platform::Value(std::string("h\xc3\xa9llo\n"))},
        {0, invalid, platform::Value()},
        {1, valid, platform::Value(Bytes(valid))},
        {2, valid, platform::Value(std::string("h\xc3\xa9llo\n"))},
        {2, invalid, platform::Value(Bytes(invalid))},
        {7, invalid, platform::Value(Bytes(invalid))},
    };
    for (const auto& c : cases) {
        auto target = std::make_shared<QZDiagnosisLogConsoleTarget>(c.type);
        EXPECT_EQ(target->targetName(), "console");
        EXPECT_EQ(target->convert(c.record), c.converted) << "type " << c.type;
        EXPECT_FALSE(target->syncReadAllData());
    }

    consoleLines.clear();
    platform::log::setSink(captureConsole);
    auto mixed = std::make_shared<QZDiagnosisLogConsoleTarget>("screen", 2);
    mixed->asyncWriteData(valid);
    mixed->asyncWriteData(invalid);
    // Both records must have reached the sink before it is taken away on the next line.
    drain(mixed);
    platform::log::setSink(nullptr);
    // The name given to the target becomes the tag. The line feed at the end of the text is
    // dropped, and the record that is not UTF-8 is printed as hex in angle brackets.
    EXPECT_EQ(consoleLines, (std::vector<std::string>{"screen: h\xc3\xa9llo", "screen: <66fffe>"}));
}

}  // namespace
