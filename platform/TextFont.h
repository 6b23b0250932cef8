#pragma once

#include <memory>
#include <optional>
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

    // The width of one line with the shared font (see lineWidth); none when
    // the font can't be read. A width kept from an earlier run (see
    // keepMeasurementsIn) is answered without loading the font engine.
    static std::optional<double> sharedLineWidth(std::string_view line, double fontSize);
    // Widths measured with the shared font are kept in this file across
    // runs (an empty path keeps none, as at the start). They stand only
    // while the font file and the engine's libraries are the very files
    // they were measured with. Read at the first measurement after this.
    static void keepMeasurementsIn(std::string path);
    // Writes the widths measured since they were last read or written, if
    // any (a failure only leaves the file as it was).
    static void saveMeasurements();
    // Gets the shared font ready for the next measurement: the kept widths
    // read, and the engine and font loaded only when none are kept.
    static void prepareShared();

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
