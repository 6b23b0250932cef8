#pragma once

#include <memory>
#include <vector>

class KNPassportCARequest;
class KNPassportRequest;

// Keeps account requests alive while their connections run.
class KNPassportRequestMemoryHolder {
public:
    // A snapshot of the requests held now.
    static std::vector<std::shared_ptr<KNPassportRequest>> sharedRequestSet();
    // Adds the request (unless none) and answers it.
    static std::shared_ptr<KNPassportRequest> addKNPassportRequest(std::shared_ptr<KNPassportRequest> request);
    static void removeKNPassportRequest(const std::shared_ptr<KNPassportRequest>& request);
    // The same for requests over the encrypted channel, from connecting until
    // their connection ends.
    static std::vector<std::shared_ptr<KNPassportCARequest>> sharedCARequestSet();
    static void addKNPassportCARequest(std::shared_ptr<KNPassportCARequest> request);
    static void removeKNPassportCARequest(const std::shared_ptr<KNPassportCARequest>& request);
};
