#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// The service data that the maker's device family advertises under the
// 16-bit service UUID "fe95":
//
//   offset 0  2 bytes  frame control, little-endian
//   offset 2  2 bytes  product id, little-endian
//   offset 4  1 byte   frame counter
//   offset 5  6 bytes  MAC address         (frame-control bit 4)
//   offset 11 1 byte   capability          (frame-control bit 5)
//
// The offsets are fixed. A field that does not lie wholly inside the data
// reads as absent (none, 0 or NO); nothing is read outside it.
class QZKorVanBleServiceInfo {
public:
    static constexpr const char* kServiceUUID = "fe95";

    // Fills every field from the bytes; called once on a fresh record.
    void parseData(const platform::Bytes& data);

    // The part of `data` at [offset, offset + length), when wholly inside.
    std::optional<platform::Bytes> bytes(std::int64_t offset, std::int64_t length) const;
    // The byte at the offset, 0 outside the data.
    std::uint8_t byte(std::int64_t offset) const;
    // The value's bits from `loc` on, shifted down, kept to 8 bits.
    static std::uint8_t bitsFromInteger(std::uint64_t value, std::uint64_t loc, std::uint64_t length);
    // Bits loc .. loc + length - 1 set, for bit numbers 0 to 31 only.
    static std::uint64_t bitMask(std::uint64_t loc, std::uint64_t length);

    // A multi-line text of every field.
    std::string description() const;

    const platform::Bytes& data() const { return data_; }
    const std::optional<platform::Bytes>& frameControl() const { return frameControl_; }
    std::int64_t productId() const { return productId_; }
    std::int64_t frameCounter() const { return frameCounter_; }
    const std::optional<std::string>& macAddress() const { return macAddress_; }
    std::int64_t capability() const { return capability_; }
    const std::optional<platform::Bytes>& event() const { return event_; }
    const std::optional<platform::Bytes>& manufactureData() const { return manufactureData_; }
    const std::optional<platform::Bytes>& manufactureTitleData() const { return manufactureTitleData_; }
    bool factoryNew() const { return factoryNew_; }
    bool Connecting() const { return connecting_; }
    bool isCentral() const { return isCentral_; }
    bool isEncrypted() const { return isEncrypted_; }
    bool macInclude() const { return macInclude_; }
    bool capabilityInclude() const { return capabilityInclude_; }
    bool eventInclude() const { return eventInclude_; }
    bool manuDataInclude() const { return manuDataInclude_; }
    bool manuTitleInclude() const { return manuTitleInclude_; }
    bool bindingCfm() const { return bindingCfm_; }
    std::uint64_t frameControlReserved() const { return frameControlReserved_; }
    std::uint64_t version() const { return version_; }
    bool connectable() const { return connectable_; }
    bool beCentral() const { return beCentral_; }
    bool encryptAbility() const { return encryptAbility_; }
    std::uint64_t bondAbility() const { return bondAbility_; }
    std::uint64_t capabilityReserved() const { return capabilityReserved_; }

private:
    platform::Bytes data_;
    std::optional<platform::Bytes> frameControl_;
    std::int64_t productId_ = 0;
    std::int64_t frameCounter_ = 0;
    std::optional<std::string> macAddress_;
    std::int64_t capability_ = 0;
    std::optional<platform::Bytes> event_;
    std::optional<platform::Bytes> manufactureData_;
    std::optional<platform::Bytes> manufactureTitleData_;
    bool factoryNew_ = false;
    bool connecting_ = false;
    bool isCentral_ = false;
    bool isEncrypted_ = false;
    bool macInclude_ = false;
    bool capabilityInclude_ = false;
    bool eventInclude_ = false;
    bool manuDataInclude_ = false;
    bool manuTitleInclude_ = false;
    bool bindingCfm_ = false;
    std::uint64_t frameControlReserved_ = 0;
    std::uint64_t version_ = 0;
    bool connectable_ = false;
    bool beCentral_ = false;
    bool encryptAbility_ = false;
    std::uint64_t bondAbility_ = 0;
    std::uint64_t capabilityReserved_ = 0;
};
