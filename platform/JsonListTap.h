#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Value.h"

namespace platform {

// One step of the way to a value inside a JSON text: a key of a dictionary,
// or the position of an element in a list (from 0).
using JsonPathStep = std::variant<std::string, std::size_t>;

// A long list inside a JSON text, read element by element: each element of
// the list found at `path` (the steps leading to it, from the top) goes to
// `take` as soon as it has been read, instead of into the list, so the list's
// elements never all exist as values at once. `start` is called each time
// that list opens (a text that repeats the key opens it again; the elements
// taken before belong to the one left behind).
struct JsonListTap {
    std::vector<JsonPathStep> path;
    std::function<void()> start;
    std::function<void(Value&&)> take;
};

// Value::fromJson, with the list at `tap.path` handed to the tap: in the
// result that list is there, empty. The same errors as fromJson; on an error
// the elements already taken are not part of any result.
Result<Value> valueFromJsonTapping(std::string_view text, const JsonListTap& tap);

}  // namespace platform
