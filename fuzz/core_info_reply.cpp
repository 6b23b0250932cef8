// The user API's core information reply, as the account kit reads it: the
// body as JSON, then the session's core-info reader (the code, the data, the
// user's addresses: verified phones and e-mail, the secure ones first).
// Nothing may crash, and the reader answers exactly one of the information
// and an error.

#include <memory>
#include <optional>

#include "account/KNPassport.h"
#include "account/RYUserCoreInfo.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = platform::Value::fromJson(fuzz::textOf(data, size));
    if (!reply) return 0;
    static const auto parse = KNPassport::getBlockToParseCoreInfo();
    std::optional<platform::Error> error;
    auto info = parse(*reply, error);
    fuzz::check((info != nullptr) != error.has_value(), "core info or an error, never both or neither");
    if (info) {
        fuzz::check(info->phones().isList(), "the phones are a list");
        if (const std::string* secure = info->securePhone().asString()) {
            const auto* phones = info->phones().asList();
            const std::string* first = phones && !phones->empty() ? (*phones)[0].asString() : nullptr;
            fuzz::check(first && *first == *secure, "the secure phone comes first");
        }
    }
    return 0;
}
