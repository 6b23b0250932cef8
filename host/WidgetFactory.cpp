#include "host/WidgetFactory.h"

#if __has_include("widget/TodayViewController.h")
#include "widget/TodayViewController.h"
#define OMBRIK_HOST_HAS_WIDGET 1
#else
#include "platform/Label.h"
#endif

namespace ombrik::host {

#if OMBRIK_HOST_HAS_WIDGET

std::shared_ptr<platform::ViewController> makeWidgetController() {
    return std::make_shared<TodayViewController>();
}

#else

namespace {

// Stands in while the build has no widget: says so.
class MissingWidgetController : public platform::ViewController {
public:
    void viewDidLoad() override {
        auto label = std::make_shared<platform::Label>(platform::Rect{16, 8, 300, 40});
        label->setText("This build has no widget.");
        label->setTextColor(platform::Color::white());
        view()->addSubview(label);
        setPreferredContentSize({view()->frame().width, 56});
    }
};

}  // namespace

std::shared_ptr<platform::ViewController> makeWidgetController() {
    return std::make_shared<MissingWidgetController>();
}

#endif

}  // namespace ombrik::host
