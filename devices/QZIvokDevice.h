#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/QZIoTDevice.h"

class QZDeviceRPCRequest;
class QZLocalRpcChannel;

// The Wi-Fi transport of a device: sends JSON-RPC payloads to it over the
// local network (location 1) or through the IoT cloud (location 2). Any
// other location, 0 included (a new transport's), makes sends do nothing.
//
// Results reach the blocks on the main thread.
class QZIvokDevice : public QZIoTDevice {
public:
    static constexpr const char* kLocalRpcManagerIdentify = "local.rpc.manager";

    // Error domains and codes of the senders.
    static constexpr const char* kLocalErrorDomain = "OmbrikNetworkErrorLocal";
    static constexpr const char* kRemoteErrorDomain = "OmbrikNetworkErrorRemote";
    static constexpr std::int64_t kRemoteRpcErrorCode = -9;
    // Device codes that refuse a piece of a chunked upload.
    static constexpr std::int64_t kChunkRefusedLowest = -5100;
    static constexpr std::int64_t kChunkRefusedHighest = -5000;

    // A step of a running chunked upload: called once with no reply to send
    // the first piece, then with each piece's reply.
    using Step = std::function<void(const std::optional<QZSafeDictionary>& reply)>;

    // A transport with its own LAN RPC manager.
    static std::shared_ptr<QZIvokDevice> create();
    QZIvokDevice();
    ~QZIvokDevice() override;

    void sendPayload(const platform::Value& payload, QZDeviceSuccessBlock success,
                     QZDeviceFailureBlock failure) override;
    // Chunked upload of the payload's "params": its compact JSON text goes in
    // pieces of at most `keyFrameLength` bytes (all of it in one piece for 0),
    // one RPC per piece, each after the previous reply, with "params" replaced
    // by {"data_tkn", "type", "cur", "total", "data"}. A piece never ends
    // inside a character; a character longer than the chunk length makes a
    // piece of its own.
    void sendPayload(const platform::Value& payload, std::uint64_t keyFrameLength,
                     const std::optional<std::string>& type, QZDeviceSuccessBlock success,
                     QZDeviceFailureBlock failure) override;

    // The cloud road of a device RPC: the request goes to the network
    // engine; a reply whose "code" is not 0 (absent counts as 0) becomes the
    // failure ("OmbrikNetworkErrorRemote", -9, the reply as user info), the
    // engine's failures pass unchanged.
    static void sendThroughCloud(const std::shared_ptr<QZDeviceRPCRequest>& request, QZDeviceSuccessBlock success,
                                 QZDeviceFailureBlock failure);

    // The byte ranges [offset, offset + length) of the pieces of a text.
    struct Piece {
        std::size_t offset;
        std::size_t length;
    };
    static std::vector<Piece> piecesOfText(const std::string& text, std::uint64_t keyFrameLength);

    const Step& callback() const { return callback_; }
    void setCallback(Step v) { callback_ = std::move(v); }
    const std::optional<std::string>& model() const { return model_; }
    void setModel(std::optional<std::string> v) { model_ = std::move(v); }
    const std::optional<std::string>& did() const { return did_; }
    void setDid(std::optional<std::string> v) { did_ = std::move(v); }
    const std::optional<std::string>& localIP() const { return localIP_; }
    void setLocalIP(std::optional<std::string> v) { localIP_ = std::move(v); }
    const std::optional<std::string>& token() const { return token_; }
    void setToken(std::optional<std::string> v) { token_ = std::move(v); }
    std::int64_t location() const { return location_; }
    void setLocation(std::int64_t v) { location_ = v; }

    // A description for logs; the token never appears in it.
    std::string description() const;

private:
    Step callback_;
    std::optional<std::string> model_;
    std::optional<std::string> did_;
    std::optional<std::string> localIP_;
    std::optional<std::string> token_;
    std::int64_t location_ = 0;
    std::shared_ptr<QZLocalRpcChannel> localRpcManager_;
};
