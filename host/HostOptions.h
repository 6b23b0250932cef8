#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

namespace ombrik::host {

// The program's command line.
struct HostOptions {
    static constexpr double kDefaultWidth = 375;
    static constexpr double kDefaultTimeoutSeconds = 20;
    static constexpr double kDefaultSettleSeconds = 0.2;
    static constexpr const char* kDefaultBundleIdentifier = "ombrik.widget";

    std::string root;         // "" for the platform's default root
    std::string bundle;       // "" for ROOT/bundles/ombrik.widget
    int port = 8080;          // 0 picks a free one
    double width = kDefaultWidth;
    bool snapshot = false;
    std::vector<platform::Point> taps;  // snapshot mode: taps after settling
    double timeoutSeconds = kDefaultTimeoutSeconds;
    double settleSeconds = kDefaultSettleSeconds;
    std::size_t openedURLs = 8;  // how many opened URLs the page lists (the latest)
    bool help = false;
};

inline constexpr const char* kUsage =
    "usage: ombrik-host [--root DIR] [--bundle DIR] [--port N] [--width W] [--opened-urls N]\n"
    "                   [--snapshot [--tap X,Y]... [--timeout S] [--settle S]]\n"
    "\n"
    "Runs the widget and serves it as a web page on http://127.0.0.1:N/ (N = 8080\n"
    "by default; 0 picks a free port). --root is the program's root folder\n"
    "(default $OMBRIK_ROOT, else ~/.local/share/ombrik); --bundle the widget bundle\n"
    "(default ROOT/bundles/ombrik.widget); --width the screen width in points (375);\n"
    "--opened-urls how many of the latest URLs the widget opened the page lists (8).\n"
    "--snapshot runs until the widget has settled (its requests answered and its\n"
    "views unchanged for --settle seconds, 0.2 by default) or --timeout seconds\n"
    "(20) passed, taps at each --tap point (settling after each), prints the view\n"
    "tree and exits.\n";

// Reads the arguments (without the program name); the error names the
// argument that is wrong.
std::optional<HostOptions> parseHostOptions(const std::vector<std::string>& args, std::string* error);

}  // namespace ombrik::host
