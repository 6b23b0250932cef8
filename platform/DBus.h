#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

// The platform's one D-Bus binding, for the system services it speaks to
// (the Bluetooth daemon, the network manager, the location service). Only
// platform code uses it.
//
// A Bus is one connection with a thread of its own that does all the
// connection's work; replies and signals are handed to callbacks on that
// thread, which should only read them and hand the news on. Values read from
// the bus are checked: every typed read answers none for a value of another
// type, so a service that sends something unexpected gets an error, never a
// crash.
namespace platform::dbus {

// Error domain of failed calls: the code is kErrorRemote with the service's
// error name and message in the user info ("name", "message"), or one of the
// binding's own codes.
constexpr const char* kErrorDomain = "DBusErrorDomain";
constexpr std::int64_t kErrorRemote = 1;       // the service answered an error
constexpr std::int64_t kErrorNoConnection = 2; // the bus is closed or unreachable
constexpr std::int64_t kErrorBadReply = 3;     // a reply of the wrong shape
constexpr std::int64_t kErrorTimedOut = 4;

// One value of a message, as read or to be written.
class Arg {
public:
    enum class Kind {
        Byte, Bool, Int16, UInt16, Int32, UInt32, Int64, UInt64, Double,
        String, ObjectPath, Signature, Array, Struct, DictEntry, Variant,
    };

    Arg() = default;
    static Arg byte(std::uint8_t v);
    static Arg boolean(bool v);
    static Arg int16(std::int16_t v);
    static Arg uint16(std::uint16_t v);
    static Arg int32(std::int32_t v);
    static Arg uint32(std::uint32_t v);
    static Arg int64(std::int64_t v);
    static Arg uint64(std::uint64_t v);
    static Arg dbl(double v);
    static Arg string(std::string v);
    static Arg objectPath(std::string v);
    static Arg variant(Arg inner);
    // An array of the element signature ("y", "s", "{sv}", ...).
    static Arg array(std::string elementSignature, std::vector<Arg> items);
    static Arg bytes(const Bytes& v);
    // A struct of the fields.
    static Arg structure(std::vector<Arg> fields);
    // a{sv}
    static Arg propertyDict(std::vector<std::pair<std::string, Arg>> entries);

    Kind kind() const { return kind_; }
    // The value's full type signature ("s", "a{sv}", "(tt)").
    const std::string& signature() const { return signature_; }
    const std::vector<Arg>& items() const { return items_; }

    // Typed reads; none for a value of another type. A variant is read
    // through.
    std::optional<bool> asBool() const;
    // Any integer type (byte included).
    std::optional<std::int64_t> asInt() const;
    std::optional<std::uint64_t> asUInt() const;
    std::optional<double> asDouble() const;
    // A string or an object path.
    std::optional<std::string> asString() const;
    std::optional<std::string> asObjectPath() const;
    // An array of bytes.
    std::optional<Bytes> asBytes() const;
    // An array of strings or object paths.
    std::optional<std::vector<std::string>> asStrings() const;
    // A dictionary with string or object-path keys (a{s...}, a{o...});
    // variants stay as they are.
    std::optional<std::map<std::string, Arg>> asStringDict() const;
    // A dictionary with integer keys (a{q...}, a{y...}).
    std::optional<std::map<std::uint64_t, Arg>> asIntDict() const;
    // The value inside a variant (itself for any other value).
    const Arg& unwrapped() const;

private:
    friend class Bus;
    friend struct Reader;
    Kind kind_ = Kind::Struct;
    std::string signature_ = "()";
    bool boolValue_ = false;
    std::int64_t intValue_ = 0;
    std::uint64_t uintValue_ = 0;
    double doubleValue_ = 0;
    std::string text_;
    std::vector<Arg> items_;
};

using Properties = std::map<std::string, Arg>;

// One message: a reply's or a signal's arguments with where it came from.
struct Message {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Arg> args;
};

// A property dictionary (a{sv}) of a message's argument; none when the
// argument is missing or of another type.
std::optional<Properties> propertiesOf(const std::vector<Arg>& args, std::size_t index);

class Bus : public std::enable_shared_from_this<Bus> {
public:
    using ReplyHandler = std::function<void(Result<Message>)>;
    using SignalHandler = std::function<void(const Message&)>;

    // The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the system's socket).
    static Result<std::shared_ptr<Bus>> system();
    // A bus at an address ("unix:path=/tmp/bus").
    static Result<std::shared_ptr<Bus>> atAddress(const std::string& address);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Whether a name has an owner on the bus now (blocking; false on any
    // failure).
    bool hasOwner(const std::string& name, double timeoutSeconds = 2.0);

    // A method call; the handler runs on the bus thread with the reply or
    // the error (kErrorTimedOut after the time-out).
    void call(const std::string& destination, const std::string& path, const std::string& interface,
              const std::string& member, std::vector<Arg> args, ReplyHandler handler,
              double timeoutSeconds = 25.0);
    // The same, waiting for the answer; must not run on the bus thread.
    Result<Message> callAndWait(const std::string& destination, const std::string& path,
                                const std::string& interface, const std::string& member, std::vector<Arg> args,
                                double timeoutSeconds = 25.0);
    // org.freedesktop.DBus.Properties helpers.
    void getAll(const std::string& destination, const std::string& path, const std::string& interface,
                std::function<void(Result<Properties>)> handler);
    Result<Arg> getProperty(const std::string& destination, const std::string& path, const std::string& interface,
                            const std::string& name, double timeoutSeconds = 5.0);

    // Signals that match a rule ("type='signal',sender='org.bluez'"); the
    // handler runs on the bus thread. Answers an id for removeMatch.
    std::uint64_t addMatch(const std::string& rule, SignalHandler handler);
    void removeMatch(std::uint64_t id);

    // Whether the caller runs on the bus thread.
    bool isBusThread() const;
    // Closes the connection and ends the thread: pending calls answer
    // kErrorNoConnection, no handler runs after it returns (unless called
    // from a handler itself).
    void close();

    struct State;

private:
    explicit Bus(std::shared_ptr<State> state);
    static Result<std::shared_ptr<Bus>> open(std::function<int(void**)> opener);
    // Runs `work` on the bus thread.
    void submit(std::function<void()> work);
    // Shared with the bus thread, which may outlive the object when the
    // last reference goes inside a handler.
    std::shared_ptr<State> state_;
};

}  // namespace platform::dbus
