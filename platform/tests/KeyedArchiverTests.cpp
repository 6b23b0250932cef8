/*
 * Checks that records and plain values survive a trip through an archive file or a byte buffer,
 * and that damaged or foreign input loads as none. Two record types turn themselves into
 * dictionary values and back, and a fixture registers their decoders by class name before each
 * test. Loading gives back a Value tree equal to the stored one, in which nested records are still
 * in archived form; a test then decodes each level in a step of its own. Registration has to come
 * before loading, because an archive that names an unknown class is refused as a whole.
 */
#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/KeyedArchiver.h"
#include "testing/Sandbox.h"

namespace {

using namespace platform;
using ombrik::test::SandboxTest;

// A small record with a nested record, as the stores keep them.
class TestTimeModel : public KeyedCoding {
public:
    double start = 0, end = 0;
    std::string archiveClassName() const override { return "TestTimeModel"; }
    Value encodeWithCoder() const override {
        Value f;
        f["START"] = start;
        f["END"] = end;
        return f;
    }
    // A field that is absent, or that getDouble can't give, reads as 0, so this decoder accepts
    // whatever fields it is handed.
    static std::shared_ptr<KeyedCoding> decode(const Value& f) {
        auto m = std::make_shared<TestTimeModel>();
        m->start = f.getDouble("START").value_or(0);
        m->end = f.getDouble("END").value_or(0);
        return m;
    }
};

class TestPoint : public KeyedCoding {
public:
    std::string key;
    Value value;  // a plain value or an archived time model
    std::string archiveClassName() const override { return "TestPoint"; }
    Value encodeWithCoder() const override {
        Value f;
        f["KEY"] = key;
        f["VALUE"] = value;
        return f;
    }
    // Returning null is how a decoder refuses a record. Only KEY is required: without VALUE the
    // point keeps a default Value. A nested record in VALUE is copied as it stands, still
    // archived, for the caller to decode.
    static std::shared_ptr<KeyedCoding> decode(const Value& f) {
        auto key = f.getString("KEY");
        if (!key) return nullptr;  // refuses a record without its key
        auto p = std::make_shared<TestPoint>();
        p->key = *key;
        if (const Value* v = f.find("VALUE")) p->value = *v;
        return p;
    }
};

class ArchiveTest : public SandboxTest {
protected:
    void SetUp() override {
        // The names must equal what archiveClassName() returns, since the name stored in a record
        // is what leads back to its decoder.
        KeyedUnarchiver::registerClass("TestTimeModel", &TestTimeModel::decode);
        KeyedUnarchiver::registerClass("TestPoint", &TestPoint::decode);
        path = *Environment::documentsDirectory() + "/points.dat";
    }

    // Builds a list of two points: one holds an archived time model, the other a list of an
    // integer, bytes and a date. The time is encoded first because the point's value must already
    // be in archived form when the point itself is encoded.
    Value sampleRoot() {
        TestTimeModel time;
        time.start = 10.5;
        time.end = 20.25;
        TestPoint a;
        a.key = "page";
        a.value = KeyedArchiver::encodeObject(time);
        TestPoint b;
        b.key = "count";
        b.value = Value(List{1, Bytes{2}, Date{3}});
        return Value(List{KeyedArchiver::encodeObject(a), KeyedArchiver::encodeObject(b)});
    }

    std::string path;
};

TEST_F(ArchiveTest, RecordsAndValuesComeBackFromTheFile) {
    Value root = sampleRoot();
    ASSERT_TRUE(KeyedArchiver::archiveRootObject(root, path).ok());
    auto loaded = KeyedUnarchiver::unarchiveObjectWithFile(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, root);

    auto first = KeyedUnarchiver::decodeObjectOfClass<TestPoint>((*loaded->asList())[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key, "page");
    auto time = KeyedUnarchiver::decodeObjectOfClass<TestTimeModel>(first->value);
    ASSERT_TRUE(time);
    EXPECT_EQ(time->start, 10.5);
    EXPECT_EQ(time->end, 20.25);
    // Asking for the wrong class, or decoding a plain value, gives none.
    EXPECT_FALSE(KeyedUnarchiver::decodeObjectOfClass<TestTimeModel>((*loaded->asList())[0]));
    EXPECT_FALSE(KeyedUnarchiver::decodeObject(Value("text")));
    // The class is registered but the fields are empty, so TestPoint::decode finds no KEY, returns
    // null, and the result is none.
    EXPECT_FALSE(KeyedUnarchiver::decodeObject(KeyedArchiver::encodeRecord("TestPoint", Value::dictionary())));

    // Plain roots and data round trips work as well.
    ASSERT_TRUE(KeyedArchiver::archiveRootObject("cn", path).ok());
    EXPECT_EQ(*KeyedUnarchiver::unarchiveObjectWithFile(path), Value("cn"));
    auto data = KeyedArchiver::archivedDataWithRootObject(root);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*KeyedUnarchiver::unarchiveObjectWithData(*data), root);
}

TEST_F(ArchiveTest, BadFilesLoadAsNone) {
    std::string good = *PropertyList::encode(sampleRoot(), PropertyList::kArchiveKind);
    std::string foreignClass = good;
    // Both names have nine characters, so only the class name of the first record changes and the
    // text around it stays well formed. That way the load fails because of the class and not
    // because of damaged syntax.
    foreignClass.replace(foreignClass.find("TestPoint"), 9, "EvilPoint");
    struct Case {
        const char* what;
        std::string contents;
    } cases[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"garbage", std::string("\x00\x01\x02\xff binary", 12)},
        {"a defaults file", *PropertyList::encode(Value("x"), PropertyList::kDefaultsKind)},
        {"foreign JSON", R"({"$archiver":"Other","$objects":[]})"},
        {"a record of an unknown class", foreignClass},
    };
    // Each case goes through the file and through memory, so both ways in must refuse the same
    // contents.
    for (const auto& c : cases) {
        ASSERT_TRUE(files::writeFileAtomically(path, c.contents).ok());
        EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithFile(path)) << c.what;
        Bytes bytes(c.contents.begin(), c.contents.end());
        EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(bytes)) << c.what;
    }
    EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithFile(path + ".missing"));
    EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithFile(sandbox().root()));  // a folder

    // Sizes are bounded before anything is read.
    ASSERT_TRUE(files::writeFileAtomically(path, good).ok());
    // The limit is inclusive: one byte less than the file's size is refused, exactly its size is
    // accepted.
    EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithFile(path, good.size() - 1));
    EXPECT_TRUE(KeyedUnarchiver::unarchiveObjectWithFile(path, good.size()));
}

TEST_F(ArchiveTest, AFailedWriteKeepsThePreviousFile) {
    ASSERT_TRUE(KeyedArchiver::archiveRootObject("old", path).ok());
    // A folder that doesn't exist is not made for the archive.
    EXPECT_FALSE(KeyedArchiver::archiveRootObject("x", path + ".d/sub.dat").ok());
    EXPECT_FALSE(files::exists(path + ".d"));
    // A value too deep to be stored is refused before the file is touched.
    Value deep = "leaf";
    // Each turn wraps the value in one more list, so the leaf ends up kMaxDepth + 5 lists down,
    // past the limit.
    for (int i = 0; i < PropertyList::kMaxDepth + 5; ++i) deep = Value(List{deep});
    EXPECT_FALSE(KeyedArchiver::archiveRootObject(deep, path).ok());
    EXPECT_EQ(*KeyedUnarchiver::unarchiveObjectWithFile(path), Value("old"));
}

TEST_F(ArchiveTest, APlainDictionaryWithDollarKeysIsNotARecord) {
    // Keys that come from outside (network names, device ids) may look like
    // anything.
    Value table;
    // The two keys look like a record's, but $fields holds a string. The table must come back
    // unchanged, with its third key, and give no class name.
    table["$class"] = "abc";
    table["$fields"] = "not a dictionary";
    table["ssid"] = "pw";
    ASSERT_TRUE(KeyedArchiver::archiveRootObject(table, path).ok());
    auto loaded = KeyedUnarchiver::unarchiveObjectWithFile(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, table);
    EXPECT_FALSE(KeyedArchiver::recordClassName(*loaded));
}

}  // namespace
