/*
 * Forwards request messages to the blocks handed over at creation. The factory moves the five
 * blocks into a new adapter, and each override then passes its arguments on to the matching block.
 * Blocks are called directly, so a message returns only after its block has, and an exception
 * thrown by a block reaches the sender.
 */
#include "account/RYPassportRequestDelegateInterface.h"

std::shared_ptr<RYPassportRequestDelegateInterface> RYPassportRequestDelegateInterface::initWithLoadingBlock(
    LoadingBlock loadingBlock, ResponseBlock didReceiveResponseBlock, ErrorBlock didFailWithErrorBlock,
    LoadBlock didLoadBlock, RawBlock didLoadRawResponseBlock) {
    // Blocks may be empty, in any combination; the adapter is created all the same.
    auto adapter = std::make_shared<RYPassportRequestDelegateInterface>();
    adapter->loadingBlock_ = std::move(loadingBlock);
    adapter->didReceiveResponseBlock_ = std::move(didReceiveResponseBlock);
    adapter->didFailWithErrorBlock_ = std::move(didFailWithErrorBlock);
    adapter->didLoadBlock_ = std::move(didLoadBlock);
    adapter->didLoadRawResponseBlock_ = std::move(didLoadRawResponseBlock);
    return adapter;
}

void RYPassportRequestDelegateInterface::requestLoading(const RequestPtr& request) {
    // Calling an empty std::function throws std::bad_function_call, so the test here and in the
    // other overrides is what makes a block optional.
    if (loadingBlock_) loadingBlock_(request);
}

void RYPassportRequestDelegateInterface::requestDidReceiveResponse(const RequestPtr& request,
                                                                   const platform::HttpResponse& response) {
    if (didReceiveResponseBlock_) didReceiveResponseBlock_(request, response);
}

void RYPassportRequestDelegateInterface::requestDidFailWithError(const RequestPtr& request,
                                                                 const platform::Error& error) {
    if (didFailWithErrorBlock_) didFailWithErrorBlock_(request, error);
}

void RYPassportRequestDelegateInterface::requestDidLoad(const RequestPtr& request, const platform::Value& reply) {
    if (didLoadBlock_) didLoadBlock_(request, reply);
}

void RYPassportRequestDelegateInterface::requestDidLoadRawResponse(const RequestPtr& request,
                                                                   const platform::Bytes& data) {
    if (didLoadRawResponseBlock_) didLoadRawResponseBlock_(request, data);
}
