// JSON text into a Value: any bytes must give a value or an error, and a
// value that can be written back must read back the same.

#include "fuzz/FuzzSupport.h"
#include "platform/Error.h"
#include "platform/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = platform::Value::fromJson(fuzz::textOf(data, size));
    if (!parsed) return 0;
    const platform::Value& value = *parsed;
    (void)value.debugDescription();

    // Only numbers beyond a double's range (read as infinities) have no
    // JSON form to go back to.
    auto text = value.toJson();
    if (!text) return 0;
    auto again = platform::Value::fromJson(*text);
    fuzz::check(again.ok(), "written JSON reads back");
    fuzz::check(fuzz::sameValue(*again, value), "JSON round trip keeps the value");

    auto pretty = value.toPrettyJson();
    fuzz::check(pretty.ok(), "pretty JSON writes whenever compact JSON does");
    auto fromPretty = platform::Value::fromJson(*pretty);
    fuzz::check(fromPretty.ok() && fuzz::sameValue(*fromPretty, value), "pretty JSON round trip");
    return 0;
}
