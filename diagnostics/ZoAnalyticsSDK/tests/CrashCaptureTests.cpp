/*
 * Checks how a crash becomes a stored record: by an explicit save, by the exception handler, and
 * by a real signal or uncaught exception that kills a child process. The in-process tests drive
 * the controller with a manual clock and posted notifications, then read the record back through
 * the shared store. The death tests turn reporting on and crash inside a forked child, while the
 * parent reads the file the child left in the same temporary folder. Each fixture test starts with
 * a context of its own, so the shared controller and store do not carry over from one test to the
 * next.
 */
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashSignalRecord.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashText.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashUtil.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashReporter.h"
#include "platform/ApplicationNotifications.h"
#include "platform/Context.h"
#include "platform/DeviceFacts.h"
#include "platform/Environment.h"
#include "platform/KeyedArchiver.h"
#include "platform/NotificationCenter.h"
#include "testing/ManualTime.h"
#include "testing/Sandbox.h"

using platform::Value;

namespace {

// Lies in the unnamed namespace on purpose of the type-name checks: its demangled name is
// "(anonymous namespace)::DiskError", which the record must show in full.
class DiskError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Functions a crash happens in; the record's call stack must reach them.
__attribute__((noinline)) void writeToForbiddenPage() {
    // PROT_NONE maps the page but forbids all access, so the store below raises SIGSEGV. The
    // volatile pointer keeps the compiler from dropping a write whose result is not read.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// Kept out of line so that it has a frame and an address of its own, which the uncaught-exception
// test looks for in the recorded stack.
[[noreturn]] __attribute__((noinline)) void throwDiskError() { throw DiskError("disk on fire"); }

// Volatile, so the compiler must read it on each call and cannot conclude that the recursion has
// no end.
volatile bool gKeepRecursing = true;

// Uses up the stack. The volatile array costs at least 512 bytes a call, so a stack of 8 MiB is
// gone before 16,384 calls. Adding frame[0] after the inner call returns keeps the call from being
// turned into a jump that would reuse the same frame.
__attribute__((noinline)) int recurseForever(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (!gKeepRecursing) return frame[0];
    return recurseForever(depth + 1) + frame[0];
}

// A child about to crash leaves no core file behind.
void withoutCoreFile() {
    // Sets both the soft and the hard limit to zero. An ordinary process cannot raise its hard
    // limit again, so this is called inside the death-test statements, where it affects the child
    // and not the test runner.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Takes functions of the exact type void(); recurseForever has a parameter and is cast where it is
// used.
std::uintptr_t addressOf(void (*function)()) { return reinterpret_cast<std::uintptr_t>(function); }

// The return addresses the call-stack lines name.
std::vector<std::uintptr_t> frameAddresses(const std::vector<std::string>& lines) {
    // The address is the last bracketed part of a line, hence the search from the end. Skipping
    // the three characters of "[0x" leaves the digits, and strtoull stops at the closing bracket:
    // "./app(main+0x1c) [0x4005d4]" gives 0x4005d4. Lines without the marker are passed over.
    std::vector<std::uintptr_t> addresses;
    for (const auto& line : lines) {
        const auto at = line.rfind("[0x");
        if (at == std::string::npos) continue;
        addresses.push_back(std::strtoull(line.c_str() + at + 3, nullptr, 16));
    }
    return addresses;
}

// A recorded address points somewhere into the function's code, not at its start, and the code's
// length is not known here, so a range is accepted. For a function at 0x1000 the default span
// takes 0x1000 to 0x17ff; the end is exclusive.
bool reaches(const std::vector<std::string>& lines, std::uintptr_t function, std::uintptr_t span = 2048) {
    for (std::uintptr_t address : frameAddresses(lines)) {
        if (address >= function && address < function + span) return true;
    }
    return false;
}

// Names come in the order readdir gives them, unsorted, and a folder that cannot be opened looks
// like an empty one. The tests therefore compare with one name or with none.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Gives each test a fake device and a fresh context on top of the sandbox. The context owns the
// shared objects, so replacing it is how a test gets rid of the controller.
class CrashCaptureTest : public ombrik::test::SandboxTest {
protected:
    // The shared objects of this test alone.
    std::unique_ptr<platform::CurrentContext> context_;
    void freshContext() {
        // The old context must be gone before the next is built. Assigning alone would construct
        // the new one first and destroy the old one afterwards, with both alive in between.
        context_.reset();
        context_ = std::make_unique<platform::CurrentContext>();
    }
    void SetUp() override {
        // In the "fast" style the child is forked from the running test and goes straight on, so
        // it shares the parent's sandbox paths and the parent can find the file it writes.
        GTEST_FLAG_SET(death_test_style, "fast");
        platform::DeviceFacts::setShared(std::make_shared<platform::FakeDeviceFacts>());
        freshContext();
    }
    // The context goes first, while the fake device is still in place; clearing the device then
    // keeps the fake from reaching later tests.
    void TearDown() override {
        context_.reset();
        platform::DeviceFacts::setShared(nullptr);
    }

    static void post(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }

    // Asks the store anew on each call, so it shows what is on disk at that moment. Callers check
    // for null before using the result.
    std::shared_ptr<ZoACrashMessage> record() const { return ZoACrashReportStore::shareSingletion()->getCrashMessage(); }
    std::string temporaryFolder() const { return *platform::Environment::temporaryDirectory(); }
};

}  // namespace

TEST_F(CrashCaptureTest, RunStateFollowsTheApplication) {
    ombrik::test::ManualTime time(1'700'000'000.75);
    // There is no state until the first controller is made; from then on the static getter answers
    // the same state that the controller updates.
    EXPECT_EQ(ZoStatCrashController::getCrashState(), nullptr);
    auto controller = ZoStatCrashController::shareSingletion();
    EXPECT_EQ(controller, ZoStatCrashController::shareSingletion());
    const auto state = ZoStatCrashController::getCrashState();
    ASSERT_NE(state, nullptr);
    // The launch time is kept in whole seconds: the clock stands at 1'700'000'000.75 and the
    // fraction is dropped.
    EXPECT_EQ(state->nAppRunTime(), 1'700'000'000);
    EXPECT_EQ(state->nCrashTime(), 0);
    EXPECT_FALSE(state->blnAppActive());
    EXPECT_EQ(state->nLaunchNum(), 0);
    EXPECT_FALSE(controller->isSyncUpload());

    post(platform::kApplicationDidBecomeActiveNotification);
    EXPECT_TRUE(state->blnAppActive());
    post(platform::kApplicationWillResignActiveNotification);
    EXPECT_FALSE(state->blnAppActive());
    // Each return to the foreground counts as a launch, so two posts raise the number from 0 to 2.
    // The first activation did not count.
    post(platform::kApplicationWillEnterForegroundNotification);
    post(platform::kApplicationWillEnterForegroundNotification);
    EXPECT_EQ(state->nLaunchNum(), 2);
    // Entering the background and terminating change neither the flag nor the counter. Only
    // resigning active clears the flag, so it is still set after these three posts.
    post(platform::kApplicationDidBecomeActiveNotification);
    post(platform::kApplicationDidEnterBackgroundNotification);
    post(platform::kApplicationWillTerminateNotification);
    EXPECT_TRUE(state->blnAppActive());
    EXPECT_EQ(state->nLaunchNum(), 2);
    EXPECT_EQ(state->nOutOfMemoryNum(), 0);

    controller->enabledSyncUpload(true);
    EXPECT_TRUE(controller->isSyncUpload());
    // With no record on disk, deleting reports false rather than success.
    EXPECT_FALSE(controller->hasCrashReport());
    EXPECT_FALSE(controller->deleteCrashReport());

    // A controller that goes away (with its context) stops following.
    controller.reset();
    // The local pointer was dropped above, so the context held the last reference known to this
    // test. The state outlives the controller because the test holds it, which lets the unchanged
    // count of 2 be read after the post.
    freshContext();
    post(platform::kApplicationWillEnterForegroundNotification);
    EXPECT_EQ(state->nLaunchNum(), 2);
}

TEST_F(CrashCaptureTest, SavedRecordTakesTheGivenStackElseTheCurrentOne) {
    ombrik::test::ManualTime time;
    ZoStatCrashController::shareSingletion();
    const std::vector<std::string> given{"frame one", "frame two"};
    // A stack that is given is stored word for word; the lines need not look like real frames.
    ZoStatCrashController::saveCrashInfoWithType("NSInternalInconsistencyException", "bad state", given);
    auto saved = record();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getCrashType(), "NSInternalInconsistencyException");
    EXPECT_EQ(saved->getCrashDesc(), "bad state");
    EXPECT_EQ(saved->objException()->arrCallStack(), given);
    EXPECT_EQ(saved->getLuanchTime(), 1'700'000'000);
    ASSERT_NE(saved->objAppInfo(), nullptr);
    EXPECT_EQ(saved->objAppInfo()->strReportVersion(), "104");

    // An absent stack and an empty one are treated alike: the current stack is taken in both
    // cases, with 128 lines as the upper bound. The missing description is read back as "NULL".
    for (const auto& stack : {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{})}) {
        ZoStatCrashController::saveCrashInfoWithType("t", std::nullopt, stack);
        saved = record();
        ASSERT_NE(saved, nullptr);
        ASSERT_TRUE(saved->objException()->arrCallStack());
        const auto& lines = *saved->objException()->arrCallStack();
        EXPECT_GE(lines.size(), 3u);
        EXPECT_LE(lines.size(), 128u);
        EXPECT_EQ(saved->getCrashDesc(), "NULL");
    }
}

TEST_F(CrashCaptureTest, ExceptionHandlerRecordsNameDescriptionAndTime) {
    ombrik::test::ManualTime time(1'700'000'000);
    // The controller has to exist before the state can be fetched, and making it here, before the
    // clock moves, fixes the launch time at 1'700'000'000.
    const auto state = [] { ZoStatCrashController::shareSingletion(); return ZoStatCrashController::getCrashState(); }();
    // The crash time is cut to whole seconds as well: 1'700'000'000 + 61.5 is recorded as
    // 1'700'000'061.
    time.advance(61.5);
    struct Case {
        std::exception_ptr exception;
        std::string type;
        std::string desc;
    };
    // The type is the demangled name of the thrown object's own class. The description comes from
    // what(), so an empty what() and thrown values outside std::exception, such as an int or a
    // string, both end as "NULL". The long string name is the spelling of libstdc++.
    const Case cases[] = {
        {std::make_exception_ptr(std::runtime_error("disk on fire")), "std::runtime_error", "disk on fire"},
        {std::make_exception_ptr(DiskError("no space")), "(anonymous namespace)::DiskError", "no space"},
        {std::make_exception_ptr(std::out_of_range("")), "std::out_of_range", "NULL"},
        {std::make_exception_ptr(42), "int", "NULL"},
        {std::make_exception_ptr(std::string("text")), "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        exceptionHandler(c.exception);
        const auto saved = record();
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(saved->getCrashType(), c.type);
        EXPECT_EQ(saved->getCrashDesc(), c.desc);
        EXPECT_EQ(saved->getCrashTime(), 1'700'000'061);
        EXPECT_EQ(saved->getLuanchTime(), 1'700'000'000);
        ASSERT_TRUE(saved->objException()->arrCallStack());
        EXPECT_FALSE(saved->objException()->arrCallStack()->empty());
    }
    // The handler also writes the crash time into the controller's live state, not just into the
    // record.
    EXPECT_EQ(state->nCrashTime(), 1'700'000'061);

    // Nothing to record without an exception.
    ZoACrashReportStore::shareSingletion()->deleteCrashFile();
    // The loop above left a record behind; unless it is deleted first, the check below could not
    // tell whether this call had written one.
    exceptionHandler(nullptr);
    EXPECT_FALSE(ZoACrashReportStore::shareSingletion()->hasCrashFile());
}

TEST_F(CrashCaptureTest, PreparedSignalRecordReadsBackAsTheArchivedRecord) {
    ZoACrashMessage::registerArchiveClasses();
    const std::string path = ZoACrashReportStore::shareSingletion()->getPath();
    auto info = std::make_shared<ZoACMAppInfo>();
    // Texts that need escaping survive too.
    info->setStrPath("/apps/\"quoted\"\\path\twith tab/ünïcode");

    struct Case {
        bool active;
        std::int32_t launches;
        std::int32_t outOfMemory;
        double runTime;
        double crashTime;
        int signalNumber;
    };
    // The rows cover both activity flags, times with and without a fraction, a negative counter
    // and the largest 32-bit one. The last two use numbers outside the known signals, 0 and one
    // past kMaxSignal, which must still produce a readable record.
    const Case cases[] = {
        {true, 0, 0, 1'700'000'000, 1'700'000'042, SIGSEGV},
        {false, 7, 2, 1'700'000'000.5, 1'700'000'001.25, SIGBUS},
        {true, -1, 0, 0, 0, SIGPIPE},
        {false, 2'147'483'647, 0, 123, 456, 0},
        {false, 1, 0, 1, 2, ZoACrashSignalRecord::kMaxSignal + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signalNumber);
        auto state = std::make_shared<ZoACMState>();
        // The state is handed over as a shared pointer and stays connected to the record; the
        // application facts are passed by reference.
        auto record = ZoACrashSignalRecord::prepare(state, *info, path);
        ASSERT_NE(record, nullptr);
        // Values that change after the preparation are the ones written.
        state->setBlnAppActive(c.active);
        state->setNLaunchNum(c.launches);
        state->setNOutOfMemoryNum(c.outOfMemory);
        state->setNAppRunTime(c.runTime);
        state->setNCrashTime(c.crashTime);
        void* frames[16];
        // Real return addresses are used, so the lookup of object and symbol names takes part in
        // the comparison.
        const int count = backtrace(frames, 16);
        ASSERT_TRUE(record->write(c.signalNumber, frames, count));

        // The expected lines are built from the same addresses by the same formatter the record is
        // checked against. It returns the length written, which bounds the string.
        std::vector<std::string> lines;
        char line[ZoACrashUtil::kMaxLineBytes];
        for (int i = 0; i < count; ++i) lines.emplace_back(line, ZoACrashUtil::callStackLine(frames[i], line, sizeof line));
        const ZoACrashMessage expected(
            state, info,
            std::make_shared<ZoACMException>(ZoACrashUtil::signalString(c.signalNumber), "NULL", lines));

        // Compares decoded values instead of file bytes, so the signal-time writer may lay out the
        // file differently from the archiver as long as every key, kind and value agrees.
        const auto root = platform::KeyedUnarchiver::unarchiveObjectWithFile(path);
        ASSERT_TRUE(root);
        EXPECT_EQ(*root, platform::KeyedArchiver::encodeObject(expected));
        const auto read = ZoACrashReportStore::shareSingletion()->getCrashMessage();
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->getCrashInfomation(), expected.getCrashInfomation());
    }
    // Nothing is left beside the record.
    EXPECT_EQ(filesIn(temporaryFolder()), std::vector<std::string>{ZoACrashReportStore::kFileName});
}

TEST_F(CrashCaptureTest, PreparedSignalRecordFailsCleanly) {
    auto state = std::make_shared<ZoACMState>();
    const ZoACMAppInfo info(ZoACMAppInfo::Blank{});
    // An empty path or a missing state is refused during preparation, before any signal can
    // arrive.
    EXPECT_EQ(ZoACrashSignalRecord::prepare(state, info, ""), nullptr);
    EXPECT_EQ(ZoACrashSignalRecord::prepare(nullptr, info, "/tmp/x"), nullptr);

    const std::string missing = temporaryFolder() + "/no/such/folder/" + ZoACrashReportStore::kFileName;
    // A folder that does not exist is no obstacle to preparing; the failure shows when the record
    // is written. The write must then return false and leave no partial file.
    auto record = ZoACrashSignalRecord::prepare(state, info, missing);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->write(SIGSEGV, nullptr, 0));
    EXPECT_TRUE(filesIn(temporaryFolder()).empty());
}

TEST(ZoACrashTextTest, Utf8IsKeptAndAnythingElseBecomesAQuestionMark) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each byte that is not part of valid UTF-8 gives one question mark: the two bytes of a cut
    // sequence give two, U+D800 in three bytes gives three, and U+110000 in four gives four. The
    // literal "bad\xff" is split from "byte" because the letter b is a hexadecimal digit and would
    // otherwise join the escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad\xff" "byte", "bad?byte"},
        {"cut\xe2\x82", "cut??"},
        {"overlong\xc0\xaf", "overlong??"},
        {"surrogate\xed\xa0\x80", "surrogate???"},
        {"too high\xf4\x90\x80\x80", "too high????"},
        {"lone\x80", "lone?"},
    };
    for (const auto& c : cases) {
        char out[64];
        ZoACrashTextWriter writer(out, sizeof out);
        writer.appendUtf8(c.in.c_str(), 100);
        EXPECT_EQ(std::string(out, writer.finish()), c.out) << c.in;
    }
    // A sequence that does not fit is dropped whole.
    char small[4];
    ZoACrashTextWriter writer(small, sizeof small);
    // The letter takes one byte and the euro sign three, and the terminator needs a fifth, but the
    // buffer holds four. The text is read without finish(), so it must already be terminated.
    writer.appendUtf8("a\xe2\x82\xac", 100);
    EXPECT_EQ(std::string(small), "a");
}

TEST(ZoACrashTextTest, FileWriterWritesJsonThatReadsBack) {
    char path[] = "/tmp/ombrik-crash-text-XXXXXX";
    // mkstemp is used for its unique name. Its descriptor is closed because the writer under test
    // opens the path itself.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    platform::crash::SignalSafeFile file(path);
    ASSERT_TRUE(file.isOpen());
    ZoACrashFileWriter out(file);
    const std::string tricky = std::string("quote\" backslash\\ controls\b\f\n\r\t\x01\x1f del\x7f caf\xc3\xa9");
    out.append("[");
    out.appendJsonString(tricky);
    // Whole values must be written with ".0", or they would read back as integers. Others get six
    // decimals, and rounding can carry: 0.9999999 becomes 1.0.
    const double doubles[] = {1'700'000'000, 1.5, -2.25, 0, -0.5, 0.9999999, 123.000001};
    for (double d : doubles) {
        out.append(",");
        out.appendDouble(d);
    }
    // INT64_MIN has no positive counterpart in 64 bits, so a writer that simply negated the number
    // would fail on it.
    const std::int64_t integers[] = {0, -1, 2'147'483'647, INT64_MIN};
    for (auto i : integers) {
        out.append(",");
        out.appendDecimal(i);
    }
    out.append("]");
    // Longer than the writer's buffer.
    ASSERT_TRUE(out.flush());
    ASSERT_TRUE(file.syncAndClose());

    auto contents = platform::files::readFile(path, 1 << 20);
    // Removed before the contents are checked, so a failed assertion below does not leave the file
    // in /tmp.
    unlink(path);
    ASSERT_TRUE(contents);
    const auto parsed = Value::fromJson(contents->bytes);
    ASSERT_TRUE(parsed) << contents->bytes;
    const auto& list = *parsed->asList();
    // One string, seven doubles and four integers make twelve, which puts the doubles at 1 to 7
    // and the integers at 8 to 11.
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(*list[0].asString(), tricky);
    for (std::size_t i = 0; i < std::size(doubles); ++i) {
        EXPECT_EQ(list[1 + i].type(), Value::Type::Double) << i;
        EXPECT_NEAR(*list[1 + i].asDouble(), doubles[i], 1e-6) << i;
    }
    EXPECT_EQ(list[8].asInt(), 0);
    EXPECT_EQ(list[9].asInt(), -1);
    EXPECT_EQ(list[10].asInt(), 2'147'483'647);
    EXPECT_EQ(list[11].asInt(), INT64_MIN);
    // Reading back would accept other spellings of the same numbers, so the exact text is pinned
    // here, commas included.
    EXPECT_NE(contents->bytes.find(",1700000000.0,1.500000,-2.250000,0.0,-0.500000,1.0,123.000001,"),
              std::string::npos);
}

// ---- death of a process

TEST_F(CrashCaptureTest, ProcessKilledBySegvLeavesItsRecordAndDiesOfTheSignal) {
    // An earlier record is replaced.
    ZoStatCrashController::saveCrashInfoWithType("older", "record", std::vector<std::string>{"x"});
    // Recorded times are whole seconds. Without rounding down, a start at 100.7 would seem later
    // than a launch recorded as 100 in the same second.
    const double before = std::floor(static_cast<double>(std::time(nullptr)));

    // The block runs in the child, and the macro passes only if the child dies of SIGSEGV itself.
    // A handler that recorded the crash and then exited normally would fail here.
    EXPECT_EXIT(
        {
            withoutCoreFile();
            ZoStatCrashReporter::enabledCrashReportWithMode(2);
            post(platform::kApplicationDidBecomeActiveNotification);
            post(platform::kApplicationWillEnterForegroundNotification);
            writeToForbiddenPage();
        },
        ::testing::KilledBySignal(SIGSEGV), "");

    const auto saved = record();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getCrashType(), "signal:11 -->segmentation violation");
    EXPECT_EQ(saved->getCrashDesc(), "NULL");
    ASSERT_TRUE(saved->objException()->arrCallStack());
    const auto& stack = *saved->objException()->arrCallStack();
    // Shows that the stack starts from the interrupted code and does not end in the handler's own
    // frames.
    EXPECT_TRUE(reaches(stack, addressOf(writeToForbiddenPage))) << saved->getCrashCallstack();
    EXPECT_TRUE(saved->objState()->blnAppActive());
    EXPECT_EQ(saved->objState()->nLaunchNum(), 1);
    // The child uses the real clock, so the times can only be bounded: start, launch, crash and
    // now must follow in that order.
    EXPECT_GE(saved->getLuanchTime(), before);
    EXPECT_GE(saved->getCrashTime(), saved->getLuanchTime());
    EXPECT_LE(saved->getCrashTime(), static_cast<double>(std::time(nullptr)));
    ASSERT_NE(saved->objAppInfo(), nullptr);
    EXPECT_EQ(saved->objAppInfo()->strIdentifier(), ombrik::test::Sandbox::kBundleIdentifier);
    EXPECT_EQ(saved->objAppInfo()->strReportVersion(), "104");
    EXPECT_EQ(filesIn(temporaryFolder()), std::vector<std::string>{ZoACrashReportStore::kFileName});
}

TEST_F(CrashCaptureTest, EveryCaughtSignalIsRecordedAndEndsTheProcess) {
    for (int signalNumber : ZoStatCrashController::handledSignals()) {
        SCOPED_TRACE(signalNumber);
        // Removes the previous signal's record, so the one read below must come from this round.
        ZoACrashReportStore::shareSingletion()->deleteCrashFile();
        EXPECT_EXIT(
            {
                withoutCoreFile();
            ZoStatCrashReporter::enabledCrashReportWithMode(2);
                raise(signalNumber);
                // A handler that let the process live would end here.
                std::_Exit(0);
            },
            ::testing::KilledBySignal(signalNumber), "");
        const auto saved = record();
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(saved->getCrashType(), ZoACrashUtil::signalString(signalNumber));
        EXPECT_EQ(saved->getCrashDesc(), "NULL");
        EXPECT_FALSE(saved->objException()->arrCallStack()->empty());
    }
}

TEST_F(CrashCaptureTest, OnlyTheTwelveFatalSignalsAreCaught) {
    std::vector<int> expected = {SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV,
                                 SIGSYS,  SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ};
#ifdef SIGEMT
    // Order counts in the comparison. Where the platform has SIGEMT it belongs at index 3, between
    // SIGTRAP and SIGFPE; elsewhere the list has eleven entries.
    expected.insert(expected.begin() + 3, SIGEMT);
#endif
    EXPECT_EQ(ZoStatCrashController::handledSignals(), expected);
}

TEST_F(CrashCaptureTest, AbortAloneLeavesNoRecord) {
    // SIGABRT is not among the handled signals, so a plain abort() kills the child without a
    // record. An uncaught exception also ends in SIGABRT, but is recorded earlier, on its way
    // through the exception path.
    EXPECT_EXIT(
        {
            withoutCoreFile();
            ZoStatCrashReporter::enabledCrashReportWithMode(2);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_FALSE(ZoStatCrashReporter::hasPendingCrashReport());
}

TEST_F(CrashCaptureTest, UncaughtExceptionIsRecordedAndTheProcessAborts) {
    // The throw happens on a thread of its own because an exception leaving a thread's function
    // calls std::terminate. On the test's own thread googletest would catch it first. The join
    // does not return, as the process aborts.
    EXPECT_EXIT(
        {
            withoutCoreFile();
            ZoStatCrashReporter::enabledCrashReportWithMode(2);
            std::thread worker(throwDiskError);
            worker.join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const auto saved = record();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getCrashType(), "(anonymous namespace)::DiskError");
    EXPECT_EQ(saved->getCrashDesc(), "disk on fire");
    // Its own stack: the frame that threw is still on it.
    EXPECT_TRUE(reaches(*saved->objException()->arrCallStack(), addressOf(throwDiskError)))
        << saved->getCrashCallstack();
    EXPECT_GT(saved->getCrashTime(), 0);
}

TEST_F(CrashCaptureTest, StackOverflowIsRecordedOnTheAlternateStack) {
    // When the stack is used up there is no room left for a handler's frame. The handler can run
    // only on a separate stack; without one the child would still die of SIGSEGV, but the record
    // would be missing.
    EXPECT_EXIT(
        {
            withoutCoreFile();
            ZoStatCrashReporter::enabledCrashReportWithMode(2);
            recurseForever(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const auto saved = record();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getCrashType(), "signal:11 -->segmentation violation");
    // Cast by hand because addressOf takes functions without parameters.
    EXPECT_TRUE(reaches(*saved->objException()->arrCallStack(),
                        reinterpret_cast<std::uintptr_t>(&recurseForever)));
}
