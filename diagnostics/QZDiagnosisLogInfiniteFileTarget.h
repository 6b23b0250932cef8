#pragma once

#include <memory>
#include <optional>
#include <string>

#include "diagnostics/QZDiagnosisLogBasicTarget.h"
#include "platform/Error.h"

namespace platform::files {
class AppendFile;
}

// Appends every record to one file, named after the target, in the "QZLog"
// folder of the documents folder. The file (0600) is opened at creation and
// kept open; a clear removes it and the next write makes it again. Files
// last across launches: a target made again with the same name appends.
//
// Each record goes to the file whole, in one write, so records never mix; a
// write that fails is reported and leaves the file as it was before it.
// Everything but construction runs on the target's queue; the queue-side
// members (open, writeData, close, destroy, isOpen) must be called there.
class QZDiagnosisLogInfiniteFileTarget : public QZDiagnosisLogBasicTarget {
public:
    // The largest file a read gives back.
    static constexpr std::size_t kMaxReadBytes = 256 * 1024 * 1024;

    explicit QZDiagnosisLogInfiniteFileTarget(std::string targetName);
    ~QZDiagnosisLogInfiniteFileTarget() override;

    // The file's path; empty when the target name is not a plain file name.
    const std::string& fullpath() const { return fullpath_; }
    [[nodiscard]] platform::Result<std::string> storagePath() const;

    [[nodiscard]] platform::Status open();
    [[nodiscard]] platform::Status writeData(const platform::Bytes& record);
    void close();
    // Closes the file and removes it; a missing file is no failure.
    [[nodiscard]] platform::Status destroy();
    bool isOpen() const { return file_ != nullptr; }

    void asyncWriteData(const platform::Bytes& record) override;
    // Waits for the work issued before; must not be called on the queue.
    std::optional<platform::Bytes> syncReadAllData() override;
    void asyncClear() override;

protected:
    template <typename T>
    std::shared_ptr<T> self() {
        return std::static_pointer_cast<T>(shared_from_this());
    }
    // On the queue: the file's bytes, or none when there is no file.
    std::optional<platform::Bytes> readFileAt(const std::string& path) const;
    // On the queue: removes a file; a missing one is no failure.
    [[nodiscard]] platform::Status removeFileAt(const std::string& path) const;
    // Reports a failed status; answers whether it was a success.
    bool check(const platform::Status& status) const;

private:
    std::string fullpath_;
    std::optional<platform::Error> pathError_;
    std::unique_ptr<platform::files::AppendFile> file_;
};
