#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DispatchQueue.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

// The store of small persistent objects: each object graph is one keyed
// archive "<name>.dat" in the documents directory. Saves and loads run in the
// order they were asked on the engine's own serial queue, under one
// engine-wide lock, and report on the main queue; or they run at once on the
// caller's thread. Nothing is kept in memory.
//
// Names often carry ids from the cloud ("timerList_<did>"): a name that is
// empty or holds "/", ".." or NUL is refused; it reads as nothing and its
// saves fail.
class QZPlistCacheEngine {
public:
    static constexpr std::int64_t kSaved = 0;
    static constexpr std::int64_t kNotSaved = -1;
    static constexpr std::int64_t kNotCodable = -2;
    static constexpr const char* kFileExtension = ".dat";

    using SaveFinish = std::function<void(std::int64_t code)>;
    using LoadFinish = std::function<void(std::optional<platform::Value> object)>;

    static std::shared_ptr<QZPlistCacheEngine> sharedEngine();

    // The documents directory, the name as one component, then ".dat"; the
    // empty text for a refused name or when there is no documents directory.
    std::string getPlistPath(std::string_view name) const;

    // Archives the object on the engine's queue (after every save and load
    // asked before it, so the last save asked is the one that stays); finish (optional) gets 0 or -1
    // on the main queue, or -1 at once on this thread when the name is
    // refused. A null object is not codable (-2, at once).
    void asyncSave(platform::Value object, std::string_view name, SaveFinish finish);
    void asyncSave(const std::shared_ptr<platform::KeyedCoding>& record, std::string_view name,
                   SaveFinish finish);
    // On this thread, without the lock: 0 saved, -1 not saved (refused name or
    // a failed write; the previous file stays), -2 nothing codable (a null
    // object).
    std::int64_t syncSave(const platform::Value& object, std::string_view name);
    std::int64_t syncSave(const std::shared_ptr<platform::KeyedCoding>& record,
                          std::string_view name);

    // finish (optional) gets the object, or none, on the main queue; at once
    // on this thread when the name is refused or there is no file.
    void asyncLoadFromFile(std::string_view name, LoadFinish finish);
    // Under the lock, on this thread; none for a refused name, a missing file
    // or one that is not a readable archive.
    std::optional<platform::Value> syncLoadFromFile(std::string_view name);

    // Whether a name may become a file name here.
    static bool isValidName(std::string_view name);

private:
    // Shared with the background work, which may outlive a call.
    std::shared_ptr<std::recursive_mutex> lock_ = std::make_shared<std::recursive_mutex>();
    std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::serial("ombrik.plistcache");
};
