#pragma once

// Field writers and readers the message structs share. Included only by the
// structs' sources: the Thrift runtime stays out of their public headers.

#include <cstdint>
#include <string>

#include <thrift/protocol/TProtocol.h>

#include "ZoPushSDK/protocol/KnPushStruct.h"

namespace knpush_wire {

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_MAP;
using apache::thrift::protocol::T_STOP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;

inline void writeBool(TProtocol& out, const char* name, std::int16_t id, bool value) {
    out.writeFieldBegin(name, T_BOOL, id);
    out.writeBool(value);
    out.writeFieldEnd();
}

inline void writeI32(TProtocol& out, const char* name, std::int16_t id, std::int32_t value) {
    out.writeFieldBegin(name, T_I32, id);
    out.writeI32(value);
    out.writeFieldEnd();
}

inline void writeI64(TProtocol& out, const char* name, std::int16_t id, std::int64_t value) {
    out.writeFieldBegin(name, T_I64, id);
    out.writeI64(value);
    out.writeFieldEnd();
}

inline void writeString(TProtocol& out, const char* name, std::int16_t id, const std::string& value) {
    out.writeFieldBegin(name, T_STRING, id);
    out.writeString(value);
    out.writeFieldEnd();
}

void writeBinary(TProtocol& out, const char* name, std::int16_t id, const platform::Bytes& value);
void writeMap(TProtocol& out, const char* name, std::int16_t id, const KnPushStringMap& value);
void writeList(TProtocol& out, const char* name, std::int16_t id, const KnPushStringList& value);

inline bool readBool(TProtocol& in) {
    bool value = false;
    in.readBool(value);
    return value;
}

inline std::int32_t readI32(TProtocol& in) {
    std::int32_t value = 0;
    in.readI32(value);
    return value;
}

inline std::int64_t readI64(TProtocol& in) {
    std::int64_t value = 0;
    in.readI64(value);
    return value;
}

inline std::string readString(TProtocol& in) {
    std::string value;
    in.readString(value);
    return value;
}

platform::Bytes readBinary(TProtocol& in);
// Neither reserves room for the size in the header: the entries are added as
// they are read, so a hostile count fails at the end of the input instead of
// allocating. A key that comes again replaces the earlier value.
KnPushStringMap readMap(TProtocol& in);
KnPushStringList readList(TProtocol& in);

}  // namespace knpush_wire
