#pragma once

// Field writers and readers the message structs share, and the binary
// protocol writer and reader `encode` and `decode` use. Included only by the
// structs' sources: the Thrift runtime stays out of their public headers.
//
// The structs' generated bodies are templates over the protocol: with the
// `Writer` and `Reader` below every call is resolved at compile time (no
// virtual call per value), with any other protocol they go through
// `TProtocol`.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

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

// The binary protocol writing into memory the writer owns and reuses.
class Writer final : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TMemoryBuffer> {
public:
    Writer() : Writer(std::make_shared<apache::thrift::transport::TMemoryBuffer>()) {}

    // Raw bytes, as the body of a binary value.
    void writeBytes(const std::uint8_t* data, std::uint32_t size) { trans_->write(data, size); }
    // Starts a new output, keeping the memory of the last one.
    void restart() { buffer_->resetBuffer(); }
    void written(std::uint8_t** data, std::uint32_t* size) { buffer_->getBuffer(data, size); }
    // Once the output has been taken: a large message's memory is not kept
    // for the next one.
    void release() {
        if (buffer_->getBufferSize() > 64 * 1024) buffer_->resetBuffer(1024);
    }

private:
    explicit Writer(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer)
        : TBinaryProtocolT(buffer), buffer_(std::move(buffer)) {}
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer_;
};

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
    out.writeFieldBegin(name, T_STRING, id);
    out.writeI32(static_cast<std::int32_t>(value.size()));
    out.writeBytes(value.data(), static_cast<std::uint32_t>(value.size()));
    out.writeFieldEnd();
}

inline void writeBinary(TProtocol& out, const char* name, std::int16_t id, const platform::Bytes& value) {
    // The writer `encode` uses takes the bytes as they are; any other
    // protocol codes a binary value its own way, from a string.
    if (typeid(out) == typeid(Writer)) return writeBinary(static_cast<Writer&>(out), name, id, value);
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
