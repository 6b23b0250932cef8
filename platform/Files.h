#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform::files {

// File failures are reported in the platform's file error domain with its
// usual codes.
inline constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kNoSuchFileError = 4;
inline constexpr std::int64_t kReadUnknownError = 256;
inline constexpr std::int64_t kInvalidFileNameError = 258;
inline constexpr std::int64_t kReadCorruptFileError = 259;
inline constexpr std::int64_t kReadTooLargeError = 263;
inline constexpr std::int64_t kWriteUnknownError = 512;

// Modes of everything the program stores.
inline constexpr mode_t kPrivateDirectoryMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Checks one file-name component built from outside input: not empty, no
// "/", no NUL, and neither "." nor "..". Anything else is refused with
// kInvalidFileNameError, and the name is never followed.
Status checkFileName(std::string_view name);

// `directory` + "/" + `name` once `name` passes checkFileName.
Result<std::string> join(std::string_view directory, std::string_view name);

// Creates the folder and any missing parents, each new one with mode 0700.
// An existing folder is left as it is; an existing non-folder is an error.
Status ensureDirectory(const std::string& path);

// Identity of one version of a file: a rename over it, a rewrite in place or
// a change of size all give a different stamp.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct FileContents {
    std::string bytes;
    FileStamp stamp;
};

// Reads a whole file, refusing one larger than `maxBytes` before reading it
// (kReadTooLargeError). A missing file is kNoSuchFileError.
Result<FileContents> readFile(const std::string& path, std::size_t maxBytes);

// The stamp of the file now, or none when there is no file.
std::optional<FileStamp> stamp(const std::string& path);

// Replaces the file as a whole: the bytes go to a temporary file in the same
// folder, which is flushed to the disk, given `mode` and renamed over the
// path, so a reader sees either the old or the new contents, never a part.
// The folder must exist. On failure the previous file is left as it was.
Status writeFileAtomically(const std::string& path, std::string_view bytes,
                           mode_t mode = kPrivateFileMode);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
// A regular file (not a folder, not a link to one's name only).
bool isRegularFile(const std::string& path);
// The size of a regular file; kNoSuchFileError when there is none.
Result<std::uint64_t> fileSize(const std::string& path);

// Moves a file to `to`, replacing what is there in one step: a rename within
// one file system; across file systems a copy into `to`'s folder (flushed)
// renamed over `to`, then the source is removed. `to`'s folder must exist.
// On failure `to` is left as it was.
Status moveFileAtomically(const std::string& from, const std::string& to);

// Writes one file piece by piece (a download): opened truncated or for
// appending, created with mode 0600; `finish` flushes it to the disk and
// closes it. Not thread-safe; one writer per file.
class FileWriter {
public:
    static Result<std::unique_ptr<FileWriter>> open(const std::string& path, bool append);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    Status write(const std::uint8_t* data, std::size_t size);
    Status finish();
    const std::string& path() const { return path_; }

private:
    FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
};

// Removes a file; a missing file is kNoSuchFileError.
Status removeFile(const std::string& path);

// Serialises read-modify-write cycles on one file: a mutex shared by every
// object of this process that works on the same path, and an advisory lock
// on "<path>.lock" that keeps other processes out for the same span.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> guard_;
    int fd_ = -1;
};

// An error of the file domain with a readable description (the path is
// named; nothing of the contents is).
Error makeError(std::int64_t code, std::string_view what, std::string_view path, int errnoValue = 0);

}  // namespace platform::files
