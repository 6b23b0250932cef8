#include "ZoPushSDK/protocol/KnPushStruct.h"

#include <algorithm>
#include <limits>
#include <new>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "ZoPushSDK/protocol/KnPushWire.h"
#include "platform/Encoding.h"

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using platform::Bytes;
using platform::Error;
using platform::Value;

namespace {

constexpr const char* kNull = "(null)";
constexpr const char* kMasked = "<set>";

Error decodeError(KnPushStruct::ErrorCode code, const char* text) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, Value(std::string(text)));
    return Error(KnPushStruct::kErrorDomain, code, std::move(info));
}

// Runs `body` and turns whatever the runtime throws into an error. The texts
// are our own: the runtime's messages are not shown to callers.
template <class Body>
platform::Status guarded(Body&& body) {
    try {
        body();
        return {};
    } catch (const TProtocolException& e) {
        switch (e.getType()) {
        case TProtocolException::NEGATIVE_SIZE:
            return decodeError(KnPushStruct::kErrorNegativeSize, "negative size in the message");
        case TProtocolException::SIZE_LIMIT:
            return decodeError(KnPushStruct::kErrorSizeLimit, "size in the message exceeds its length");
        case TProtocolException::DEPTH_LIMIT:
            return decodeError(KnPushStruct::kErrorDepthLimit, "message nested too deeply");
        case TProtocolException::INVALID_DATA:
            return decodeError(KnPushStruct::kErrorBadData, "malformed message");
        default:
            return decodeError(KnPushStruct::kErrorBadData, "malformed message");
        }
    } catch (const TTransportException& e) {
        if (e.getType() == TTransportException::END_OF_FILE) {
            return decodeError(KnPushStruct::kErrorTruncated, "message ends early");
        }
        return decodeError(KnPushStruct::kErrorTransport, "message buffer failed");
    } catch (const std::bad_alloc&) {
        return decodeError(KnPushStruct::kErrorNoMemory, "out of memory for the message");
    } catch (const std::exception&) {
        return decodeError(KnPushStruct::kErrorTransport, "message could not be coded");
    }
}

// The binary protocol reader `decode` uses: the runtime's own, but every
// wire type byte is checked before it becomes a type, so a byte that names no
// type is refused as malformed data rather than carried on as a value the
// type cannot hold. Skipping goes through these checked reads too.
class CheckedBinaryReader final : public TBinaryProtocolT<TMemoryBuffer> {
public:
    CheckedBinaryReader(std::shared_ptr<TMemoryBuffer> buffer, std::int32_t limit)
        : TBinaryProtocolT<TMemoryBuffer>(std::move(buffer), limit, limit, false, true) {}

    std::uint32_t readFieldBegin_virt(std::string& name, TType& fieldType, std::int16_t& fieldId) override {
        std::int8_t type = 0;
        std::uint32_t result = readByte(type);
        fieldType = checked(type);
        if (fieldType == apache::thrift::protocol::T_STOP) {
            fieldId = 0;
            return result;
        }
        return result + readI16(fieldId);
    }

    std::uint32_t readMapBegin_virt(TType& keyType, TType& valueType, std::uint32_t& size) override {
        std::int8_t key = 0;
        std::int8_t value = 0;
        std::uint32_t result = readByte(key);
        result += readByte(value);
        keyType = checked(key);
        valueType = checked(value);
        result += readSize(size);
        apache::thrift::protocol::TMap map(keyType, valueType, size);
        checkReadBytesAvailable(map);
        return result;
    }

    std::uint32_t readListBegin_virt(TType& elementType, std::uint32_t& size) override {
        std::int8_t element = 0;
        std::uint32_t result = readByte(element);
        elementType = checked(element);
        result += readSize(size);
        apache::thrift::protocol::TList list(elementType, size);
        checkReadBytesAvailable(list);
        return result;
    }

    std::uint32_t readSetBegin_virt(TType& elementType, std::uint32_t& size) override {
        std::int8_t element = 0;
        std::uint32_t result = readByte(element);
        elementType = checked(element);
        result += readSize(size);
        apache::thrift::protocol::TSet set(elementType, size);
        checkReadBytesAvailable(set);
        return result;
    }

    std::uint32_t skip_virt(TType type) override {
        return apache::thrift::protocol::skip(static_cast<TProtocol&>(*this), type);
    }

private:
    static TType checked(std::int8_t type) {
        if (type < apache::thrift::protocol::T_STOP || type > apache::thrift::protocol::T_UTF16) {
            throw TProtocolException(TProtocolException::INVALID_DATA, "invalid type");
        }
        return static_cast<TType>(type);
    }

    std::uint32_t readSize(std::uint32_t& size) {
        std::int32_t declared = 0;
        std::uint32_t result = readI32(declared);
        if (declared < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (container_limit_ && declared > container_limit_) {
            throw TProtocolException(TProtocolException::SIZE_LIMIT);
        }
        size = static_cast<std::uint32_t>(declared);
        return result;
    }
};

void appendQuotedText(std::string& out, const std::string& text) {
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

// ---------------------------------------------------------------------------
// Protocol entry points.

platform::Status KnPushStruct::write(TProtocol& out) const {
    return guarded([&] { writeFields(out); });
}

platform::Status KnPushStruct::read(TProtocol& in) {
    return guarded([&] { readFields(in); });
}

platform::Result<Bytes> KnPushStruct::encode() const {
    Bytes bytes;
    auto status = guarded([&] {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TBinaryProtocolT<TMemoryBuffer> protocol(buffer);
        writeFields(protocol);
        std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        buffer->getBuffer(&data, &size);
        bytes.assign(data, data + size);
    });
    if (!status) return status.error();
    return bytes;
}

platform::Status KnPushStruct::decode(platform::ByteView bytes) {
    if (bytes.size() > kMaxDecodeBytes) {
        return decodeError(kErrorSizeLimit, "message too large");
    }
    // Every size in the message is bounded by the message's own length: no
    // string, map or list can claim more than the bytes that came.
    const int limit = std::max<int>(1, static_cast<int>(bytes.size()));
    return guarded([&] {
        auto config = std::make_shared<TConfiguration>(limit, limit, kMaxNesting);
        // An empty span may hold no pointer at all, and the runtime's buffer
        // moves its read position before it checks the length: give it a
        // real (empty) place to read from.
        static std::uint8_t nothing = 0;
        auto* start = bytes.empty() ? &nothing : const_cast<std::uint8_t*>(bytes.data());
        auto buffer = std::make_shared<TMemoryBuffer>(start,
                                                      static_cast<std::uint32_t>(bytes.size()),
                                                      TMemoryBuffer::OBSERVE, config);
        CheckedBinaryReader protocol(buffer, limit);
        readFields(protocol);
    });
}

// ---------------------------------------------------------------------------
// Text form.

std::string KnPushStruct::textOf(bool value) { return value ? "1" : "0"; }
std::string KnPushStruct::textOf(std::int32_t value) { return std::to_string(value); }
std::string KnPushStruct::textOf(std::int64_t value) { return std::to_string(value); }

std::string KnPushStruct::quoted(const std::optional<std::string>& value) {
    std::string out;
    appendQuotedText(out, value ? *value : kNull);
    return out;
}

// Secrets never reach a text form: only whether one is there.
std::string KnPushStruct::quotedSecret(const std::optional<std::string>& value) {
    std::string out;
    appendQuotedText(out, value ? kMasked : kNull);
    return out;
}

std::string KnPushStruct::quoted(const std::optional<Bytes>& value) {
    std::string out;
    appendQuotedText(out, value ? "<" + platform::hexEncode(*value) + ">" : kNull);
    return out;
}

std::string KnPushStruct::textOf(const std::shared_ptr<KnPushStruct>& value) {
    return value ? value->text() : kNull;
}

std::string KnPushStruct::textOf(const std::optional<KnPushStringMap>& value) {
    if (!value) return kNull;
    std::string out = "{";
    bool first = true;
    for (const auto& [key, entry] : *value) {
        if (!first) out += ',';
        first = false;
        appendQuotedText(out, key);
        out += ':';
        appendQuotedText(out, entry);
    }
    out += '}';
    return out;
}

std::string KnPushStruct::textOf(const std::optional<KnPushStringList>& value) {
    if (!value) return kNull;
    std::string out = "[";
    bool first = true;
    for (const auto& element : *value) {
        if (!first) out += ',';
        first = false;
        appendQuotedText(out, element);
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------
// Keyed archiving.

Value KnPushStruct::archived(const std::optional<std::string>& value) {
    return value ? Value(*value) : Value();
}

Value KnPushStruct::archived(const std::optional<Bytes>& value) {
    return value ? Value(*value) : Value();
}

Value KnPushStruct::archived(const std::shared_ptr<KnPushStruct>& value) {
    return value ? platform::KeyedArchiver::encodeObject(*value) : Value();
}

Value KnPushStruct::archived(const std::optional<KnPushStringMap>& value) {
    if (!value) return Value();
    Value out = Value::dictionary();
    for (const auto& [key, entry] : *value) out.set(key, Value(entry));
    return out;
}

Value KnPushStruct::archived(const std::optional<KnPushStringList>& value) {
    if (!value) return Value();
    Value out = Value::list();
    for (const auto& element : *value) out.push_back(Value(element));
    return out;
}

std::optional<bool> KnPushStruct::unarchivedBool(const Value& value) { return value.asBool(); }

std::optional<std::int32_t> KnPushStruct::unarchivedI32(const Value& value) {
    auto number = value.asInt();
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*number);
}

std::optional<std::int64_t> KnPushStruct::unarchivedI64(const Value& value) { return value.asInt(); }

std::optional<std::optional<std::string>> KnPushStruct::unarchivedString(const Value& value) {
    if (value.isNull()) return std::optional<std::string>();
    if (const auto* text = value.asString()) return std::optional<std::string>(*text);
    return std::nullopt;
}

std::optional<std::optional<Bytes>> KnPushStruct::unarchivedBytes(const Value& value) {
    if (value.isNull()) return std::optional<Bytes>();
    if (const auto* data = value.asData()) return std::optional<Bytes>(*data);
    return std::nullopt;
}

std::optional<std::optional<KnPushStringMap>> KnPushStruct::unarchivedMap(const Value& value) {
    if (value.isNull()) return std::optional<KnPushStringMap>();
    const auto* entries = value.asDictionary();
    if (!entries) return std::nullopt;
    KnPushStringMap out;
    for (const auto& [key, entry] : *entries) {
        const auto* text = entry.asString();
        if (!text) return std::nullopt;
        out.emplace(key, *text);
    }
    return std::optional<KnPushStringMap>(std::move(out));
}

std::optional<std::optional<KnPushStringList>> KnPushStruct::unarchivedList(const Value& value) {
    if (value.isNull()) return std::optional<KnPushStringList>();
    const auto* elements = value.asList();
    if (!elements) return std::nullopt;
    KnPushStringList out;
    for (const auto& element : *elements) {
        const auto* text = element.asString();
        if (!text) return std::nullopt;
        out.push_back(*text);
    }
    return std::optional<KnPushStringList>(std::move(out));
}

// ---------------------------------------------------------------------------
// Wire helpers.

namespace knpush_wire {

void writeBinary(TProtocol& out, const char* name, std::int16_t id, const Bytes& value) {
    out.writeFieldBegin(name, T_STRING, id);
    out.writeBinary(std::string(reinterpret_cast<const char*>(value.data()), value.size()));
    out.writeFieldEnd();
}

void writeMap(TProtocol& out, const char* name, std::int16_t id, const KnPushStringMap& value) {
    out.writeFieldBegin(name, T_MAP, id);
    out.writeMapBegin(T_STRING, T_STRING, static_cast<std::uint32_t>(value.size()));
    for (const auto& [key, entry] : value) {
        out.writeString(key);
        out.writeString(entry);
    }
    out.writeMapEnd();
    out.writeFieldEnd();
}

void writeList(TProtocol& out, const char* name, std::int16_t id, const KnPushStringList& value) {
    out.writeFieldBegin(name, T_LIST, id);
    out.writeListBegin(T_STRING, static_cast<std::uint32_t>(value.size()));
    for (const auto& element : value) out.writeString(element);
    out.writeListEnd();
    out.writeFieldEnd();
}

Bytes readBinary(TProtocol& in) {
    std::string raw;
    in.readBinary(raw);
    const auto* data = reinterpret_cast<const std::uint8_t*>(raw.data());
    return Bytes(data, data + raw.size());
}

KnPushStringMap readMap(TProtocol& in) {
    apache::thrift::protocol::TInputRecursionTracker depth(in);
    TType keyType;
    TType valueType;
    std::uint32_t size = 0;
    in.readMapBegin(keyType, valueType, size);
    KnPushStringMap out;
    for (std::uint32_t i = 0; i < size; ++i) {
        std::string key;
        in.readString(key);
        in.readString(out[std::move(key)]);
    }
    in.readMapEnd();
    return out;
}

KnPushStringList readList(TProtocol& in) {
    apache::thrift::protocol::TInputRecursionTracker depth(in);
    TType elementType;
    std::uint32_t size = 0;
    in.readListBegin(elementType, size);
    KnPushStringList out;
    for (std::uint32_t i = 0; i < size; ++i) {
        out.emplace_back();
        in.readString(out.back());
    }
    in.readListEnd();
    return out;
}

}  // namespace knpush_wire
