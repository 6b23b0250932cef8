/*
 * Turns the IDL text into a table of structs and fields, and walks that table to write sample
 * encodings directly through TBinaryProtocol. Nested structs are found by looking their type name
 * up in the same table. A separate hand-written table maps names to our classes, so a name used
 * for both sample bytes and an object must be in both. The tables are function-local statics built
 * on first use, which means a missing IDL file surfaces as an exception from the first call that
 * needs the schema.
 */
#include "KnPushSchema.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "ZoPushSDK/protocol/knpush.h"
#include "platform/Encoding.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

namespace knpush_test {

namespace {

// Works line by line: a struct header opens an entry, field lines add to it and a closing brace
// ends it. Inside Target, "1: optional i64 channelId" becomes {1, "i64", "channelId"}. Lines of
// another shape are passed over, so each header and field needs a line of its own.
std::map<std::string, StructDef> parseIdl() {
    std::ifstream in(KNPUSH_IDL_PATH);
    if (!in) throw std::runtime_error("cannot open " KNPUSH_IDL_PATH);
    std::map<std::string, StructDef> out;
    const std::regex structLine(R"(^\s*struct\s+(\w+)\s*\{)");
    // The container forms need their own alternatives because \w+ can't match the angle brackets.
    // The spelling must be exact, including the one space in "map<string, string>".
    const std::regex fieldLine(R"(^\s*(\d+):\s*optional\s+(map<string, string>|list<string>|\w+)\s+(\w+))");
    std::string line;
    StructDef* current = nullptr;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, structLine)) {
            // Keeping a pointer into the map is sound because std::map doesn't move its elements
            // when others are inserted.
            current = &out[m[1]];
            current->name = m[1];
        } else if (current && std::regex_search(line, m, fieldLine)) {
            std::string type = m[2];
            if (type.rfind("map", 0) == 0) type = "map";
            if (type.rfind("list", 0) == 0) type = "list";
            // Fields keep the order of the IDL, which is the order fill writes them in. The byte
            // comparisons rely on that being ascending id order, as our encoder uses.
            current->fields.push_back({std::stoi(m[1]), type, m[3]});
        } else if (line.find('}') != std::string::npos) {
            current = nullptr;
        }
    }
    return out;
}

// A type not named here counts as a struct. A new scalar type in the IDL would then fail in fill,
// where schema().at throws for the unknown name.
TType wireType(const std::string& type) {
    using namespace apache::thrift::protocol;
    if (type == "bool") return T_BOOL;
    if (type == "i32") return T_I32;
    if (type == "i64") return T_I64;
    if (type == "string" || type == "binary") return T_STRING;
    if (type == "map") return T_MAP;
    if (type == "list") return T_LIST;
    return T_STRUCT;
}

// Recurses into nested structs, so it ends only as long as no struct contains itself, directly or
// through others.
void fill(TBinaryProtocol& out, const StructDef& def) {
    out.writeStructBegin(def.name.c_str());
    for (const auto& field : def.fields) {
        out.writeFieldBegin(field.name.c_str(), wireType(field.type), static_cast<std::int16_t>(field.id));
        if (field.type == "bool") {
            out.writeBool(true);
        } else if (field.type == "i32") {
            // The value depends on the id, so mixed-up fields show: field 5 gets -1005. Being
            // negative, it also exercises the sign.
            out.writeI32(-1000 - field.id);
        } else if (field.type == "i64") {
            // Field 1 gets 0x0102030405060001, which uses the upper half too, so truncation to 32
            // bits or a swapped byte order changes it.
            out.writeI64(0x0102030405060000LL + field.id);
        } else if (field.type == "string") {
            // The last letter takes two bytes in UTF-8, so a length counted in characters would
            // come out one short.
            out.writeString(def.name + "." + field.name + " \xC3\xA9");
        } else if (field.type == "binary") {
            // The explicit length 4 is needed: without it the string would end at the zero byte
            // after FF.
            out.writeBinary(std::string("\xFF\x00\xFE\x80", 4));
        } else if (field.type == "map") {
            out.writeMapBegin(apache::thrift::protocol::T_STRING, apache::thrift::protocol::T_STRING, 2);
            // Keys go out in ascending order because the generated code reads them into a std::map
            // and writes them back sorted. Any other order would break the byte comparison.
            out.writeString(std::string("a"));
            out.writeString(field.name + "-1");
            out.writeString(std::string("b"));
            out.writeString(field.name + "-2");
            out.writeMapEnd();
        } else if (field.type == "list") {
            out.writeListBegin(apache::thrift::protocol::T_STRING, 2);
            out.writeString(field.name + "-x");
            out.writeString(field.name + "-y");
            out.writeListEnd();
        } else {
            fill(out, schema().at(field.type));
        }
        out.writeFieldEnd();
    }
    // Each nesting level gets its own stop byte. In the binary protocol the struct, field, map and
    // list end calls write nothing.
    out.writeFieldStop();
    out.writeStructEnd();
}

// Returns the base pointer so that all instantiations share one signature and fit in the same
// table.
template <class T>
std::unique_ptr<KnPushStruct> make() {
    return std::make_unique<T>();
}

const std::map<std::string, std::function<std::unique_ptr<KnPushStruct>()>>& factories() {
    static const std::map<std::string, std::function<std::unique_ptr<KnPushStruct>()>> table = {
        {"Target", make<Target>},
        {"PushMetaInfo", make<PushMetaInfo>},
        {"KnPushActionContainer", make<KnPushActionContainer>},
        {"PushMessage", make<PushMessage>},
        {"KnPushActionSendMessage", make<KnPushActionSendMessage>},
        {"KnPushActionAckMessage", make<KnPushActionAckMessage>},
        {"KnPushActionRegistration", make<KnPushActionRegistration>},
        {"KnPushActionRegistrationResult", make<KnPushActionRegistrationResult>},
        {"KnPushActionUnRegistration", make<KnPushActionUnRegistration>},
        {"KnPushActionUnRegistrationResult", make<KnPushActionUnRegistrationResult>},
        {"KnPushActionSubscription", make<KnPushActionSubscription>},
        {"KnPushActionSubscriptionResult", make<KnPushActionSubscriptionResult>},
        {"KnPushActionUnSubscription", make<KnPushActionUnSubscription>},
        {"KnPushActionUnSubscriptionResult", make<KnPushActionUnSubscriptionResult>},
        {"KnPushActionCommand", make<KnPushActionCommand>},
        {"KnPushActionCommandResult", make<KnPushActionCommandResult>},
        {"KnPushActionNotification", make<KnPushActionNotification>},
        {"KnPushActionAckNotification", make<KnPushActionAckNotification>},
        {"KnPushActionSendFeedback", make<KnPushActionSendFeedback>},
        {"KnPushActionSendFeedbackResult", make<KnPushActionSendFeedbackResult>},
        {"KnPushActionPresence", make<KnPushActionPresence>},
    };
    return table;
}

}  // namespace

const std::map<std::string, StructDef>& schema() {
    // If parsing throws, the static stays uninitialised and the next call tries again.
    static const std::map<std::string, StructDef> parsed = parseIdl();
    return parsed;
}

platform::Bytes filledEncoding(const std::string& name) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol out(buffer);
    fill(out, schema().at(name));
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    buffer->getBuffer(&data, &size);
    return platform::Bytes(data, data + size);
}

// An unknown name throws std::out_of_range instead of giving a null pointer.
std::unique_ptr<KnPushStruct> makeStruct(const std::string& name) { return factories().at(name)(); }

const std::vector<std::string>& structNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        // Names come out in the map's sorted order, not in the order the table lists them.
        for (const auto& [name, make] : factories()) out.push_back(name);
        return out;
    }();
    return names;
}

// Spaces may group the digits freely, but other separators reach the decoder. An empty string is
// valid and stands for empty input in the malformed cases.
platform::Bytes hexBytes(const std::string& spacedHex) {
    std::string digits;
    for (char c : spacedHex) {
        if (c != ' ') digits += c;
    }
    auto bytes = platform::hexDecode(digits);
    if (!bytes) throw std::runtime_error("bad hex in test");
    return *bytes;
}

std::string hexText(const platform::Bytes& bytes) { return platform::hexEncode(bytes, platform::HexCase::Upper); }

}  // namespace knpush_test
