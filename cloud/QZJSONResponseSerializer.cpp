#include "cloud/QZJSONResponseSerializer.h"

platform::Result<platform::Value> QZJSONResponseSerializer::responseObjectForResponse(
    const platform::HttpResponse& response, const platform::Bytes& data) const {
    // Dictionary values need no conversion: QZSafeDictionary reads them as
    // they are, nested containers included.
    return JsonResponseSerializer::responseObjectForResponse(response, data);
}
