#pragma once

#include <string>
#include <string_view>

#include "host/WidgetHost.h"
#include "platform/Error.h"

namespace ombrik::host {

// The largest picture the page is given.
inline constexpr std::size_t kMaxImageBytes = 4 * 1024 * 1024;

// The file behind one of the page's image addresses:
//   bundle/<name>          an image of the widget bundle, found as the
//                          bundle finds its images ("<name>.png", else
//                          "<name>@2x.png", a name ending in ".png" as is)
//   group/<dir>/.../<file> a PNG file of the group container
// Every component goes through the file-name check ("..", ".", "/", NUL and
// empty names are refused, never followed); the file must be a regular PNG
// picture that still lies inside its folder once links are resolved.
platform::Result<std::string> resolveImagePath(const ImageRoots& roots, std::string_view route);

}  // namespace ombrik::host
