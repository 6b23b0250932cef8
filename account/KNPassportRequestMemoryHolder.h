#pragma once

#include <memory>
#include <vector>

class KNPassportRequest;

// Keeps account requests alive while their connections run.
class KNPassportRequestMemoryHolder {
public:
    // A snapshot of the requests held now.
    static std::vector<std::shared_ptr<KNPassportRequest>> sharedRequestSet();
    // Adds the request (unless none) and answers it.
    static std::shared_ptr<KNPassportRequest> addKNPassportRequest(std::shared_ptr<KNPassportRequest> request);
    static void removeKNPassportRequest(const std::shared_ptr<KNPassportRequest>& request);
};
