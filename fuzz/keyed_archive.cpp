// Keyed archives: any bytes must give a root or none, never a crash, and the
// records in a root must go through their registered decoders safely.

#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"

namespace {

using platform::KeyedArchiver;
using platform::KeyedCoding;
using platform::KeyedUnarchiver;
using platform::Value;

// A record with a few typed fields and nested records, as the kits keep them.
class Sample : public KeyedCoding {
public:
    std::string name;
    std::int64_t count = 0;
    platform::Bytes token;
    std::shared_ptr<KeyedCoding> child;

    std::string archiveClassName() const override { return "Sample"; }
    Value encodeWithCoder() const override {
        Value fields = Value::dictionary();
        fields.set("name", name);
        fields.set("count", count);
        fields.set("token", token);
        if (child) fields.set("child", KeyedArchiver::encodeObject(*child));
        return fields;
    }
};

class Tag : public KeyedCoding {
public:
    std::string label;
    std::string archiveClassName() const override { return "Tag"; }
    Value encodeWithCoder() const override {
        Value fields = Value::dictionary();
        fields.set("label", label);
        return fields;
    }
};

void registerClasses() {
    KeyedUnarchiver::registerClass("Sample", [](const Value& fields) -> std::shared_ptr<KeyedCoding> {
        auto name = fields.getString("name");
        if (!name) return nullptr;
        auto sample = std::make_shared<Sample>();
        sample->name = *name;
        sample->count = fields.getInt("count").value_or(0);
        if (const auto* token = fields.getData("token")) sample->token = *token;
        if (const auto* child = fields.find("child")) sample->child = KeyedUnarchiver::decodeObject(*child);
        return sample;
    });
    KeyedUnarchiver::registerClass("Tag", [](const Value& fields) -> std::shared_ptr<KeyedCoding> {
        auto tag = std::make_shared<Tag>();
        tag->label = fields.getString("label").value_or("");
        return tag;
    });
}

// Decodes every record in the tree, and writes back those that decode.
void visit(const Value& v) {
    if (KeyedArchiver::recordClassName(v)) {
        fuzz::check(KeyedArchiver::recordFields(v) != nullptr, "a record has fields");
        if (auto object = KeyedUnarchiver::decodeObject(v)) {
            Value again = KeyedArchiver::encodeObject(*object);
            fuzz::check(KeyedArchiver::recordClassName(again) == object->archiveClassName(),
                        "a decoded record archives under its class");
        }
        visit(*KeyedArchiver::recordFields(v));
        return;
    }
    if (const auto* list = v.asList()) {
        for (const auto& e : *list) visit(e);
    } else if (const auto* dict = v.asDictionary()) {
        for (const auto& [k, e] : *dict) visit(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Archives naming unknown classes are logged; the lines are of no use here.
    platform::log::setSink([](platform::log::Level, std::string_view, std::string_view) {});
    registerClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::Bytes bytes(data, data + size);
    auto root = KeyedUnarchiver::unarchiveObjectWithData(bytes);
    if (!root) return 0;
    visit(*root);

    auto archived = KeyedArchiver::archivedDataWithRootObject(*root);
    if (!archived) return 0;  // nesting beyond the writer's limit
    auto again = KeyedUnarchiver::unarchiveObjectWithData(*archived);
    fuzz::check(again.has_value(), "an archive written from a read root reads back");
    fuzz::check(fuzz::sameValue(*again, *root), "archive round trip keeps the root");
    return 0;
}
