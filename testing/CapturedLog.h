#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Log.h"

namespace ombrik::test {

// The lines the program logs ("tag: message") while one of these lives; the
// log goes back to standard error after it.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every line so far, or those of one level.
    std::vector<std::string> lines() const;
    std::vector<std::string> lines(platform::log::Level level) const;
    // How many lines so far hold the text.
    std::size_t count(std::string_view text) const;
};

}  // namespace ombrik::test
