// The hand-off record as the widget reads it: the group's shared-defaults
// file (a property list), its "passport" entry read into a session. A record
// the reader accepts must write back to the same record.

#include "account/KNPassport.h"
#include "fuzz/FuzzSupport.h"
#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = platform::PropertyList::decode(fuzz::textOf(data, size));
    if (!decoded) return 0;
    const platform::Value* record = decoded->find(KNPassport::kWidgetRecordKey);
    auto session = KNPassport::dataWithJSONObjectQZ(record ? *record : *decoded);
    (void)session->isSessionValid();
    (void)session->description();
    const auto country = record ? record->getString("countryCode") : std::nullopt;
    const platform::Value written = KNPassport::jsonObjectQZ(session, country);
    auto again = KNPassport::dataWithJSONObjectQZ(written);
    fuzz::check(KNPassport::jsonObjectQZ(again, country) == written, "a hand-off record reads back as written");
    return 0;
}
