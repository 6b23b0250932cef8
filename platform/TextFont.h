#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The system font: one font file, read with FreeType and shaped with
// HarfBuzz, so that a text's width is what a renderer of that same file
// draws. The widget host serves the same file to its page.
class TextFont {
public:
    // A Debian font package's file (fonts-dejavu-core).
    static constexpr const char* kDefaultFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

    // The font of the shared file; none when the file can't be read (text is
    // then measured on a fixed grid, see Label).
    static std::shared_ptr<const TextFont> shared();
    static std::string sharedFontFile();
    // Another file for every later measurement (a setting of the program).
    static void setSharedFontFile(std::string path);

    static std::shared_ptr<const TextFont> load(const std::string& path);
    ~TextFont();
    TextFont(const TextFont&) = delete;
    TextFont& operator=(const TextFont&) = delete;

    // The width in points of one line of UTF-8 text at a size: the larger of
    // its shaped width with outline advances and with advances rounded to
    // whole pixels at that size (renderers use one or the other).
    double lineWidth(std::string_view line, double fontSize) const;

    struct Impl;

private:
    explicit TextFont(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
