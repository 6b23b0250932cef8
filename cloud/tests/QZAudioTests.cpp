/*
 * Checks how an album suggestion is read from and written to a dictionary, and which application
 * key is registered for the running bundle. The registration test uses a recording manager and
 * sandbox settings, so it sees exactly what would be handed over.
 */
#include <gtest/gtest.h>

#include "cloud/AudioContentRequestManager+Ombrik.h"
#include "cloud/QZAudioAlbumGuessLike.h"
#include "platform/Error.h"
#include "testing/Sandbox.h"

using platform::Value;

// Unset optional fields are left out on writing, but both ids are written as 0 when nothing was
// read.
TEST(QZAudioAlbumGuessLike, ReadsPresentFieldsAndWritesTheIdsAlways) {
    QZAudioAlbumGuessLike album(*Value::fromJson(R"({"id": 5, "kind": null})"));
    EXPECT_EQ(album.id(), 5);
    EXPECT_FALSE(album.kind());
    EXPECT_EQ(album.toDictionary(), *Value::fromJson(R"({"based_relative_album_id": 0, "id": 5})"));

    QZAudioAlbumGuessLike full(*Value::fromJson(
        R"({"based_relative_album_id": "77", "id": 9.8, "is_finished": 1, "kind": "album",
            "recommend_src": "src", "recommend_trace": "trace"})"));
    // Ids are converted leniently: the text "77" becomes 77 and 9.8 is cut to 9, not rounded.
    EXPECT_EQ(full.basedRelativeAlbumId(), 77);
    EXPECT_EQ(full.id(), 9);
    EXPECT_TRUE(full.isFinished().isNull());  // not read
    full.setIsFinished(Value(true));
    EXPECT_EQ(full.toDictionary(),
              *Value::fromJson(R"({"based_relative_album_id": 77, "id": 9, "is_finished": true,
                                   "kind": "album", "recommend_src": "src",
                                   "recommend_trace": "trace"})"));
    EXPECT_EQ(QZAudioAlbumGuessLike(Value("not a dictionary")).toDictionary(),
              *Value::fromJson(R"({"based_relative_album_id": 0, "id": 0})"));
}

namespace {

// Keeps each registered pair in order, so a test can check the number of calls as well as their
// values.
class RecordingManager : public AudioContentRequestManager {
public:
    void registerAppKey(const std::string& key, const std::string& secret) override {
        registered.emplace_back(key, secret);
    }
    std::vector<std::pair<std::string, std::string>> registered;
};

}  // namespace

TEST(AudioContentRegistration, RegistersTheKeyOfTheMatchingBuild) {
    ombrik::test::Sandbox sandbox;
    RecordingManager none;
    Ombrik::registerForOmbrik(none);
    EXPECT_TRUE(none.registered.empty());  // no build matches

    sandbox.setInfo(Ombrik::kStoreBundleIdentifierSetting, "store.build");
    // Only the partner identifier equals the running bundle's. Four different fill letters reveal
    // a mix-up of builds or of key and secret.
    sandbox.setInfo(Ombrik::kPartnerBundleIdentifierSetting, sandbox.bundleIdentifier());
    sandbox.setInfo(Ombrik::kStoreAppKeySetting, std::string(32, 'a'));
    sandbox.setInfo(Ombrik::kStoreAppSecretSetting, std::string(32, 'b'));
    sandbox.setInfo(Ombrik::kPartnerAppKeySetting, std::string(32, 'c'));
    sandbox.setInfo(Ombrik::kPartnerAppSecretSetting, std::string(32, 'd'));
    RecordingManager manager;
    Ombrik::registerForOmbrik(manager);
    ASSERT_EQ(manager.registered.size(), 1u);
    EXPECT_EQ(manager.registered[0], std::make_pair(std::string(32, 'c'), std::string(32, 'd')));
}
