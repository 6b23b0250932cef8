#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return makeError(kWriteUnknownError, "Could not open the file", path, errno);
    // The umask may have taken bits away, and an older file may have had others.
    if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        return makeError(kWriteUnknownError, "Could not set the file's mode", path, e);
    }
    return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::append(ByteView bytes) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return makeError(kWriteUnknownError, "Could not write the file", path_, errno);
    const off_t before = st.st_size;
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            // Take back the part that went in, so the file ends where it did.
            if (left != bytes.size() && ::ftruncate(fd_, before) != 0) {
                // Nothing more can be done; the error below reports the write.
            }
            return makeError(kWriteUnknownError, "Could not write the file", path_, e);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Status renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int e = errno;
        if (e == ENOENT) return makeError(kNoSuchFileError, "No such file", from, e);
        return makeError(kWriteUnknownError, "Could not rename the file", from, e);
    }
    return {};
}

std::optional<std::uint64_t> sizeWithoutFollowingLinks(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace platform::files
