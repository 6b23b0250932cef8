/*
 * Checks how the unique device id and the registration id are kept in the keychain. The first
 * request for the unique id takes the vendor identifier and stores it, and from then on the stored
 * value is the answer. A newly made manager stands for a new launch, so comparing it with an older
 * one shows what was really stored and not merely remembered.
 */
#include <gtest/gtest.h>

#include <memory>

#include "cloud/QZKeychainManager.h"
#include "platform/DeviceFacts.h"
#include "platform/Keychain.h"
#include "testing/Sandbox.h"

namespace {

constexpr const char* kVendor = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
// A second identifier, different from the first, lets a test tell the stored id from the device's
// current one.
constexpr const char* kOtherVendor = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

class KeychainManagerTest : public ombrik::test::SandboxTest {
protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        facts_->vendorIdentifierValue = kVendor;
        platform::DeviceFacts::setShared(facts_);
    }
    void TearDown() override { platform::DeviceFacts::setShared(nullptr); }

    // A manager made anew reads the keychain as a new process would.
    static std::shared_ptr<QZKeychainManager> freshManager() { return std::make_shared<QZKeychainManager>(); }

    std::shared_ptr<platform::FakeDeviceFacts> facts_;
};

TEST_F(KeychainManagerTest, FirstUniqueIdIsTheVendorIdentifierAndStaysAcrossLaunches) {
    EXPECT_EQ(freshManager()->getUUID(), kVendor);
    // Reads the item directly, which pins the service and account names: ids already stored would
    // not be found under others.
    EXPECT_EQ(platform::Keychain::defaultKeychain()->passwordForService("OmbrikService", "UniqueIdentifier"),
              kVendor);

    // A stored id wins over a vendor identifier that changed since.
    facts_->vendorIdentifierValue = kOtherVendor;
    EXPECT_EQ(freshManager()->getUUID(), kVendor);
}

TEST_F(KeychainManagerTest, SavedUniqueIdWinsAndNoneChangesNothing) {
    auto manager = freshManager();
    manager->saveUUID(std::string("abc"));
    EXPECT_EQ(manager->getUUID(), "abc");
    // Saving none neither erases nor replaces the stored id.
    manager->saveUUID(std::nullopt);
    EXPECT_EQ(manager->getUUID(), "abc");
    EXPECT_EQ(freshManager()->getUUID(), "abc");
}

TEST_F(KeychainManagerTest, NoVendorIdentifierGivesNoneAndStoresNothing) {
    facts_->vendorIdentifierValue = std::nullopt;
    EXPECT_EQ(freshManager()->getUUID(), std::nullopt);
    EXPECT_EQ(platform::Keychain::defaultKeychain()->passwordForService("OmbrikService", "UniqueIdentifier"),
              std::nullopt);
    // The earlier failure left no placeholder behind, so the id is taken as soon as the device can
    // give one.
    facts_->vendorIdentifierValue = kVendor;
    EXPECT_EQ(freshManager()->getUUID(), kVendor);
}

TEST_F(KeychainManagerTest, RegistrationIdIsEmptyUntilSavedThenKept) {
    auto manager = freshManager();
    // A missing registration id is empty text, whereas a missing unique id is none.
    EXPECT_EQ(manager->loadRegId(), "");
    manager->saveRegId(std::string("reg-1"));
    manager->saveRegId(std::nullopt);
    EXPECT_EQ(manager->loadRegId(), "reg-1");
    EXPECT_EQ(freshManager()->loadRegId(), "reg-1");
    // The two items are apart: the registration id is not the unique id.
    EXPECT_EQ(freshManager()->getUUID(), kVendor);
}

}  // namespace
