/*
 * Builds URL-loading errors and lets one error carry another as its cause. The cause is stored as
 * a dictionary in the outer error's user info, and reading it back rebuilds an Error from that
 * dictionary. Searching a chain repeats that step level by level.
 */
#include "platform/UrlError.h"

namespace platform {

Error UrlError::make(std::int64_t code, std::string description, const std::string& failingUrl) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, std::move(description));
    if (!failingUrl.empty()) info.set(kFailingUrlKey, failingUrl);
    return Error(kDomain, code, std::move(info));
}

Value errorToValue(const Error& error) {
    Value v = Value::dictionary();
    v.set("domain", error.domain());
    v.set("code", static_cast<long long>(error.code()));
    v.set("userInfo", error.userInfo());
    return v;
}

std::optional<Error> errorFromValue(const Value& value) {
    auto domain = value.getString("domain");
    auto code = value.getInt("code");
    // Domain and code are both required; user info may be missing.
    if (!domain || !code) return std::nullopt;
    const Value* info = value.find("userInfo");
    return Error(*domain, *code, info ? *info : Value());
}

std::optional<Error> underlyingError(const Error& error) {
    const Value* nested = error.userInfo().find(UrlError::kUnderlyingErrorKey);
    if (!nested) return std::nullopt;
    return errorFromValue(*nested);
}

Error withUnderlyingError(const Error& error, const Error& underlying) {
    // User info that is not a dictionary cannot take the key, so it is replaced by a new one.
    Value info = error.userInfo().isDictionary() ? error.userInfo() : Value::dictionary();
    info.set(UrlError::kUnderlyingErrorKey, errorToValue(underlying));
    return Error(error.domain(), error.code(), std::move(info));
}

bool errorChainContains(const Error& error, const std::string& domain, std::int64_t code) {
    std::optional<Error> current = error;
    // Nesting is bounded: user info comes from our own code, but a loop of
    // copies must still end.
    for (int depth = 0; current && depth < 32; ++depth) {
        // The outer error is tested first, so at most 32 errors are examined, itself included.
        if (current->domain() == domain && current->code() == code) return true;
        current = underlyingError(*current);
    }
    return false;
}

}  // namespace platform
