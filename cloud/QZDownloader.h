#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace platform {
class HttpClient;
class HttpTask;
}  // namespace platform

// One running transfer of the downloader.
class QZDownloadOperation {
public:
    explicit QZDownloadOperation(std::string url) : url_(std::move(url)) {}
    const std::string& url() const { return url_; }
    // Stops the transfer; its finish block gets the cancellation error.
    void cancel();

private:
    friend class QZDownloader;
    void attach(std::shared_ptr<platform::HttpTask> task);

    const std::string url_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::HttpTask> task_;
    bool cancelled_ = false;
};

// Downloads a file from a URL into a folder, one transfer per URL at a time.
// The body goes to a temporary file in the caches folder's "Downloads"
// (named by the URL's MD5 text), which replaces the destination in one step
// once the transfer has succeeded; a failed transfer leaves the destination
// as it was. A temporary file left by an ended process can be resumed: the
// server is asked for the remaining bytes, and only a 206 reply for exactly
// that range is appended (with the first reply's validator as "If-Range");
// any other reply starts the file afresh. Progress and completion come on
// the main queue.
class QZDownloader : public std::enable_shared_from_this<QZDownloader> {
public:
    // (error, final path): one of them is set.
    using FinishBlock = std::function<void(const std::optional<platform::Error>& error,
                                           const std::optional<std::string>& path)>;
    // Whole percent of the file; not called while the length is unknown.
    using ProgressBlock = std::function<void(std::int64_t percent)>;

    static constexpr const char* kDownloadsFolder = "Downloads";

    // The current context's downloader.
    static std::shared_ptr<QZDownloader> sharedInstance();
    QZDownloader();
    ~QZDownloader();

    // Starts (or joins) the transfer of a URL: nullptr when there is no URL.
    // A second call for a URL whose transfer runs answers the running
    // operation and drops its own blocks. Without a directory the file goes
    // to the documents folder's "Downloads"; without a name it is named by
    // the URL's MD5 text. A name that is not a plain file name fails.
    std::shared_ptr<QZDownloadOperation> downloadFileFromURLString(const std::optional<std::string>& url,
                                                                   const std::optional<std::string>& directory,
                                                                   const std::optional<std::string>& filename,
                                                                   bool canResume, FinishBlock finish,
                                                                   ProgressBlock progress);

    // The documents (caches) folder followed by a relative path whose every
    // component is a plain name.
    static platform::Result<std::string> DocumentsSubDirectoryWithRelativePath(const std::string& relativePath);
    static platform::Result<std::string> LibraryCachesSubDirectoryWithRelativePath(const std::string& relativePath);
    // The temporary file of a URL.
    static platform::Result<std::string> temporaryFileForURL(const std::string& url);

    // The running transfers by URL.
    std::map<std::string, std::shared_ptr<QZDownloadOperation>> downloads() const;

private:
    void finished(const std::string& url);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<QZDownloadOperation>> downloads_;
    std::shared_ptr<platform::HttpClient> client_;
};
