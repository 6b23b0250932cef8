/*
 * Speaks D-Bus through sd-bus, whose library is loaded at run time. Values travel as Arg trees:
 * Reader builds them from received messages and writes them into outgoing ones. An open Bus has a
 * thread of its own that works the connection; other threads queue closures in State::work and
 * wake it through an eventfd. Replies and signals find their handlers by id in maps that
 * State::mutex guards. Closing stops the thread, fails the calls still pending and lets the
 * connection go last.
 */
#include "platform/DBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/SharedLibrary.h"
#include "platform/Thread.h"

namespace platform::dbus {

namespace {

// Where the system bus listens when no address is given.
constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";

// The binding's library is loaded when the first bus is opened (see
// SharedLibrary); a bus is only made once it is.
#define SD_BUS_FUNCTIONS(X) \
    X(sd_bus_add_match_async) X(sd_bus_call_async) X(sd_bus_flush_close_unref) X(sd_bus_get_events) \
    X(sd_bus_get_fd) X(sd_bus_get_timeout) X(sd_bus_message_append_basic) X(sd_bus_message_at_end) \
    X(sd_bus_message_close_container) X(sd_bus_message_enter_container) X(sd_bus_message_exit_container) \
    X(sd_bus_message_get_error) X(sd_bus_message_get_interface) X(sd_bus_message_get_member) \
    X(sd_bus_message_get_path) X(sd_bus_message_get_sender) X(sd_bus_message_is_method_error) \
    X(sd_bus_message_new_method_call) X(sd_bus_message_open_container) X(sd_bus_message_peek_type) \
    X(sd_bus_message_read_array) X(sd_bus_message_read_basic) X(sd_bus_message_unref) X(sd_bus_new) \
    X(sd_bus_open_system) X(sd_bus_process) X(sd_bus_set_address) X(sd_bus_set_bus_client) \
    X(sd_bus_slot_set_destroy_callback) X(sd_bus_slot_set_floating) X(sd_bus_slot_unref) X(sd_bus_start) \
    X(sd_bus_unref)
// The table is made from the list above, so a function called through sd() has to be named there
// first.
OMBRIK_LIBRARY_TABLE(SdBusApi, SD_BUS_FUNCTIONS)
#undef SD_BUS_FUNCTIONS

// None when the library can't be loaded.
const SdBusApi* loadSdBus() {
    return libraryTable<SdBusApi>({"libsystemd.so.0"});
}

// The functions, once a bus is open (every caller works on one).
const SdBusApi& sd() { return *loadSdBus(); }

}  // namespace

// ---- Arg -------------------------------------------------------------------------

#define ARG_SCALAR(NAME, KIND, SIG, FIELD, TYPE) \
    Arg Arg::NAME(TYPE v) {                      \
        Arg a;                                   \
        a.kind_ = Kind::KIND;                    \
        a.signature_ = SIG;                      \
        a.FIELD = v;                             \
        return a;                                \
    }
// Each value widens into a field shared by its family: signed kinds in intValue_, bytes and
// unsigned kinds in uintValue_. The as... methods and Reader::write pick the field by kind, so a
// new scalar has to agree with them. int16(-5) is kept as intValue_ -5 with signature "n".
ARG_SCALAR(byte, Byte, "y", uintValue_, std::uint8_t)
ARG_SCALAR(boolean, Bool, "b", boolValue_, bool)
ARG_SCALAR(int16, Int16, "n", intValue_, std::int16_t)
ARG_SCALAR(uint16, UInt16, "q", uintValue_, std::uint16_t)
ARG_SCALAR(int32, Int32, "i", intValue_, std::int32_t)
ARG_SCALAR(uint32, UInt32, "u", uintValue_, std::uint32_t)
ARG_SCALAR(int64, Int64, "x", intValue_, std::int64_t)
ARG_SCALAR(uint64, UInt64, "t", uintValue_, std::uint64_t)
ARG_SCALAR(dbl, Double, "d", doubleValue_, double)
#undef ARG_SCALAR

Arg Arg::string(std::string v) {
    Arg a;
    a.kind_ = Kind::String;
    a.signature_ = "s";
    a.text_ = std::move(v);
    return a;
}

// Shares string's storage in text_; just the kind and signature differ. The path's syntax isn't
// checked here.
Arg Arg::objectPath(std::string v) {
    Arg a = string(std::move(v));
    a.kind_ = Kind::ObjectPath;
    a.signature_ = "o";
    return a;
}

// A variant holds exactly one item. Its signature is "v" whatever is inside; the inner type is
// taken from the item when the variant is written.
Arg Arg::variant(Arg inner) {
    Arg a;
    a.kind_ = Kind::Variant;
    a.signature_ = "v";
    a.items_.push_back(std::move(inner));
    return a;
}

// The element signature is passed in rather than read off the first item, so that an empty array
// still has a type: array("s", {}) has signature "as". The items aren't checked against it.
Arg Arg::array(std::string elementSignature, std::vector<Arg> items) {
    Arg a;
    a.kind_ = Kind::Array;
    a.signature_ = "a" + elementSignature;
    a.items_ = std::move(items);
    return a;
}

// Makes one Arg per byte, so a byte array is walked like any other array; a large one costs far
// more memory than its bytes.
Arg Arg::bytes(const Bytes& v) {
    std::vector<Arg> items;
    items.reserve(v.size());
    for (auto b : v) items.push_back(byte(b));
    return array("y", std::move(items));
}

// The signature is joined from the fields' own, so it has to be built before they are moved away
// below. A uint32 and a string give "(us)".
Arg Arg::structure(std::vector<Arg> fields) {
    Arg a;
    a.kind_ = Kind::Struct;
    a.signature_ = "(";
    for (const auto& f : fields) a.signature_ += f.signature_;
    a.signature_ += ")";
    a.items_ = std::move(fields);
    return a;
}

// Entries keep the order given, and duplicate keys aren't merged. An empty list still has
// signature "a{sv}".
Arg Arg::propertyDict(std::vector<std::pair<std::string, Arg>> entries) {
    std::vector<Arg> items;
    for (auto& [key, value] : entries) {
        Arg entry;
        entry.kind_ = Kind::DictEntry;
        entry.signature_ = "{sv}";
        entry.items_.push_back(string(key));
        // The entry's signature promises a variant. A value that is one already goes in as it is;
        // wrapping it again would send a variant inside a variant.
        entry.items_.push_back(value.kind() == Kind::Variant ? std::move(value) : variant(std::move(value)));
        items.push_back(std::move(entry));
    }
    return array("{sv}", std::move(items));
}

// Answers a reference into this Arg, good for as long as this Arg is. The as... methods start
// here, so a value reads the same whether or not it came in a variant.
const Arg& Arg::unwrapped() const {
    const Arg* a = this;
    // Nested variants are read through as well.
    while (a->kind_ == Kind::Variant && a->items_.size() == 1) a = &a->items_[0];
    return *a;
}

// Numbers don't count as booleans: int32(1) gives none.
std::optional<bool> Arg::asBool() const {
    const Arg& a = unwrapped();
    if (a.kind_ != Kind::Bool) return std::nullopt;
    return a.boolValue_;
}

// Accepts every integer kind whose value fits, so callers needn't know which width the sender
// chose.
std::optional<std::int64_t> Arg::asInt() const {
    const Arg& a = unwrapped();
    switch (a.kind_) {
        case Kind::Int16: case Kind::Int32: case Kind::Int64: return a.intValue_;
        case Kind::Byte: case Kind::UInt16: case Kind::UInt32: return static_cast<std::int64_t>(a.uintValue_);
        case Kind::UInt64:
            // The upper half of the unsigned range would turn negative in the cast:
            // 9223372036854775808 gives none, 9223372036854775807 is answered as it is.
            if (a.uintValue_ > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(a.uintValue_);
        default: return std::nullopt;
    }
}

std::optional<std::uint64_t> Arg::asUInt() const {
    const Arg& a = unwrapped();
    switch (a.kind_) {
        case Kind::Byte: case Kind::UInt16: case Kind::UInt32: case Kind::UInt64: return a.uintValue_;
        case Kind::Int16: case Kind::Int32: case Kind::Int64:
            // A negative value gives none; the cast would turn -1 into 18446744073709551615.
            if (a.intValue_ < 0) return std::nullopt;
            return static_cast<std::uint64_t>(a.intValue_);
        default: return std::nullopt;
    }
}

// Integers aren't converted: int32(3) gives none.
std::optional<double> Arg::asDouble() const {
    const Arg& a = unwrapped();
    if (a.kind_ != Kind::Double) return std::nullopt;
    return a.doubleValue_;
}

// Object paths are accepted as text too, but a type signature isn't, though it also lies in text_.
std::optional<std::string> Arg::asString() const {
    const Arg& a = unwrapped();
    if (a.kind_ != Kind::String && a.kind_ != Kind::ObjectPath) return std::nullopt;
    return a.text_;
}

std::optional<std::string> Arg::asObjectPath() const {
    const Arg& a = unwrapped();
    if (a.kind_ != Kind::ObjectPath) return std::nullopt;
    return a.text_;
}

// Goes by the signature, not by the items, so an empty byte array gives empty Bytes while an empty
// array of another type gives none.
std::optional<Bytes> Arg::asBytes() const {
    const Arg& a = unwrapped();
    if (a.kind_ != Kind::Array || a.signature_ != "ay") return std::nullopt;
    Bytes out;
    out.reserve(a.items_.size());
    for (const auto& item : a.items_) out.push_back(static_cast<std::uint8_t>(item.uintValue_));
    return out;
}

// The elements must be plain strings or paths. Their text_ is read directly, which is why an array
// of variants ("av") is refused even when each one holds a string.
std::optional<std::vector<std::string>> Arg::asStrings() const {
    const Arg& a = unwrapped();
    if (a.kind_ != Kind::Array || (a.signature_ != "as" && a.signature_ != "ao")) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : a.items_) out.push_back(item.text_);
    return out;
}

// A dictionary is an array of two-item entries; the key's letter is the third character of its
// signature, as in "a{sv}". A key that comes twice keeps its last value. Values stay as sent, so
// in an "a{sv}" they are still variants.
std::optional<std::map<std::string, Arg>> Arg::asStringDict() const {
    const Arg& a = unwrapped();
    if (a.kind_ != Kind::Array || a.signature_.size() < 4 ||
        (a.signature_.compare(0, 3, "a{s") != 0 && a.signature_.compare(0, 3, "a{o") != 0))
        return std::nullopt;
    std::map<std::string, Arg> out;
    for (const auto& entry : a.items_) {
        if (entry.items_.size() != 2) return std::nullopt;
        out[entry.items_[0].text_] = entry.items_[1];
    }
    return out;
}

// Takes keys of the types q, y and u, whose values all lie in uintValue_. Dictionaries keyed by
// signed or 64-bit integers give none.
std::optional<std::map<std::uint64_t, Arg>> Arg::asIntDict() const {
    const Arg& a = unwrapped();
    if (a.kind_ != Kind::Array || a.signature_.size() < 4 ||
        (a.signature_.compare(0, 3, "a{q") != 0 && a.signature_.compare(0, 3, "a{y") != 0 &&
         a.signature_.compare(0, 3, "a{u") != 0))
        return std::nullopt;
    std::map<std::uint64_t, Arg> out;
    for (const auto& entry : a.items_) {
        if (entry.items_.size() != 2) return std::nullopt;
        out[entry.items_[0].uintValue_] = entry.items_[1];
    }
    return out;
}

// The argument's own signature must be "a{sv}": one wrapped in a variant has signature "v" and is
// refused, although asStringDict alone would look through it. An index past the end gives none.
std::optional<Properties> propertiesOf(const std::vector<Arg>& args, std::size_t index) {
    if (index >= args.size()) return std::nullopt;
    const Arg& a = args[index];
    if (a.signature() != "a{sv}") return std::nullopt;
    return a.asStringDict();
}

// ---- reading and writing messages -------------------------------------------------

// Nesting deeper than this is refused (the bus itself allows 64).
constexpr int kMaxDepth = 32;

// Converts between sd-bus messages and Arg trees, one switch for each direction; a new type needs
// a case in both. Reading moves the message's position on, so a message is read once, front to
// back.
struct Reader {
    static bool read(sd_bus_message* m, Arg& out, int depth) {
        // Variants can nest without the signature showing it, so the recursion counts as it goes.
        // An argument itself is at depth 0; a value at depth 33 fails the whole read.
        if (depth > kMaxDepth) return false;
        char type = 0;
        const char* contents = nullptr;
        // Zero means there is nothing left to read, which is a failure here: callers ask at_end
        // before they ask for a value. The contents are set for containers.
        if (sd().sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
        switch (type) {
            case 'y': { std::uint8_t v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::byte(v); return true; }
            // sd-bus stores a boolean as an int, so it needs an int to write into; a bool would be
            // too small.
            case 'b': { int v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::boolean(v != 0); return true; }
            case 'n': { std::int16_t v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::int16(v); return true; }
            case 'q': { std::uint16_t v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::uint16(v); return true; }
            case 'i': { std::int32_t v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::int32(v); return true; }
            // The descriptor belongs to the message and is closed with it, so its number isn't
            // handed on. The -1 keeps the argument's place, so those after it keep their index.
            case 'h': { int v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::int32(-1); return true; }
            case 'u': { std::uint32_t v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::uint32(v); return true; }
            case 'x': { std::int64_t v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::int64(v); return true; }
            case 't': { std::uint64_t v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::uint64(v); return true; }
            case 'd': { double v; if (sd().sd_bus_message_read_basic(m, type, &v) < 0) return false; out = Arg::dbl(v); return true; }
            // The text points into the message, so it is copied into the Arg before the message
            // goes.
            case 's': case 'o': case 'g': {
                const char* v = nullptr;
                if (sd().sd_bus_message_read_basic(m, type, &v) < 0 || !v) return false;
                out = type == 'o' ? Arg::objectPath(v) : Arg::string(v);
                // Built as a string, then marked as a signature, so that writing it back uses type
                // 'g'.
                if (type == 'g') {
                    out.kind_ = Arg::Kind::Signature;
                    out.signature_ = "g";
                }
                return true;
            }
            case 'a': {
                // Bytes are fetched as one block instead of one sd-bus call per element. The block
                // lies inside the message and is copied at once.
                if (std::string(contents) == "y") {
                    const void* data = nullptr;
                    std::size_t size = 0;
                    if (sd().sd_bus_message_read_array(m, 'y', &data, &size) < 0) return false;
                    const auto* p = static_cast<const std::uint8_t*>(data);
                    out = Arg::bytes(Bytes(p, p + size));
                    return true;
                }
                return readContainer(m, type, contents, Arg::Kind::Array, std::string("a") + contents, out, depth);
            }
            case 'r':
                // sd-bus gives a struct's contents without its brackets, "us" for "(us)". They are
                // put back so the signature equals the one Arg::structure makes; write cuts them
                // off again.
                return readContainer(m, type, contents, Arg::Kind::Struct, std::string("(") + contents + ")", out, depth);
            case 'e':
                return readContainer(m, type, contents, Arg::Kind::DictEntry, std::string("{") + contents + "}", out, depth);
            case 'v':
                return readContainer(m, type, contents, Arg::Kind::Variant, "v", out, depth);
            default:
                return false;
        }
    }

    // Fills a local Arg and hands it over at the end, so `out` is unchanged when the read fails.
    // The message is then left inside the container and can't be read on.
    static bool readContainer(sd_bus_message* m, char type, const char* contents, Arg::Kind kind,
                              std::string signature, Arg& out, int depth) {
        if (sd().sd_bus_message_enter_container(m, type, contents) <= 0) return false;
        Arg a;
        a.kind_ = kind;
        a.signature_ = std::move(signature);
        for (;;) {
            // False asks about the end of the container just entered; readAll passes true to ask
            // about the whole message.
            const int end = sd().sd_bus_message_at_end(m, false);
            if (end < 0) return false;
            if (end > 0) break;
            Arg item;
            if (!read(m, item, depth + 1)) return false;
            a.items_.push_back(std::move(item));
        }
        if (sd().sd_bus_message_exit_container(m) < 0) return false;
        out = std::move(a);
        return true;
    }

    // Appends one Arg per argument; a message without arguments succeeds and adds none. On failure
    // `out` keeps the arguments read before the bad one, so callers have to discard them.
    static bool readAll(sd_bus_message* m, std::vector<Arg>& out) {
        for (;;) {
            const int end = sd().sd_bus_message_at_end(m, true);
            if (end < 0) return false;
            if (end > 0) return true;
            Arg a;
            if (!read(m, a, 0)) return false;
            out.push_back(std::move(a));
        }
    }

    // Gives sd-bus's negative errno on failure, leaving a half-built message that has to be
    // dropped. Each number goes through a local of its exact type, because sd-bus reads as many
    // bytes at the pointer as the type letter says.
    static int write(sd_bus_message* m, const Arg& a) {
        switch (a.kind_) {
            case Arg::Kind::Byte: { std::uint8_t v = static_cast<std::uint8_t>(a.uintValue_); return sd().sd_bus_message_append_basic(m, 'y', &v); }
            case Arg::Kind::Bool: { int v = a.boolValue_; return sd().sd_bus_message_append_basic(m, 'b', &v); }
            case Arg::Kind::Int16: { std::int16_t v = static_cast<std::int16_t>(a.intValue_); return sd().sd_bus_message_append_basic(m, 'n', &v); }
            case Arg::Kind::UInt16: { std::uint16_t v = static_cast<std::uint16_t>(a.uintValue_); return sd().sd_bus_message_append_basic(m, 'q', &v); }
            case Arg::Kind::Int32: { std::int32_t v = static_cast<std::int32_t>(a.intValue_); return sd().sd_bus_message_append_basic(m, 'i', &v); }
            case Arg::Kind::UInt32: { std::uint32_t v = static_cast<std::uint32_t>(a.uintValue_); return sd().sd_bus_message_append_basic(m, 'u', &v); }
            case Arg::Kind::Int64: { std::int64_t v = a.intValue_; return sd().sd_bus_message_append_basic(m, 'x', &v); }
            case Arg::Kind::UInt64: { std::uint64_t v = a.uintValue_; return sd().sd_bus_message_append_basic(m, 't', &v); }
            case Arg::Kind::Double: { double v = a.doubleValue_; return sd().sd_bus_message_append_basic(m, 'd', &v); }
            case Arg::Kind::String: return sd().sd_bus_message_append_basic(m, 's', a.text_.c_str());
            case Arg::Kind::ObjectPath: return sd().sd_bus_message_append_basic(m, 'o', a.text_.c_str());
            case Arg::Kind::Signature: return sd().sd_bus_message_append_basic(m, 'g', a.text_.c_str());
            // sd-bus wants the contents without the container's own marks: "a{sv}" opens as 'a'
            // with "{sv}", and "(us)" as 'r' with "us".
            case Arg::Kind::Array: return writeContainer(m, 'a', a.signature_.substr(1), a.items_);
            case Arg::Kind::Struct: return writeContainer(m, 'r', a.signature_.substr(1, a.signature_.size() - 2), a.items_);
            case Arg::Kind::DictEntry: return writeContainer(m, 'e', a.signature_.substr(1, a.signature_.size() - 2), a.items_);
            case Arg::Kind::Variant:
                // The inner value supplies the contents signature, so without exactly one item
                // there is none to open with. variant(uint32(7)) opens as 'v' with "u".
                if (a.items_.size() != 1) return -EINVAL;
                return writeContainer(m, 'v', a.items_[0].signature_, a.items_);
        }
        return -EINVAL;
    }

    // Opens with the declared contents, not with what the items are, so an empty array is sent
    // with its type. The first error ends the writing with the container still open.
    static int writeContainer(sd_bus_message* m, char type, const std::string& contents, const std::vector<Arg>& items) {
        int r = sd().sd_bus_message_open_container(m, type, contents.c_str());
        if (r < 0) return r;
        for (const auto& item : items)
            if ((r = write(m, item)) < 0) return r;
        return sd().sd_bus_message_close_container(m);
    }
};

// ---- the bus ------------------------------------------------------------------------

namespace {

// For failures found on this side, which carry just a description. An error sent as a reply also
// has its name and message, which call puts in.
Error ownError(std::int64_t code, const std::string& text) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, Value(text));
    return Error(kErrorDomain, code, std::move(info));
}

// sd-bus answers null for a header field the message lacks, as a reply has no member; such a field
// becomes empty text. The arguments are left for the caller to read.
Message headerOf(sd_bus_message* m) {
    Message out;
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    out.sender = text(sd().sd_bus_message_get_sender(m));
    out.path = text(sd().sd_bus_message_get_path(m));
    out.interface = text(sd().sd_bus_message_get_interface(m));
    out.member = text(sd().sd_bus_message_get_member(m));
    return out;
}

}  // namespace

// What the Bus and its thread share. The mutex guards the queue, the ids, both maps, the dropped
// slots and, once the thread runs, the wake-up. The connection isn't guarded: it is the bus
// thread's alone until that thread is done with it.
struct Bus::State {
    sd_bus* bus = nullptr;
    int wake = -1;
    Thread thread;
    std::atomic<bool> closing{false};
    // A plain bool will do: it is written before the atomic `closing` is set and read after
    // `closing` was seen set.
    bool closedOnThread = false;
    std::once_flag closed;

    std::mutex mutex;
    std::deque<std::function<void()>> work;
    // Calls and matches draw from the same counter. It starts at 1, so call can use 0 for a call
    // that was not registered.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, ReplyHandler> pending;
    // The slot is null until the bus thread has installed the rule.
    struct Match {
        SignalHandler handler;
        sd_bus_slot* slot = nullptr;
    };
    std::map<std::uint64_t, Match> matches;
    // Slots of removed matches, for the bus thread to drop.
    std::vector<sd_bus_slot*> droppedSlots;

    // Wakes the bus thread (under the mutex: never once the wake-up is
    // closed, so a descriptor reused since is never written to).
    void wakeLocked() {
        // The descriptor is -1 once release has closed it.
        if (wake < 0) return;
        // Adds one to the eventfd's counter. Wake-ups that come before the thread reads it merge
        // into one.
        const std::uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    }

    // Drops the slots of removed matches; on the bus thread, or once it has
    // ended.
    void dropRemovedSlots() {
        std::vector<sd_bus_slot*> slots;
        {
            std::lock_guard lock(mutex);
            // Taken out under the lock and dropped after it, so that the mutex isn't held during
            // calls into sd-bus.
            slots.swap(droppedSlots);
        }
        for (auto* slot : slots) sd().sd_bus_slot_unref(slot);
    }

    // Lets the connection go, with every slot that holds it: run once the
    // bus thread is done with it (after joining it, or by the thread itself
    // when it was closed from one of its own handlers).
    void release() {
        std::map<std::uint64_t, Match> ended;
        {
            std::lock_guard lock(mutex);
            ended.swap(matches);
            // Work still queued would run on a connection that is about to go, so it is dropped
            // unrun.
            work.clear();
            ::close(wake);
            wake = -1;
        }
        // A match's slot holds a reference to the connection, so the slots go first; otherwise the
        // connection would outlive its release.
        for (auto& [id, match] : ended)
            if (match.slot) sd().sd_bus_slot_unref(match.slot);
        dropRemovedSlots();
        sd().sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }

    // Handlers answer from here; a handler is taken out before it runs.
    ReplyHandler takePending(std::uint64_t id) {
        // The reply, a failed send, a lost connection and the close all compete for the handler;
        // whichever removes it from the map runs it, so it answers once. It runs outside the lock
        // and may make further calls.
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return nullptr;
        auto handler = std::move(it->second);
        pending.erase(it);
        return handler;
    }
};

namespace {

// What sd-bus hands back to a callback. It carries an id rather than the handler, so a call
// answered or a match removed in the meantime is simply not found. The slot's destroy callback
// frees it.
struct Cookie {
    Bus::State* state;
    std::uint64_t id;
};

}  // namespace

Bus::Bus(std::shared_ptr<State> state) : state_(std::move(state)) {}

// A handler may drop the last reference to the Bus on the bus thread itself; close handles that
// case without joining.
Bus::~Bus() { close(); }

// The opener stores the new connection through its pointer and answers a negative errno on
// failure. The Bus returned has its thread running already.
Result<std::shared_ptr<Bus>> Bus::open(std::function<int(void**)> opener) {
    // Has to come before the opener runs: the openers call through sd(), which dereferences the
    // table unchecked.
    if (!loadSdBus()) return ownError(kErrorNoConnection, "cannot reach the bus: no D-Bus library");
    sd_bus* bus = nullptr;
    const int r = opener(reinterpret_cast<void**>(&bus));
    if (r < 0 || !bus) return ownError(kErrorNoConnection, std::string("cannot reach the bus: ") + strerror(-r));
    auto state = std::make_shared<State>();
    state->bus = bus;
    // Made before the thread starts, so the thread and the first submit both find it ready.
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) {
        sd().sd_bus_flush_close_unref(bus);
        return ownError(kErrorNoConnection, "cannot make the bus thread's wake-up");
    }
    auto made = std::shared_ptr<Bus>(new Bus(state));
    State* s = state.get();
    // The closure shares ownership of the state. A close from a handler doesn't join the thread,
    // so the Bus may be gone while the loop still has to finish.
    s->thread.start("dbus", [s, keep = state]() mutable {
        pollfd fds[2];
        while (!s->closing.load()) {
            std::deque<std::function<void()>> work;
            {
                std::lock_guard lock(s->mutex);
                // The whole queue is taken at once and run without the mutex, which work items
                // lock themselves. Work added from here on has its wake-up counted, so the poll
                // below returns at once for it.
                work.swap(s->work);
            }
            s->dropRemovedSlots();
            for (auto& w : work) w();
            int r;
            // Each call handles at most one step and is positive while there may be more, so it is
            // repeated until nothing is left. Reply and signal handlers run inside it, and one of
            // them may close the bus.
            while ((r = sd().sd_bus_process(s->bus, nullptr)) > 0) {
                if (s->closing.load()) break;
            }
            if (r < 0) {
                // The connection is gone: every pending call fails.
                std::map<std::uint64_t, ReplyHandler> pending;
                {
                    std::lock_guard lock(s->mutex);
                    pending.swap(s->pending);
                }
                for (auto& [id, handler] : pending)
                    if (handler) handler(ownError(kErrorNoConnection, "the bus connection ended"));
            }
            // The descriptor, events and deadline are asked for on each pass, because what sd-bus
            // waits for changes as it works.
            fds[0].fd = sd().sd_bus_get_fd(s->bus);
            const int events = sd().sd_bus_get_events(s->bus);
            fds[0].events = static_cast<short>(events > 0 ? events : 0);
            fds[0].revents = 0;
            fds[1].fd = s->wake;
            fds[1].events = POLLIN;
            fds[1].revents = 0;
            // -1 waits without limit, until traffic or a wake-up. After an error the wait is a
            // second at most.
            int timeoutMs = r < 0 ? 1000 : -1;
            std::uint64_t until = 0;
            // The deadline is an absolute time in microseconds on the monotonic clock, so it is
            // compared with that clock; UINT64_MAX means there is none.
            if (r >= 0 && sd().sd_bus_get_timeout(s->bus, &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                            static_cast<std::uint64_t>(now.tv_nsec / 1000);
                // Rounded up to whole milliseconds: with 1500 us left, (1500 + 999) / 1000 gives
                // 2. Rounding down would wake the loop before the deadline with nothing to do. The
                // cap of 60000 keeps the value within an int, and a longer wait just takes another
                // pass.
                timeoutMs = until <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000));
            }
            poll(fds, fds[0].fd >= 0 ? 2 : 1, timeoutMs);
            if (fds[1].revents & POLLIN) {
                // One read sets the counter back to zero, however many wake-ups it held. Unread,
                // it would make every later poll return at once.
                std::uint64_t count;
                (void)!read(s->wake, &count, sizeof count);
            }
        }
        // Closed from one of its own handlers: the connection is let go
        // here, once that handler has returned.
        if (s->closedOnThread) s->release();
        keep.reset();  // the state may end here, with this thread let go
    });
    return made;
}

Result<std::shared_ptr<Bus>> Bus::system() {
    // Without an address of its own the system bus is the system's socket.
    // When that isn't there nothing could answer, and the binding's library
    // (and the several it loads) isn't loaded only to say so.
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // An empty address counts as unset. With an address given the socket isn't checked, since the
    // bus may listen elsewhere.
    if ((!address || !*address) && ::access(kSystemBusSocket, F_OK) != 0) {
        return ownError(kErrorNoConnection, std::string("cannot reach the bus: ") + strerror(errno));
    }
    return open([](void** bus) { return sd().sd_bus_open_system(reinterpret_cast<sd_bus**>(bus)); });
}

Result<std::shared_ptr<Bus>> Bus::atAddress(const std::string& address) {
    return open([address](void** out) {
        sd_bus* bus = nullptr;
        int r = sd().sd_bus_new(&bus);
        if (r < 0) return r;
        // Both settings have to be made before the start, as sd-bus refuses them afterwards. Being
        // a bus client makes it register with the bus daemon and get a name of its own.
        if ((r = sd().sd_bus_set_address(bus, address.c_str())) < 0 || (r = sd().sd_bus_set_bus_client(bus, 1)) < 0 ||
            (r = sd().sd_bus_start(bus)) < 0) {
            // The half-made connection is dropped here, and `out` stays null, so open has nothing
            // to clean up.
            sd().sd_bus_unref(bus);
            return r;
        }
        *out = bus;
        return 0;
    });
}

// Work runs on the bus thread in the order submitted. Submitted from that thread, it waits for the
// loop's next pass instead of running inside the caller.
void Bus::submit(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
    state_->wakeLocked();
}

bool Bus::isBusThread() const { return state_->thread.isCurrent(); }

// Runs once; a second thread that calls it meanwhile waits until the first is through. Called off
// the bus thread, it returns with the thread ended and the connection gone.
void Bus::close() {
    State* s = state_.get();
    if (!s) return;
    std::call_once(s->closed, [this, s] {
        const bool onThread = s->thread.isCurrent();
        // Told before the thread can see the close.
        s->closedOnThread = onThread;
        s->closing.store(true);
        {
            std::lock_guard lock(s->mutex);
            // Without this the thread could sleep in its poll with no limit, and the join below
            // would not return.
            s->wakeLocked();
        }
        // A thread can't join itself, so a close from a handler leaves the loop to end on its own.
        if (!onThread) s->thread.join();
        // Off the bus thread, the join has ruled out further replies by now. The handlers left
        // over run on the closing thread, without the mutex.
        std::map<std::uint64_t, ReplyHandler> pending;
        {
            std::lock_guard lock(s->mutex);
            pending.swap(s->pending);
            s->work.clear();
        }
        for (auto& [id, handler] : pending)
            if (handler) handler(ownError(kErrorNoConnection, "the bus connection was closed"));
        // From a handler the thread lets the connection go once the handler
        // has returned.
        if (!onThread) s->release();
    });
}

// The handler is registered before anything is sent, so no reply can come in unknown. It runs on
// the bus thread with the reply or an error, on the closing thread when the bus closes first, or
// right here when it was closed already.
void Bus::call(const std::string& destination, const std::string& path, const std::string& interface,
               const std::string& member, std::vector<Arg> args, ReplyHandler handler, double timeoutSeconds) {
    State* s = state_.get();
    std::uint64_t id = 0;
    {
        // Checked under the lock the close takes the pending calls under, so
        // a call made while another thread closes is answered either way.
        std::lock_guard lock(s->mutex);
        if (!s->closing.load()) {
            id = s->nextId++;
            // The handler is moved away just in this branch, so it is still whole for the answer
            // below when the bus was closing.
            s->pending[id] = std::move(handler);
        }
    }
    if (id == 0) {
        if (handler) handler(ownError(kErrorNoConnection, "the bus connection was closed"));
        return;
    }
    // The strings and arguments are captured by value, since the caller may have returned before
    // this runs. The raw state pointer holds because the thread running this shares ownership of
    // the state.
    submit([s, id, destination, path, interface, member, args = std::move(args), timeoutSeconds] {
        sd_bus_message* m = nullptr;
        // D-Bus lets a call leave its interface out, which sd-bus takes as null; an empty name
        // would be invalid.
        int r = sd().sd_bus_message_new_method_call(s->bus, &m, destination.c_str(), path.c_str(),
                                               interface.empty() ? nullptr : interface.c_str(), member.c_str());
        // The first failure ends the loop and stays in `r`, which skips the sending and reaches
        // the answer at the end.
        for (std::size_t i = 0; r >= 0 && i < args.size(); ++i) r = Reader::write(m, args[i]);
        if (r >= 0) {
            auto* cookie = new Cookie{s, id};
            // sd-bus takes 0 as its own default time-out, so zero or negative seconds mean that
            // default, not an instant failure. 2.5 seconds become 2500000.
            const std::uint64_t usec = timeoutSeconds <= 0 ? 0 : static_cast<std::uint64_t>(timeoutSeconds * 1e6);
            sd_bus_slot* slot = nullptr;
            r = sd().sd_bus_call_async(
                s->bus, &slot, m,
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
                    auto* c = static_cast<Cookie*>(userdata);
                    auto h = c->state->takePending(c->id);
                    if (!h) return 0;
                    // A call that ran out of time also arrives here, as an error reply that sd-bus
                    // makes itself.
                    if (sd().sd_bus_message_is_method_error(reply, nullptr)) {
                        const sd_bus_error* e = sd().sd_bus_message_get_error(reply);
                        const std::string name = e && e->name ? e->name : "";
                        const std::string text = e && e->message ? e->message : "";
                        Value info = Value::dictionary();
                        info.set("name", Value(name));
                        info.set("message", Value(text));
                        info.set(Error::kLocalizedDescriptionKey, Value(name + ": " + text));
                        // These two names become kErrorTimedOut; other error replies become
                        // kErrorRemote, with their name kept in the info.
                        const bool timedOut = name == "org.freedesktop.DBus.Error.NoReply" ||
                                              name == "org.freedesktop.DBus.Error.Timeout";
                        h(Error(kErrorDomain, timedOut ? kErrorTimedOut : kErrorRemote, std::move(info)));
                        return 0;
                    }
                    Message out = headerOf(reply);
                    // A reply that can be read just in part is refused whole, so a handler doesn't
                    // mistake missing arguments for a short reply.
                    if (!Reader::readAll(reply, out.args)) {
                        h(ownError(kErrorBadReply, "a reply that could not be read"));
                        return 0;
                    }
                    h(std::move(out));
                    return 0;
                },
                cookie, usec);
            if (r < 0) {
                // No slot was made, so no destroy callback will free the cookie.
                delete cookie;
            } else {
                // The cookie goes with the slot: after the reply, or with the
                // connection when no reply ever came.
                sd().sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<Cookie*>(userdata); });
                // Floating hands the slot to the connection, so the reference held here can be
                // dropped next. In the other order the unref would end the slot and cancel the
                // call.
                sd().sd_bus_slot_set_floating(slot, 1);
                sd().sd_bus_slot_unref(slot);
            }
        }
        // The pending call keeps what it needs of the message. When the message couldn't be made
        // this is null, which sd-bus's unref accepts.
        sd().sd_bus_message_unref(m);
        if (r < 0)
            if (auto h = s->takePending(id)) h(ownError(kErrorNoConnection, std::string("cannot send: ") + strerror(-r)));
    });
}

Result<Message> Bus::callAndWait(const std::string& destination, const std::string& path, const std::string& interface,
                                 const std::string& member, std::vector<Arg> args, double timeoutSeconds) {
    // The reply is delivered by the bus thread, so waiting there would keep it from ever coming.
    if (isBusThread()) return ownError(kErrorNoConnection, "a blocking call on the bus thread");
    // Shared, because a std::function has to be copyable and a promise isn't.
    auto promise = std::make_shared<std::promise<Result<Message>>>();
    auto future = promise->get_future();
    call(destination, path, interface, member, std::move(args),
         [promise](Result<Message> reply) { promise->set_value(std::move(reply)); }, timeoutSeconds);
    // The wait relies on call answering its handler on failure, time-out and close as well as on a
    // reply.
    return future.get();
}

// False covers both a name without an owner and a question that failed or timed out; the two can't
// be told apart here.
bool Bus::hasOwner(const std::string& name, double timeoutSeconds) {
    auto reply = callAndWait("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             {Arg::string(name)}, timeoutSeconds);
    if (!reply || reply->args.empty()) return false;
    return reply->args[0].asBool().value_or(false);
}

// The interface asked about travels as an argument; the call itself goes to the standard
// Properties interface. The handler runs where call's handlers run.
void Bus::getAll(const std::string& destination, const std::string& path, const std::string& interface,
                 std::function<void(Result<Properties>)> handler) {
    call(destination, path, "org.freedesktop.DBus.Properties", "GetAll", {Arg::string(interface)},
         [handler = std::move(handler)](Result<Message> reply) {
             if (!reply) return handler(reply.error());
             auto props = propertiesOf(reply->args, 0);
             if (!props) return handler(ownError(kErrorBadReply, "properties of the wrong type"));
             handler(std::move(*props));
         });
}

Result<Arg> Bus::getProperty(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& name, double timeoutSeconds) {
    auto reply = callAndWait(destination, path, "org.freedesktop.DBus.Properties", "Get",
                             {Arg::string(interface), Arg::string(name)}, timeoutSeconds);
    if (!reply) return reply.error();
    if (reply->args.empty()) return ownError(kErrorBadReply, "a property reply without its value");
    // The value comes wrapped in a variant. It is answered unwrapped and as a copy, since the
    // reply ends with this method.
    return reply->args[0].unwrapped();
}

// The id comes back at once, while the rule is installed later on the bus thread; signals sent
// before that don't reach the handler. The handler runs on the bus thread.
std::uint64_t Bus::addMatch(const std::string& rule, SignalHandler handler) {
    State* s = state_.get();
    std::uint64_t id;
    {
        std::lock_guard lock(s->mutex);
        id = s->nextId++;
        s->matches[id].handler = std::move(handler);
    }
    submit([s, id, rule] {
        {
            std::lock_guard lock(s->mutex);
            if (!s->matches.count(id)) return;  // removed before it was installed
        }
        auto* cookie = new Cookie{s, id};
        sd_bus_slot* slot = nullptr;
        const int r = sd().sd_bus_add_match_async(
            s->bus, &slot, rule.c_str(),
            [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
                auto* c = static_cast<Cookie*>(userdata);
                SignalHandler h;
                {
                    std::lock_guard lock(c->state->mutex);
                    auto it = c->state->matches.find(c->id);
                    if (it == c->state->matches.end()) return 0;
                    // Copied rather than taken, as it serves every later signal too. It runs
                    // without the mutex, so it may call removeMatch itself. A removal by another
                    // thread after this copy doesn't stop the call under way.
                    h = it->second.handler;
                }
                Message out = headerOf(m);
                // A signal whose arguments can't be read reaches the handler
                // without them; the handler's own checks refuse it.
                if (!Reader::readAll(m, out.args)) out.args.clear();
                if (h) h(out);
                return 0;
            },
            nullptr, cookie);
        if (r < 0) {
            delete cookie;
            return;
        }
        sd().sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<Cookie*>(userdata); });
        {
            std::lock_guard lock(s->mutex);
            auto it = s->matches.find(id);
            if (it != s->matches.end()) {
                // The match now owns the slot's reference. Unlike a call's slot it isn't made
                // floating, so removeMatch can end this one rule while the connection goes on.
                it->second.slot = slot;
                return;
            }
        }
        sd().sd_bus_slot_unref(slot);  // removed while it was being installed
    });
    return id;
}

// An id that is unknown or already removed is ignored. Once the entry is erased, later signals
// find no handler.
void Bus::removeMatch(std::uint64_t id) {
    State* s = state_.get();
    {
        std::lock_guard lock(s->mutex);
        auto it = s->matches.find(id);
        if (it == s->matches.end()) return;
        sd_bus_slot* slot = it->second.slot;
        s->matches.erase(it);
        // The rule isn't installed yet. The work that installs it finds the entry gone and either
        // doesn't start or drops its new slot itself.
        if (!slot) return;
        // The slot is the bus thread's to drop, or the close's when the
        // thread has ended first: either way it goes, and the connection it
        // holds with it.
        s->droppedSlots.push_back(slot);
        // Wakes the thread so that the slot is dropped now rather than at the next traffic.
        s->wakeLocked();
    }
}

}  // namespace platform::dbus
