/*
 * Encrypts and decrypts optional texts with a key that can be replaced at any time through setKey.
 * None passes straight through as none.
 */
#include "account/RYAESCoder.h"

#include "account/NSString+Vaultic.h"

std::shared_ptr<RYAESCoder> RYAESCoder::initWithKey(std::optional<std::string> key) {
    auto coder = std::make_shared<RYAESCoder>();
    coder->setKey(std::move(key));
    return coder;
}

std::optional<std::string> RYAESCoder::encryptString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // key() returns a copy made under the lock, so a setKey during the cipher work cannot disturb
    // this call, and the lock is not held meanwhile.
    return Vaultic::AES128EncryptWithKey(*text, key().value_or(""));
}

std::optional<std::string> RYAESCoder::decryptString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return Vaultic::AES128DecryptWithKey(*text, key().value_or(""));
}

std::optional<std::string> RYAESCoder::key() const {
    std::lock_guard lock(mutex_);
    return key_;
}

void RYAESCoder::setKey(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}
