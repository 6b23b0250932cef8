/*
 * Keeps one append handle on a file and reopens it on demand before a write. Writes, reads and
 * clears go through the target's serial queue, so they take effect in the order issued and the
 * handle needs no lock. Lower-level steps return a status, and the queued operations pass it to
 * check, which reports failures.
 */
#include "diagnostics/QZDiagnosisLogInfiniteFileTarget.h"

#include "diagnostics/QZDiagnosisLogUtility.h"
#include "platform/AppendFile.h"
#include "platform/DispatchQueue.h"
#include "platform/Files.h"

QZDiagnosisLogInfiniteFileTarget::QZDiagnosisLogInfiniteFileTarget(std::string targetName)
    : QZDiagnosisLogBasicTarget(std::move(targetName)) {
    auto path = storagePath();
    // A path error is kept rather than thrown, so the target still exists; every later open
    // returns that same error.
    if (path) fullpath_ = std::move(path).value();
    else pathError_ = path.error();
    // Opening off the queue works here because no other thread can have the target yet. If it
    // fails, the next write tries again.
    check(open());
}

QZDiagnosisLogInfiniteFileTarget::~QZDiagnosisLogInfiniteFileTarget() = default;

platform::Result<std::string> QZDiagnosisLogInfiniteFileTarget::storagePath() const {
    return QZDiagnosisLogUtility::storagePathForFileTarget(targetName());
}

platform::Status QZDiagnosisLogInfiniteFileTarget::open() {
    // An open handle is reused, which makes the call cheap enough to come before each write.
    if (file_) return {};
    if (pathError_) return *pathError_;
    // Log files are private: 0600 in a 0700 folder.
    auto folder = storagePath();  // makes the folder again if it was removed
    if (!folder) return folder.error();
    auto file = platform::files::AppendFile::open(fullpath_, platform::files::kPrivateFileMode);
    if (!file) return file.error();
    file_ = std::move(file).value();
    return {};
}

platform::Status QZDiagnosisLogInfiniteFileTarget::writeData(const platform::Bytes& record) {
    if (auto opened = open(); !opened) return opened;
    return file_->append(record);
}

void QZDiagnosisLogInfiniteFileTarget::close() { file_.reset(); }

platform::Status QZDiagnosisLogInfiniteFileTarget::destroy() {
    // The handle must go before the file does: while it is set, open() returns early and later
    // writes would never create a new file.
    close();
    if (fullpath_.empty()) return {};
    return removeFileAt(fullpath_);
}

void QZDiagnosisLogInfiniteFileTarget::asyncWriteData(const platform::Bytes& record) {
    queue()->async([self = self<QZDiagnosisLogInfiniteFileTarget>(), record] { self->check(self->writeData(record)); });
}

std::optional<platform::Bytes> QZDiagnosisLogInfiniteFileTarget::syncReadAllData() {
    std::optional<platform::Bytes> data;
    // Capturing locals by reference is sound because sync returns only after the block has run.
    queue()->sync([&] {
        if (!fullpath_.empty()) data = readFileAt(fullpath_);
    });
    return data;
}

void QZDiagnosisLogInfiniteFileTarget::asyncClear() {
    queue()->async([self = self<QZDiagnosisLogInfiniteFileTarget>()] { self->check(self->destroy()); });
}

std::optional<platform::Bytes> QZDiagnosisLogInfiniteFileTarget::readFileAt(const std::string& path) const {
    auto contents = platform::files::readFile(path, kMaxReadBytes);
    if (!contents) {
        // A missing file is normal before the first write or after a clear, so it is not reported.
        // Other read errors are, though the caller gets nullopt for both.
        if (contents.error().code() != platform::files::kNoSuchFileError) check(contents.error());
        return std::nullopt;
    }
    const std::string& bytes = contents.value().bytes;
    return platform::Bytes(bytes.begin(), bytes.end());
}

platform::Status QZDiagnosisLogInfiniteFileTarget::removeFileAt(const std::string& path) const {
    auto removed = platform::files::removeFile(path);
    // Turning a missing file into success lets a clear be repeated without a failure report.
    if (!removed && removed.error().code() == platform::files::kNoSuchFileError) return {};
    return removed;
}

bool QZDiagnosisLogInfiniteFileTarget::check(const platform::Status& status) const {
    if (status) return true;
    reportFailure(status.error());
    return false;
}
