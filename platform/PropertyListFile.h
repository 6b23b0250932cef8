#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"
#include "platform/Value.h"

namespace platform {

// A dictionary kept in one property-list file: the store under user
// defaults, protected storage and the keychain.
//
// Reads answer the file's contents, read again whenever the file changed
// since the last look (so an object sees what another object or another
// process wrote). Every change is a read-modify-write of the latest contents
// under the file's lock, written at once and atomically with mode 0600; the
// folder is made (0700) when missing. A file that can't be read as a
// property list counts as empty, and is moved aside to "<path>.corrupt"
// before it is replaced, so nothing of it is lost silently. Thread-safe.
class PropertyListFile {
public:
    explicit PropertyListFile(std::string path, std::string kind = PropertyList::kDefaultsKind);
    PropertyListFile(const PropertyListFile&) = delete;
    PropertyListFile& operator=(const PropertyListFile&) = delete;

    const std::string& path() const { return path_; }

    // The whole dictionary as it stands in the file.
    Value snapshot() const;
    // One entry (null when absent).
    Value get(std::string_view key) const;

    // Applies `change` to the latest contents and writes the result. The
    // change sees a dictionary (empty when there is no file). On a failed
    // write the file and the answers of this object stay as they were.
    Status update(const std::function<void(Value& dictionary)>& change);

    // Reads the file again now, whether or not it changed.
    void reload();

private:
    void refreshLocked() const;

    std::string path_;
    std::string kind_;
    mutable std::mutex mutex_;
    mutable Value cache_ = Value::dictionary();
    mutable std::optional<files::FileStamp> stamp_;
    // Writes made by this process to the same path, counted; a change is
    // seen even when the file system's stamps can't tell two versions apart.
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    mutable std::uint64_t seenGeneration_ = 0;
    mutable bool looked_ = false;
    mutable bool corrupt_ = false;
};

}  // namespace platform
