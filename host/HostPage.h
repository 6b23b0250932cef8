#pragma once

#include <string_view>

namespace ombrik::host {

// The page the host serves (host/page.html, built into the program).
std::string_view hostPage();

}  // namespace ombrik::host
