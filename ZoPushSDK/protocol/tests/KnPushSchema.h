#pragma once

// Test support: the module's definitions read from knpush.thrift, a writer
// that fills any struct of it with sample values straight through the Thrift
// runtime (neither our structs nor the generated code), and a factory of our
// struct classes by name.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZoPushSDK/protocol/KnPushStruct.h"
#include "platform/Value.h"

namespace knpush_test {

struct FieldDef {
    int id = 0;
    std::string type;  // i32, i64, bool, string, binary, map, list or a struct name
    std::string name;
};

struct StructDef {
    std::string name;
    std::vector<FieldDef> fields;
};

// Every struct of knpush.thrift, by name.
const std::map<std::string, StructDef>& schema();

// The binary encoding of struct `name` with every field set to a sample value
// (nested structs filled the same way, maps with two entries, lists with two
// elements, texts with a non-ASCII letter, byte buffers that are not text).
platform::Bytes filledEncoding(const std::string& name);

// A fresh struct of our class `name`.
std::unique_ptr<KnPushStruct> makeStruct(const std::string& name);
// The names of all 21 classes.
const std::vector<std::string>& structNames();

platform::Bytes hexBytes(const std::string& spacedHex);
std::string hexText(const platform::Bytes& bytes);

}  // namespace knpush_test
