#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// The file format of defaults, protected storage, the keychain and keyed
// archives: a small self-describing JSON document that keeps every kind of
// Value exactly.
//
//   {"format": "<kind>", "version": 1, "root": <value>}
//
// Nulls, booleans, signed integers, doubles, texts and lists are plain JSON.
// Kinds that JSON lacks are one-key objects: {"$uint": "<decimal>"},
// {"$data": "<Base64>"}, {"$date": <seconds since 1970>},
// {"$real": "nan" | "inf" | "-inf"}; a dictionary that has a key beginning
// with "$" is wrapped as {"$dict": {...}} so it can't be taken for one of
// them. A document of another kind, another version, or with anything else
// beginning with "$" is refused as foreign.
class PropertyList {
public:
    static constexpr const char* kDefaultsKind = "ombrik-plist";
    static constexpr const char* kArchiveKind = "ombrik-archive";
    static constexpr int kVersion = 1;
    // Files larger than this are refused before they are read.
    static constexpr std::size_t kDefaultMaxBytes = 16 * 1024 * 1024;
    // Nesting deeper than this is refused on writing (and can't be read).
    static constexpr int kMaxDepth = 480;

    static Result<std::string> encode(const Value& root, std::string_view kind = kDefaultsKind);
    static Result<Value> decode(std::string_view text, std::string_view kind = kDefaultsKind);

    // Whole-file forms: the write is atomic (temporary file, flush, rename)
    // with mode 0600; the read refuses a file larger than `maxBytes`.
    static Status writeFile(const Value& root, const std::string& path,
                            std::string_view kind = kDefaultsKind);
    static Result<Value> readFile(const std::string& path, std::string_view kind = kDefaultsKind,
                                  std::size_t maxBytes = kDefaultMaxBytes);
};

}  // namespace platform
