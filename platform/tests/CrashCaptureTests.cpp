/*
 * Tries the parts used to record a crash, without raising a signal: signal numbers, call stack,
 * symbol names and a file written under a temporary name and then moved over its target. Order
 * matters in two places: capture is prepared before it is used, and the temporary file is synced
 * and closed before it replaces the target.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/CrashCapture.h"
#include "platform/Files.h"
#include "testing/Sandbox.h"

using platform::crash::Signal;

TEST(CrashCapture, SignalsByNameHaveTheSystemsNumbers) {
    EXPECT_EQ(platform::crash::signalNumber(Signal::SegmentationViolation), SIGSEGV);
    EXPECT_EQ(platform::crash::signalNumber(Signal::Abort), SIGABRT);
    EXPECT_EQ(platform::crash::signalNumber(Signal::FileSizeLimit), SIGXFSZ);
#ifndef SIGEMT
    // A system without this signal answers -1 instead of a usable number.
    EXPECT_EQ(platform::crash::signalNumber(Signal::Emulator), -1);
#endif
}

TEST(CrashCapture, CallStackAndSymbols) {
    platform::crash::prepareCallStackCapture();
    void* frames[16];
    const int count = platform::crash::captureCallStack(frames, 16);
    // Fatal, because frames[0] is read next and holds nothing if no frame was captured.
    ASSERT_GT(count, 0);
    platform::crash::CodeLocation where;
    ASSERT_TRUE(platform::crash::locate(frames[0], where));
    ASSERT_NE(where.objectPath, nullptr);
    // Text that is not a mangled name comes back unchanged.
    EXPECT_EQ(platform::crash::demangle("_ZNSt13runtime_errorD1Ev"), "std::runtime_error::~runtime_error()");
    EXPECT_EQ(platform::crash::demangle("plain"), "plain");
    EXPECT_EQ(platform::crash::demangle(nullptr), "unknown");
}

TEST(CrashCapture, SignalSafeFileReplacesTheTargetWhole) {
    ombrik::test::Sandbox sandbox;
    const std::string target = sandbox.root() + "/record.dat";
    const std::string temporary = sandbox.root() + "/record.dat.tmp";
    // Old contents are put there first, so the final check can tell replacing from appending.
    ASSERT_TRUE(platform::files::writeFileAtomically(target, "old").ok());
    {
        platform::crash::SignalSafeFile file(temporary.c_str());
        ASSERT_TRUE(file.isOpen());
        ASSERT_TRUE(file.write("new ", 4));
        ASSERT_TRUE(file.write("record", 6));
        ASSERT_TRUE(file.syncAndClose());
    }
    ASSERT_TRUE(platform::crash::SignalSafeFile::replace(temporary.c_str(), target.c_str()));
    auto contents = platform::files::readFile(target, 1024);
    ASSERT_TRUE(contents.ok());
    EXPECT_EQ(contents->bytes, "new record");

    // A file that cannot be made is reported, never written.
    platform::crash::SignalSafeFile missing((sandbox.root() + "/no/such/folder/file").c_str());
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(missing.write("x", 1));
    EXPECT_FALSE(missing.syncAndClose());
}
