#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace platform::files {

// A file kept open for appending, as log files are. Each append is handed to
// the system in one write at the end of the file, so whole records from
// several writers never mix inside a record; one that cannot be written
// whole is taken back, so the file never ends in a fragment.
class AppendFile {
public:
    // Opens the file for writing at its end, creating it when missing. The
    // file gets exactly `mode` (an existing file too). The folder must exist.
    [[nodiscard]] static Result<std::unique_ptr<AppendFile>> open(const std::string& path,
                                                                mode_t mode = kPrivateFileMode);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    const std::string& path() const { return path_; }

    // Appends all the bytes. On failure the file is cut back to the length it
    // had before, so what was written earlier stays as it was.
    [[nodiscard]] Status append(ByteView bytes);

private:
    AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// Renames a file in one step, replacing whatever had the new name: a reader
// sees either the old file under `to` or the new one, never neither.
[[nodiscard]] Status renameFile(const std::string& from, const std::string& to);

// The size of the entry at the path without following a symbolic link; none
// when there is nothing there.
std::optional<std::uint64_t> sizeWithoutFollowingLinks(const std::string& path);

}  // namespace platform::files
