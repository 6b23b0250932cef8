// JSON text into a Value: any bytes must give a value or an error, and a
// value that can be written back must read back the same. The reader must
// also agree with a second, independent reader (nlohmann's), input by input:
// the same texts accepted, the same values read.

#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace {

using Reference = nlohmann::json;

// The nesting depth of a reference value (a scalar is 0).
int depthOf(const Reference& j) {
    int deepest = 0;
    if (j.is_structured()) {
        for (const auto& e : j) deepest = std::max(deepest, depthOf(e));
        return deepest + 1;
    }
    return 0;
}

// The reference reader's value as a Value: integers kept apart from doubles,
// a positive integer within int64 as Int (as the platform reads it).
platform::Value valueOf(const Reference& j) {
    switch (j.type()) {
        case Reference::value_t::null:
            return platform::Value();
        case Reference::value_t::boolean:
            return platform::Value(j.get<bool>());
        case Reference::value_t::number_integer:
            return platform::Value(static_cast<long long>(j.get<std::int64_t>()));
        case Reference::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return platform::Value(static_cast<long long>(u));
            return platform::Value(static_cast<unsigned long long>(u));
        }
        case Reference::value_t::number_float:
            return platform::Value(j.get<double>());
        case Reference::value_t::string:
            return platform::Value(j.get<std::string>());
        case Reference::value_t::array: {
            platform::Value list = platform::Value::list();
            for (const auto& e : j) list.push_back(valueOf(e));
            return list;
        }
        case Reference::value_t::object: {
            platform::Value dictionary = platform::Value::dictionary();
            for (const auto& [k, e] : j.items()) dictionary.set(k, valueOf(e));
            return dictionary;
        }
        default:
            return platform::Value();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::textOf(data, size);
    auto parsed = platform::Value::fromJson(input);

    // Both readers accept the same texts and read the same values; only
    // nesting beyond the platform's bound of 512 levels is refused by it alone.
    const Reference reference = Reference::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
    if (reference.is_discarded()) {
        fuzz::check(!parsed.ok(), "a text the reference reader refuses is refused");
    } else if (!parsed.ok()) {
        fuzz::check(depthOf(reference) > 512, "a text the reference reader reads is read");
    } else {
        fuzz::check(fuzz::sameValue(*parsed, valueOf(reference)), "both readers read the same value");
    }

    if (!parsed) return 0;
    const platform::Value& value = *parsed;
    (void)value.debugDescription();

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
