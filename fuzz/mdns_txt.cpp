// A service's TXT record as a local-network device announces it over mDNS,
// read by the platform's reader into key → value. Any bytes give a map (what
// was read before a fault), never a crash; the map written back in wire form
// reads back to the same map.

#include <map>
#include <optional>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/DnsSd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::Bytes record(data, data + size);
    const auto entries = platform::DnsService::dictionaryFromTXTRecordData(record);

    platform::Bytes again;
    for (const auto& [key, value] : entries) {
        std::string entry = key;
        if (value) {
            entry += '=';
            entry.append(value->begin(), value->end());
        }
        if (entry.size() > 255) return 0;
        again.push_back(static_cast<std::uint8_t>(entry.size()));
        again.insert(again.end(), entry.begin(), entry.end());
    }
    fuzz::check(platform::DnsService::dictionaryFromTXTRecordData(again) == entries,
                "a record written from the map reads back the same");
    return 0;
}
