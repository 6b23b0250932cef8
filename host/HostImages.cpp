/*
 * Turns the tail of an image address into the canonical path of a PNG on disk, or into an error.
 * The text before the first slash picks one of two root folders, and each branch builds a
 * candidate path in its own way. Both branches then end in the same check, which resolves links
 * and tests that the file is inside the root, so that check has to stay the last step before a
 * path is returned.
 */
#include "host/HostImages.h"

#include <filesystem>

#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/Image.h"

namespace ombrik::host {

namespace {

namespace files = platform::files;

platform::Error notFound(std::string_view what) {
    return files::makeError(files::kNoSuchFileError, "no such image", what);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The file must be a PNG picture inside `directory` once links are resolved.
platform::Result<std::string> checkPicture(const std::string& path, const std::string& directory) {
    std::error_code ec;
    // The folder is made canonical as well as the file: if its own path went through a link, every
    // file in it would otherwise seem to lie outside.
    auto base = std::filesystem::canonical(directory, ec);
    if (ec) return notFound(path);
    auto file = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return notFound(path);
    auto rel = file.lexically_relative(base);
    // The comparison goes by whole components. With base /a/b, the file /a/bc/x.png becomes
    // ../bc/x.png and is refused, though a plain text prefix test would accept it.
    if (rel.empty() || *rel.begin() == "..") return notFound(path);
    if (!platform::Image::withContentsOfFile(file.string())) return notFound(path);
    return file.string();
}

}  // namespace

platform::Result<std::string> resolveImagePath(const ImageRoots& roots, std::string_view route) {
    auto slash = route.find('/');
    if (slash == std::string_view::npos) return notFound(route);
    std::string_view kind = route.substr(0, slash);
    std::string_view rest = route.substr(slash + 1);

    if (kind == "bundle") {
        if (roots.bundleDirectory.empty()) return notFound(rest);
        auto bundle = platform::Bundle::bundleWithInfo(platform::Value(), roots.bundleDirectory);
        auto path = bundle->imagePathNamed(rest);
        if (!path) return path.error();
        return checkPicture(*path, roots.bundleDirectory);
    }
    if (kind == "group") {
        if (roots.groupDirectory.empty()) return notFound(rest);
        std::string path = roots.groupDirectory;
        std::string_view remaining = rest;
        while (true) {
            auto next = remaining.find('/');
            // At the last component next is npos, and substr then gives all that remains, so
            // x/y.png is joined as x and then y.png.
            std::string_view part = remaining.substr(0, next);
            auto joined = files::join(path, part);
            // The join's own error is passed on, because the server tells an invalid name (400)
            // from a missing image (404) by its code.
            if (!joined) return joined.error();
            path = *joined;
            if (next == std::string_view::npos) break;
            remaining = remaining.substr(next + 1);
        }
        if (!endsWith(path, ".png")) return notFound(rest);
        return checkPicture(path, roots.groupDirectory);
    }
    return notFound(route);
}

}  // namespace ombrik::host
