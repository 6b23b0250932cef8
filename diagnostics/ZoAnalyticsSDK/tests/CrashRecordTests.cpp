/*
 * Checks the crash record apart from any real crash: the texts for signals and stack lines, the
 * facts gathered about the application, the report built from the parts, and the file that holds
 * it. A message joins a state, application facts and an exception, any of which may be absent. The
 * file tests write such a message, look at the archive's keys, kinds and permissions, and read it
 * back through the shared store. Damaged archives and a change of bundle then show when the store
 * must answer with nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashUtil.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "platform/DeviceFacts.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/KeyedArchiver.h"
#include "testing/Sandbox.h"

using platform::Value;

namespace {

// Reads in binary so that the bytes can be compared exactly. A missing and an empty file both give
// the empty string: inserting no characters marks the stream as failed, but str() still works.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a message with known contents, crashing 42 seconds after launch. The Blank form of the
// application facts starts without values, so apart from the three set here its fields stay
// absent, which the archive tests rely on.
std::shared_ptr<ZoACrashMessage> sampleMessage() {
    auto state = std::make_shared<ZoACMState>();
    state->setBlnAppActive(true);
    state->setNLaunchNum(3);
    state->setNAppRunTime(1'700'000'000);
    state->setNCrashTime(1'700'000'042);
    auto info = std::make_shared<ZoACMAppInfo>(ZoACMAppInfo::Blank{});
    info->setStrID("0123456789abcdef0123456789abcdef01234567");
    info->setStrMachine("x86_64");
    info->setStrReportVersion("104");
    auto exception = std::make_shared<ZoACMException>(
        "std::runtime_error", "disk on fire",
        std::vector<std::string>{"./app(main+0x1c) [0x4005d4]", "libc.so.6(+0x271ca) [0x7f00271ca]"});
    return std::make_shared<ZoACrashMessage>(state, info, exception);
}

// Keeps its own pointer to the fake device, so a test can change the device's values after it has
// been installed as the shared one.
class CrashRecordTest : public ombrik::test::SandboxTest {
protected:
    void SetUp() override {
        device_ = std::make_shared<platform::FakeDeviceFacts>();
        platform::DeviceFacts::setShared(device_);
    }
    // The shared device is process-wide, so it is cleared for the tests that follow.
    void TearDown() override { platform::DeviceFacts::setShared(nullptr); }

    // Spells the path out independently of the store, which makes the comparison with getPath()
    // meaningful.
    std::string crashPath() const {
        return *platform::Environment::temporaryDirectory() + "/" + ZoACrashReportStore::kFileName;
    }

    std::shared_ptr<platform::FakeDeviceFacts> device_;
};

}  // namespace

TEST(ZoACrashUtilTest, SignalTextsGoWithTheSignalsByName) {
    struct Case {
        int number;
        const char* text;
    };
    // The rows use the signal names, so the numbers are those of the platform. On Linux for x86-64
    // SIGBUS is 7, and its text is "signal:7 -->bus error". Zero, negative and far too large
    // numbers are included because the lookup must not run outside its table.
    const Case cases[] = {
        {SIGHUP, "hangup"},
        {SIGINT, "interrupt"},
        {SIGQUIT, "quit"},
        {SIGILL, "illegal instruction (not reset when caught)"},
        {SIGTRAP, "trace trap (not reset when caught)"},
        {SIGABRT, "abort()"},
        {SIGFPE, "floating point exception"},
        {SIGKILL, "kill (cannot be caught or ignored)"},
        {SIGBUS, "bus error"},
        {SIGSEGV, "segmentation violation"},
        {SIGSYS, "bad argument to system call"},
        {SIGPIPE, "write on a pipe with no one to read it"},
        {SIGALRM, "alarm clock"},
        {SIGTERM, "software termination signal from kill"},
        {SIGURG, "urgent condition on IO channel"},
        {SIGSTOP, "sendable stop signal not from tty"},
        {SIGTSTP, "stop signal from tty"},
        {SIGCONT, "continue a stopped process"},
        {SIGCHLD, "to parent on child stop or exit"},
        {SIGTTIN, "to readers pgrp upon background tty read"},
        {SIGTTOU, "like TTIN for output if (tp->t_local&LTOSTOP)"},
        // Numbers without a text of their own give the prefix alone.
        {0, ""},
        {SIGXCPU, ""},
        {SIGXFSZ, ""},
        {SIGUSR1, ""},
        {SIGRTMAX, ""},
        {-3, ""},
        {1000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // The prefix ends in "-->" even when no text follows it, so a signal without a text still
        // shows its number.
        EXPECT_EQ(ZoACrashUtil::signalString(c.number), "signal:" + std::to_string(c.number) + " -->" + c.text);
    }
    // The text follows the name, not the other system's number.
    EXPECT_EQ(ZoACrashUtil::signalString(SIGBUS), "signal:" + std::to_string(SIGBUS) + " -->bus error");
    EXPECT_EQ(ZoACrashUtil::signalString(11), "signal:11 -->segmentation violation");
}

TEST(ZoACrashUtilTest, CallStackLinesNameTheirObjectAndAddress) {
    const auto lines = ZoACrashUtil::currentCallStack();
    ASSERT_GE(lines.size(), 2u);
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // The first and the last match must be the same place: a line with two address markers
        // would be ambiguous for a reader that searches for the address.
        EXPECT_EQ(line.find("[0x"), line.rfind("[0x"));
        EXPECT_EQ(line.back(), ']');
    }
    // Some frame lies in the C library, which the lookup names.
    bool named = false;
    // Looks at all frames, since the position of the C library's frame depends on how the test is
    // started and built.
    for (const auto& line : lines) named = named || line.find("libc.so") != std::string::npos;
    EXPECT_TRUE(named);
    // No object holds the address 0x10.
    char text[64];
    EXPECT_EQ(std::string(text, ZoACrashUtil::callStackLine(reinterpret_cast<void*>(0x10), text, sizeof text)),
              "[0x10]");
    // The argument is an upper bound on the lines: zero gives an empty list, and one gives no more
    // than a single line.
    EXPECT_EQ(ZoACrashUtil::currentCallStack(0).size(), 0u);
    EXPECT_LE(ZoACrashUtil::currentCallStack(1).size(), 1u);
}

TEST(ZoACrashUtilTest, CallStackLinesAreTruncatedToTheirBuffer) {
    char text[12];
    // The address is that of a real function, so the full line with object and address would be
    // far longer than the buffer.
    const std::size_t length =
        ZoACrashUtil::callStackLine(reinterpret_cast<void*>(&ZoACrashUtil::signalString), text, sizeof text);
    // The result is the length actually stored, not the length wanted: 12 bytes hold 11 characters
    // and the terminator.
    EXPECT_EQ(length, sizeof text - 1);
    // Reading the buffer as a C string gives the same length only if the terminator directly
    // follows the last character.
    EXPECT_EQ(std::string(text).size(), length);
}

TEST_F(CrashRecordTest, AppInfoOfTheProcessBundleAndDevice) {
    // The name of the executable and the three device values are fixed here, so the fields built
    // from them can be compared with literal texts.
    sandbox().setInfo(platform::Bundle::kExecutableKey, "OmbrikWidget");
    device_->systemNameValue = "iOS";
    device_->systemVersionValue = "9.3.2";
    device_->machineValue = "iPhone8,1";
    const std::string pid = std::to_string(getpid());

    // The default constructor collects its values from the running process, the bundle and the
    // device, unlike the Blank form, so the inputs above have to be set before this line.
    const ZoACMAppInfo info;
    EXPECT_EQ(info.strID(), ZoStatCoreParam::getDeviceID());
    // No value is gathered for this field. It stays absent and appears in the text below as
    // "(null)".
    EXPECT_EQ(info.strDeviceAppHash(), std::nullopt);
    EXPECT_EQ(info.strMachine(), "iPhone8,1");
    // program_invocation_short_name is the C library's name for the running program, without its
    // folder.
    EXPECT_EQ(info.strProcess(), std::string(program_invocation_short_name) + " [" + pid + "]");
    EXPECT_EQ(info.strPath(), sandbox().bundlePath() + "/OmbrikWidget");
    EXPECT_EQ(info.strIdentifier(), ombrik::test::Sandbox::kBundleIdentifier);
    // Joins the short version and the bundle version, the latter in parentheses; both come from
    // the sandbox's bundle.
    EXPECT_EQ(info.strVersion(), "1.0 (100)");
    EXPECT_FALSE(info.strCodeType()->empty());
    EXPECT_EQ(info.strParentProcess(), ZoStatCoreParam::getProcessName() + " [" + pid + "]");
    EXPECT_EQ(info.strOSVerion(), "iOS 9.3.2 (" + ZoStatCoreParam::getSysCTL("kern.osversion") + ")");
    EXPECT_EQ(info.strReportVersion(), "104");

    const std::string text = info.description();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("\nINCIDENT_IDENTIFIER:", 0), 0u);
    EXPECT_NE(text.find("\nCRASH_REPORTER_KEY:(null) \nHARDWARE_MODEL:iPhone8,1 \nPROCESS:"), std::string::npos);
    EXPECT_NE(text.find("\nVERSION:1.0 (100) \n"), std::string::npos);
    // The last line is 21 characters long: a line feed, 15 for the label with its colon, 3 for the
    // number, a space and a line feed.
    EXPECT_EQ(text.substr(text.size() - 21), "\nREPORT_VERSION:104 \n");
    // Eleven lines after the leading line feed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
}

TEST_F(CrashRecordTest, AppInfoWithoutVersionsOrExecutable) {
    // A number where a text is expected counts as missing and becomes "(null)", while an empty
    // text is kept and leaves the parentheses empty.
    sandbox().setInfo(platform::Bundle::kShortVersionKey, Value(3));
    sandbox().setInfo(platform::Bundle::kVersionKey, "");
    const ZoACMAppInfo info;
    EXPECT_EQ(info.strVersion(), "(null) ()");
    // Without the name of an executable the path is the bundle's alone, with no slash after it.
    EXPECT_EQ(info.strPath(), sandbox().bundlePath());
}

TEST(ZoACrashMessageTest, ReportTexts) {
    ZoACMState state;
    state.setBlnAppActive(true);
    state.setNLaunchNum(2);
    state.setNAppRunTime(1'700'000'000);
    // Each value is followed by a space and a line feed. Times are printed with six decimals, so a
    // crash time that was not set reads 0.000000.
    EXPECT_EQ(state.description(),
              "\nAPP_ACTIVE:YES \nLAUNCH_NUM:2 \nOUT_OF_MEMORY_NUM:0 \nAPP_RUN_TIME:1700000000.000000 \n"
              "APP_CRASH_TIME:0.000000 \n");
    state.setBlnAppActive(false);
    state.setNCrashTime(1'700'000'001.25);
    EXPECT_NE(state.description().find("APP_ACTIVE:NO \n"), std::string::npos);
    EXPECT_NE(state.description().find("APP_CRASH_TIME:1700000001.250000 \n"), std::string::npos);

    // The frames cover the quoting rule of the list: texts with spaces or quotes and the empty
    // text are put in quotes, with inner quotes and backslashes escaped. "plain_frame:1.0" needs
    // none and stays bare.
    const ZoACMException exception("NSRangeException", "index 3 beyond bounds",
                                   std::vector<std::string>{"0   app  0x1000 main + 12", "plain_frame:1.0",
                                                            "say \"hi\"\\", ""});
    EXPECT_EQ(exception.description(),
              "\nEXCEPTION_TYPE:NSRangeException \nEXCEPTION_CODES:index 3 beyond bounds \nCALL_STACK:(\n"
              "    \"0   app  0x1000 main + 12\",\n    plain_frame:1.0,\n    \"say \\\"hi\\\"\\\\\",\n    \"\"\n) \n");
    // An absent call stack is printed as "(null)", whereas the empty list below still gets its
    // parentheses.
    EXPECT_EQ(ZoACMException().description(),
              "\nEXCEPTION_TYPE:(null) \nEXCEPTION_CODES:(null) \nCALL_STACK:(null) \n");
    EXPECT_EQ(ZoACrashArrayDescription(std::vector<std::string>{}), "(\n)");
}

TEST(ZoACrashMessageTest, GettersAnswerNullForWhatIsMissing) {
    struct Case {
        ZoACrashText type;
        ZoACrashText desc;
        std::string wantType;
        std::string wantDesc;
    };
    // An empty and an absent text both answer "NULL". A record that holds the word "NULL" itself
    // gives the same answer, so the getter cannot tell the two apart.
    const Case cases[] = {
        {"NSGenericException", "reason", "NSGenericException", "reason"},
        {"", "", "NULL", "NULL"},
        {std::nullopt, std::nullopt, "NULL", "NULL"},
        {"signal:11 -->segmentation violation", "NULL", "signal:11 -->segmentation violation", "NULL"},
    };
    for (const auto& c : cases) {
        ZoACrashMessage message(nullptr, nullptr, std::make_shared<ZoACMException>(c.type, c.desc));
        EXPECT_EQ(message.getCrashType(), c.wantType);
        EXPECT_EQ(message.getCrashDesc(), c.wantDesc);
    }
    // A message without any part must answer each getter without touching the missing parts. Times
    // are then 0 as numbers but "NULL" as texts, not a date in 1970.
    const ZoACrashMessage empty;
    EXPECT_EQ(empty.getCrashType(), "NULL");
    EXPECT_EQ(empty.getCrashDesc(), "NULL");
    EXPECT_EQ(empty.getLuanchTime(), 0);
    EXPECT_EQ(empty.getCrashTime(), 0);
    EXPECT_EQ(empty.getLuanchTimeString(), "NULL");
    EXPECT_EQ(empty.getCrashTimeString(), "NULL");
    EXPECT_EQ(empty.getCrashCallstack(), "NULL");
    // One "(null)" stands for each of the three missing parts.
    EXPECT_EQ(empty.getCrashInfomation(), "(null)(null)(null)");
}

TEST(ZoACrashMessageTest, TimesCallStackAndWholeReport) {
    const auto message = sampleMessage();
    EXPECT_EQ(message->getLuanchTime(), 1'700'000'000);
    EXPECT_EQ(message->getCrashTime(), 1'700'000'042);
    // The times are given in UTC whatever the local zone: 1'700'000'000 is 22:13:20, and 42
    // seconds later is 22:14:02.
    EXPECT_EQ(message->getLuanchTimeString(), "2023-11-14T22:13:20Z");
    EXPECT_EQ(message->getCrashTimeString(), "2023-11-14T22:14:02Z");
    EXPECT_EQ(message->getCrashCallstack(),
              "./app(main+0x1c) [0x4005d4] \nlibc.so.6(+0x271ca) [0x7f00271ca] \n");
    // The report puts the application facts first, then the exception, then the state, which is
    // not the order of the constructor's arguments.
    EXPECT_EQ(message->getCrashInfomation(), message->objAppInfo()->description() +
                                                 message->objException()->description() +
                                                 message->objState()->description());
    // An empty stack is answered like a missing one, although the list's own description tells
    // them apart.
    message->objException()->setArrCallStack(std::vector<std::string>{});
    EXPECT_EQ(message->getCrashCallstack(), "NULL");
}

TEST_F(CrashRecordTest, RecordSurvivesTheFileWithEveryKeyAndKind) {
    const auto& store = ZoACrashReportStore::shareSingletion();
    EXPECT_EQ(store->getPath(), crashPath());
    // Before anything is written, looking, reading and deleting all report that there is no
    // record, and none of them fails in another way.
    EXPECT_FALSE(store->hasCrashFile());
    EXPECT_EQ(store->getCrashMessage(), nullptr);
    EXPECT_FALSE(store->deleteCrashFile());

    const auto written = sampleMessage();
    write_crash_file(written);
    ASSERT_TRUE(store->hasCrashFile());

    // The archive keeps the keys and kinds of the record.
    ZoACrashMessage::registerArchiveClasses();
    // Reads the archive without going through the message class, so a key that was renamed in both
    // the writer and the reader would still be noticed.
    const auto root = platform::KeyedUnarchiver::unarchiveObjectWithFile(crashPath());
    ASSERT_TRUE(root);
    EXPECT_EQ(platform::KeyedArchiver::recordClassName(*root), "ZoACrashMessage");
    const Value* fields = platform::KeyedArchiver::recordFields(*root);
    ASSERT_NE(fields, nullptr);
    const Value* state = platform::KeyedArchiver::recordFields(*fields->find("STATE"));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getBool("APP_ACTIVE"), true);
    // The kinds matter as much as the keys: a reader refuses a counter of another kind, and
    // whole-second times must still be stored as doubles.
    EXPECT_EQ(state->find("LAUNCH_NUM")->type(), Value::Type::Int);
    EXPECT_EQ(state->find("APP_RUN_TIME")->type(), Value::Type::Double);
    const Value* info = platform::KeyedArchiver::recordFields(*fields->find("APP_INFO"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getString("REPORT_VERSION"), "104");
    // A field without a value leaves no key at all in the archive, rather than a key with a null.
    EXPECT_FALSE(info->contains("CRASH_REPORTER_KEY"));
    const Value* exception = platform::KeyedArchiver::recordFields(*fields->find("EXCEPTION"));
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->getString("EXCEPTION_CODES"), "disk on fire");
    EXPECT_EQ(exception->getList("CALL_STACK")->size(), 2u);

    const auto read = store->getCrashMessage();
    ASSERT_NE(read, nullptr);
    // The report covers all three parts, so equal texts show that their printed fields survived;
    // the checks below add values the text could blur, such as absent against empty.
    EXPECT_EQ(read->getCrashInfomation(), written->getCrashInfomation());
    EXPECT_EQ(read->objState()->nCrashTime(), 1'700'000'042);
    EXPECT_EQ(read->objAppInfo()->strDeviceAppHash(), std::nullopt);
    EXPECT_EQ(read->objException()->arrCallStack(), written->objException()->arrCallStack());

    // The file is private, in the bundle's private temporary folder.
    struct stat file {};
    ASSERT_EQ(stat(crashPath().c_str(), &file), 0);
    // The mask drops the file-type bits of st_mode and keeps the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(stat(platform::Environment::temporaryDirectory()->c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // A second crash replaces the first record.
    auto second = std::make_shared<ZoACrashMessage>(nullptr, nullptr,
                                                    std::make_shared<ZoACMException>("second", std::nullopt));
    write_crash_file(second);
    const auto replaced = store->getCrashMessage();
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->getCrashType(), "second");
    // Missing parts are archived as absent and read back as nothing.
    EXPECT_EQ(replaced->objState(), nullptr);
    // The second message had only an exception, so a state or application facts here would be left
    // over from the first record.
    EXPECT_EQ(replaced->objAppInfo(), nullptr);
    EXPECT_EQ(replaced->objException()->strDesc(), std::nullopt);

    // The first deletion finds the file and returns true; the repeated one finds nothing and
    // returns false.
    EXPECT_TRUE(store->deleteCrashFile());
    EXPECT_FALSE(store->hasCrashFile());
    EXPECT_FALSE(store->deleteCrashFile());

    // A null message is ignored. The file was deleted just above, so one existing now could only
    // come from this call.
    write_crash_file(nullptr);
    EXPECT_FALSE(store->hasCrashFile());
}

TEST_F(CrashRecordTest, ForeignOrDamagedFilesYieldNoRecordAndStay) {
    const auto& store = ZoACrashReportStore::shareSingletion();
    ZoACrashMessage::registerArchiveClasses();
    // A valid record in itself, but of a part's class; it serves below as a root that is not a
    // crash message.
    const Value exceptionRecord = platform::KeyedArchiver::encodeObject(ZoACMException("t", "d"));

    // These three dictionaries are well-formed archives with one mistake each: a text as a
    // counter, a number as a stack line, and a state where the exception belongs.
    Value wrongStateKind = Value::dictionary();
    wrongStateKind.set("LAUNCH_NUM", "three");
    Value wrongStack = Value::dictionary();
    wrongStack.set("CALL_STACK", Value(platform::List{Value(1)}));
    Value stateInExceptionSlot = Value::dictionary();
    stateInExceptionSlot.set("EXCEPTION", platform::KeyedArchiver::encodeObject(ZoACMState()));

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Turns a value into the bytes of a complete archive, so the cases below fail on their
    // contents and not on their format. The result is used unchecked, so the value must be one
    // that can be archived.
    const auto archived = [](const Value& root) {
        auto data = platform::KeyedArchiver::archivedDataWithRootObject(root);
        return std::string(data->begin(), data->end());
    };
    // The first three cannot be read as archives at all. The next three can, but their root is not
    // a crash message. In the last three the root is right and a single part is wrong, and the
    // whole record is refused instead of being returned without that part.
    const Case cases[] = {
        {"not an archive", "this is not a crash record"},
        {"empty", ""},
        {"truncated", archived(platform::KeyedArchiver::encodeObject(*sampleMessage())).substr(0, 120)},
        {"another record as root", archived(exceptionRecord)},
        {"a plain value as root", archived(Value("ZoACrashMessage"))},
        {"an unknown class", archived(platform::KeyedArchiver::encodeRecord("NSDictionary", Value::dictionary()))},
        {"a counter of the wrong kind",
         archived(platform::KeyedArchiver::encodeRecord(
             "ZoACrashMessage", Value(platform::Dictionary{
                                    {"STATE", platform::KeyedArchiver::encodeRecord("ZoACMState", wrongStateKind)}})))},
        {"a call stack of numbers",
         archived(platform::KeyedArchiver::encodeRecord(
             "ZoACrashMessage",
             Value(platform::Dictionary{
                 {"EXCEPTION", platform::KeyedArchiver::encodeRecord("ZoACMException", wrongStack)}})))},
        {"a part of the wrong class", archived(platform::KeyedArchiver::encodeRecord("ZoACrashMessage", stateInExceptionSlot))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the file of the one before, so no cleaning up is needed between
        // rounds.
        ASSERT_TRUE(platform::files::writeFileAtomically(crashPath(), c.bytes));
        // Presence is judged by the file alone and not by its contents, so true here goes together
        // with a null message on the next line. Callers have to check both.
        EXPECT_TRUE(store->hasCrashFile());
        EXPECT_EQ(store->getCrashMessage(), nullptr);
        // A failed read must neither delete nor rewrite the file.
        EXPECT_EQ(readWhole(crashPath()), c.bytes);
    }
}

TEST_F(CrashRecordTest, TheRecordFollowsTheCurrentBundle) {
    const auto& store = ZoACrashReportStore::shareSingletion();
    write_crash_file(sampleMessage());
    ASSERT_TRUE(store->hasCrashFile());
    // Copied as a string, because the same store answers with a different path once the bundle
    // changes.
    const std::string first = store->getPath();

    ombrik::test::Sandbox::Options other;
    other.bundleIdentifier = "test.ombrik.other";
    // Makes the other bundle the current one. The store object stays the same, so the new path
    // shows that it is worked out at each call and not remembered from the first.
    ombrik::test::Sandbox otherSandbox(other);
    EXPECT_NE(store->getPath(), first);
    EXPECT_NE(store->getPath().find("test.ombrik.other"), std::string::npos);
    // The record written for the first bundle must not show up under the second.
    EXPECT_FALSE(store->hasCrashFile());
}
