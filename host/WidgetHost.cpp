#include "host/WidgetHost.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/ApplicationNotifications.h"
#include "platform/Button.h"
#include "platform/DispatchQueue.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/Label.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/TableView.h"
#include "platform/TextFont.h"
#include "platform/Url.h"

namespace ombrik::host {

namespace {

constexpr const char* kLogTag = "host";

// Points rounded to hundredths, so that tiny float noise never counts as a
// change of the tree.
double points(double value) { return std::round(value * 100) / 100; }

std::string cssColor(const platform::Color& c) {
    auto channel = [](double v) {
        return std::to_string(static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)));
    };
    return "rgba(" + channel(c.red) + "," + channel(c.green) + "," + channel(c.blue) + "," +
           platform::formatPoints(std::clamp(c.alpha, 0.0, 1.0)) + ")";
}

const char* alignmentName(platform::TextAlignment alignment) {
    switch (alignment) {
        case platform::TextAlignment::Center: return "center";
        case platform::TextAlignment::Right: return "right";
        case platform::TextAlignment::Left: break;
    }
    return "left";
}

const char* contentModeName(platform::ContentMode mode) {
    switch (mode) {
        case platform::ContentMode::AspectFit: return "contain";
        case platform::ContentMode::AspectFill: return "cover";
        case platform::ContentMode::Center: return "none";
        case platform::ContentMode::ScaleToFill: break;
    }
    return "fill";
}

// A folder or file with its links resolved (as far as it exists); none on
// an error or for an empty path.
std::optional<std::filesystem::path> resolved(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// The path of `file` relative to `base` when it lies inside it, else none
// (both resolved).
std::optional<std::string> relativeInside(const std::filesystem::path& file,
                                          const std::optional<std::filesystem::path>& base) {
    if (!base) return std::nullopt;
    auto rel = file.lexically_relative(*base);
    if (rel.empty() || rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel) {
        if (part == ".." || part == ".") return std::nullopt;
    }
    return rel.generic_string();
}

// Percent-encodes everything but unreserved characters and "/".
std::string encodePath(const std::string& text) {
    static const platform::url::CharacterSet kKept = platform::url::unreservedCharacters().adding("/@");
    return platform::url::percentEncode(text, kKept);
}

// A text as a JSON string. Bytes that are not UTF-8 each become U+FFFD, so
// that a name with a stray byte still shows, and the page always gets JSON.
void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            // The length of a well-formed sequence starting here, or 0.
            std::size_t length = 0;
            unsigned char low = 0x80, high = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) length = 2;
            else if (c >= 0xE0 && c <= 0xEF) length = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
            else if (c >= 0xF0 && c <= 0xF4) length = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
            bool whole = length > 0 && i + length <= n;
            for (std::size_t k = 1; whole && k < length; ++k) {
                const unsigned char next = bytes[i + k];
                whole = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
            }
            if (whole) {
                out.append(text.data() + i, length);
                i += length;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

// The members of one JSON object of the page's tree, written straight as
// text (the tree is walked after every change, and a tree of JSON values
// with a map per view cost more than the walk itself). They come out with
// their names in order, as the page has always had them.
class JsonMembers {
public:
    void text(const char* key, std::string_view value) {
        std::string json;
        appendJsonString(json, value);
        members_.emplace_back(key, std::move(json));
    }
    // Shortest form that reads back as the same number, with ".0" on a whole
    // one; null for what JSON can't hold.
    void number(const char* key, double value) {
        if (!std::isfinite(value)) {
            members_.emplace_back(key, "null");
            return;
        }
        char buffer[32];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string json(buffer, written.ptr);
        if (json.find_first_of(".e") == std::string::npos) json += ".0";
        members_.emplace_back(key, std::move(json));
    }
    void integer(const char* key, std::int64_t value) { members_.emplace_back(key, std::to_string(value)); }
    void flag(const char* key) { members_.emplace_back(key, "true"); }
    // A member whose value is JSON text already.
    void json(const char* key, std::string value) { members_.emplace_back(key, std::move(value)); }

    std::string take() {
        std::sort(members_.begin(), members_.end(),
                  [](const auto& a, const auto& b) { return std::strcmp(a.first, b.first) < 0; });
        std::size_t length = 2;
        for (const auto& [key, value] : members_) length += std::strlen(key) + value.size() + 4;
        std::string out;
        out.reserve(length);
        out += '{';
        for (const auto& [key, value] : members_) {
            if (out.size() > 1) out += ',';
            appendJsonString(out, key);
            out += ':';
            out += value;
        }
        out += '}';
        return out;
    }

private:
    std::vector<std::pair<const char*, std::string>> members_;
};

}  // namespace

void HostExtensionContext::openURL(const std::string& url, std::function<void(bool success)> completion) {
    if (onOpen_) onOpen_(url);
    if (completion) {
        platform::DispatchQueue::main()->async([completion = std::move(completion)] { completion(true); });
    }
}

WidgetHost::WidgetHost(std::shared_ptr<platform::ViewController> controller, ImageRoots roots)
    : controller_(std::move(controller)), roots_(std::move(roots)) {
    context_ = std::make_shared<HostExtensionContext>([this](const std::string& url) { didOpenURL(url); });
    host_ = std::make_unique<platform::ExtensionHost>(controller_, context_);
}

WidgetHost::~WidgetHost() {
    if (publishTimer_) publishTimer_->invalidate();
    wakeWaiters();
}

void WidgetHost::postNotification(const char* name) {
    platform::NotificationCenter::defaultCenter().post(name);
}

void WidgetHost::start(double publishInterval) {
    if (started_) return;
    started_ = true;
    visible_ = true;
    host_->load();
    postNotification(platform::kApplicationDidBecomeActiveNotification);
    host_->appear();
    host_->performUpdate([](platform::NCUpdateResult) {});
    publish();
    // The launch's requests are out: while their replies are on the way, the
    // main thread reads the text widths kept from earlier launches, and loads
    // the font engine and the font that the rows' texts are measured with
    // only if none are kept (they are needed then, before the rows can show).
    platform::DispatchQueue::main()->async([] { platform::TextFont::prepareShared(); });
    if (publishInterval > 0) {
        publishTimer_ = platform::RunLoop::main()->addTimer(publishInterval, true,
                                                            [this](platform::Timer&) { publish(); });
    }
}

void WidgetHost::setPageVisible(bool visible) {
    if (!started_ || visible == visible_) return;
    visible_ = visible;
    platform::noteViewChange();  // the page shows whether it is visible
    if (visible) {
        postNotification(platform::kApplicationWillEnterForegroundNotification);
        host_->appear();
        postNotification(platform::kApplicationDidBecomeActiveNotification);
        host_->performUpdate([](platform::NCUpdateResult) {});
    } else {
        postNotification(platform::kApplicationWillResignActiveNotification);
        host_->disappear();
        postNotification(platform::kApplicationDidEnterBackgroundNotification);
    }
    publish();
}

bool WidgetHost::tap(platform::Point point) {
    bool handled = host_->tap(point);
    publish();
    return handled;
}

std::string WidgetHost::snapshot() { return host_->snapshot(); }

// The image addresses of one pass over the tree: the roots and each file are
// resolved once per pass (a row's icons repeat down the table), and again at
// the next pass, which sees the files as they are then.
struct WidgetHost::ImageUrls {
    const ImageRoots& roots;
    std::optional<std::optional<std::filesystem::path>> bundle;
    std::optional<std::optional<std::filesystem::path>> group;
    std::unordered_map<std::string, std::string> urls;

    std::string urlFor(const std::string& path) {
        auto known = urls.find(path);
        if (known != urls.end()) return known->second;
        return urls.emplace(path, resolve(path)).first->second;
    }

private:
    std::string resolve(const std::string& path) {
        const auto file = resolved(path);
        if (!file) return {};
        if (!bundle) bundle = resolved(roots.bundleDirectory);
        if (auto rel = relativeInside(*file, *bundle)) {
            if (rel->find('/') == std::string::npos) return "/image/bundle/" + encodePath(*rel);
        }
        if (!group) group = resolved(roots.groupDirectory);
        if (auto rel = relativeInside(*file, *group)) return "/image/group/" + encodePath(*rel);
        return {};
    }
};

std::string WidgetHost::imageUrlForPath(const std::string& path) const {
    ImageUrls urls{roots_};
    return urls.urlFor(path);
}

std::string WidgetHost::viewJson(platform::View& view, const platform::View* parent, ImageUrls& urls) {
    const platform::Rect& frame = view.frame();
    platform::Point origin = parent ? parent->bounds().origin() : platform::Point{};
    JsonMembers node;
    node.text("kind", view.kind());
    node.number("x", points(frame.x - origin.x));
    node.number("y", points(frame.y - origin.y));
    node.number("w", points(frame.width));
    node.number("h", points(frame.height));
    if (view.isHidden()) node.flag("hidden");
    if (view.alpha() < 1) node.number("alpha", points(view.alpha()));
    if (view.clipsToBounds()) node.flag("clips");
    if (view.backgroundColor().alpha > 0) node.text("background", cssColor(view.backgroundColor()));

    auto describeImage = [&urls, &node](const std::shared_ptr<const platform::Image>& image) {
        if (!image) return;
        node.text("imageName", image->name());
        std::string url = urls.urlFor(image->path());
        if (!url.empty()) node.text("image", url);
    };

    if (auto* label = dynamic_cast<platform::Label*>(&view)) {
        node.text("text", label->text());
        node.number("fontSize", label->fontSize());
        node.text("color", cssColor(label->textColor()));
        node.integer("lines", label->numberOfLines());
        node.text("align", alignmentName(label->textAlignment()));
    } else if (auto* button = dynamic_cast<platform::Button*>(&view)) {
        node.text("title", button->currentTitle());
        node.number("fontSize", button->titleFontSize());
        node.text("color", cssColor(button->titleColor(button->state())));
        if (!button->isEnabled()) node.flag("disabled");
        describeImage(button->currentBackgroundImage());
    } else if (auto* imageView = dynamic_cast<platform::ImageView*>(&view)) {
        node.text("fit", contentModeName(imageView->contentMode()));
        describeImage(imageView->image());
    } else if (auto* cell = dynamic_cast<platform::TableViewCell*>(&view)) {
        if (cell->isSelected() && cell->selectionStyle() != platform::TableViewCellSelectionStyle::None) {
            node.flag("selected");
        }
        auto* table = dynamic_cast<const platform::TableView*>(parent);
        if (table && table->separatorStyle() == platform::TableViewCellSeparatorStyle::SingleLine) {
            node.flag("separator");
        }
    }
    if (!view.subviews().empty()) {
        std::string children = "[";
        for (const auto& child : view.subviews()) {
            if (children.size() > 1) children += ',';
            children += viewJson(*child, &view, urls);
        }
        children += ']';
        node.json("children", std::move(children));
    }
    return node.take();
}

std::string WidgetHost::treeJson() {
    auto& window = *host_->window();
    window.layoutIfNeeded();
    ImageUrls urls{roots_};
    JsonMembers tree;
    tree.number("width", points(window.frame().width));
    tree.number("height", points(window.frame().height));
    tree.number("preferredHeight", points(controller_->preferredContentSize().height));
    tree.json("pageVisible", visible_ ? "true" : "false");
    std::string opened = "[";
    for (const auto& url : openedURLs()) {
        if (opened.size() > 1) opened += ',';
        appendJsonString(opened, url);
    }
    opened += ']';
    tree.json("openedURLs", std::move(opened));
    tree.json("root", viewJson(window, nullptr, urls));
    return tree.take();
}

bool WidgetHost::publish() {
    // The tree is walked again only once a view (or what the page shows of
    // the host) changed: the walk resolves every picture's file, which costs
    // a system call per path component, and the settling loop asks after
    // every task. A picture file replaced by a link while no view changes is
    // seen at the next change.
    if (pictured_ && *pictured_ == platform::viewChangeCount()) return false;
    std::string json = treeJson();
    // Read after the walk: its layout may have moved views, and the JSON
    // shows them as they are now.
    pictured_ = platform::viewChangeCount();
    std::function<void(const Published&)> listener;
    Published current;
    {
        std::lock_guard lock(mutex_);
        if (json == published_.json) return false;
        published_.json = std::move(json);
        ++published_.version;
        listener = publishListener_;
        current = published_;
    }
    changed_.notify_all();
    if (listener) listener(current);
    // Widths of texts measured for the first time are kept for the next launch.
    platform::TextFont::saveMeasurements();
    return true;
}

void WidgetHost::didOpenURL(const std::string& url) {
    platform::log::info(kLogTag, "the widget opens " + url);
    {
        std::lock_guard lock(mutex_);
        openedURLs_.push_back(url);
        keepNewestOpenedURLs();
    }
    platform::noteViewChange();  // the page lists the opened URLs
}

void WidgetHost::setOpenedURLLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    openedURLLimit_ = std::max<std::size_t>(limit, 1);
    keepNewestOpenedURLs();
    platform::noteViewChange();
}

void WidgetHost::keepNewestOpenedURLs() {
    if (openedURLs_.size() <= openedURLLimit_) return;
    openedURLs_.erase(openedURLs_.begin(),
                      openedURLs_.begin() + static_cast<std::ptrdiff_t>(openedURLs_.size() - openedURLLimit_));
}

void WidgetHost::setPublishListener(std::function<void(const Published&)> listener) {
    std::lock_guard lock(mutex_);
    publishListener_ = std::move(listener);
}

std::vector<std::string> WidgetHost::openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
}

WidgetHost::Published WidgetHost::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

WidgetHost::Published WidgetHost::waitForVersion(std::uint64_t since, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                      [&] { return stopping_ || published_.version > since; });
    return published_;
}

void WidgetHost::wakeWaiters() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

}  // namespace ombrik::host
