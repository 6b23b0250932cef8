/*
 * Carries JSON-RPC payloads to a device over the local network or through the cloud, as location_
 * decides at the moment of each send. The chunked sendPayload builds on the plain one: it writes
 * "params" as JSON text, lets piecesOfText cut it into byte ranges, and sends one range per RPC,
 * each reply triggering the next. The state of an upload lives in shared objects held by its step
 * and not in the transport, which is captured weakly so that a pending reply does not keep it
 * alive.
 */
#include "devices/QZIvokDevice.h"

#include "cloud/QZNetworkEngine.h"
#include "devices/QZDeviceRPCRequest.h"
#include "devices/QZLocalRpcChannel.h"
#include "diagnostics/QZStatReportManager.h"
#include "platform/Crypto.h"

namespace {

// A reply without a numeric code counts as 0, that is, as a success.
std::int64_t codeOf(const QZSafeDictionary& reply) {
    return reply.integerOfNumberForKey(QZBaseResponse::kCodeKey).value_or(0);
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 passes the test, while the lead byte 0xC3
// does not.
bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::shared_ptr<QZIvokDevice> QZIvokDevice::create() { return std::make_shared<QZIvokDevice>(); }

QZIvokDevice::QZIvokDevice()
    : localRpcManager_(QZLocalRpcChannel::make(kLocalRpcManagerIdentify)) {}

QZIvokDevice::~QZIvokDevice() = default;

void QZIvokDevice::sendThroughCloud(const std::shared_ptr<QZDeviceRPCRequest>& request,
                                    QZDeviceSuccessBlock success, QZDeviceFailureBlock failure) {
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [success, failure](const QZSafeDictionary& reply) {
            if (codeOf(reply) == 0) {
                if (success) success(reply);
            } else if (failure) {
                failure(platform::Error(kRemoteErrorDomain, kRemoteRpcErrorCode, reply.asValue()));
            }
        },
        [failure](const platform::Error& error) {
            if (failure) failure(error);
        });
}

void QZIvokDevice::sendPayload(const platform::Value& payload, QZDeviceSuccessBlock success,
                               QZDeviceFailureBlock failure) {
    if (location_ == 1) {
        // shared_from_this requires the transport to be owned by a shared_ptr, as create()
        // arranges.
        std::weak_ptr<QZIvokDevice> weakSelf = std::static_pointer_cast<QZIvokDevice>(shared_from_this());
        // Copied now, so a later setDid does not change which device this exchange is reported
        // for.
        std::string did = did_.value_or("");
        QZLocalRpcChannel::Finish finish = [weakSelf, did, success,
                                            failure](const QZLocalRpcChannel::Reply& reply) {
            // Locked before the blocks run, so the transport outlives them even if one drops its
            // last reference. If it is already gone, the blocks still run and only the statistic
            // is skipped.
            auto self = weakSelf.lock();
            const std::int64_t code = reply.code;
            if (code != 0) {
                if (failure) failure(platform::Error(kLocalErrorDomain, code));
                if (self) QZStatReportManager::shareInstance()->statLocalRpcOfDid(did, false);
            } else {
                if (success) success(reply.message ? *reply.message : QZSafeDictionary());
                if (self) QZStatReportManager::shareInstance()->statLocalRpcOfDid(did, true);
            }
        };
        // Without a local network side nothing answers: the send fails as one
        // that no device answered.
        if (localRpcManager_)
            localRpcManager_->sendLocalPayload(localIP_.value_or(""), token_.value_or(""), did,
                                               payload, std::move(finish));
        else
            finish(QZLocalRpcChannel::Reply{});
    } else if (location_ == 2) {
        auto request = std::make_shared<QZDeviceRPCRequest>();
        request->setDeviceId(did_);
        request->setPayload(payload);
        sendThroughCloud(request, std::move(success), std::move(failure));
    }
}

// For the bytes 61 C3 A9 62 ("aéb") and a length of 2, the first cut would land on A9 and moves
// back to 1, giving the pieces {0,1}, {1,2} and {3,1}. The pieces cover the text in order, without
// gaps.
std::vector<QZIvokDevice::Piece> QZIvokDevice::piecesOfText(const std::string& text, std::uint64_t keyFrameLength) {
    const std::size_t length = text.size();
    if (keyFrameLength == 0 || length <= keyFrameLength) return {Piece{0, length}};
    // The length is below text.size() here, so the cast loses nothing.
    const std::size_t size = static_cast<std::size_t>(keyFrameLength);
    std::vector<Piece> pieces;
    std::size_t offset = 0;
    while (offset < length) {
        std::size_t end = std::min(length, offset + size);
        // Back to the start of the character the cut falls in; a character
        // longer than the chunk length is kept whole.
        while (end < length && end > offset && isContinuationByte(static_cast<unsigned char>(text[end]))) --end;
        // Backing up reached the start of the piece, so the cut goes forward past the whole
        // character instead. Without this the piece would be empty and the loop would never
        // advance.
        if (end == offset) {
            end = offset + 1;
            while (end < length && isContinuationByte(static_cast<unsigned char>(text[end]))) ++end;
        }
        pieces.push_back(Piece{offset, end - offset});
        offset = end;
    }
    return pieces;
}

void QZIvokDevice::sendPayload(const platform::Value& payload, std::uint64_t keyFrameLength,
                               const std::optional<std::string>& type, QZDeviceSuccessBlock success,
                               QZDeviceFailureBlock failure) {
    // Without "params", or when it cannot be written as JSON, nothing is sent and neither block is
    // called.
    const auto* params = payload.isDictionary() ? payload.find("params") : nullptr;
    if (!params) return;
    auto written = params->toJson();
    if (!written) return;
    auto text = std::make_shared<const std::string>(std::move(written).value());
    auto pieces = std::make_shared<const std::vector<Piece>>(piecesOfText(*text, keyFrameLength));
    const std::int64_t total = static_cast<std::int64_t>(pieces->size());
    const std::uint32_t uploadToken = platform::random32();
    // Shared because the step is copied into callback_ below, and both copies must advance the
    // same count.
    auto counter = std::make_shared<std::int64_t>(0);
    std::weak_ptr<QZIvokDevice> weakSelf = std::static_pointer_cast<QZIvokDevice>(shared_from_this());
    const std::string typeText = type.value_or("");

    // Each upload drives its own step: a second upload on this device never
    // advances this one's counter. The piece in flight holds the step.
    auto step = std::make_shared<Step>();
    *step = [weakSelf, weakStep = std::weak_ptr<Step>(step), payload, text, pieces, total, uploadToken, counter,
             typeText, success, failure](const std::optional<QZSafeDictionary>& reply) {
        auto self = weakSelf.lock();
        if (!self) return;
        // With three pieces, the opening call sends cur 0 and the first two replies send 1 and 2.
        // The third reply finds the counter at 3 and goes to the success block.
        if (*counter >= total) {
            if (success) success(reply.value_or(QZSafeDictionary()));
            QZStatReportManager::shareInstance()->statLocalRpcOfDid(self->did_.value_or(""), true);
            return;
        }
        const std::int64_t cur = (*counter)++;
        const Piece& piece = (*pieces)[static_cast<std::size_t>(cur)];
        platform::Value chunk = platform::Value::dictionary();
        chunk.set("data_tkn", static_cast<std::int64_t>(uploadToken));
        chunk.set("type", typeText);
        chunk.set("cur", platform::Value(cur));
        chunk.set("total", platform::Value(total));
        chunk.set("data", text->substr(piece.offset, piece.length));
        // Each piece starts from a fresh copy of the payload, so every key except "params" is the
        // same in all of them.
        platform::Value message = payload;
        message.set("params", std::move(chunk));
        // This pending block holds the only strong reference to the step once the starting call
        // has returned. The step refers to itself weakly, as a strong self-capture would form a
        // cycle and never be freed.
        self->sendPayload(
            message,
            [weakSelf, failure, next = weakStep.lock()](const QZSafeDictionary& pieceReply) {
                std::int64_t code = codeOf(pieceReply);
                // Both ends count as refusals, so -5100 and -5000 stop the upload, whereas any
                // other code arriving here lets the next piece go out.
                if (code >= kChunkRefusedLowest && code <= kChunkRefusedHighest) {
                    if (failure) failure(platform::Error(kLocalErrorDomain, code));
                    return;
                }
                if (!weakSelf.lock() || !next) return;
                (*next)(pieceReply);
            },
            [failure](const platform::Error& error) {
                // A failed piece ends the upload, since no further step is called.
                if (failure) failure(error);
            });
    };
    // The copy shares the counter and the text with the running step, so calling it moves the same
    // upload on. A later upload replaces it without stopping the earlier one.
    callback_ = *step;
    (*step)(std::nullopt);
}

std::string QZIvokDevice::description() const {
    auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(none)"); };
    return "<QZIvokDevice did=" + text(did_) + " model=" + text(model_) + " localIP=" + text(localIP_) +
           " location=" + std::to_string(location_) + ">";
}
