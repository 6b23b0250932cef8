/*
 * Wraps POSIX file calls so that failures come back as errors carrying a code, the path and the
 * errno text. Whole-file writes, and moves between file systems, go through a temporary file
 * beside the destination that is flushed and then renamed, so readers of the path find the old
 * content or the new, not a part of it. FileWriter instead writes straight into its file and needs
 * finish() to flush. FileLock serialises work on one path, first among threads and then among
 * processes; the reading and writing functions do not take it themselves, so callers hold it
 * around a read-change-write sequence.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

namespace platform::files {

namespace {

// The cast comes before the product so that it is computed in 64 bits: 2 s and 5 ns give
// 2'000'000'005.
std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Inode and change time also reveal a file that was replaced, or whose modification time was set
// back, with its size unchanged.
FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modifiedNanoseconds = nanoseconds(st.st_mtim);
    s.changedNanoseconds = nanoseconds(st.st_ctim);
    return s;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result is never empty.
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A name beside `path` for a file that is renamed over it once written.
std::string temporaryBeside(const std::string& path) {
    // The process id separates processes and the counter separates calls within one, so concurrent
    // writers of the same path get different names. Staying in the same folder keeps the later
    // rename within one file system.
    static std::atomic<unsigned> counter{0};
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Makes a rename into `path`'s folder durable.
void syncFolderOf(const std::string& path) {
    // A failure here is not reported: the rename has already taken effect, and only its durability
    // is in question.
    int dir = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno still tells the cause, and some of the data may already be written.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Entries are never removed, so each path text keeps the same mutex for the life of the process.
// The key is the text as given: "a/b" and "./a/b" get different mutexes.
std::shared_ptr<std::mutex> mutexForPath(const std::string& path) {
    static std::mutex registryMutex;
    static std::map<std::string, std::shared_ptr<std::mutex>>& registry = *new std::map<std::string, std::shared_ptr<std::mutex>>;
    std::lock_guard lock(registryMutex);
    auto& m = registry[path];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

}  // namespace

// An empty path or a zero errno is left out of both the text and the user info. With all parts the
// text reads like "Could not open the file: /a/b (Permission denied)".
Error makeError(std::int64_t code, std::string_view what, std::string_view path, int errnoValue) {
    std::string text(what);
    if (!path.empty()) {
        text += ": ";
        text += path;
    }
    if (errnoValue != 0) {
        text += " (";
        text += std::strerror(errnoValue);
        text += ")";
    }
    Value info;
    info.set(Error::kLocalizedDescriptionKey, text);
    if (!path.empty()) info.set("NSFilePath", std::string(path));
    if (errnoValue != 0) info.set("NSPOSIXErrorCode", errnoValue);
    return Error(kErrorDomain, code, std::move(info));
}

// The length limit counts bytes, not characters. ".." is refused anywhere in the name, so "a..b"
// fails too.
Status checkFileName(std::string_view name) {
    const char* problem = nullptr;
    if (name.empty()) problem = "The file name is empty";
    else if (name.size() > NAME_MAX) problem = "The file name is too long";
    else if (name.find('/') != std::string_view::npos) problem = "The file name contains \"/\"";
    else if (name.find('\0') != std::string_view::npos) problem = "The file name contains a NUL character";
    else if (name.find("..") != std::string_view::npos) problem = "The file name contains \"..\"";
    else if (name == ".") problem = "The file name is \".\"";
    if (problem) return makeError(kInvalidFileNameError, problem, "");
    return {};
}

Result<std::string> join(std::string_view directory, std::string_view name) {
    if (auto ok = checkFileName(name); !ok) return ok.error();
    std::string path(directory);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

Status ensureDirectory(const std::string& path) {
    if (path.empty()) return makeError(kInvalidFileNameError, "The folder path is empty", "");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return makeError(kWriteUnknownError, "Not a folder", path, ENOTDIR);
    }
    // Make the parents first, then this one.
    std::string parent = parentOf(path);
    // Recursion climbs until a folder exists or the path has no further parent. For "/a/b/c" with
    // only "/a" present, "/a/b" is made first, then "/a/b/c".
    if (parent != path && parent != "/" && parent != ".") {
        if (auto ok = ensureDirectory(parent); !ok) return ok;
    }
    if (::mkdir(path.c_str(), kPrivateDirectoryMode) != 0) {
        int e = errno;
        // Another thread or process may have created the folder since the stat above; that counts
        // as success, but a plain file of that name does not.
        if (e == EEXIST && isDirectory(path)) return {};
        return makeError(kWriteUnknownError, "Could not create the folder", path, e);
    }
    // The umask may have taken bits away; the mode is exactly 0700.
    ::chmod(path.c_str(), kPrivateDirectoryMode);
    return {};
}

Result<FileContents> readFile(const std::string& path, std::size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return makeError(kNoSuchFileError, "No such file", path, e);
        return makeError(kReadUnknownError, "Could not open the file", path, e);
    }
    struct stat st {};
    // Checking the open descriptor rather than the path makes sure that the type, size and stamp
    // belong to the very file being read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno;
        ::close(fd);
        return makeError(kReadUnknownError, "Not a regular file", path, e);
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return makeError(kReadTooLargeError, "The file is too large", path);
    }
    FileContents contents;
    contents.stamp = stampOf(st);
    contents.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return makeError(kReadUnknownError, "Could not read the file", path, e);
        }
        if (n == 0) break;
        // The file may grow after the size check, so the limit is applied again to what is really
        // read. With a limit of 10, 8 bytes held and 3 more read make 11 and fail; exactly 10
        // pass.
        if (contents.bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            return makeError(kReadTooLargeError, "The file is too large", path);
        }
        contents.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

std::optional<FileStamp> stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stampOf(st);
}

// The order matters: data is written, flushed and closed before the rename, so a crash cannot
// leave the final name pointing at unwritten content. Until the rename, a failure leaves the file
// at `path` as it was.
Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string temporary = temporaryBeside(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return makeError(kWriteUnknownError, "Could not create the file", path, errno);
    }
    auto fail = [&](const char* what) {
        // Saved first, because close and unlink may overwrite errno.
        int e = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return makeError(kWriteUnknownError, what, path, e);
    };
    // The mode given to open() is reduced by the umask; this sets it exactly.
    if (::fchmod(fd, mode) != 0) return fail("Could not set the file's mode");
    if (!writeAll(fd, bytes.data(), bytes.size())) return fail("Could not write the file");
    if (::fsync(fd) != 0) return fail("Could not flush the file");
    // `fail` is not used from here on, since it would close the descriptor a second time.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temporary.c_str());
        return makeError(kWriteUnknownError, "Could not write the file", path, e);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temporary.c_str());
        return makeError(kWriteUnknownError, "Could not replace the file", path, e);
    }
    // Make the rename itself durable.
    syncFolderOf(path);
    return {};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return makeError(kNoSuchFileError, "No such file", path, errno);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Status moveFileAtomically(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        syncFolderOf(to);
        return {};
    }
    // Only a move across file systems goes on to the copy; any other rename failure is final.
    if (errno != EXDEV) return makeError(kWriteUnknownError, "Could not move the file", to, errno);
    // Another file system: copy beside the destination, then rename over it.
    const std::string temporary = temporaryBeside(to);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return makeError(kNoSuchFileError, "Could not open the file", from, errno);
    // The copy is created with the private file mode; the source's own mode is not carried over.
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return makeError(kWriteUnknownError, "Could not create the file", to, e);
    }
    char buffer[64 * 1024];
    bool ok = true;
    while (true) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // Zero is the end of the file and leaves `ok` true; a negative count has just cleared it.
        if (n <= 0) break;
        if (!writeAll(out, buffer, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    int e = errno;
    ::close(in);
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    if (!ok || ::rename(temporary.c_str(), to.c_str()) != 0) {
        e = errno;
        ::unlink(temporary.c_str());
        return makeError(kWriteUnknownError, "Could not move the file", to, e);
    }
    // The source is removed last, after the destination is in place, so an interruption leaves at
    // least one whole copy.
    syncFolderOf(to);
    ::unlink(from.c_str());
    return {};
}

Result<std::unique_ptr<FileWriter>> FileWriter::open(const std::string& path, bool append) {
    // Without `append`, existing content is cut to nothing as soon as the file opens, not when
    // writing finishes.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, kPrivateFileMode);
    if (fd < 0) return makeError(kWriteUnknownError, "Could not open the file", path, errno);
    return std::unique_ptr<FileWriter>(new FileWriter(path, fd));
}

FileWriter::~FileWriter() {
    // Closes without flushing or reporting; a caller that must know the data reached the disk
    // calls finish() first.
    if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::write(const std::uint8_t* data, std::size_t size) {
    if (fd_ < 0) return makeError(kWriteUnknownError, "The file is closed", path_);
    if (!writeAll(fd_, reinterpret_cast<const char*>(data), size)) {
        return makeError(kWriteUnknownError, "Could not write the file", path_, errno);
    }
    return {};
}

Status FileWriter::finish() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before anything can fail, so the destructor does not close again, later writes
    // answer "The file is closed", and a second finish() does nothing and succeeds.
    fd_ = -1;
    const bool flushed = ::fsync(fd) == 0;
    int e = errno;
    // close() stands first in the test so that the descriptor is released even when the flush
    // failed.
    if (::close(fd) != 0 || !flushed) return makeError(kWriteUnknownError, "Could not flush the file", path_, e);
    return {};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        int e = errno;
        // A missing file has its own code, so callers can tell it from a removal that failed.
        if (e == ENOENT) return makeError(kNoSuchFileError, "No such file", path, e);
        return makeError(kWriteUnknownError, "Could not remove the file", path, e);
    }
    return {};
}

// Blocks until both locks are held. The mutex must be initialised before the guard that locks it,
// and a thread must not lock the same path again while holding it.
FileLock::FileLock(const std::string& path) : mutex_(mutexForPath(path)), guard_(*mutex_) {
    // The lock sits on a separate file because an atomic write replaces the file at `path`, and a
    // lock on the old one would no longer keep out those who open the new one.
    std::string lockPath = path + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Without a lock file (an unwritable folder) the in-process mutex still
    // holds, and the write that follows reports its own failure.
}

FileLock::~FileLock() {
    // This body runs before the members are destroyed, so the file lock is released before the
    // mutex. The lock file stays: deleting it could let two processes lock different files under
    // one name.
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace platform::files
