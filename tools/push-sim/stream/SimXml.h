#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The simulator's own small XML reader for the client's side of the stream:
// the opening tag, then complete top-level elements as they arrive. It is
// written apart from the client's reader on purpose, so a fault in one can't
// hide behind the same fault in the other.
namespace pushsim {

struct SimElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::shared_ptr<SimElement>> children;
    std::string text;
    std::string raw;  // the bytes it was read from (top-level elements only)

    std::optional<std::string> attr(std::string_view key) const;
    std::shared_ptr<SimElement> child(std::string_view childName) const;
    std::string childText(std::string_view childName) const;
};

class SimStreamReader {
public:
    enum class Status { NeedMore, Header, Element, Whitespace, End, Error };
    struct Item {
        Status status = Status::NeedMore;
        std::shared_ptr<SimElement> element;  // the header's tag (no children) or a whole element
        std::string error;
    };

    explicit SimStreamReader(std::size_t maxBuffered = 1024 * 1024) : maxBuffered_(maxBuffered) {}
    void feed(std::string_view bytes) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
        buffer_.append(bytes);
    }
    // The next complete item from what was fed, or NeedMore.
    Item next();

private:
    std::string buffer_;
    std::size_t consumed_ = 0;  // bytes of buffer_ already read
    std::size_t maxBuffered_;
    bool sawHeader_ = false;
    bool failed_ = false;
};

std::string xmlEscape(std::string_view text);
// Replaces the five predefined entities and character references; none on a bad reference.
std::optional<std::string> xmlUnescape(std::string_view text);

}  // namespace pushsim
