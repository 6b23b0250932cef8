#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/QZContextLink.h"
#include "cloud/QZSafeDictionary.h"
#include "platform/Value.h"

class QZDeviceRPCRequest;
namespace platform {
struct Notification;
}

// What the device classes need of the local network's command front end:
// send a command or a payload to a device at an address, ask a device at an
// address for its token, and read the results that the front end announces.
// The local protocol's RPC manager implements it; the core context connects
// the maker of new ones, so the device classes never name the local
// protocol's classes.
class QZLocalRpcChannel {
public:
    // The exchange's code when no device answered.
    static constexpr std::int64_t kCodeNoReply = -3;

    // The outcome of one exchange: its code (0 on success, else the
    // exchange's failure code), the reply's JSON object, and, for a reply
    // that was read, the answering device's id and its token as text (""
    // when it revealed none).
    struct Reply {
        std::int64_t code = kCodeNoReply;
        std::optional<QZSafeDictionary> message;
        std::optional<std::string> senderDeviceId;
        std::string senderToken;
    };
    // Called on the main thread.
    using Finish = std::function<void(const Reply&)>;
    using Maker = std::function<std::shared_ptr<QZLocalRpcChannel>(std::string identify)>;

    virtual ~QZLocalRpcChannel() = default;

    // A device RPC request (its did and its envelope's "data" text) sent to
    // the device at `ip`, sealed with `token`.
    virtual void sendLocalRequest(const std::string& ip, const std::string& token,
                                  const std::shared_ptr<QZDeviceRPCRequest>& request,
                                  Finish finish) = 0;
    // A payload dictionary sent as compact JSON text to the device `did` at `ip`.
    virtual void sendLocalPayload(const std::string& ip, const std::string& token,
                                  const std::string& did, const platform::Value& payload,
                                  Finish finish) = 0;
    // A hello that asks the device at `ip` for its token; the result is only
    // announced.
    virtual void askLocalToken(const std::string& ip) = 0;
    // The name under which every result is announced, and the result an
    // announcement carries (none for one that carries no result).
    virtual std::string resultNotificationName() const = 0;
    virtual std::optional<Reply> replyOfNotification(
        const platform::Notification& notification) const = 0;

    // A new front end of the installed context under the manager identify;
    // none where the context has no local network side connected.
    static std::shared_ptr<QZLocalRpcChannel> make(std::string identify) {
        auto makers = QZContextLink<Makers>::current();
        return makers && makers->maker ? makers->maker(std::move(identify)) : nullptr;
    }
    // False, changing nothing, when the context is already connected.
    static bool connect(platform::Context& context, Maker maker) {
        auto makers = std::make_shared<Makers>(Makers{std::move(maker)});
        return QZContextLink<Makers>::connect(context, [makers] { return makers; });
    }

private:
    struct Makers {
        Maker maker;
    };
};
