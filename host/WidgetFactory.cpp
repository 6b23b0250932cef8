/*
 * Creates the concrete widget controller behind the platform's base type.
 */
#include "host/WidgetFactory.h"

#include "widget/TodayViewController.h"

namespace ombrik::host {

std::shared_ptr<platform::ViewController> makeWidgetController() {
    return std::make_shared<TodayViewController>();
}

}  // namespace ombrik::host
