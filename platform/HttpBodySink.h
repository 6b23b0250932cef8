#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/HttpMessage.h"

namespace platform {

// Takes the body of a request's final reply as it arrives, in place of the
// client keeping it in memory (a download into a file). Both calls come on
// the client's transfer thread, in order; a redirect's body never reaches
// the sink.
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;
    // The head (status and headers) of the reply whose body is about to
    // come. True takes the body; false lets the client keep it in memory as
    // for any request (an error page, bounded as usual).
    virtual bool beginBody(const HttpResponse& head) = 0;
    // The next piece of a taken body. False stops the transfer, which then
    // fails with UrlError::kCannotWriteToFile.
    virtual bool writeBody(const std::uint8_t* data, std::size_t size) = 0;
};

}  // namespace platform
