#pragma once

// Field writers and readers the message structs share, and the binary
// protocol writer and reader `encode` and `decode` use. Included only by the
// structs' sources: the Thrift runtime stays out of their public headers.
//
// The structs' generated bodies are templates over the protocol: with the
// `Writer` and `Reader` below every call is resolved at compile time (no
// virtual call per value), with any other protocol they go through
// `TProtocol`.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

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

// The binary protocol writing into memory the writer owns and reuses: each
// value is appended in place (no virtual call, no transport in between),
// byte for byte what the runtime's binary protocol writes for a struct.
class Writer final {
public:
    // Starts a new output, keeping the memory of the last one.
    void restart() { used_ = 0; }
    const std::uint8_t* data() const { return out_.data(); }
    std::size_t size() const { return used_; }
    // Once the output has been taken: a large message's memory is not kept
    // for the next one.
    void release() {
        if (out_.size() > 64 * 1024) platform::Bytes().swap(out_);
    }

    void writeStructBegin(const char*) {}
    void writeStructEnd() {}
    void writeFieldBegin(const char*, TType type, std::int16_t id) {
        std::uint8_t* at = room(3);
        at[0] = static_cast<std::uint8_t>(type);
        put(at + 1, static_cast<std::uint16_t>(id));
    }
    void writeFieldEnd() {}
    void writeFieldStop() { writeByte(static_cast<std::int8_t>(T_STOP)); }
    void writeMapBegin(TType keyType, TType valueType, std::uint32_t size) {
        std::uint8_t* at = room(6);
        at[0] = static_cast<std::uint8_t>(keyType);
        at[1] = static_cast<std::uint8_t>(valueType);
        put(at + 2, size);
    }
    void writeMapEnd() {}
    void writeListBegin(TType elementType, std::uint32_t size) {
        std::uint8_t* at = room(5);
        at[0] = static_cast<std::uint8_t>(elementType);
        put(at + 1, size);
    }
    void writeListEnd() {}
    void writeBool(bool value) { writeByte(value ? 1 : 0); }
    void writeByte(std::int8_t value) { *room(1) = static_cast<std::uint8_t>(value); }
    void writeI16(std::int16_t value) { put(room(2), static_cast<std::uint16_t>(value)); }
    void writeI32(std::int32_t value) { put(room(4), static_cast<std::uint32_t>(value)); }
    void writeI64(std::int64_t value) { put(room(8), static_cast<std::uint64_t>(value)); }
    void writeString(const std::string& value) {
        checkedSize(value.size());
        std::uint8_t* at = room(4 + value.size());
        put(at, static_cast<std::uint32_t>(value.size()));
        if (!value.empty()) std::memcpy(at + 4, value.data(), value.size());
    }
    // Raw bytes, as the body of a binary value.
    void writeBytes(const std::uint8_t* data, std::size_t size) {
        if (size) std::memcpy(room(size), data, size);
    }

    // A size the binary protocol can carry (as the runtime refuses larger).
    static void checkedSize(std::size_t size) {
        if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw apache::thrift::protocol::TProtocolException(apache::thrift::protocol::TProtocolException::SIZE_LIMIT);
        }
    }

private:
    // `length` bytes at the end of the output, to be written in place.
    std::uint8_t* room(std::size_t length) {
        if (out_.size() - used_ < length) out_.resize(std::max({out_.size() * 2, used_ + length, std::size_t{512}}));
        std::uint8_t* at = out_.data() + used_;
        used_ += length;
        return at;
    }
    // Big-endian, as the binary protocol writes every number.
    template <class Unsigned>
    static void put(std::uint8_t* at, Unsigned value) {
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
            at[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(Unsigned) - 1 - i)));
        }
    }
    platform::Bytes out_;
    std::size_t used_ = 0;
};

// The nesting guard of a generated write body: the runtime's for any
// protocol; none for the writer above (the module's structs don't contain
// themselves, so their nesting is bounded by the module).
inline apache::thrift::protocol::TOutputRecursionTracker writeDepth(TProtocol& out) {
    return apache::thrift::protocol::TOutputRecursionTracker(out);
}
struct NoDepth {};
inline NoDepth writeDepth(Writer&) { return {}; }

// A transport over bytes in memory that are read in place. Reading past
// their end fails as the end of the input.
class InputBytes final : public apache::thrift::transport::TVirtualTransport<InputBytes> {
public:
    explicit InputBytes(std::shared_ptr<apache::thrift::TConfiguration> config)
        : TVirtualTransport(std::move(config)) {}

    // Reads `size` bytes at `data` from here on; nothing may claim more.
    void reset(const std::uint8_t* data, std::size_t size) {
        at_ = data;
        end_ = data + size;
        setKnownMessageSize(static_cast<long>(size));
        setRemainingMessageSize(static_cast<long>(size));
    }

    bool isOpen() const override { return true; }
    std::uint32_t read(std::uint8_t* buffer, std::uint32_t length) { return readAll(buffer, length); }
    std::uint32_t readAll(std::uint8_t* buffer, std::uint32_t length) {
        need(length);
        std::memcpy(buffer, at_, length);
        at_ += length;
        return length;
    }
    const std::uint8_t* borrow(std::uint8_t*, std::uint32_t* length) {
        if (*length > left()) return nullptr;
        *length = static_cast<std::uint32_t>(left());
        return at_;
    }
    void consume(std::uint32_t length) {
        need(length);
        at_ += length;
    }
    void write(const std::uint8_t*, std::uint32_t) {
        throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::NOT_OPEN,
                                                             "input only");
    }

private:
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }
    void need(std::uint32_t length) const {
        if (length > left()) {
            throw apache::thrift::transport::TTransportException(
                apache::thrift::transport::TTransportException::END_OF_FILE, "No more data to read.");
        }
    }
    const std::uint8_t* at_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

// The binary protocol reader `decode` uses: the runtime's own, but every wire
// type byte is checked before it becomes a type, so a byte that names no type
// is refused as malformed data rather than carried on as a value the type
// cannot hold. Skipping goes through these checked reads too (the *_virt
// overrides), and every string, map and list size is bounded by the input's
// length.
class Reader final : public apache::thrift::protocol::TBinaryProtocolT<InputBytes> {
public:
    explicit Reader(int maxNesting) : Reader(makeInput(maxNesting)) {}

    // Reads `size` bytes at `data` from here on.
    void reset(const std::uint8_t* data, std::size_t size) {
        const auto limit = static_cast<std::int32_t>(std::max<std::size_t>(1, size));
        input_->reset(data, size);
        setStringSizeLimit(limit);
        setContainerSizeLimit(limit);
    }

    // Once the input has been read: nothing of it is kept.
    void release() { input_->reset(nullptr, 0); }

    std::uint32_t readFieldBegin(std::string&, TType& fieldType, std::int16_t& fieldId) {
        std::int8_t type = 0;
        std::uint32_t result = readByte(type);
        fieldType = checked(type);
        if (fieldType == T_STOP) {
            fieldId = 0;
            return result;
        }
        return result + readI16(fieldId);
    }
    std::uint32_t readMapBegin(TType& keyType, TType& valueType, std::uint32_t& size) {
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
    std::uint32_t readListBegin(TType& elementType, std::uint32_t& size) {
        return readElementsBegin<apache::thrift::protocol::TList>(elementType, size);
    }
    std::uint32_t readSetBegin(TType& elementType, std::uint32_t& size) {
        return readElementsBegin<apache::thrift::protocol::TSet>(elementType, size);
    }
    // A binary value straight into bytes.
    void readBytes(platform::Bytes& out) {
        std::int32_t size = 0;
        readI32(size);
        if (size < 0) throw apache::thrift::protocol::TProtocolException(
            apache::thrift::protocol::TProtocolException::NEGATIVE_SIZE);
        if (string_limit_ > 0 && size > string_limit_) {
            throw apache::thrift::protocol::TProtocolException(apache::thrift::protocol::TProtocolException::SIZE_LIMIT);
        }
        auto length = static_cast<std::uint32_t>(size);
        const std::uint8_t* data = trans_->borrow(nullptr, &length);
        if (!data) trans_->consume(static_cast<std::uint32_t>(size));  // fails: the input is shorter
        out.assign(data, data + size);
        trans_->consume(static_cast<std::uint32_t>(size));
    }

    std::uint32_t readFieldBegin_virt(std::string& name, TType& fieldType, std::int16_t& fieldId) override {
        return readFieldBegin(name, fieldType, fieldId);
    }
    std::uint32_t readMapBegin_virt(TType& keyType, TType& valueType, std::uint32_t& size) override {
        return readMapBegin(keyType, valueType, size);
    }
    std::uint32_t readListBegin_virt(TType& elementType, std::uint32_t& size) override {
        return readListBegin(elementType, size);
    }
    std::uint32_t readSetBegin_virt(TType& elementType, std::uint32_t& size) override {
        return readSetBegin(elementType, size);
    }
    std::uint32_t skip(TType type) { return apache::thrift::protocol::skip(static_cast<TProtocol&>(*this), type); }
    std::uint32_t skip_virt(TType type) override { return skip(type); }

private:
    explicit Reader(std::shared_ptr<InputBytes> input) : TBinaryProtocolT(input), input_(std::move(input)) {}
    static std::shared_ptr<InputBytes> makeInput(int maxNesting) {
        // Copied first: the runtime's constants have no definition to bind a
        // reference to.
        const int maxMessage = apache::thrift::TConfiguration::DEFAULT_MAX_MESSAGE_SIZE;
        const int maxFrame = apache::thrift::TConfiguration::DEFAULT_MAX_FRAME_SIZE;
        return std::make_shared<InputBytes>(
            std::make_shared<apache::thrift::TConfiguration>(maxMessage, maxFrame, maxNesting));
    }
    static TType checked(std::int8_t type) {
        if (type < T_STOP || type > apache::thrift::protocol::T_UTF16) {
            throw apache::thrift::protocol::TProtocolException(
                apache::thrift::protocol::TProtocolException::INVALID_DATA, "invalid type");
        }
        return static_cast<TType>(type);
    }
    // The head of a list or set: the element type and the size.
    template <class Container>
    std::uint32_t readElementsBegin(TType& elementType, std::uint32_t& size) {
        std::int8_t element = 0;
        std::uint32_t result = readByte(element);
        elementType = checked(element);
        result += readSize(size);
        Container container(elementType, size);
        checkReadBytesAvailable(container);
        return result;
    }
    std::uint32_t readSize(std::uint32_t& size) {
        std::int32_t declared = 0;
        std::uint32_t result = readI32(declared);
        if (declared < 0) {
            throw apache::thrift::protocol::TProtocolException(
                apache::thrift::protocol::TProtocolException::NEGATIVE_SIZE);
        }
        if (container_limit_ && declared > container_limit_) {
            throw apache::thrift::protocol::TProtocolException(apache::thrift::protocol::TProtocolException::SIZE_LIMIT);
        }
        size = static_cast<std::uint32_t>(declared);
        return result;
    }
    std::shared_ptr<InputBytes> input_;
};

template <class Protocol>
void writeBool(Protocol& out, const char* name, std::int16_t id, bool value) {
    out.writeFieldBegin(name, T_BOOL, id);
    out.writeBool(value);
    out.writeFieldEnd();
}

template <class Protocol>
void writeI32(Protocol& out, const char* name, std::int16_t id, std::int32_t value) {
    out.writeFieldBegin(name, T_I32, id);
    out.writeI32(value);
    out.writeFieldEnd();
}

template <class Protocol>
void writeI64(Protocol& out, const char* name, std::int16_t id, std::int64_t value) {
    out.writeFieldBegin(name, T_I64, id);
    out.writeI64(value);
    out.writeFieldEnd();
}

template <class Protocol>
void writeString(Protocol& out, const char* name, std::int16_t id, const std::string& value) {
    out.writeFieldBegin(name, T_STRING, id);
    out.writeString(value);
    out.writeFieldEnd();
}

inline void writeBinary(Writer& out, const char* name, std::int16_t id, const platform::Bytes& value) {
    Writer::checkedSize(value.size());
    out.writeFieldBegin(name, T_STRING, id);
    out.writeI32(static_cast<std::int32_t>(value.size()));
    out.writeBytes(value.data(), value.size());
    out.writeFieldEnd();
}

// Any other protocol codes a binary value its own way, from a string.
inline void writeBinary(TProtocol& out, const char* name, std::int16_t id, const platform::Bytes& value) {
    out.writeFieldBegin(name, T_STRING, id);
    out.writeBinary(std::string(reinterpret_cast<const char*>(value.data()), value.size()));
    out.writeFieldEnd();
}

template <class Protocol>
void writeMap(Protocol& out, const char* name, std::int16_t id, const KnPushStringMap& value) {
    out.writeFieldBegin(name, T_MAP, id);
    out.writeMapBegin(T_STRING, T_STRING, static_cast<std::uint32_t>(value.size()));
    for (const auto& [key, entry] : value) {
        out.writeString(key);
        out.writeString(entry);
    }
    out.writeMapEnd();
    out.writeFieldEnd();
}

template <class Protocol>
void writeList(Protocol& out, const char* name, std::int16_t id, const KnPushStringList& value) {
    out.writeFieldBegin(name, T_LIST, id);
    out.writeListBegin(T_STRING, static_cast<std::uint32_t>(value.size()));
    for (const auto& element : value) out.writeString(element);
    out.writeListEnd();
    out.writeFieldEnd();
}

template <class Protocol>
bool readBool(Protocol& in) {
    bool value = false;
    in.readBool(value);
    return value;
}

template <class Protocol>
std::int32_t readI32(Protocol& in) {
    std::int32_t value = 0;
    in.readI32(value);
    return value;
}

template <class Protocol>
std::int64_t readI64(Protocol& in) {
    std::int64_t value = 0;
    in.readI64(value);
    return value;
}

template <class Protocol>
std::string readString(Protocol& in) {
    std::string value;
    in.readString(value);
    return value;
}

inline platform::Bytes readBinary(Reader& in) {
    platform::Bytes value;
    in.readBytes(value);
    return value;
}

inline platform::Bytes readBinary(TProtocol& in) {
    std::string raw;
    in.readBinary(raw);
    const auto* data = reinterpret_cast<const std::uint8_t*>(raw.data());
    return platform::Bytes(data, data + raw.size());
}

// Neither reserves room for the size in the header: the entries are added as
// they are read, so a hostile count fails at the end of the input instead of
// allocating. A key that comes again replaces the earlier value.
template <class Protocol>
KnPushStringMap readMap(Protocol& in) {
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

template <class Protocol>
KnPushStringList readList(Protocol& in) {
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
