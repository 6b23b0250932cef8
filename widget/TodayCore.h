#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZSafeDictionary.h"
#include "platform/Error.h"
#include "platform/Value.h"

class QZBaseRequest;
class QZDevice;

// The few services of the shared core that the widget's controller and rows
// use: the shared device list, the cloud engine, a device's cloud transport
// and the usage statistics.
namespace TodayCore {

using Success = std::function<void(const QZSafeDictionary& reply)>;
// A cloud request's block takes the decoded reply over, so it can let it go
// as soon as it has read what it keeps.
using ReplySuccess = std::function<void(QZSafeDictionary reply)>;
using Failure = std::function<void(const platform::Error& error)>;

// The device of the shared device list with that did (ignoring case); none
// when the list has no such device or the did is absent.
std::shared_ptr<QZDevice> deviceWithId(const std::optional<std::string>& did);
// deviceWithId for each did, in order, with one reading of the list.
std::vector<std::shared_ptr<QZDevice>> devicesWithIds(const std::vector<std::optional<std::string>>& dids);
// Whether two dids name one device (both present, equal ignoring case).
bool isSameDid(const std::optional<std::string>& a, const std::optional<std::string>& b);
// Asks for a refresh of the shared device list; asks made while one runs
// are folded into one refresh after it.
void refreshDeviceList();
// The name under which the shared device list announces its updates.
std::optional<std::string> deviceListUpdateNotificationName();

// Sends a cloud request; the blocks run on the main queue (an account that is
// not valid fails at once, on the calling thread).
void sendRequest(const std::shared_ptr<QZBaseRequest>& request, ReplySuccess success, Failure failure);

// Sends an RPC payload to a device through the cloud, as a device object of
// the model's class would: a fresh transport for the did and model at the
// cloud location. The blocks run on the main queue.
void sendCloudPayload(const std::optional<std::string>& model, const std::optional<std::string>& did,
                      const platform::Value& payload, Success success, Failure failure);

// Records a page event at the current time with the given extra values.
void statPage(const std::string& page, const platform::Value& extra);
// The same for a page event that happened at `time` (on the platform clock).
void statPage(const std::string& page, const platform::Value& extra, double time);

}  // namespace TodayCore
