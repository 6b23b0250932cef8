#pragma once

#include <optional>
#include <string>

#include "platform/Value.h"

// The keychain work the kit's two item utilities share: one generic-password
// item described by its attributes, read, written, updated and removed with
// the kit's console lines. The item's data is never logged.
struct RYKeyChainItem {
    using Text = std::optional<std::string>;

    std::string description;
    platform::Bytes generic;
    // None for the device id item.
    Text service;
    // Set (to the empty text) on the device id item when it is added.
    Text accountAndLabel;
    // Part of the item only when non-empty.
    Text accessGroup;

    // The item's data as text; none when there is no item or the keychain fails.
    Text read() const;
    // Updates the item when a read finds it, else adds it; answers the real
    // outcome. None writes nothing.
    bool write(const Text& value) const;
    // Finds the item by its generic attribute (and service), whatever its
    // access group, and replaces its description, generic attribute and data.
    bool update(const Text& value) const;
    // Deletes every item with this generic attribute (and service).
    bool remove() const;
};
