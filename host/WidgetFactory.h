#pragma once

#include <memory>

#include "platform/ViewController.h"

namespace ombrik::host {

// The widget extension's principal view controller.
std::shared_ptr<platform::ViewController> makeWidgetController();

}  // namespace ombrik::host
