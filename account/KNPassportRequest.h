#pragma once

#include <optional>
#include <string>

#include "platform/Value.h"

// One request of the account kit to the account service.
class KNPassportRequest {
public:
    using Text = std::optional<std::string>;

    // The signature of a request: Base64 of the SHA-1 over the "&"-joined
    // upper-case method, the URL's decoded path (without a trailing slash
    // unless it is "/" alone), "key=value" for each parameter in ascending
    // key order, and the security. A missing method or URL, or an empty
    // parameter dictionary, contributes no part. None when the security is
    // not a non-empty text.
    static Text generateSignatureWithMethod(const Text& method, const Text& requestUrl,
                                            const platform::Value& params, const Text& security);

    // The text that generateSignatureWithMethod digests, or none when the
    // security is missing. Exposed for the request coding, which logs nothing
    // of it, and for checks.
    static Text signatureBaseString(const Text& method, const Text& requestUrl,
                                    const platform::Value& params, const Text& security);

    // The text form of a parameter value as it is signed: a text unchanged, an
    // integer in decimal, a real number in its shortest form.
    static std::string signatureValueText(const platform::Value& value);
};
