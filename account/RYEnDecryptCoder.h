#pragma once

#include <optional>
#include <string>

// A string coder through which an account request encrypts its parameter
// values and decrypts its reply.
class RYEnDecryptCoder {
public:
    virtual ~RYEnDecryptCoder() = default;
    virtual std::optional<std::string> encryptString(const std::optional<std::string>& text) = 0;
    virtual std::optional<std::string> decryptString(const std::optional<std::string>& text) = 0;
};
