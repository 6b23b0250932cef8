#include "bluetooth/QZUUIDString.h"

#include "platform/Encoding.h"

std::string qz_UUIDString(const platform::bt::UUID& uuid) {
    // Two digits per byte, with a dash after the bytes at positions 3, 5, 7
    // and 9 of a 128-bit UUID.
    const auto& bytes = uuid.data();
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += platform::hexEncode(platform::Bytes{bytes[i]}, platform::HexCase::Upper);
        if (bytes.size() == 16 && (i == 3 || i == 5 || i == 7 || i == 9)) out.push_back('-');
    }
    return out;
}
