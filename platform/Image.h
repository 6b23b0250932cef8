#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Geometry.h"

namespace platform {

class Bundle;

// A picture the view layer shows. Nothing is decoded: an image knows where it
// came from and its pixel size, read from the PNG header.
class Image {
public:
    enum class Source { Bundle, File };

    // The bundle's image of that name ("<name>.png", else "<name>@2x.png").
    // None for a name the bundle refuses (empty, or holding "/", ".." or NUL),
    // for a missing file and for a file that is not a PNG picture.
    static std::shared_ptr<const Image> named(std::string_view name, const Bundle& bundle);
    // The same in the main bundle.
    static std::shared_ptr<const Image> named(std::string_view name);
    // The picture in a file; none when the file is missing, not a regular
    // file, unreadable or not a PNG picture.
    static std::shared_ptr<const Image> withContentsOfFile(const std::string& path);

    Source source() const { return source_; }
    // The name asked for (bundle images) or the file's last path component.
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    std::uint32_t pixelWidth() const { return pixelWidth_; }
    std::uint32_t pixelHeight() const { return pixelHeight_; }
    // 2 or 3 for a file named "...@2x.png" or "...@3x.png", else 1.
    double scale() const { return scale_; }
    // The size in points: pixels divided by the scale.
    Size size() const { return {pixelWidth_ / scale_, pixelHeight_ / scale_}; }

    Image(Source source, std::string name, std::string path, std::uint32_t pixelWidth,
          std::uint32_t pixelHeight, double scale);

private:
    Source source_;
    std::string name_;
    std::string path_;
    std::uint32_t pixelWidth_;
    std::uint32_t pixelHeight_;
    double scale_;
};

}  // namespace platform
