#include "cloud-sim/Handoff.h"

namespace cloudsim {

std::optional<HandoffResult> writeHandoff(const Scenario&, const HandoffOptions&,
                                          std::string* error) {
    if (error) *error = "the hand-off writer is not built yet";
    return std::nullopt;
}

}  // namespace cloudsim
