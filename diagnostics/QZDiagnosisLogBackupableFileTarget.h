#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics/QZDiagnosisLogInfiniteFileTarget.h"

// A file target whose file is moved aside to one backup file once it has
// grown past a size limit: before each write, a file larger than the limit
// becomes the backup (replacing the older one, in one rename) and the record
// starts a new file. The current file may pass the limit by its last record.
class QZDiagnosisLogBackupableFileTarget : public QZDiagnosisLogInfiniteFileTarget {
public:
    static constexpr std::int64_t kNoLimitation = -1;

    QZDiagnosisLogBackupableFileTarget(std::string targetName, std::string backupFileName,
                                       std::int64_t sizeLimitation);

    // Empty when the backup name is not a plain file name (no backup is made).
    const std::string& backupFullpath() const { return backupFullpath_; }
    std::int64_t limitation() const { return limitation_; }

    // The current file's size (a symbolic link is not followed); 0 when
    // there is none.
    std::uint64_t fileSize() const;
    // On the queue: closes the file and moves it to the backup path.
    [[nodiscard]] platform::Status backup();

    void asyncWriteData(const platform::Bytes& record) override;
    std::optional<platform::Bytes> syncReadCurrentData();
    std::optional<platform::Bytes> syncReadBackupData();
    // The current file's bytes, then the backup's.
    std::optional<platform::Bytes> syncReadAllData() override;
    void asyncClearCurrent();
    void asyncClearBackup();
    void asyncClear() override;

private:
    std::string backupFullpath_;
    std::optional<platform::Error> backupPathError_;
    const std::int64_t limitation_;
};
