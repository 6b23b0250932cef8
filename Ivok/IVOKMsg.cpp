/*
 * Turns a message's optional byte fields into text, with an absent token read as an empty string
 * but an absent message kept apart as nullopt.
 */
#include "Ivok/IVOKMsg.h"

std::string IVOKMsg::tokenText() const {
    if (!token_) return {};
    return std::string(token_->begin(), token_->end());
}

std::optional<std::string> IVOKMsg::messageText() const {
    if (!message_) return std::nullopt;
    return std::string(message_->begin(), message_->end());
}

std::string IVOKMsg::description() const {
    std::string out = "<IVOKMsg deviceId=" + std::to_string(deviceId_) +
                      " stamp=" + std::to_string(stamp_);
    out += " token=" + std::string(token_ ? "<set>" : "(null)");
    out += " senderIp=" + senderIp_.value_or("(null)");
    // Only the length is written, so the body's contents stay out of the text.
    out += " message=" + (message_ ? std::to_string(message_->size()) + " bytes" : std::string("(null)"));
    out += ">";
    return out;
}
