/*
 * Runs a keychain and a protected key-value store against real files under a sandbox root,
 * checking returned statuses, stored contents and file permissions. Small helpers build the
 * attributes and queries that the keychain calls take. Several tests open a second object over the
 * same file, so what one object writes must be visible through the other rather than held in
 * memory. Steps within a test build on each other: items added early are matched, updated or
 * removed later, and the first lookups expect an empty keychain.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/Keychain.h"
#include "platform/ProtectedStore.h"
#include "platform/UserDefaults.h"
#include "testing/Sandbox.h"

namespace {

using namespace platform;
using ombrik::test::SandboxTest;

// Keeps only the permission bits, so results compare directly with octal values such as 0600. If
// stat fails, the failure is recorded but the test goes on; the zeroed struct then yields 0, which
// matches none of the expected modes.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Copies the characters without a terminating zero, so the result has exactly the length of the
// text.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sets two attributes and leaves the rest unset. Used in a query, unset attributes put no
// condition on the match; used in an add, they are simply absent from the item.
KeychainAttributes serviceAccount(std::string service, std::string account) {
    KeychainAttributes a;
    a.service = std::move(service);
    a.account = std::move(account);
    return a;
}

// Takes the attributes by value, so a caller can pass the same named set again and again without
// it being emptied by the move.
KeychainQuery query(KeychainAttributes match, bool caseInsensitive = false) {
    return KeychainQuery{std::move(match), caseInsensitive};
}

TEST_F(SandboxTest, KeychainStatusesFollowTheItemsLife) {
    auto keychain = Keychain::defaultKeychain();
    ASSERT_TRUE(keychain);
    auto id = serviceAccount("OmbrikService", "UniqueIdentifier");
    KeychainItem found;

    // On an empty keychain all three operations report a missing item. In particular, update does
    // not create one.
    EXPECT_EQ(keychain->copyMatching(query(id), &found), Keychain::kItemNotFound);
    EXPECT_EQ(keychain->update(query(id), {}, bytes("x")), Keychain::kItemNotFound);
    EXPECT_EQ(keychain->remove(query(id)), Keychain::kItemNotFound);

    // Shares service and account with id but adds descriptive attributes. The later add of the
    // bare id is still a duplicate, so label, description and generic data do not make an item
    // distinct.
    KeychainAttributes full = id;
    full.label = "label";
    full.description = "UUID";
    full.generic = bytes("UUID");
    EXPECT_EQ(keychain->add(full, bytes("first")), Keychain::kSuccess);
    EXPECT_EQ(keychain->add(id, bytes("again")), Keychain::kDuplicateItem);

    ASSERT_EQ(keychain->copyMatching(query(id), &found), Keychain::kSuccess);
    EXPECT_EQ(found.data, bytes("first"));
    EXPECT_EQ(found.attributes.label, "label");
    EXPECT_EQ(found.attributes.description, "UUID");
    EXPECT_EQ(found.attributes.generic, bytes("UUID"));
    // An access group that was never given reads back as unset, not as an empty text.
    EXPECT_FALSE(found.attributes.accessGroup);

    // Only the label is set here, so the update replaces the label and the data and leaves the
    // other attributes as stored.
    KeychainAttributes relabel;
    relabel.label = "new label";
    EXPECT_EQ(keychain->update(query(id), relabel, bytes("second")), Keychain::kSuccess);
    ASSERT_EQ(keychain->copyMatching(query(id), &found), Keychain::kSuccess);
    EXPECT_EQ(found.data, bytes("second"));
    EXPECT_EQ(found.attributes.label, "new label");
    EXPECT_EQ(found.attributes.description, "UUID");  // untouched

    // Another object (or process) over the same file sees the same items.
    Keychain other(keychain->path());
    ASSERT_EQ(other.copyMatching(query(id), &found), Keychain::kSuccess);
    EXPECT_EQ(found.data, bytes("second"));

    EXPECT_EQ(keychain->remove(query(id)), Keychain::kSuccess);
    // A null result pointer asks for the status alone.
    EXPECT_EQ(other.copyMatching(query(id), nullptr), Keychain::kItemNotFound);
    EXPECT_EQ(keychain->remove(query(id)), Keychain::kItemNotFound);
}

TEST_F(SandboxTest, KeychainMatchesGivenAttributesOnly) {
    auto keychain = Keychain::defaultKeychain();
    // The device-id item: no service, empty account, an access group.
    KeychainAttributes device;
    // An empty text is a given value and differs from an unset one. The service stays unset on
    // this item, which is why the case below that asks for an empty service does not find it.
    device.account = "";
    device.label = "";
    device.description = "UUID";
    device.generic = bytes("UUID");
    device.accessGroup = "TEAM.group.shared";
    ASSERT_EQ(keychain->add(device, bytes("0123456789ABCDEF")), Keychain::kSuccess);
    // The same identity in another group is another item.
    KeychainAttributes elsewhere = device;
    elsewhere.accessGroup = "TEAM.other";
    ASSERT_EQ(keychain->add(elsewhere, bytes("FEDCBA9876543210")), Keychain::kSuccess);
    ASSERT_EQ(keychain->add(serviceAccount("s", "a"), bytes("plain")), Keychain::kSuccess);

    // The data field is compared only when the expected status is success; in the other rows it is
    // a filler.
    struct Case {
        const char* what;
        KeychainQuery q;
        OSStatus status;
        const char* data;
    } cases[] = {
        {"description and generic find the first item",
         query([] { KeychainAttributes a; a.description = "UUID"; a.generic = bytes("UUID"); return a; }()),
         Keychain::kSuccess, "0123456789ABCDEF"},
        {"the access group narrows the match",
         query([] { KeychainAttributes a; a.generic = bytes("UUID"); a.accessGroup = "TEAM.other"; return a; }()),
         Keychain::kSuccess, "FEDCBA9876543210"},
        {"an unknown access group matches nothing",
         query([] { KeychainAttributes a; a.generic = bytes("UUID"); a.accessGroup = "TEAM.none"; return a; }()),
         Keychain::kItemNotFound, ""},
        {"texts compare exactly by default", query(serviceAccount("S", "A")), Keychain::kItemNotFound, ""},
        {"and ignoring case when asked", query(serviceAccount("S", "A"), true), Keychain::kSuccess, "plain"},
        {"generic bytes always compare exactly",
         query([] { KeychainAttributes a; a.generic = bytes("uuid"); return a; }(), true), Keychain::kItemNotFound,
         ""},
        {"a service asked for must be present",
         query([] { KeychainAttributes a; a.service = ""; a.description = "UUID"; return a; }()),
         Keychain::kItemNotFound, ""},
    };
    for (const auto& c : cases) {
        // Declared afresh for each case, so data found by an earlier row can't satisfy a later
        // one.
        KeychainItem found;
        EXPECT_EQ(keychain->copyMatching(c.q, &found), c.status) << c.what;
        if (c.status == Keychain::kSuccess) {
            EXPECT_EQ(found.data, bytes(c.data)) << c.what;
        }
    }

    // Moving an item onto the identity of another is refused, and nothing
    // changes.
    KeychainAttributes move;
    // The query selects the TEAM.other item. Giving it this group would leave it with the same
    // empty account, unset service and group as the first item, hence the duplicate status. The
    // new data must be dropped along with the attribute change.
    move.accessGroup = "TEAM.group.shared";
    KeychainAttributes other;
    other.accessGroup = "TEAM.other";
    EXPECT_EQ(keychain->update(query(other), move, bytes("changed")), Keychain::kDuplicateItem);
    KeychainItem found;
    ASSERT_EQ(keychain->copyMatching(query(other), &found), Keychain::kSuccess);
    EXPECT_EQ(found.data, bytes("FEDCBA9876543210"));

    // Deleting by generic attribute removes every match, whatever the group.
    KeychainAttributes generic;
    // Two items carry these bytes and both go in one call. The service and account item has no
    // generic data, so it doesn't match and survives.
    generic.generic = bytes("UUID");
    EXPECT_EQ(keychain->remove(query(generic)), Keychain::kSuccess);
    EXPECT_EQ(keychain->copyMatching(query(generic), nullptr), Keychain::kItemNotFound);
    EXPECT_EQ(keychain->copyMatching(query(serviceAccount("s", "a")), nullptr), Keychain::kSuccess);
}

TEST_F(SandboxTest, KeychainPasswordWrapperAddsThenUpdates) {
    auto keychain = Keychain::defaultKeychain();
    EXPECT_FALSE(keychain->passwordForService("OmbrikService", "RegIdentifier"));
    EXPECT_EQ(keychain->setPassword("reg-1", "OmbrikService", "RegIdentifier"), Keychain::kSuccess);
    // A plain add would report a duplicate for this second call; the wrapper replaces the stored
    // password and still reports success.
    EXPECT_EQ(keychain->setPassword("reg-2", "OmbrikService", "RegIdentifier"), Keychain::kSuccess);
    EXPECT_EQ(keychain->passwordForService("OmbrikService", "RegIdentifier"), "reg-2");
    // The service alone is not enough: another account under it has no password.
    EXPECT_FALSE(keychain->passwordForService("OmbrikService", "UniqueIdentifier"));
    EXPECT_EQ(keychain->deletePassword("OmbrikService", "RegIdentifier"), Keychain::kSuccess);
    EXPECT_FALSE(keychain->passwordForService("OmbrikService", "RegIdentifier"));
}

TEST_F(SandboxTest, KeychainIsSafeFromManyThreads) {
    auto keychain = Keychain::defaultKeychain();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop changes it while the threads run.
        // Each thread writes its own ten accounts, for instance acct2-0 to acct2-9, so no write
        // legitimately replaces another and all 40 must survive in the shared file.
        threads.emplace_back([keychain, t] {
            for (int i = 0; i < 10; ++i) {
                std::string account = "acct" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(keychain->setPassword("pw" + std::to_string(i), "svc", account), Keychain::kSuccess);
            }
        });
    }
    // Joining first means every write has finished before the reads below; destroying a thread
    // that is still joinable would also end the process.
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(keychain->passwordForService("svc", "acct" + std::to_string(t) + "-" + std::to_string(i)),
                      "pw" + std::to_string(i));
        }
    }
}

TEST_F(SandboxTest, SecretsAreKeptInPrivateFilesApartFromTheDefaults) {
    auto keychain = Keychain::defaultKeychain();
    ASSERT_EQ(keychain->setPassword("secret", "s", "a"), Keychain::kSuccess);
    auto store = ProtectedStore::standardStore();
    Value tokens;
    tokens["1234@korvanio"] = "service-token";
    ASSERT_TRUE(store->setObject(tokens, "ZoPassport_ServiceToken").ok());

    const std::string root = sandbox().root();
    // Folders are open to their owner only (0700) and files are readable and writable by the owner
    // only (0600). The checks follow both writes, because the files must exist to have a mode.
    EXPECT_EQ(modeOf(root + "/keychain"), 0700u);
    EXPECT_EQ(modeOf(keychain->path()), 0600u);
    EXPECT_EQ(store->path(), root + "/keychain/protected/" + sandbox().bundleIdentifier() + ".plist");
    EXPECT_EQ(modeOf(root + "/keychain/protected"), 0700u);
    EXPECT_EQ(modeOf(store->path()), 0600u);

    // Read back by a fresh object; nothing of it is in the plain defaults.
    auto again = ProtectedStore::forBundle(sandbox().bundleIdentifier());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->objectForKey("ZoPassport_ServiceToken").getString("1234@korvanio"), "service-token");
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->objectForKey("ZoPassport_ServiceToken").isNull());
    // Stores of different bundles are apart.
    EXPECT_TRUE(ProtectedStore::forBundle("other.bundle")->objectForKey("ZoPassport_ServiceToken").isNull());
    // The bundle identifier becomes part of the file name, so one that would climb out of the
    // folder yields no store at all.
    EXPECT_EQ(ProtectedStore::forBundle("../escape"), nullptr);

    // Both objects are already in use here. A write or removal through one must show in the next
    // read through the other, so neither may answer from stale contents.
    ASSERT_TRUE(again->setObject("text", "ZOPUSH_SDK_S_ASSIGNED_USER_TOKEN").ok());
    EXPECT_EQ(store->stringForKey("ZOPUSH_SDK_S_ASSIGNED_USER_TOKEN"), "text");
    ASSERT_TRUE(store->removeObjectForKey("ZOPUSH_SDK_S_ASSIGNED_USER_TOKEN").ok());
    EXPECT_FALSE(again->stringForKey("ZOPUSH_SDK_S_ASSIGNED_USER_TOKEN"));
    // Only the token dictionary is left: the removed key leaves no empty entry behind.
    EXPECT_EQ(again->dictionaryRepresentation().size(), 1u);
}

TEST_F(SandboxTest, StandardStoreWritesAfterItsFolderWentAway) {
    // The standard store is handed out again without remaking its folders;
    // a write makes them again, private.
    auto store = ProtectedStore::standardStore();
    // Puts a value on disk first, so that its disappearance with the folder can be observed below.
    ASSERT_TRUE(store->setObject("first", "secret").ok());
    const std::string root = sandbox().root();
    std::filesystem::remove_all(root + "/keychain");

    auto again = ProtectedStore::standardStore();
    // With the file gone the old value must be gone too, rather than served from memory.
    EXPECT_FALSE(again->stringForKey("secret"));
    ASSERT_TRUE(again->setObject("second", "secret").ok());
    // Reading through a store obtained by bundle identifier checks that the new value reached the
    // file.
    EXPECT_EQ(ProtectedStore::forBundle(sandbox().bundleIdentifier())->stringForKey("secret"), "second");
    EXPECT_EQ(modeOf(root + "/keychain/protected"), 0700u);
    EXPECT_EQ(modeOf(again->path()), 0600u);
}

}  // namespace
