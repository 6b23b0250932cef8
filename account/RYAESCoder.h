#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/RYEnDecryptCoder.h"

// The fixed-IV AES coder keyed by a Base64 key text (in practice a session
// security). The key is held behind a lock since the coder is set up on one
// thread and used on a request's connection queue.
class RYAESCoder : public RYEnDecryptCoder {
public:
    static std::shared_ptr<RYAESCoder> initWithKey(std::optional<std::string> key);

    std::optional<std::string> encryptString(const std::optional<std::string>& text) override;
    // None for none.
    std::optional<std::string> decryptString(const std::optional<std::string>& text) override;

    std::optional<std::string> key() const;
    void setKey(std::optional<std::string> key);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> key_;
};
