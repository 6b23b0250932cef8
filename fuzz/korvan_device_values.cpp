// Values a family device sends during register, login and bind: t2, the
// tick and confirmation, and the DID of "0013". Whatever their length,
// nothing is read outside them and the helpers answer within their bounds.

#include <cstddef>
#include <cstdint>

#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"
#include "bluetooth/QZKorVanBleBindFiniteStateMachine.h"
#include "bluetooth/QZKorVanBleLoginFiniteStateMachine.h"
#include "bluetooth/QZKorVanBleRegisterFiniteStateMachine.h"
#include "fuzz/FuzzSupport.h"

// Passes the whole input in turn as t2, tick, token, cipher text and bind value, holding the other
// arguments fixed so that a failed check depends on the input alone. Only the encryption and the
// DID writing take an earlier call's result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::Bytes bytes(data, data + size);
    const platform::Bytes mac = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    const platform::Bytes pid = {0x98, 0x00};
    const platform::Bytes token(12, 0x5C);

    fuzz::check(QZKorVanBleRegisterFiniteStateMachine::retrieveToken(bytes, mac, pid).size() == 12,
                "a token from any t2 is 12 bytes");
    auto key = QZKorVanBleLoginFiniteStateMachine::answerKey(token, bytes);
    // The equality binds both ways: 3 bytes must give no key, 4 or more must give one.
    fuzz::check(key.has_value() == (size >= 4), "a tick of at least 4 bytes gives a key");
    if (key) fuzz::check(key->size() == 12, "the answer key is 12 bytes");
    // Roles swapped: the fixed tick just meets its 4-byte minimum, so the token's length alone
    // decides, 11 bytes refused and 12 taken.
    fuzz::check(QZKorVanBleLoginFiniteStateMachine::answerKey(bytes, {1, 2, 3, 4}).has_value() == (size >= 12),
                "a token of at least 12 bytes gives a key");

    const platform::Bytes plain = QZDeviceBluetoothKorVanUtil::decryptData(bytes, token);
    fuzz::check(plain.size() == size, "decryption keeps the length");
    // Holds for empty input too, which must come back empty.
    fuzz::check(QZDeviceBluetoothKorVanUtil::encryptData(plain, token) == bytes, "the cipher is its own inverse");
    // Having no DID is a valid outcome; a 5-byte one must still be written as 20.
    if (auto did = QZKorVanBleBindFiniteStateMachine::didFromValue(bytes)) {
        fuzz::check(!did->empty() && did->size() <= 20, "a DID is at most 20 bytes");
        fuzz::check(QZKorVanBleBindFiniteStateMachine::didValue(*did).size() == 20, "a DID is written as 20 bytes");
    }
    return 0;
}
