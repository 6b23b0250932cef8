#pragma once

#include <string>

#include "platform/Bluetooth.h"

// The UUID text every Bluetooth part compares (ignoring case): upper-case
// hex, 4 digits for a 16-bit UUID, 8-4-4-4-12 for a 128-bit one.
std::string qz_UUIDString(const platform::bt::UUID& uuid);
