/*
 * Decodes one advertisement's service data into flags, numbers and text. parseData keeps a copy of
 * the bytes and reads it through the range-checked helpers bytes and byte, then cuts the frame
 * control into single flags with bitsFromInteger. Two of those flags decide whether the MAC
 * address and the capability byte are read at all. Short data therefore ends in absent or zero
 * fields rather than an error, and description prints whatever was stored.
 */
#include "bluetooth/QZKorVanBleServiceInfo.h"

#include <cstdio>

#include "cloud/QZNetworkUtils.h"
#include "platform/Encoding.h"

namespace {

// The low byte comes first: 0x34 0x12 gives 0x1234. Absent or short input gives 0, which parseData
// then reads as every flag being clear.
std::uint64_t littleEndian16(const std::optional<platform::Bytes>& b) {
    if (!b || b->size() < 2) return 0;
    return static_cast<std::uint64_t>((*b)[0]) | (static_cast<std::uint64_t>((*b)[1]) << 8);
}

// The platform's usual form of optional bytes or text in descriptions.
std::string objectText(const std::optional<platform::Bytes>& b) {
    if (!b) return "(null)";
    return "<" + platform::hexEncode(*b) + ">";
}
std::string objectText(const std::optional<std::string>& s) { return s ? *s : "(null)"; }

}  // namespace

std::optional<platform::Bytes> QZKorVanBleServiceInfo::bytes(std::int64_t offset, std::int64_t length) const {
    const auto size = static_cast<std::int64_t>(data_.size());
    // Comparing length with size - offset avoids the sum offset + length, which could overflow. An
    // offset equal to the size with length 0 passes and gives empty bytes, not none.
    if (offset < 0 || length < 0 || offset > size || length > size - offset) return std::nullopt;
    return platform::Bytes(data_.begin() + offset, data_.begin() + offset + length);
}

std::uint8_t QZKorVanBleServiceInfo::byte(std::int64_t offset) const {
    if (offset < 0 || offset >= static_cast<std::int64_t>(data_.size())) return 0;
    return data_[static_cast<std::size_t>(offset)];
}

std::uint64_t QZKorVanBleServiceInfo::bitMask(std::uint64_t loc, std::uint64_t length) {
    std::uint64_t mask = 0;
    // The range is cut at bit 31, so loc 30 with length 4 sets bits 30 and 31 only.
    for (std::uint64_t bit = loc; bit < loc + length && bit < 32; ++bit) mask |= std::uint64_t{1} << bit;
    return mask;
}

std::uint8_t QZKorVanBleServiceInfo::bitsFromInteger(std::uint64_t value, std::uint64_t loc, std::uint64_t length) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such positions must leave
    // before the shift below.
    if (loc >= 64) return 0;
    return static_cast<std::uint8_t>((value & bitMask(loc, length)) >> loc);
}

// Needs a fresh record: macAddress_, capability_ and the capability flags are written only when
// their frame-control bit is set, so a second call could leave values of the earlier data.
void QZKorVanBleServiceInfo::parseData(const platform::Bytes& data) {
    data_ = data;
    frameControl_ = bytes(0, 2);
    productId_ = static_cast<std::int64_t>(littleEndian16(bytes(2, 2)));
    frameCounter_ = byte(4);

    // Bytes 0x10 0x50 give f = 0x5010: bit 4 sets macInclude_, and bits 12 to 15 give version 5.
    const std::uint64_t f = littleEndian16(frameControl_);
    factoryNew_ = bitsFromInteger(f, 0, 1) != 0;
    connecting_ = bitsFromInteger(f, 1, 1) != 0;
    isCentral_ = bitsFromInteger(f, 2, 1) != 0;
    isEncrypted_ = bitsFromInteger(f, 3, 1) != 0;
    macInclude_ = bitsFromInteger(f, 4, 1) != 0;
    capabilityInclude_ = bitsFromInteger(f, 5, 1) != 0;
    eventInclude_ = bitsFromInteger(f, 6, 1) != 0;
    manuDataInclude_ = bitsFromInteger(f, 7, 1) != 0;
    manuTitleInclude_ = bitsFromInteger(f, 8, 1) != 0;
    bindingCfm_ = bitsFromInteger(f, 9, 1) != 0;
    frameControlReserved_ = bitsFromInteger(f, 10, 2);
    version_ = bitsFromInteger(f, 12, 4);

    if (macInclude_) {
        // With fewer than 11 bytes macInclude_ stays true while macAddress_ stays empty, so
        // callers must check the address itself.
        if (auto mac = bytes(5, 6)) macAddress_ = QZNetworkUtils::macStringFromData(mac);
    }
    if (capabilityInclude_) {
        // The offset stays 11 even when the MAC bit is clear. A capability of 0x0A sets beCentral_
        // (bit 1) and gives bondAbility_ 1 (bits 3 and 4).
        capability_ = byte(11);
        const auto c = static_cast<std::uint64_t>(capability_);
        connectable_ = bitsFromInteger(c, 0, 1) != 0;
        beCentral_ = bitsFromInteger(c, 1, 1) != 0;
        encryptAbility_ = bitsFromInteger(c, 2, 1) != 0;
        bondAbility_ = bitsFromInteger(c, 3, 2);
        capabilityReserved_ = bitsFromInteger(c, 5, 3);
    }
    // The event, manufacturer data and manufacturer title fields are not read.
    event_.reset();
    manufactureData_.reset();
    manufactureTitleData_.reset();
}

std::string QZKorVanBleServiceInfo::description() const {
    char line[512];
    std::string out = "serviceInfo:\n";
    out += " Frame Control:" + objectText(frameControl_) + "\n";
    // The bools are promoted to int, which %i expects; the 64-bit fields are cast to long to match
    // %ld.
    std::snprintf(line, sizeof line,
                  "(factory new:%i, Connecting:%i, isCentral:%i, isEncrypted:%i, macinclude:%i, "
                  "capabilityinclude:%i, eventInclude:%i, manudataInclude:%i, manuTitleInclude:%i, bindingCfm:%i, "
                  "reserved:%ld, version:%ld)\n",
                  factoryNew_, connecting_, isCentral_, isEncrypted_, macInclude_, capabilityInclude_, eventInclude_,
                  manuDataInclude_, manuTitleInclude_, bindingCfm_, static_cast<long>(frameControlReserved_),
                  static_cast<long>(version_));
    out += line;
    out += " Product ID:" + std::to_string(productId_) + "\n";
    out += " Frame Counter:" + std::to_string(frameCounter_) + "\n";
    out += " MAC address:" + objectText(macAddress_) + "\n";
    out += " Capability:" + std::to_string(capability_) + "\n";
    out += " Event:" + objectText(event_) + "\n";
    out += " Manufacture Data:" + objectText(manufactureData_) + "\n";
    out += " Manufacture title data:" + objectText(manufactureTitleData_) + "\n";
    std::snprintf(line, sizeof line, "capability:(connectable:%i, beCentral:%i, security:%i, bonding:%ld, reserved:%ld)\n",
                  connectable_, beCentral_, encryptAbility_, static_cast<long>(bondAbility_),
                  static_cast<long>(capabilityReserved_));
    out += line;
    return out;
}
