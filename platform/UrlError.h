#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// Errors of URL loading: the domain and codes that callers test for.
struct UrlError {
    static constexpr const char* kDomain = "NSURLErrorDomain";

    static constexpr std::int64_t kUnknown = -1;
    static constexpr std::int64_t kCancelled = -999;
    static constexpr std::int64_t kBadUrl = -1000;
    static constexpr std::int64_t kTimedOut = -1001;
    static constexpr std::int64_t kUnsupportedUrl = -1002;
    static constexpr std::int64_t kCannotFindHost = -1003;
    static constexpr std::int64_t kCannotConnectToHost = -1004;
    static constexpr std::int64_t kNetworkConnectionLost = -1005;
    static constexpr std::int64_t kTooManyRedirects = -1007;
    static constexpr std::int64_t kBadServerResponse = -1011;
    static constexpr std::int64_t kCannotDecodeRawData = -1015;
    static constexpr std::int64_t kCannotDecodeContentData = -1016;
    static constexpr std::int64_t kCannotParseResponse = -1017;
    static constexpr std::int64_t kDataLengthExceedsMaximum = -1103;
    static constexpr std::int64_t kSecureConnectionFailed = -1200;
    static constexpr std::int64_t kServerCertificateUntrusted = -1202;
    // A download's body could not be written where it was asked to go.
    static constexpr std::int64_t kCannotWriteToFile = -3003;

    // User-info keys.
    static constexpr const char* kFailingUrlKey = "NSErrorFailingURLStringKey";
    static constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

    // An error of this domain with a description and, when given, the URL.
    static Error make(std::int64_t code, std::string description, const std::string& failingUrl = {});
};

// An error as a dictionary {"domain", "code", "userInfo"}, so that it can be
// nested in another error's user info, and back.
Value errorToValue(const Error& error);
std::optional<Error> errorFromValue(const Value& value);
// The error nested under the underlying-error key, if any.
std::optional<Error> underlyingError(const Error& error);
// A copy of `error` with `underlying` nested in its user info.
Error withUnderlyingError(const Error& error, const Error& underlying);
// Whether the error, or any error nested in it, has that domain and code.
bool errorChainContains(const Error& error, const std::string& domain, std::int64_t code);

}  // namespace platform
