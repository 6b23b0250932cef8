/*
 * Keeps values as keyed archives in the documents directory, one file per name, and reads them
 * back. Both saving and loading first turn the name into a path, and an empty path means the
 * request is refused. The async calls do their file work on the engine's queue under a shared lock
 * and then report on the main queue, while the sync calls work on the caller's thread and return
 * the result.
 */
#include "cloud/QZPlistCacheEngine.h"
#include "platform/Context.h"

#include "platform/DispatchQueue.h"
#include "platform/Environment.h"
#include "platform/Files.h"

using platform::Value;

std::shared_ptr<QZPlistCacheEngine> QZPlistCacheEngine::sharedEngine() {
    return platform::Context::current()->instance<QZPlistCacheEngine>();
}

// The second test refuses ".." anywhere in the name, so "a..b" fails even if checkFileName accepts
// it.
bool QZPlistCacheEngine::isValidName(std::string_view name) {
    if (!platform::files::checkFileName(name)) return false;
    return name.find("..") == std::string_view::npos;
}

// Returns an empty string for a refused name or when there is no documents directory; callers must
// test for it before touching a file.
std::string QZPlistCacheEngine::getPlistPath(std::string_view name) const {
    if (!isValidName(name)) return {};
    auto documents = platform::Environment::documentsDirectory();
    if (!documents) return {};
    return *documents + "/" + std::string(name) + kFileExtension;
}

void QZPlistCacheEngine::asyncSave(Value object, std::string_view name, SaveFinish finish) {
    std::string path = getPlistPath(name);
    // These failures call finish directly, before asyncSave returns. A bad name outranks a null
    // object: with both, the code is kNotSaved, whereas syncSave gives kNotCodable.
    if (path.empty() || object.isNull()) {
        if (finish) finish(path.empty() ? kNotSaved : kNotCodable);
        return;
    }
    queue_->async(
        [lock = lock_, object = std::move(object), path, finish = std::move(finish)] {
            std::lock_guard guard(*lock);
            bool saved = platform::KeyedArchiver::archiveRootObject(object, path).ok();
            // Queued while the lock is held, so completions run in the order the
            // work took the lock.
            if (finish) {
                platform::DispatchQueue::main()->async(
                    [finish, saved] { finish(saved ? kSaved : kNotSaved); });
            }
        });
}

void QZPlistCacheEngine::asyncSave(const std::shared_ptr<platform::KeyedCoding>& record,
                                   std::string_view name, SaveFinish finish) {
    if (!record) {
        if (finish) finish(kNotCodable);
        return;
    }
    // The record is encoded here on the caller's thread, so only the resulting value goes to the
    // queue.
    asyncSave(platform::KeyedArchiver::encodeObject(*record), name, std::move(finish));
}

std::int64_t QZPlistCacheEngine::syncSave(const Value& object, std::string_view name) {
    if (object.isNull()) return kNotCodable;
    std::string path = getPlistPath(name);
    if (path.empty()) return kNotSaved;
    return platform::KeyedArchiver::archiveRootObject(object, path).ok() ? kSaved : kNotSaved;
}

std::int64_t QZPlistCacheEngine::syncSave(const std::shared_ptr<platform::KeyedCoding>& record,
                                          std::string_view name) {
    if (!record) return kNotCodable;
    return syncSave(platform::KeyedArchiver::encodeObject(*record), name);
}

void QZPlistCacheEngine::asyncLoadFromFile(std::string_view name, LoadFinish finish) {
    std::string path = getPlistPath(name);
    // Existence is checked at the time of the call, not when the queue reaches the work.
    if (path.empty() || !platform::files::exists(path)) {
        if (finish) finish(std::nullopt);
        return;
    }
    queue_->async([lock = lock_, path, finish = std::move(finish)] {
        std::lock_guard guard(*lock);
        auto object = platform::KeyedUnarchiver::unarchiveObjectWithFile(path);
        if (finish) {
            platform::DispatchQueue::main()->async(
                [finish, object = std::move(object)]() mutable { finish(std::move(object)); });
        }
    });
}

std::optional<Value> QZPlistCacheEngine::syncLoadFromFile(std::string_view name) {
    std::string path = getPlistPath(name);
    if (path.empty()) return std::nullopt;
    // Blocks the caller while a queued save or load holds the lock.
    std::lock_guard guard(*lock_);
    return platform::KeyedUnarchiver::unarchiveObjectWithFile(path);
}
