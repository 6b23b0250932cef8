/*
 * Codes message structs to and from the Thrift binary protocol, renders their values as text and
 * converts the values to and from keyed-archive form. Derived structs supply the field bodies. The
 * entry points here run those bodies inside a guard that turns exceptions into a status, so a body
 * may throw freely. Encoding and decoding borrow a coder kept per thread, whose scope lies inside
 * the guarded call, so it is released before an exception becomes an error. The text and archive
 * helpers hold no state. Text only goes out, while archived values can be read back with their
 * kind checked.
 */
#include "ZoPushSDK/protocol/KnPushStruct.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "ZoPushSDK/protocol/KnPushWire.h"
#include "platform/Encoding.h"

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using platform::Bytes;
using platform::Error;
using platform::Value;

namespace {

// Stands for an absent value in every text form; string and byte fields put it in quotes, while
// structs, maps and lists leave it bare.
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
    // The order of the handlers matters: the Thrift exceptions and bad_alloc all derive from
    // std::exception, so the general handler has to come last or it would swallow the specific
    // codes.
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
        // Protocol failures without a code of their own are reported as malformed data too.
        default:
            return decodeError(KnPushStruct::kErrorBadData, "malformed message");
        }
    } catch (const TTransportException& e) {
        // Separates input that ran out from other buffer failures. In a 20-byte input, a binary
        // value claiming 100 bytes exceeds the reader's limit and ends as kErrorSizeLimit; one
        // claiming 15 with only 5 left passes that limit and ends here as kErrorTruncated.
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

// A writer or reader of this thread, made once and reused; a coding that
// starts while another runs on the thread (none does today) makes its own.
template <class Coder, auto... Arguments>
class Reused {
public:
    // The first user on the thread borrows the shared coder and marks it busy; a nested user gets
    // a private one, so the outer coding's buffer or read position is left untouched.
    Reused() {
        if (!busy_) {
            busy_ = true;
            coder_ = &shared();
        } else {
            owned_ = std::make_unique<Coder>(Arguments...);
            coder_ = owned_.get();
        }
    }
    // Also runs while an exception unwinds, so a failed coding still frees the coder for the next
    // one. A private coder never set the flag, so it must not clear it.
    ~Reused() {
        if (owned_) return;
        // The writer drops a buffer above 64 KiB here, and the reader lets go of the caller's
        // input, which may not outlive the call.
        coder_->release();
        busy_ = false;
    }
    Reused(const Reused&) = delete;
    Reused& operator=(const Reused&) = delete;
    Coder& operator*() { return *coder_; }

private:
    static Coder& shared() {
        static thread_local Coder coder(Arguments...);
        return coder;
    }
    // One flag per thread and per coder type with its arguments, so a writer in use does not keep
    // a reader from being shared.
    static thread_local bool busy_;
    Coder* coder_ = nullptr;
    std::unique_ptr<Coder> owned_;
};
template <class Coder, auto... Arguments>
thread_local bool Reused<Coder, Arguments...>::busy_ = false;

void appendQuotedText(std::string& out, const std::string& text) {
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

// ---------------------------------------------------------------------------
// Protocol entry points.

platform::Status KnPushStruct::write(TProtocol& out) const {
    // On failure, whatever was written before the error stays in `out`; nothing is rolled back.
    return guarded([&] { writeFields(out); });
}

platform::Status KnPushStruct::read(TProtocol& in) {
    return guarded([&] { readFields(in); });
}

platform::Result<Bytes> KnPushStruct::encode() const {
    Bytes bytes;
    auto status = guarded([&] {
        Reused<knpush_wire::Writer> writer;
        (*writer).restart();
        writeFields(*writer);
        // The copy has to be made while the writer is still borrowed: its memory may be freed on
        // release and is overwritten by the next encoding on this thread.
        bytes.assign((*writer).data(), (*writer).data() + (*writer).size());
    });
    if (!status) return status.error();
    return bytes;
}

platform::Status KnPushStruct::decode(platform::ByteView bytes) {
    // Exactly 16777216 bytes still pass. The cap also keeps the length well within the 32-bit
    // signed limits the reader derives from it.
    if (bytes.size() > kMaxDecodeBytes) {
        return decodeError(kErrorSizeLimit, "message too large");
    }
    // Every size in the message is bounded by the message's own length: no
    // string, map or list can claim more than the bytes that came.
    return guarded([&] {
        Reused<knpush_wire::Reader, kMaxNesting> reader;
        // An empty span may hold no pointer at all: give the reader a real
        // (empty) place to read from.
        static const std::uint8_t nothing = 0;
        (*reader).reset(bytes.empty() ? &nothing : bytes.data(), bytes.size());
        readFields(*reader);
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
    // Only presence is tested, so a secret that is present but empty also shows as set.
    appendQuotedText(out, value ? kMasked : kNull);
    return out;
}

// Bytes appear as hex in angle brackets inside the quotes: the bytes 0x01 0x20 give "<0120>".
std::string KnPushStruct::quoted(const std::optional<Bytes>& value) {
    std::string out;
    appendQuotedText(out, value ? "<" + platform::hexEncode(*value) + ">" : kNull);
    return out;
}

// The nested struct's own text goes in without quotes, which sets it apart from a string field.
std::string KnPushStruct::textOf(const std::shared_ptr<KnPushStruct>& value) {
    return value ? value->text() : kNull;
}

// Entries come out in key order because the map is sorted, so equal maps give equal text, such as
// {"a":"1","b":"2"}. An empty map gives {}, unlike an absent one.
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

// Elements keep their order, as in ["b","a"]; an empty list gives [].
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

// The nested struct is archived as an object of its own, which unarchivedStruct decodes again by
// class.
Value KnPushStruct::archived(const std::shared_ptr<KnPushStruct>& value) {
    return value ? platform::KeyedArchiver::encodeObject(*value) : Value();
}

// Null is kept for an absent map; an empty one becomes an empty dictionary, so the two stay
// distinct when read back.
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
    // A number outside the 32-bit range is refused instead of being narrowed: 2147483648 gives no
    // value, while 2147483647 passes.
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*number);
}

std::optional<std::int64_t> KnPushStruct::unarchivedI64(const Value& value) { return value.asInt(); }

// The outer optional tells whether the kind was right, the inner one whether a value was there.
// Null therefore returns an engaged outer with an empty inner; returning nullopt for it would make
// an absent field look like a bad archive.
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
        // One entry that is not a string rejects the whole map, so a caller never receives part of
        // it.
        if (!text) return std::nullopt;
        out.emplace(key, *text);
    }
    return std::optional<KnPushStringMap>(std::move(out));
}

// Follows the map's rules: null means absent, and a single element of another kind refuses the
// entire list. The order of the elements is kept.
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
