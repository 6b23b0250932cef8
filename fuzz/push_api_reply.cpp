// A reply of the push service's HTTP API or of its host resolver, as the push
// kit reads it: the body goes through the kit's request driver (JSON, the
// success marks "result":"ok" and "S":"Ok", the data kept or every entry of a
// refusal), then to what the kit does with the outcome: the controller's
// result report and its reading of the service's error code (which may ask
// for a new registration), and the resolver's host list as the kit keeps it
// in its store. Nothing may crash; the driver answers one of its result codes
// and hands over a dictionary.

#include <memory>
#include <string>

#include "ZoPushSDK/ZoPushNetWorkBaseUtils.h"
#include "ZoPushSDK/ZoPushSDKController.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "fuzz/FuzzSupport.h"
#include "platform/NetworkFacts.h"
#include "platform/RunLoop.h"

namespace {

using P = ZoPushSDKPreferenceUtil;
constexpr const char* kSelector = "requestAliasList:";

// An endpoint table whose one operation answers the body under test.
class ReplyTable : public ZoPushNetWorkBaseUtils {
  public:
    ReplyTable() {
        addOperation(kSelector, [this](const platform::Value&) { return reply; });
    }
    ZoPushNetworkReply reply;
};

std::shared_ptr<ReplyTable> gTable;
std::shared_ptr<ZoPushSDKController> gController;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useTemporaryRoot("push-api");
    platform::NetworkFacts::setShared(std::make_shared<platform::FakeNetworkFacts>());
    gTable = std::make_shared<ReplyTable>();
    gController = ZoPushSDKController::create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gTable->reply = ZoPushNetworkReply{std::nullopt, std::string(fuzz::textOf(data, size))};
    platform::Value form = platform::Value::dictionary();
    form.set("ver", platform::Value(std::string("3.0")));
    platform::Value output = platform::Value::dictionary();
    const std::int32_t code = gTable->doPerformRequest(kSelector, form, output);
    fuzz::check(code == ZoPushNetWorkBaseUtils::kResultOK || code == ZoPushNetWorkBaseUtils::kResultRefused ||
                    code == ZoPushNetWorkBaseUtils::kResultBadReply,
                "a reply that came is accepted, refused or bad");
    fuzz::check(output.isDictionary(), "the driver hands over a dictionary");

    gController->zoPushRequestResult(code, std::string(kSelector), output);
    // The resolver keeps a successful reply's data as its host list.
    if (code == ZoPushNetWorkBaseUtils::kResultOK && !output.empty()) {
        P::setKeyDictionaryValue(P::kHostCacheList, output);
        auto stored = P::getDictionaryWithKey(P::kHostCacheList);
        fuzz::check(stored && stored->isDictionary(), "the host list is kept as a dictionary");
    }
    platform::RunLoop::main()->runUntilIdle();
    return 0;
}
