#include "platform/SocketAddress.h"

namespace platform {

Error PosixError::from(const std::error_code& code) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, code.message());
    return Error(kDomain, code.value(), std::move(info));
}

}  // namespace platform
