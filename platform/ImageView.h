#pragma once

#include <memory>

#include "platform/Image.h"
#include "platform/View.h"

namespace platform {

enum class ContentMode { ScaleToFill, AspectFit, AspectFill, Center };

// Shows an image. Image views take no touches unless told to.
class ImageView : public View {
public:
    ImageView();
    explicit ImageView(std::shared_ptr<const Image> image);

    const std::shared_ptr<const Image>& image() const { return image_; }
    void setImage(std::shared_ptr<const Image> image);
    ContentMode contentMode() const { return contentMode_; }
    void setContentMode(ContentMode mode) {
        contentMode_ = mode;
        noteViewChange();
    }

    // Where the image is drawn inside the bounds under the content mode;
    // empty without an image.
    Rect imageRect() const;

    // The image's size in points, none without an image.
    Size intrinsicContentSize() const override;

    std::string kind() const override { return "ImageView"; }
    // ` image "<name>"` for a bundle image, ` file "<file name>"` for one
    // read from a file; nothing without an image.
    std::string details() const override;

private:
    std::shared_ptr<const Image> image_;
    ContentMode contentMode_ = ContentMode::ScaleToFill;
};

}  // namespace platform
