/*
 * Maps one album record between a dictionary and typed fields, with the same keys in both
 * directions.
 */
#include "cloud/QZAudioAlbumGuessLike.h"

#include "cloud/QZSafeDictionary.h"

using platform::Value;

QZAudioAlbumGuessLike::QZAudioAlbumGuessLike(const Value& dictionary) {
    if (!dictionary.isDictionary()) return;
    QZSafeDictionary d(*dictionary.asDictionary());
    // Without a readable integer the member keeps its default 0, and toDictionary later writes
    // that 0, so a missing id doesn't come back as a missing key.
    if (auto v = d.leadingIntegerForKey(kBasedRelativeAlbumIdKey)) basedRelativeAlbumId_ = *v;
    if (auto v = d.leadingIntegerForKey(kIdKey)) id_ = *v;
    if (auto v = d.stringForKey(kKindKey)) kind_ = std::move(v);
    if (auto v = d.stringForKey(kRecommendSrcKey)) recommendSrc_ = std::move(v);
    if (auto v = d.stringForKey(kRecommendTraceKey)) recommendTrace_ = std::move(v);
}

Value QZAudioAlbumGuessLike::toDictionary() const {
    Value out = Value::dictionary();
    out.set(kBasedRelativeAlbumIdKey, basedRelativeAlbumId_);
    out.set(kIdKey, platform::Value(id_));
    // Only setIsFinished fills this field, so a record that was just read never writes the key
    // back.
    if (!isFinished_.isNull()) out.set(kIsFinishedKey, isFinished_);
    if (kind_) out.set(kKindKey, *kind_);
    if (recommendSrc_) out.set(kRecommendSrcKey, *recommendSrc_);
    if (recommendTrace_) out.set(kRecommendTraceKey, *recommendTrace_);
    return out;
}
