// The crash file a previous run left, as a start reads it: the bytes are put
// where the crash store keeps its one pending record, read back through the
// store (a keyed archive of the crash message, its run state, application
// facts and exception), and a record that reads is turned into the upload's
// form and its texts. Nothing may crash; a record that reads, written again
// by the crash writer, reads back to the same report.
//
// The seeds are what the two writers leave: the record of a fatal signal
// (written by the signal handler's writer) and the report of an uncaught
// exception. With OMBRIK_FUZZ_WRITE_SEEDS=DIR the target writes them there
// and ends (fuzz/make-seeds.sh runs it so).

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportUpload.h"
#include "diagnostics/ZoAnalyticsSDK/ZoACrashSignalRecord.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace files = platform::files;

namespace {

std::string gPath;

void copyRecordTo(const std::string& folder, const std::string& name) {
    auto read = files::readFile(gPath, 1 << 20);
    fuzz::check(read.ok(), "the writer left a record");
    fuzz::check(files::writeFileAtomically(folder + "/" + name, read->bytes).ok(), "the seed is written");
}

void writeSeeds(const std::string& folder) {
    auto state = std::make_shared<ZoACMState>();
    state->setBlnAppActive(true);
    state->setNLaunchNum(3);
    state->setNAppRunTime(1700000000);
    ZoACMAppInfo appInfo;
    auto record = ZoACrashSignalRecord::prepare(state, appInfo, gPath);
    fuzz::check(record != nullptr, "a signal record is prepared");
    void* frames[] = {reinterpret_cast<void*>(&writeSeeds), reinterpret_cast<void*>(&copyRecordTo)};
    fuzz::check(record->write(SIGSEGV, frames, 2), "the signal record is written");
    copyRecordTo(folder, "signal-record");

    auto exception = std::make_shared<ZoACMException>(std::string("std::runtime_error"),
                                                      std::string("the list was empty"),
                                                      std::vector<std::string>{"0 ombrik-host 0x1234 main + 52",
                                                                               "1 libc.so.6 0x2345 __libc_start_main"});
    write_crash_file(std::make_shared<ZoACrashMessage>(state, std::make_shared<ZoACMAppInfo>(), exception));
    copyRecordTo(folder, "exception-report");

    write_crash_file(std::make_shared<ZoACrashMessage>(nullptr, nullptr,
                                                       std::make_shared<ZoACMException>(std::nullopt, std::nullopt,
                                                                                        std::vector<std::string>{})));
    copyRecordTo(folder, "bare-report");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useTemporaryRoot("crash-record");
    // An unreadable record is logged each time: the run would print little else.
    platform::log::setSink([](platform::log::Level, std::string_view, std::string_view) {});
    ZoACrashMessage::registerArchiveClasses();
    gPath = ZoACrashReportStore().getPath();
    fuzz::check(!gPath.empty(), "the crash file has a path");
    if (const char* folder = std::getenv("OMBRIK_FUZZ_WRITE_SEEDS")) {
        writeSeeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ZoACrashReportStore store;
    fuzz::check(files::writeFileAtomically(gPath, fuzz::textOf(data, size)).ok(), "the crash file is written");
    fuzz::check(store.hasCrashFile(), "the crash file is there");
    auto message = store.getCrashMessage();
    if (!message) return 0;

    const auto form = ZoACrashReportUpload::crashReportForm(*message, "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8");
    fuzz::check(form.isDictionary(), "the upload's form is a dictionary");
    (void)message->getLuanchTimeString();
    (void)message->getCrashTimeString();
    (void)message->getCrashCallstack();
    const std::string report = message->getCrashInfomation();

    write_crash_file(message);
    auto again = store.getCrashMessage();
    fuzz::check(again != nullptr, "a record written again reads back");
    fuzz::check(again->getCrashInfomation() == report, "a record written again reads back the same");
    fuzz::check(again->getCrashType() == message->getCrashType(), "the same type");
    return 0;
}
