/*
 * Keeps a dictionary stored in a property-list file, with a cached copy that is read again when
 * the file changes. Each reader takes the mutex and calls refreshLocked, which compares the file's
 * stamp and a counter shared by the objects of one path in this process. update takes the file
 * lock, then the mutex, refreshes, changes a copy and writes it, then bumps the counter so that
 * the other objects read again.
 */
#include "platform/PropertyListFile.h"

#include <cstdio>
#include <map>

#include "platform/Log.h"

namespace platform {

namespace {

constexpr const char* kLogTag = "storage";

std::shared_ptr<std::atomic<std::uint64_t>> generationFor(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> registry;
    std::lock_guard lock(mutex);
    // Paths are compared as text, and entries stay for the life of the process.
    auto& g = registry[path];
    if (!g) g = std::make_shared<std::atomic<std::uint64_t>>(0);
    return g;
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

// The counter is looked up by the member path_, as the parameter has been moved from; path_ must
// therefore be declared before generation_.
PropertyListFile::PropertyListFile(std::string path, std::string kind)
    : path_(std::move(path)), kind_(std::move(kind)), generation_(generationFor(path_)) {}

void PropertyListFile::refreshLocked() const {
    // Taken before the file is looked at: an update that lands in between leaves an older number
    // here, so the next call reads again.
    std::uint64_t generation = generation_->load();
    auto now = files::stamp(path_);
    if (looked_ && now == stamp_ && generation == seenGeneration_) return;
    looked_ = true;
    seenGeneration_ = generation;
    corrupt_ = false;
    if (!now) {
        stamp_.reset();
        cache_ = Value::dictionary();
        return;
    }
    auto contents = files::readFile(path_, PropertyList::kDefaultMaxBytes);
    if (!contents) {
        if (contents.error().code() == files::kNoSuchFileError) {
            stamp_.reset();
            cache_ = Value::dictionary();
            return;
        }
        // Remembering the stamp keeps an unreadable store from being read and logged on every call
        // while nothing changes.
        stamp_ = now;
        cache_ = Value::dictionary();
        corrupt_ = contents.error().code() != files::kReadUnknownError;
        log::warning(kLogTag, "Unreadable store " + path_ + ": " + contents.error().localizedDescription());
        return;
    }
    // The stamp that came with the contents, since the file may have been replaced after the first
    // look.
    stamp_ = contents->stamp;
    auto value = PropertyList::decode(contents->bytes, kind_);
    if (value && value->isDictionary()) {
        cache_ = std::move(value.value());
        return;
    }
    cache_ = Value::dictionary();
    corrupt_ = true;
    log::warning(kLogTag, "Damaged store " + path_ + " is read as empty");
}

Value PropertyListFile::snapshot() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return cache_;
}

Value PropertyListFile::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (const Value* v = cache_.find(key)) return *v;
    return Value();
}

void PropertyListFile::reload() {
    std::lock_guard lock(mutex_);
    looked_ = false;
    refreshLocked();
}

Status PropertyListFile::update(const std::function<void(Value& dictionary)>& change) {
    std::string folder = folderOf(path_);
    if (!folder.empty()) {
        if (auto ok = files::ensureDirectory(folder); !ok) return ok;
    }
    files::FileLock fileLock(path_);
    std::lock_guard lock(mutex_);
    refreshLocked();
    // Works on a copy, so a failed write leaves the cache without the change.
    Value next = cache_;
    change(next);
    if (!next.isDictionary()) next = Value::dictionary();
    // A damaged store reads as empty, so a change that leaves it empty must still go on and
    // replace the file.
    if (!corrupt_ && next == cache_) return {};  // nothing to write
    if (corrupt_) {
        // Keep the damaged file for whoever wants to look at it.
        std::string aside = path_ + ".corrupt";
        if (std::rename(path_.c_str(), aside.c_str()) == 0) {
            log::warning(kLogTag, "Damaged store moved to " + aside);
        }
        corrupt_ = false;
    }
    auto written = PropertyList::writeFile(next, path_, kind_);
    if (!written) {
        looked_ = false;  // read again next time: the file may be gone now
        return written;
    }
    cache_ = std::move(next);
    stamp_ = files::stamp(path_);
    // fetch_add answers the old number: from 4 the counter goes to 5 and this object notes 5,
    // while others that saw 4 read again.
    seenGeneration_ = generation_->fetch_add(1) + 1;
    return {};
}

}  // namespace platform
