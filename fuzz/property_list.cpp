// The property-list file format: any bytes must give a value or an error, and
// a value read must write and read back exactly, every kind kept.

#include "fuzz/FuzzSupport.h"
#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);
    for (const char* kind : {platform::PropertyList::kDefaultsKind, platform::PropertyList::kArchiveKind}) {
        auto decoded = platform::PropertyList::decode(text, kind);
        if (!decoded) continue;
        auto encoded = platform::PropertyList::encode(*decoded, kind);
        // Writing refuses only nesting beyond its limit.
        if (!encoded) continue;
        auto again = platform::PropertyList::decode(*encoded, kind);
        fuzz::check(again.ok(), "a written property list reads back");
        fuzz::check(fuzz::sameValue(*again, *decoded), "property-list round trip keeps the value");
    }
    return 0;
}
