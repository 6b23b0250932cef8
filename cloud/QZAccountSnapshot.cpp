#include "cloud/QZAccountSnapshot.h"

#include "account/KNPassport.h"
#include "cloud/QZAccount.h"
#include "platform/Encoding.h"

std::shared_ptr<const QZAccountSnapshot> QZAccountSnapshot::of(const std::shared_ptr<QZAccount>& account,
                                                               double timeDiffWithServer) {
    auto snapshot = std::make_shared<QZAccountSnapshot>();
    snapshot->timeDiffWithServer = timeDiffWithServer;
    if (!account) return snapshot;
    snapshot->countryCode = account->countryCode();
    snapshot->userId = account->userId();
    // The token and the security come from one session, even if a relogin
    // swaps the account's session while they are read.
    if (auto session = account->passport()) {
        snapshot->serviceToken = session->serviceToken();
        if (auto security = session->sSecurity(); security && !security->empty()) {
            auto raw = platform::base64Decode(*security);
            if (raw && !raw.value().empty()) snapshot->rawSSecurity = std::move(raw).value();
        }
    }
    return snapshot;
}
