/*
 * Places an image within a view's bounds and reports its natural size in points. The rectangle is
 * worked out afresh from the frame and image on each call, so no cached layout can go stale.
 */
#include "platform/ImageView.h"

#include <algorithm>

namespace platform {

ImageView::ImageView() { setUserInteractionEnabled(false); }

ImageView::ImageView(std::shared_ptr<const Image> image) : image_(std::move(image)) {
    setUserInteractionEnabled(false);
    // Only this constructor sizes the view to its image; setImage() leaves the frame as it is.
    if (image_) setFrame({0, 0, image_->size().width, image_->size().height});
}

void ImageView::setImage(std::shared_ptr<const Image> image) {
    image_ = std::move(image);
    invalidateIntrinsicContentSize();
}

Rect ImageView::imageRect() const {
    Rect b{0, 0, frame().width, frame().height};
    if (!image_) return {};
    Size s = image_->size();
    switch (contentMode_) {
        case ContentMode::ScaleToFill: return b;
        case ContentMode::Center:
            // An image larger than the view gets negative offsets and overhangs equally on
            // opposite sides.
            return {(b.width - s.width) / 2, (b.height - s.height) / 2, s.width, s.height};
        case ContentMode::AspectFit:
        case ContentMode::AspectFill: {
            double sx = b.width / s.width, sy = b.height / s.height;
            // For a 100x50 image in a 200x200 view the ratios are 2 and 4: fit takes 2, giving
            // 200x100 at (0, 50); fill takes 4, giving 400x200 at (-100, 0).
            double k = contentMode_ == ContentMode::AspectFit ? std::min(sx, sy) : std::max(sx, sy);
            double w = s.width * k, h = s.height * k;
            return {(b.width - w) / 2, (b.height - h) / 2, w, h};
        }
    }
    return b;
}

Size ImageView::intrinsicContentSize() const {
    if (!image_) return {kNoIntrinsicMetric, kNoIntrinsicMetric};
    return image_->size();
}

std::string ImageView::details() const {
    if (!image_) return {};
    return (image_->source() == Image::Source::Bundle ? " image " : " file ") +
           quoteText(image_->name());
}

}  // namespace platform
