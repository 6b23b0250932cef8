/*
 * Lets a caller handle request messages with lambdas instead of deriving a delegate class of its
 * own. The blocks are fixed by the factory and can only be read afterwards, since there are no
 * setters. The sender sees just the KNPassportRequestDelegate interface.
 */
#pragma once

#include <functional>
#include <memory>

#include "account/KNPassportRequestDelegate.h"

// A request delegate made of blocks: each message calls its block when one
// was given and does nothing otherwise, on the thread of the message.
class RYPassportRequestDelegateInterface : public KNPassportRequestDelegate {
public:
    using RequestPtr = std::shared_ptr<KNPassportRequest>;
    using LoadingBlock = std::function<void(const RequestPtr&)>;
    using ResponseBlock = std::function<void(const RequestPtr&, const platform::HttpResponse&)>;
    using ErrorBlock = std::function<void(const RequestPtr&, const platform::Error&)>;
    using LoadBlock = std::function<void(const RequestPtr&, const platform::Value&)>;
    using RawBlock = std::function<void(const RequestPtr&, const platform::Bytes&)>;

    // The block types differ in their second argument, so most mix-ups of position fail to
    // compile. Pass nullptr for a message that is of no interest.
    static std::shared_ptr<RYPassportRequestDelegateInterface> initWithLoadingBlock(
        LoadingBlock loadingBlock, ResponseBlock didReceiveResponseBlock, ErrorBlock didFailWithErrorBlock,
        LoadBlock didLoadBlock, RawBlock didLoadRawResponseBlock);

    // The getters return references into the adapter, valid only while it lives. A block that was
    // not given comes back empty and must be tested before it is called.
    const LoadingBlock& loadingBlock() const { return loadingBlock_; }
    const ResponseBlock& didReceiveResponseBlock() const { return didReceiveResponseBlock_; }
    const ErrorBlock& didFailWithErrorBlock() const { return didFailWithErrorBlock_; }
    const LoadBlock& didLoadBlock() const { return didLoadBlock_; }
    const RawBlock& didLoadRawResponseBlock() const { return didLoadRawResponseBlock_; }

    void requestLoading(const RequestPtr& request) override;
    void requestDidReceiveResponse(const RequestPtr& request, const platform::HttpResponse& response) override;
    void requestDidFailWithError(const RequestPtr& request, const platform::Error& error) override;
    void requestDidLoad(const RequestPtr& request, const platform::Value& reply) override;
    void requestDidLoadRawResponse(const RequestPtr& request, const platform::Bytes& data) override;

private:
    // Captures live as long as the adapter. A block that captures a shared_ptr to its own adapter
    // keeps both alive for good.
    LoadingBlock loadingBlock_;
    ResponseBlock didReceiveResponseBlock_;
    ErrorBlock didFailWithErrorBlock_;
    LoadBlock didLoadBlock_;
    RawBlock didLoadRawResponseBlock_;
};
