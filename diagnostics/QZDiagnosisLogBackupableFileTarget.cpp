/*
 * Adds size-based rotation to the plain file target, keeping one backup. Writes, clears and direct
 * file reads run as tasks on the target's queue, so the size check, the move and the write of one
 * record are not interleaved with them. Failures inside queued tasks go through check(), since the
 * caller has already moved on.
 */
#include "diagnostics/QZDiagnosisLogBackupableFileTarget.h"

#include "diagnostics/QZDiagnosisLogUtility.h"
#include "platform/AppendFile.h"
#include "platform/DispatchQueue.h"

QZDiagnosisLogBackupableFileTarget::QZDiagnosisLogBackupableFileTarget(std::string targetName,
                                                                       std::string backupFileName,
                                                                       std::int64_t sizeLimitation)
    : QZDiagnosisLogInfiniteFileTarget(std::move(targetName)), limitation_(sizeLimitation) {
    // A constructor has no status to return, so a bad name is remembered here and handed out by
    // each later backup().
    auto path = QZDiagnosisLogUtility::storagePathForFileTarget(backupFileName);
    if (path) backupFullpath_ = std::move(path).value();
    else backupPathError_ = path.error();
}

std::uint64_t QZDiagnosisLogBackupableFileTarget::fileSize() const {
    if (fullpath().empty()) return 0;
    return platform::files::sizeWithoutFollowingLinks(fullpath()).value_or(0);
}

platform::Status QZDiagnosisLogBackupableFileTarget::backup() {
    if (backupPathError_) return *backupPathError_;
    // Closing comes before the rename because an open handle would follow the moved file, and new
    // records would land in the backup.
    close();
    return platform::files::renameFile(fullpath(), backupFullpath_);
}

void QZDiagnosisLogBackupableFileTarget::asyncWriteData(const platform::Bytes& record) {
    // The task holds its own reference to the target and a copy of the record, as both may be gone
    // from the caller by then. With a limit of 100, a file of 100 bytes is still appended to,
    // while one of 101 is moved first.
    queue()->async([self = self<QZDiagnosisLogBackupableFileTarget>(), record] {
        // Any negative limit means none (not only -1): a negative limit would
        // otherwise move the file aside before every record.
        if (self->limitation_ >= 0 && self->fileSize() > static_cast<std::uint64_t>(self->limitation_)) {
            // When the move fails the record still goes to the current file.
            self->check(self->backup());
        }
        self->check(self->writeData(record));
    });
}

std::optional<platform::Bytes> QZDiagnosisLogBackupableFileTarget::syncReadCurrentData() {
    // Names the base version on purpose: a plain call would reach the override below and add the
    // backup's bytes.
    return QZDiagnosisLogInfiniteFileTarget::syncReadAllData();
}

std::optional<platform::Bytes> QZDiagnosisLogBackupableFileTarget::syncReadBackupData() {
    std::optional<platform::Bytes> data;
    queue()->sync([&] {
        if (!backupFullpath_.empty()) data = readFileAt(backupFullpath_);
    });
    return data;
}

std::optional<platform::Bytes> QZDiagnosisLogBackupableFileTarget::syncReadAllData() {
    std::optional<platform::Bytes> current;
    std::optional<platform::Bytes> backupData;
    // One visit to the queue, so no write falls between the two reads.
    queue()->sync([&] {
        if (!fullpath().empty()) current = readFileAt(fullpath());
        if (!backupFullpath_.empty()) backupData = readFileAt(backupFullpath_);
    });
    if (!current && !backupData) return std::nullopt;
    // The newer file comes first, so the joined bytes are not in order of time. If just one file
    // could be read, its bytes are returned alone.
    platform::Bytes all = current.value_or(platform::Bytes{});
    if (backupData) all.insert(all.end(), backupData->begin(), backupData->end());
    return all;
}

// The qualified call is needed: an unqualified asyncClear() would dispatch to the override below,
// which calls this method again without end.
void QZDiagnosisLogBackupableFileTarget::asyncClearCurrent() { QZDiagnosisLogInfiniteFileTarget::asyncClear(); }

void QZDiagnosisLogBackupableFileTarget::asyncClearBackup() {
    queue()->async([self = self<QZDiagnosisLogBackupableFileTarget>()] {
        if (!self->backupFullpath_.empty()) self->check(self->removeFileAt(self->backupFullpath_));
    });
}

void QZDiagnosisLogBackupableFileTarget::asyncClear() {
    asyncClearBackup();
    asyncClearCurrent();
}
