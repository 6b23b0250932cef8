/*
 * Answers the screen installed by the host when there is one, and otherwise builds a new one from
 * the device facts on each call; one mutex guards the installed pointer.
 */
#include "platform/Screen.h"

#include <mutex>

#include "platform/DeviceFacts.h"

namespace platform {

namespace {

std::mutex& screenMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const Screen>& installedScreen() {
    static std::shared_ptr<const Screen> screen;
    return screen;
}

}  // namespace

std::shared_ptr<const Screen> Screen::mainScreen() {
    {
        std::lock_guard lock(screenMutex());
        if (installedScreen()) return installedScreen();
    }
    // The mutex is released by now, so the facts aren't asked under it.
    ScreenBounds b = DeviceFacts::shared()->screenBounds();
    return std::make_shared<const Screen>(Rect{b.x, b.y, b.width, b.height});
}

void Screen::setMainScreen(std::shared_ptr<const Screen> screen) {
    std::lock_guard lock(screenMutex());
    installedScreen() = std::move(screen);
}

}  // namespace platform
