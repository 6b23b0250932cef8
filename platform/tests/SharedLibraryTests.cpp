#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "platform/SharedLibrary.h"
#include "testing/CapturedLog.h"

extern "C" const char* ombrikNoSuchFunction();

namespace platform {
namespace {

// Each table type is bound once per process: every case has its own.
#define COMPRESSION_FUNCTIONS(X) X(zlibVersion) X(crc32)
OMBRIK_LIBRARY_TABLE(CompressionApi, COMPRESSION_FUNCTIONS)
OMBRIK_LIBRARY_TABLE(AbsentLibraryApi, COMPRESSION_FUNCTIONS)
#undef COMPRESSION_FUNCTIONS

// A function the compression library doesn't have: a table that needs it
// must come out as none.
#define MISSING_FUNCTIONS(X) X(zlibVersion) X(ombrikNoSuchFunction)
OMBRIK_LIBRARY_TABLE(MissingApi, MISSING_FUNCTIONS)
#undef MISSING_FUNCTIONS

TEST(SharedLibrary, BindsEveryFunctionOfATableAndCallsThem) {
    // The first name that loads serves; the names before it are only tried.
    const auto* api = libraryTable<CompressionApi>({"libombrik-no-such-library.so.1", "libz.so.1"});
    ASSERT_TRUE(api);
    EXPECT_STREQ(api->zlibVersion(), zlibVersion());
    const char text[] = "device list";
    const auto* bytes = reinterpret_cast<const Bytef*>(text);
    EXPECT_EQ(api->crc32(0, bytes, std::strlen(text)), crc32(0, bytes, std::strlen(text)));
    // A library opened once is the same object at every later open, and a
    // table bound once is the same table at every later call.
    EXPECT_EQ(SharedLibrary::open({"libz.so.1"}), SharedLibrary::open({"libz.so.1"}));
    EXPECT_EQ(libraryTable<CompressionApi>({"libz.so.1"}), api);
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsNoTableAndSaysWhich) {
    ombrik::test::CapturedLog log;
    EXPECT_EQ(SharedLibrary::open({"libombrik-no-such-library.so.1", "libombrik-none-either.so.2"}), nullptr);
    EXPECT_EQ(libraryTable<AbsentLibraryApi>({"libombrik-no-such-library.so.1"}), nullptr);
    EXPECT_EQ(libraryTable<MissingApi>({"libz.so.1"}), nullptr);
    const auto lines = log.lines(log::Level::Warning);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("libombrik-no-such-library.so.1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("libombrik-none-either.so.2"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("libz.so.1 has no ombrikNoSuchFunction"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace platform
