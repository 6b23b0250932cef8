#include "platform/TextFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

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

struct Shared {
    std::string file = TextFont::kDefaultFontFile;
    bool loaded = false;
    std::shared_ptr<const TextFont> font;
};

Shared& sharedState() {
    static Shared state;
    return state;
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

    static std::string widthKey(std::string_view line, double fontSize) {
        std::string key(sizeof fontSize, '\0');
        std::memcpy(key.data(), &fontSize, sizeof fontSize);
        key.append(line);
        return key;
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
    auto& state = sharedState();
    if (!state.loaded) {
        state.loaded = true;
        state.font = load(state.file);
        if (!state.font) {
            platform::log::warning(kLogTag, (fontEngine() ? "no font file at " + state.file : std::string("no font engine")) +
                                                "; text is measured on a grid");
        }
    }
    return state.font;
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
}

double TextFont::lineWidth(std::string_view line, double fontSize) const {
    if (line.empty() || !(fontSize > 0)) return 0;
    std::lock_guard lock(impl_->mutex);
    std::string key = Impl::widthKey(line, fontSize);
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
