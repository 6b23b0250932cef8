#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace apache::thrift::protocol {
class TProtocol;
}
namespace knpush_wire {
class Reader;
class Writer;
}

// Every map of the knpush module maps texts to texts, every list holds texts.
using KnPushStringMap = std::map<std::string, std::string>;
using KnPushStringList = std::vector<std::string>;

// The shape every message struct of the knpush module shares.
//
// A struct holds each field as a value and a set flag. Only fields whose flag
// is on, and for texts, byte buffers, structs, maps and lists also whose value
// is present, are written. `read` stores every field the input carries that
// the struct knows with the right wire type, and skips anything else.
//
// The Thrift runtime reports malformed input by throwing; `read`, `write`,
// `encode` and `decode` turn every such exception into an error of
// kErrorDomain, so nothing is thrown out of a struct. A struct that fails to
// read keeps the fields it had stored before the error.
class KnPushStruct : public platform::KeyedCoding {
public:
    static constexpr const char* kErrorDomain = "KnPushStructErrorDomain";
    enum ErrorCode : std::int64_t {
        kErrorTruncated = 1,     // the input ended inside a value
        kErrorNegativeSize = 2,  // a string, map or list with a negative size
        kErrorSizeLimit = 3,     // a size larger than the input could hold
        kErrorBadData = 4,       // an unknown wire type or otherwise malformed input
        kErrorDepthLimit = 5,    // nested deeper than kMaxNesting
        kErrorNoMemory = 6,      // an allocation failed
        kErrorTransport = 7,     // any other failure of the buffer or the protocol
    };

    // `decode` refuses larger input at once.
    static constexpr std::size_t kMaxDecodeBytes = 16 * 1024 * 1024;
    // Structs, maps and lists nested deeper than this are refused while
    // decoding (the module itself nests at most four deep).
    static constexpr int kMaxNesting = 16;

    ~KnPushStruct() override = default;

    // The class name; also the struct name given to the protocol and the head
    // of the text form.
    virtual const char* structName() const = 0;
    std::string archiveClassName() const override { return structName(); }

    // Writes the struct with any Thrift protocol writer.
    [[nodiscard]] platform::Status write(apache::thrift::protocol::TProtocol& out) const;
    // Reads the struct from any Thrift protocol reader; its size limits are
    // the reader's. Bytes from outside go through `decode`.
    [[nodiscard]] platform::Status read(apache::thrift::protocol::TProtocol& in);

    // The struct on its own in the binary protocol (no message header).
    [[nodiscard]] platform::Result<platform::Bytes> encode() const;
    // Reads the struct from the binary protocol over `bytes`. String and
    // container sizes are bounded by the input's length, nesting by
    // kMaxNesting; nothing is allocated for a size the input cannot hold.
    [[nodiscard]] platform::Status decode(platform::ByteView bytes);

    // The text form as it appears inside another struct's text.
    virtual std::string text() const = 0;

protected:
    KnPushStruct() = default;
    KnPushStruct(const KnPushStruct&) = default;
    KnPushStruct& operator=(const KnPushStruct&) = default;

    // The generated bodies: they throw what the runtime throws. Each is one
    // body compiled for any protocol and for the binary protocol writer or
    // reader `encode` and `decode` use, whose calls are then resolved at
    // compile time.
    virtual void writeFields(apache::thrift::protocol::TProtocol& out) const = 0;
    virtual void writeFields(knpush_wire::Writer& out) const = 0;
    virtual void readFields(apache::thrift::protocol::TProtocol& in) = 0;
    virtual void readFields(knpush_wire::Reader& in) = 0;
    static void writeNested(const KnPushStruct& value, apache::thrift::protocol::TProtocol& out) {
        value.writeFields(out);
    }
    static void writeNested(const KnPushStruct& value, knpush_wire::Writer& out) { value.writeFields(out); }
    static void readNested(KnPushStruct& value, apache::thrift::protocol::TProtocol& in) {
        value.readFields(in);
    }
    static void readNested(KnPushStruct& value, knpush_wire::Reader& in) { value.readFields(in); }

    // Value forms of the text form.
    static std::string textOf(bool value);
    static std::string textOf(std::int32_t value);
    static std::string textOf(std::int64_t value);
    static std::string quoted(const std::optional<std::string>& value);
    static std::string quotedSecret(const std::optional<std::string>& value);
    static std::string quoted(const std::optional<platform::Bytes>& value);
    static std::string textOf(const std::shared_ptr<KnPushStruct>& value);
    static std::string textOf(const std::optional<KnPushStringMap>& value);
    static std::string textOf(const std::optional<KnPushStringList>& value);

    // Keyed-archive forms: absent object values are archived as null.
    static platform::Value archived(const std::optional<std::string>& value);
    static platform::Value archived(const std::optional<platform::Bytes>& value);
    static platform::Value archived(const std::shared_ptr<KnPushStruct>& value);
    static platform::Value archived(const std::optional<KnPushStringMap>& value);
    static platform::Value archived(const std::optional<KnPushStringList>& value);
    // Decoders of an archived value; none when the value is of another kind.
    // An object value archived as null decodes to a present "absent" value.
    static std::optional<bool> unarchivedBool(const platform::Value& value);
    static std::optional<std::int32_t> unarchivedI32(const platform::Value& value);
    static std::optional<std::int64_t> unarchivedI64(const platform::Value& value);
    static std::optional<std::optional<std::string>> unarchivedString(const platform::Value& value);
    static std::optional<std::optional<platform::Bytes>> unarchivedBytes(const platform::Value& value);
    static std::optional<std::optional<KnPushStringMap>> unarchivedMap(const platform::Value& value);
    static std::optional<std::optional<KnPushStringList>> unarchivedList(const platform::Value& value);
    template <class T>
    static std::optional<std::shared_ptr<T>> unarchivedStruct(const platform::Value& value) {
        if (value.isNull()) return std::shared_ptr<T>();
        auto decoded = platform::KeyedUnarchiver::decodeObjectOfClass<T>(value);
        if (!decoded) return std::nullopt;
        return decoded;
    }
};
