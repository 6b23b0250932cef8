// The account kit's AES coders over stored and received text: the first line
// is the key, the rest the coded text. Decoding gives text or nothing; text
// that encodes must decode back to itself.

#include <string>

#include "account/NSData+Vaultic.h"
#include "account/RYAESCoder.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::textOf(data, size);
    auto end = text.find('\n');
    if (end == std::string_view::npos) return 0;
    const std::string key(text.substr(0, end));
    const std::string coded(text.substr(end + 1));

    auto coder = RYAESCoder::initWithKey(key);
    if (coder) {
        auto plain = coder->decryptString(coded);
        if (plain) {
            auto again = coder->encryptString(*plain);
            if (again) {
                auto back = coder->decryptString(*again);
                fuzz::check(back && *back == *plain, "AES text coder round trip");
            }
        }
    }

    const platform::Bytes bytes(coded.begin(), coded.end());
    const platform::Bytes keyBytes(key.begin(), key.end());
    auto plain = Vaultic::decryptAESWithKey(bytes, keyBytes);
    auto sealed = Vaultic::encryptAESWithKey(bytes, keyBytes);
    if (sealed) {
        auto opened = Vaultic::decryptAESWithKey(*sealed, keyBytes);
        fuzz::check(opened && *opened == bytes, "AES data coder round trip");
    }
    (void)plain;
    return 0;
}
