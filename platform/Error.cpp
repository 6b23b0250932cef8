/*
 * Builds an error's short text from its user info, or else from domain and code, and quotes that
 * text in the longer form.
 */
#include "platform/Error.h"

namespace platform {

std::string Error::localizedDescription() const {
    if (auto text = userInfo_.getString(kLocalizedDescriptionKey)) return *text;
    return domain_ + " error " + std::to_string(code_);
}

std::string Error::description() const {
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
           localizedDescription() + "\"";
}

}  // namespace platform
