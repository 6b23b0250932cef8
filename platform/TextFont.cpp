#include "platform/TextFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/SharedLibrary.h"

namespace platform {

namespace {

constexpr const char* kLogTag = "font";

// The font engine is loaded at the first text measured (see SharedLibrary).
#define FONT_ENGINE_FUNCTIONS(X)                                                                       \
    X(FT_Init_FreeType) X(FT_New_Face) X(FT_Done_Face) X(FT_Done_FreeType) X(FT_Set_Char_Size)          \
    X(FT_New_Size) X(FT_Activate_Size)                                                                  \
    X(hb_ft_font_create_referenced) X(hb_ft_font_set_load_flags) X(hb_font_set_scale) X(hb_font_destroy) \
    X(hb_buffer_create) X(hb_buffer_add_utf8) X(hb_buffer_guess_segment_properties) X(hb_shape)         \
    X(hb_buffer_get_glyph_positions) X(hb_buffer_destroy)
OMBRIK_LIBRARY_TABLE(FontEngine, FONT_ENGINE_FUNCTIONS)
#undef FONT_ENGINE_FUNCTIONS

// None when the engine's libraries can't be loaded.
const FontEngine* fontEngine() {
    // The shaper's library brings the rasteriser's with it.
    return libraryTable<FontEngine>({"libharfbuzz.so.0"});
}

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// A line measured at a size, as a key: the size's bytes, then the line.
std::string widthKey(std::string_view line, double fontSize) {
    std::string key(sizeof fontSize, '\0');
    std::memcpy(key.data(), &fontSize, sizeof fontSize);
    key.append(line);
    return key;
}

constexpr std::size_t kMaxKeptWidths = 4096;
constexpr std::size_t kMaxKeptBytes = 1 << 20;
constexpr std::string_view kKeptMagic = "ombrik text widths 1\n";

// What the kept widths were measured with: the font file and the engine's
// library files (each with its stamp), and the variables that steer which
// libraries the loader picks. The widths stand only while all of it is as
// it was; a line of text each.
std::string describeFile(const std::string& path) {
    if (path.empty() || path.find('\n') != std::string::npos) return {};
    auto stamp = files::stamp(path);
    if (!stamp) return {};
    return "file " + std::to_string(stamp->device) + " " + std::to_string(stamp->inode) + " " +
           std::to_string(stamp->size) + " " + std::to_string(stamp->modifiedNanoseconds) + " " +
           std::to_string(stamp->changedNanoseconds) + " " + path + "\n";
}

std::string describeLoaderVariables() {
    std::string text;
    for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD"}) {
        const char* value = std::getenv(name);
        std::string line = std::string("env ") + name + "=" + (value ? value : "");
        if (line.find('\n') != std::string::npos) return {};
        text += line + "\n";
    }
    return text;
}

struct Shared {
    std::string file = TextFont::kDefaultFontFile;
    bool loaded = false;
    std::shared_ptr<const TextFont> font;
    // The font file as it was when the font was loaded (see describeFile).
    std::string fontDescription;
    // Widths kept across runs (see TextFont::keepMeasurementsIn).
    std::string keptPath;
    bool keptRead = false;
    bool keptChanged = false;
    std::unordered_map<std::string, double> kept;
};

Shared& sharedState() {
    static Shared state;
    return state;
}

// The font of the shared file, loaded at the first call (with the mutex held).
const std::shared_ptr<const TextFont>& sharedFontLocked(Shared& state) {
    if (!state.loaded) {
        state.loaded = true;
        state.fontDescription = describeFile(state.file);
        state.font = TextFont::load(state.file);
        if (!state.font) {
            platform::log::warning(kLogTag, (fontEngine() ? "no font file at " + state.file : std::string("no font engine")) +
                                                "; text is measured on a grid");
        }
    }
    return state.font;
}

// The files the engine's functions were loaded from, described; empty when
// they can't be told.
std::string describeEngine() {
    const FontEngine* engine = fontEngine();
    if (!engine) return {};
    std::string text;
    for (const void* function : {reinterpret_cast<const void*>(engine->hb_shape),
                                 reinterpret_cast<const void*>(engine->FT_New_Face)}) {
        std::string line = describeFile(SharedLibrary::fileContaining(function));
        if (line.empty()) return {};
        text += line;
    }
    return text;
}

// Reads the kept widths once (with the mutex held). A file that can't be
// read, is malformed or was measured with other files is passed over: the
// widths are measured again, and the file is written anew.
void readKeptLocked(Shared& state) {
    if (state.keptRead) return;
    state.keptRead = true;
    state.kept.clear();
    state.keptChanged = false;
    if (state.keptPath.empty()) return;
    auto contents = files::readFile(state.keptPath, kMaxKeptBytes);
    if (!contents) return;
    std::string_view bytes = contents->bytes;
    if (bytes.substr(0, kKeptMagic.size()) != kKeptMagic) return;
    bytes.remove_prefix(kKeptMagic.size());
    // The description: the font's file first, then the engine's, then the
    // loader's variables, up to an empty line.
    const auto end = bytes.find("\n\n");
    if (end == std::string_view::npos) return;
    const std::string_view description = bytes.substr(0, end + 1);
    bytes.remove_prefix(end + 2);
    const std::string fontLine = describeFile(state.file);
    if (fontLine.empty() || description.substr(0, fontLine.size()) != fontLine) return;
    std::string_view rest = description.substr(fontLine.size());
    std::string current = fontLine;
    while (rest.substr(0, 5) == "file ") {
        const auto lineEnd = rest.find('\n');
        const std::string_view line = rest.substr(0, lineEnd + 1);
        // The path is what follows the five numbers.
        std::size_t at = 0;
        for (int field = 0; field < 6 && at != std::string_view::npos; ++field) at = line.find(' ', at + 1);
        if (at == std::string_view::npos) return;
        current += describeFile(std::string(line.substr(at + 1, line.size() - at - 2)));
        rest.remove_prefix(lineEnd + 1);
    }
    current += describeLoaderVariables();
    if (current != description) return;

    std::unordered_map<std::string, double> widths;
    while (!bytes.empty()) {
        double size = 0, width = 0;
        std::uint32_t length = 0;
        if (bytes.size() < sizeof size + sizeof width + sizeof length) return;
        std::memcpy(&size, bytes.data(), sizeof size);
        std::memcpy(&width, bytes.data() + sizeof size, sizeof width);
        std::memcpy(&length, bytes.data() + sizeof size + sizeof width, sizeof length);
        bytes.remove_prefix(sizeof size + sizeof width + sizeof length);
        if (bytes.size() < length || !(size > 0) || !std::isfinite(width) || width < 0) return;
        widths.emplace(widthKey(bytes.substr(0, length), size), width);
        bytes.remove_prefix(length);
        if (widths.size() > kMaxKeptWidths) return;
    }
    state.kept = std::move(widths);
}

}  // namespace

struct TextFont::Impl {
    explicit Impl(const FontEngine& engine) : engine(&engine) {}
    const FontEngine* engine;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    hb_font_t* unscaled = nullptr;
    // FreeType faces are not for use from two threads at once.
    mutable std::mutex mutex;
    // Widths measured so far, by size and line (guarded by `mutex`): a view
    // tree lays its labels out again and again with the same texts, and each
    // measurement shapes the line twice and loads its hinted glyphs.
    std::unordered_map<std::string, double> widths;
    static constexpr std::size_t kMaxWidths = 4096;
    // The face at each size measured (guarded by `mutex`): a size object of
    // the face of its own and a shaper font made on it once, so that a text
    // at a size seen before reuses the font's shaping plan and the hinted
    // advances of the glyphs it loaded, instead of making both anew. A
    // widget shows a few sizes; the sizes are let go with the face.
    struct Sized {
        FT_Size size = nullptr;
        hb_font_t* font = nullptr;
    };
    std::unordered_map<double, Sized> sizes;
    static constexpr std::size_t kMaxSizes = 16;

    // The face set to `fontSize` (its size object made active) and its
    // shaper font; none when the face can't be set to it.
    hb_font_t* sizedFont(double fontSize) {
        auto found = sizes.find(fontSize);
        if (found == sizes.end()) {
            if (sizes.size() >= kMaxSizes) dropSizes();
            FT_Size size = nullptr;
            if (engine->FT_New_Size(face, &size) != 0) return nullptr;
            Sized made{size, nullptr};
            if (engine->FT_Activate_Size(size) == 0 &&
                engine->FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(fontSize * 64)), 72, 72) ==
                    0) {
                made.font = engine->hb_ft_font_create_referenced(face);
                engine->hb_ft_font_set_load_flags(made.font, FT_LOAD_DEFAULT);
            }
            // A size the face refused stays known as one, without a font.
            found = sizes.emplace(fontSize, made).first;
            return made.font;
        }
        if (!found->second.font || engine->FT_Activate_Size(found->second.size) != 0) return nullptr;
        return found->second.font;
    }

    // The shaper fonts go; their size objects stay with the face until it
    // goes (a face keeps every size made of it).
    void dropSizes() {
        for (auto& [fontSize, sized] : sizes) {
            if (sized.font) engine->hb_font_destroy(sized.font);
        }
        sizes.clear();
    }

    ~Impl() {
        dropSizes();
        if (unscaled) engine->hb_font_destroy(unscaled);
        if (face) engine->FT_Done_Face(face);
        if (library) engine->FT_Done_FreeType(library);
    }

    // The sum of the shaped advances of the line in the font's units, with
    // `font` as it is set up.
    double shapedAdvance(hb_font_t* font, std::string_view line) const {
        hb_buffer_t* buffer = engine->hb_buffer_create();
        engine->hb_buffer_add_utf8(buffer, line.data(), static_cast<int>(line.size()), 0, static_cast<int>(line.size()));
        engine->hb_buffer_guess_segment_properties(buffer);
        engine->hb_shape(font, buffer, nullptr, 0);
        unsigned int count = 0;
        hb_glyph_position_t* positions = engine->hb_buffer_get_glyph_positions(buffer, &count);
        double total = 0;
        for (unsigned int i = 0; i < count; ++i) total += positions[i].x_advance;
        engine->hb_buffer_destroy(buffer);
        return total;
    }
};

TextFont::TextFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextFont::~TextFont() = default;

std::shared_ptr<const TextFont> TextFont::load(const std::string& path) {
    const FontEngine* engine = fontEngine();
    if (!engine) return nullptr;
    auto impl = std::make_unique<Impl>(*engine);
    if (engine->FT_Init_FreeType(&impl->library) != 0) return nullptr;
    if (engine->FT_New_Face(impl->library, path.c_str(), 0, &impl->face) != 0) return nullptr;
    if (!FT_IS_SCALABLE(impl->face) || impl->face->units_per_EM == 0) return nullptr;
    impl->unscaled = engine->hb_ft_font_create_referenced(impl->face);
    const int upem = static_cast<int>(impl->face->units_per_EM);
    engine->hb_font_set_scale(impl->unscaled, upem, upem);
    engine->hb_ft_font_set_load_flags(impl->unscaled, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
    return std::shared_ptr<const TextFont>(new TextFont(std::move(impl)));
}

std::shared_ptr<const TextFont> TextFont::shared() {
    std::lock_guard lock(sharedMutex());
    return sharedFontLocked(sharedState());
}

std::optional<double> TextFont::sharedLineWidth(std::string_view line, double fontSize) {
    std::lock_guard lock(sharedMutex());
    auto& state = sharedState();
    readKeptLocked(state);
    std::string key = widthKey(line, fontSize);
    if (auto known = state.kept.find(key); known != state.kept.end()) return known->second;
    const auto& font = sharedFontLocked(state);
    if (!font) return std::nullopt;
    const double width = font->lineWidth(line, fontSize);
    if (!state.keptPath.empty() && !line.empty() && fontSize > 0) {
        if (state.kept.size() >= kMaxKeptWidths) state.kept.clear();
        state.kept.emplace(std::move(key), width);
        state.keptChanged = true;
    }
    return width;
}

void TextFont::keepMeasurementsIn(std::string path) {
    std::lock_guard lock(sharedMutex());
    auto& state = sharedState();
    state.keptPath = std::move(path);
    state.keptRead = false;
    state.keptChanged = false;
    state.kept.clear();
}

void TextFont::saveMeasurements() {
    std::string bytes;
    std::string path;
    {
        std::lock_guard lock(sharedMutex());
        auto& state = sharedState();
        if (!state.keptChanged || state.keptPath.empty()) return;
        state.keptChanged = false;
        // Something was measured, so the engine is loaded: the files it came
        // from are the ones in use.
        const std::string& fontLine = state.fontDescription;
        const std::string engineLines = describeEngine();
        const std::string variables = describeLoaderVariables();
        if (fontLine.empty() || engineLines.empty() || variables.empty()) return;
        bytes.append(kKeptMagic).append(fontLine).append(engineLines).append(variables).append("\n");
        for (const auto& [key, width] : state.kept) {
            double size = 0;
            std::memcpy(&size, key.data(), sizeof size);
            const auto length = static_cast<std::uint32_t>(key.size() - sizeof size);
            bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
            bytes.append(reinterpret_cast<const char*>(&width), sizeof width);
            bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
            bytes.append(key, sizeof size, length);
        }
        path = state.keptPath;
    }
    if (bytes.size() > kMaxKeptBytes) return;
    if (auto written = files::writeFileAtomically(path, bytes); !written) {
        platform::log::warning(kLogTag, "the measured widths could not be kept: " + written.error().localizedDescription());
    }
}

void TextFont::prepareShared() {
    std::lock_guard lock(sharedMutex());
    auto& state = sharedState();
    readKeptLocked(state);
    if (state.kept.empty()) sharedFontLocked(state);
}

std::string TextFont::sharedFontFile() {
    std::lock_guard lock(sharedMutex());
    return sharedState().file;
}

void TextFont::setSharedFontFile(std::string path) {
    std::lock_guard lock(sharedMutex());
    auto& state = sharedState();
    state.file = std::move(path);
    state.loaded = false;
    state.font.reset();
    state.fontDescription.clear();
    // The kept widths are read again, against the new file.
    state.keptRead = false;
}

double TextFont::lineWidth(std::string_view line, double fontSize) const {
    if (line.empty() || !(fontSize > 0)) return 0;
    std::lock_guard lock(impl_->mutex);
    std::string key = widthKey(line, fontSize);
    if (auto known = impl_->widths.find(key); known != impl_->widths.end()) return known->second;
    FT_Face face = impl_->face;
    const double upem = face->units_per_EM;
    const double outline = impl_->shapedAdvance(impl_->unscaled, line) * fontSize / upem;

    // Hinted: advances rounded to whole pixels at this size.
    double hinted = 0;
    if (hb_font_t* sized = impl_->sizedFont(fontSize)) hinted = impl_->shapedAdvance(sized, line) / 64.0;
    const double width = std::max(outline, hinted);
    if (impl_->widths.size() >= Impl::kMaxWidths) impl_->widths.clear();
    impl_->widths.emplace(std::move(key), width);
    return width;
}

}  // namespace platform
