#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// One album of the audio-content service's "guess you like" list.
class QZAudioAlbumGuessLike {
public:
    static constexpr const char* kBasedRelativeAlbumIdKey = "based_relative_album_id";
    static constexpr const char* kIdKey = "id";
    static constexpr const char* kIsFinishedKey = "is_finished";
    static constexpr const char* kKindKey = "kind";
    static constexpr const char* kRecommendSrcKey = "recommend_src";
    static constexpr const char* kRecommendTraceKey = "recommend_trace";

    QZAudioAlbumGuessLike() = default;
    // Reads the two ids as integers and the three texts, each only when
    // present and not null; "is_finished" is not read.
    explicit QZAudioAlbumGuessLike(const platform::Value& dictionary);

    // The two ids always; the other fields only when set.
    platform::Value toDictionary() const;

    std::int64_t basedRelativeAlbumId() const { return basedRelativeAlbumId_; }
    void setBasedRelativeAlbumId(std::int64_t v) { basedRelativeAlbumId_ = v; }
    std::int64_t id() const { return id_; }
    void setId(std::int64_t v) { id_ = v; }
    const platform::Value& isFinished() const { return isFinished_; }
    void setIsFinished(platform::Value v) { isFinished_ = std::move(v); }
    const std::optional<std::string>& kind() const { return kind_; }
    void setKind(std::optional<std::string> v) { kind_ = std::move(v); }
    const std::optional<std::string>& recommendSrc() const { return recommendSrc_; }
    void setRecommendSrc(std::optional<std::string> v) { recommendSrc_ = std::move(v); }
    const std::optional<std::string>& recommendTrace() const { return recommendTrace_; }
    void setRecommendTrace(std::optional<std::string> v) { recommendTrace_ = std::move(v); }

private:
    std::int64_t basedRelativeAlbumId_ = 0;
    std::int64_t id_ = 0;
    platform::Value isFinished_;  // null: not set
    std::optional<std::string> kind_;
    std::optional<std::string> recommendSrc_;
    std::optional<std::string> recommendTrace_;
};
