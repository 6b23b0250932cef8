/*
 * Makes Image objects from PNG files by reading just their first 24 bytes. Lookups by bundle name
 * and by file path both end in load(), which gets the pixel size from the header and the scale
 * from the file name, and gives null when the header is refused. Data after the header is not
 * looked at, so a picture cut short later on still yields an Image.
 */
#include "platform/Image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "platform/Bundle.h"

namespace platform {

namespace {

struct PixelSize {
    std::uint32_t width;
    std::uint32_t height;
};

// Each byte is widened before its shift: left as a promoted int, a first byte of 0x80 or more
// would be shifted into the sign bit. The bytes 00 00 02 80 give 640.
std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// A PNG file starts with its 8-byte signature and then the IHDR chunk: a
// 4-byte length of 13, the type "IHDR", the width and the height (big-endian,
// 1 to 2^31 - 1 each).
std::optional<PixelSize> readPngSize(const std::string& path) {
    // Non-blocking so that a FIFO in place of the file cannot hang the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::array<unsigned char, 24> header{};
    std::size_t got = 0;
    // The check is made on the open descriptor rather than the path, so the file checked is the
    // very one read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A read may deliver less than asked, so it repeats until all 24 bytes are in. End of file
        // or an error leaves the count short, which refuses the file after the descriptor is
        // closed.
        while (got < header.size()) {
            ssize_t n = ::read(fd, header.data() + got, header.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (got < header.size()) return std::nullopt;

    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (std::size_t i = 0; i < 8; ++i)
        if (header[i] != kSignature[i]) return std::nullopt;
    if (bigEndian32(&header[8]) != 13 || header[12] != 'I' || header[13] != 'H' ||
        header[14] != 'D' || header[15] != 'R')
        return std::nullopt;
    std::uint32_t width = bigEndian32(&header[16]);
    std::uint32_t height = bigEndian32(&header[20]);
    constexpr std::uint32_t kMax = 0x7fffffff;
    if (width == 0 || height == 0 || width > kMax || height > kMax) return std::nullopt;
    return PixelSize{width, height};
}

double scaleOfFileName(std::string_view fileName) {
    if (fileName.ends_with("@2x.png")) return 2;
    if (fileName.ends_with("@3x.png")) return 3;
    return 1;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<const Image> load(Image::Source source, std::string name, const std::string& path) {
    auto size = readPngSize(path);
    if (!size) return nullptr;
    return std::make_shared<const Image>(source, std::move(name), path, size->width, size->height,
                                         scaleOfFileName(lastComponent(path)));
}

}  // namespace

// A scale that is zero, negative or NaN becomes 1, because size() divides by it.
Image::Image(Source source, std::string name, std::string path, std::uint32_t pixelWidth,
             std::uint32_t pixelHeight, double scale)
    : source_(source),
      name_(std::move(name)),
      path_(std::move(path)),
      pixelWidth_(pixelWidth),
      pixelHeight_(pixelHeight),
      scale_(scale > 0 ? scale : 1) {}

std::shared_ptr<const Image> Image::named(std::string_view name, const Bundle& bundle) {
    auto path = bundle.imagePathNamed(name);
    if (!path) return nullptr;
    return load(Source::Bundle, std::string(name), *path);
}

std::shared_ptr<const Image> Image::named(std::string_view name) {
    auto bundle = Bundle::mainBundle();
    return bundle ? named(name, *bundle) : nullptr;
}

std::shared_ptr<const Image> Image::withContentsOfFile(const std::string& path) {
    // open() would stop at an embedded NUL and read a different file from the one the string
    // names.
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
    return load(Source::File, lastComponent(path), path);
}

}  // namespace platform
