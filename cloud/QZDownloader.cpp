/*
 * Fetches a URL into a temporary file in the caches folder and moves it to its destination once
 * the transfer has succeeded. downloadFileFromURLString works out the paths and headers, records
 * an operation in downloads_ and sends the request with a DownloadSink. The sink decides from the
 * reply's head whether to append or start over, writes the chunks and posts percentages to the
 * main queue. The task's callbacks then close the sink, take the URL out of downloads_ and call
 * the finish block. A small file beside the temporary one keeps the version the bytes belong to,
 * which a later resume sends along.
 */
#include "cloud/QZDownloader.h"

#include <charconv>

#include "cloud/NSString+MD5.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/HttpBodySink.h"
#include "platform/HttpClient.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/UrlError.h"

using platform::Error;
namespace files = platform::files;

namespace {

constexpr const char* kValidatorSuffix = ".validator";
// Used for writing and reading alike, so a validator that was stored can also be read back whole.
constexpr std::size_t kMaxValidatorBytes = 1024;

Error downloadError(std::int64_t code, const std::string& description, const std::string& url) {
    return platform::UrlError::make(code, description, url);
}

// "bytes START-END/TOTAL" → START.
std::optional<std::uint64_t> rangeStart(const std::optional<std::string>& contentRange) {
    if (!contentRange) return std::nullopt;
    const std::string& text = *contentRange;
    const std::string prefix = "bytes ";
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    std::uint64_t start = 0;
    const char* begin = text.data() + prefix.size();
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), start);
    // Reading *end is allowed even when the digits run to the end of the text: a std::string ends
    // in a zero character, which is not "-" and so gives none.
    if (ec != std::errc() || end == begin || *end != '-') return std::nullopt;
    return start;
}

// The whole value must be one non-negative number; "12x" or "-5" gives none, which turns progress
// reports off but does not stop the download.
std::optional<std::int64_t> contentLength(const platform::HttpResponse& head) {
    auto text = head.headers.value("Content-Length");
    if (!text) return std::nullopt;
    std::int64_t length = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc() || end != text->data() + text->size() || length < 0) return std::nullopt;
    return length;
}

// Takes the reply's body into the temporary file: appended for a 206 that
// starts exactly where the file ends, from the start for a 200; anything
// else is not written.
class DownloadSink : public platform::HttpBodySink {
public:
    // `onDisk` is the size the Range header was built from, or none when the whole file was asked
    // for.
    DownloadSink(std::string path, std::optional<std::uint64_t> onDisk, QZDownloader::ProgressBlock progress)
        : path_(std::move(path)), onDisk_(onDisk), progress_(std::move(progress)) {}

    // Runs before any writeBody and sets what that needs. The three outcomes are kept apart by
    // wrongRange_, error_ and started_, which the completion callback reads afterwards.
    bool beginBody(const platform::HttpResponse& head) override {
        std::lock_guard lock(mutex_);
        bool append = false;
        if (head.statusCode == 206) {
            // Only the range asked for continues the file.
            if (!onDisk_ || rangeStart(head.headers.value("Content-Range")) != onDisk_) {
                // The test for onDisk_ comes first because two empty optionals compare equal: a
                // 206 without a readable range, to a request that asked for none, would otherwise
                // pass.
                wrongRange_ = true;
                return false;
            }
            append = true;
        } else if (head.statusCode != 200) {
            return false;  // an error page: the status check reports it
        }
        resumed_ = append;
        // Without append the file starts over, which also covers a server that answers a range
        // request with the whole file.
        auto writer = files::FileWriter::open(path_, append);
        if (!writer) {
            error_ = writer.error();
            return true;  // the first write stops the transfer
        }
        writer_ = std::move(writer).value();
        started_ = true;
        expected_ = contentLength(head);
        // A 206 continues the version already noted, so the note is left alone.
        if (!append) {
            // The version of the file this body belongs to, for resuming it later.
            auto validator = head.headers.value("ETag");
            if (!validator) validator = head.headers.value("Last-Modified");
            const std::string sidecar = path_ + kValidatorSuffix;
            // With no validator, or one that is too long, an older note is removed; it would
            // otherwise pair a previous version with the new bytes.
            if (validator && validator->size() <= kMaxValidatorBytes) {
                (void)files::writeFileAtomically(sidecar, *validator);
            } else if (files::exists(sidecar)) {
                (void)files::removeFile(sidecar);
            }
        }
        return true;
    }

    bool writeBody(const std::uint8_t* data, std::size_t size) override {
        std::lock_guard lock(mutex_);
        // There is no writer when opening failed; returning false here stops the transfer, and
        // error_ already holds the reason.
        if (!writer_) return false;
        if (auto written = writer_->write(data, size); !written) {
            error_ = written.error();
            return false;
        }
        received_ += size;
        reportProgress();
        return true;
    }

    // Closes the file; the error that stopped writing, if any.
    std::optional<Error> finish() {
        std::lock_guard lock(mutex_);
        if (writer_) {
            if (auto done = writer_->finish(); !done && !error_) error_ = done.error();
            writer_.reset();
        }
        return error_;
    }

    bool started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    bool wrongRange() const {
        std::lock_guard lock(mutex_);
        return wrongRange_;
    }

private:
    // Called with mutex_ held. The block itself is posted to the main queue, so it does not run
    // under the lock.
    void reportProgress() {
        if (!progress_ || !expected_) return;  // no length, no percentage
        const std::uint64_t total = *expected_ > 0 ? static_cast<std::uint64_t>(*expected_) : 0;
        std::int64_t percent = 0;
        if (resumed_) {
            // The Content-Length of a 206 covers only the remaining bytes, so the part on disk is
            // added to both sides. With 600 bytes on disk, 400 expected and 100 received, this
            // gives 700 * 100 / 1000 = 70.
            const std::uint64_t divisor = *onDisk_ + total;
            percent = divisor == 0 ? 0 : static_cast<std::int64_t>((received_ + *onDisk_) * 100 / divisor);
        } else {
            percent = total == 0 ? 0 : static_cast<std::int64_t>(received_ * 100 / total);
        }
        // Posts only when the whole percentage changes, not for every chunk; lastPercent_ starts
        // at -1 so that 0 is reported too.
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        platform::DispatchQueue::main()->async([progress = progress_, percent] { progress(percent); });
    }

    const std::string path_;
    const std::optional<std::uint64_t> onDisk_;
    const QZDownloader::ProgressBlock progress_;
    mutable std::mutex mutex_;
    std::unique_ptr<files::FileWriter> writer_;
    std::optional<Error> error_;
    std::optional<std::int64_t> expected_;
    // Counts the bytes of this transfer only, not those already on disk.
    std::uint64_t received_ = 0;
    std::int64_t lastPercent_ = -1;
    bool resumed_ = false;
    bool started_ = false;
    bool wrongRange_ = false;
};

// Joins the relative path one component at a time, so files::join can refuse each by itself. Empty
// parts are skipped: "a//b/" gives a, then b. The folder is not created here.
platform::Result<std::string> subDirectory(const platform::Result<std::string>& base, const std::string& relative) {
    if (!base) return base.error();
    std::string path = base.value();
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) {
            auto joined = files::join(path, part);
            if (!joined) return joined.error();
            path = std::move(joined).value();
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return path;
}

void removeIfPresent(const std::string& path) {
    if (files::exists(path)) (void)files::removeFile(path);
}

}  // namespace

// The operation is visible in downloads() before its task exists, so cancel() may come first; the
// flag remembers that, and the task is cancelled as soon as it arrives.
void QZDownloadOperation::attach(std::shared_ptr<platform::HttpTask> task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    if (cancelled_ && task_) task_->cancel();
}

void QZDownloadOperation::cancel() {
    std::shared_ptr<platform::HttpTask> task;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // The task is copied under the lock and cancelled after it is released, so the task's own
        // code does not run while mutex_ is held.
        task = task_;
    }
    if (task) task->cancel();
}

std::shared_ptr<QZDownloader> QZDownloader::sharedInstance() {
    return platform::Context::current()->instance<QZDownloader>();
}

QZDownloader::QZDownloader() : client_(platform::HttpClient::create()) {}

QZDownloader::~QZDownloader() = default;

platform::Result<std::string> QZDownloader::DocumentsSubDirectoryWithRelativePath(const std::string& relativePath) {
    return subDirectory(platform::Environment::documentsDirectory(), relativePath);
}

platform::Result<std::string> QZDownloader::LibraryCachesSubDirectoryWithRelativePath(const std::string& relativePath) {
    return subDirectory(platform::Environment::cachesDirectory(), relativePath);
}

// The name depends on the URL alone, which is how a later call finds the partial file again,
// whatever destination it asks for.
platform::Result<std::string> QZDownloader::temporaryFileForURL(const std::string& url) {
    auto folder = LibraryCachesSubDirectoryWithRelativePath(kDownloadsFolder);
    if (!folder) return folder.error();
    return folder.value() + "/" + MD5::qz_md5String(url);
}

// Returns a copy, so the caller can walk it while downloads start and end.
std::map<std::string, std::shared_ptr<QZDownloadOperation>> QZDownloader::downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}

void QZDownloader::finished(const std::string& url) {
    std::lock_guard lock(mutex_);
    downloads_.erase(url);
}

// Returns null without a URL, in which case `finish` is not called, and on errors found before
// sending, which go to `finish`.
std::shared_ptr<QZDownloadOperation> QZDownloader::downloadFileFromURLString(
    const std::optional<std::string>& url, const std::optional<std::string>& directory,
    const std::optional<std::string>& filename, bool canResume, FinishBlock finish, ProgressBlock progress) {
    if (!url) return nullptr;
    {
        std::lock_guard lock(mutex_);
        auto running = downloads_.find(*url);
        // The running operation keeps the destination and blocks of the call that started it;
        // those of this call are not used.
        if (running != downloads_.end()) return running->second;
    }
    // Reports through the main queue and returns null, so an early error does not call `finish`
    // from inside this function.
    auto failNow = [&](const Error& error) {
        platform::DispatchQueue::main()->async([finish, error] {
            if (finish) finish(error, std::nullopt);
        });
        return nullptr;
    };

    // The file never lands outside the folder asked: the name is one plain component.
    const std::string name = filename.value_or(MD5::qz_md5String(*url));
    auto folder = directory ? platform::Result<std::string>(*directory)
                            : DocumentsSubDirectoryWithRelativePath(kDownloadsFolder);
    if (!folder) return failNow(folder.error());
    auto destination = files::join(folder.value(), name);
    if (!destination) return failNow(destination.error());
    auto temporary = temporaryFileForURL(*url);
    if (!temporary) return failNow(temporary.error());
    const std::string tempPath = temporary.value();
    if (auto temporaryFolder = LibraryCachesSubDirectoryWithRelativePath(kDownloadsFolder); temporaryFolder) {
        (void)files::ensureDirectory(temporaryFolder.value());
    }
    // An existing file at the destination stays until the new one replaces
    // it, so a failed download loses nothing.

    platform::HttpRequest request;
    request.method = "GET";
    request.url = *url;
    request.timeout = 0;  // a download may be long; a stalled one ends after a minute without data
    // Asks for the bytes uncompressed, so that the size on disk, the range offset and
    // Content-Length all count the same bytes.
    request.headers.set("Accept-Encoding", "identity");
    std::optional<std::uint64_t> onDisk;
    // Without a usable partial file onDisk stays empty, no Range is sent, and the sink rewrites
    // the temporary file from its start.
    if (canResume && files::isRegularFile(tempPath)) {
        auto size = files::fileSize(tempPath);
        if (size && size.value() != 0) {
            onDisk = size.value();
            // Offsets count from 0, so with 600 bytes on disk "bytes=600-" begins at the first
            // missing one.
            request.headers.set("Range", "bytes=" + std::to_string(*onDisk) + "-");
            // The remaining bytes only of the same version of the file.
            auto validator = files::readFile(tempPath + kValidatorSuffix, kMaxValidatorBytes);
            // If the file has changed, If-Range makes the server answer 200 with all of it, and
            // the sink starts over instead of joining two versions.
            if (validator && !validator->bytes.empty()) request.headers.set("If-Range", validator->bytes);
        }
    }
    auto sink = std::make_shared<DownloadSink>(tempPath, onDisk, std::move(progress));
    request.bodySink = sink;

    auto operation = std::make_shared<QZDownloadOperation>(*url);
    {
        std::lock_guard lock(mutex_);
        // Recorded before sending: a reply that comes quickly must find the entry to erase, or the
        // URL would stay listed as running.
        downloads_[*url] = operation;
    }
    // The callbacks hold only a weak reference, so a transfer does not keep the downloader alive.
    std::weak_ptr<QZDownloader> weak = weak_from_this();
    const std::string urlText = *url;
    const std::string finalPath = destination.value();
    const std::string finalFolder = folder.value();
    auto end = [weak, urlText] {
        if (auto self = weak.lock()) self->finished(urlText);
    };
    // The file is closed before it is removed, and the URL is released before `finish` runs, so
    // that block can start the same download again. With both files gone, the next attempt begins
    // at zero.
    auto fail = [sink, tempPath, finish, end](const Error& error) {
        (void)sink->finish();
        end();
        removeIfPresent(tempPath);
        removeIfPresent(tempPath + kValidatorSuffix);
        if (finish) finish(error, std::nullopt);
    };
    auto task = client_->send(
        std::move(request),
        [sink, tempPath, finalPath, finalFolder, finish, end, fail, urlText](const std::shared_ptr<platform::HttpTask>& t,
                                                                              const platform::Value&) {
            // Closing comes first: the last bytes may fail to be written only now, and the file
            // must be complete before it is moved.
            if (auto error = sink->finish()) return fail(*error);
            // A 206 is a success status, so a wrong range has to be caught here.
            if (sink->wrongRange()) {
                return fail(downloadError(platform::UrlError::kBadServerResponse,
                                          "The server answered another range than the one asked for.", urlText));
            }
            if (!sink->started()) {
                // A reply without a body: an empty file, unless it was only a part.
                auto response = t ? t->response() : std::nullopt;
                if (!response || response->statusCode != 200) {
                    return fail(downloadError(platform::UrlError::kBadServerResponse, "The reply carried no file.",
                                              urlText));
                }
                // Opened without append, which empties whatever an earlier run left under this
                // name.
                auto empty = files::FileWriter::open(tempPath, false);
                if (!empty) return fail(empty.error());
                if (auto done = empty.value()->finish(); !done) return fail(done.error());
            }
            end();
            // The note has served its purpose once the body is complete, as it only helps to
            // resume.
            removeIfPresent(tempPath + kValidatorSuffix);
            (void)files::ensureDirectory(finalFolder);
            // The temporary file vanished meanwhile, or the folder can't take
            // it: an error, and the destination stays as it was.
            if (auto moved = files::moveFileAtomically(tempPath, finalPath); !moved) {
                if (finish) finish(moved.error(), std::nullopt);
                return;
            }
            if (finish) finish(std::nullopt, finalPath);
        },
        [fail](const std::shared_ptr<platform::HttpTask>&, const Error& error) { fail(error); },
        std::make_shared<platform::HttpResponseSerializer>());
    // If cancel() was called while the request was being sent, attach passes it on to the task
    // now.
    operation->attach(std::move(task));
    return operation;
}
