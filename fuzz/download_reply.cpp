// The downloader's replies, as a server sends them: the downloader fetches a
// file from a scripted peer on loopback, which answers the request with the
// input's bytes (status line, head, body) and closes. Half the inputs find a
// part of the file left by an earlier run, so the downloader asks for the
// rest with a range and reads the reply's status and Content-Range for it.
//
// The first byte: its low bit asks for a part on disk, and the second byte
// then gives its length (1 to 256 bytes, its validator beside it when the
// second bit is set); the rest is the reply. Nothing may crash or hang; the
// finish block runs exactly once with an error or the final path; a failure
// leaves the file that was at the destination as it was and its temporary
// file gone; a success puts a new regular file at the destination.

#include <memory>
#include <optional>
#include <string>

#include "cloud/QZDownloader.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/LoopbackPeer.h"
#include "platform/Files.h"
#include "platform/RunLoop.h"

namespace files = platform::files;

namespace {

constexpr const char* kPrevious = "the file as it was before";

std::shared_ptr<fuzz::LoopbackPeer> gPeer;
std::shared_ptr<QZDownloader> gDownloader;
std::string gFolder;

std::string contentsOf(const std::string& path) {
    auto read = files::readFile(path, 1 << 20);
    return read ? read->bytes : std::string("(unreadable)");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useTemporaryRoot("download");
    gPeer = fuzz::LoopbackPeer::start();
    platform::UrlProtocol::registerClass(std::make_shared<fuzz::LoopbackOnly>(gPeer->port()));
    gDownloader = std::make_shared<QZDownloader>();
    auto folder = QZDownloader::DocumentsSubDirectoryWithRelativePath("fuzz");
    fuzz::check(folder.ok() && files::ensureDirectory(folder.value()).ok(), "the download folder is made");
    gFolder = folder.value();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool resume = data[0] & 1;
    const bool validator = data[0] & 2;
    const std::size_t onDisk = resume ? std::size_t(data[1]) + 1 : 0;
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);

    const std::string url = "http://127.0.0.1:" + std::to_string(gPeer->port()) + "/firmware.bin";
    const std::string destination = gFolder + "/firmware.bin";
    const std::string temporary = QZDownloader::temporaryFileForURL(url).value();
    fuzz::check(files::writeFileAtomically(destination, kPrevious).ok(), "the old file is written");
    (void)files::removeFile(temporary + ".validator");
    (void)files::removeFile(temporary);
    const std::string part(onDisk, 'p');
    if (resume) {
        (void)files::ensureDirectory(QZDownloader::LibraryCachesSubDirectoryWithRelativePath("Downloads").value());
        fuzz::check(files::writeFileAtomically(temporary, part).ok(), "the part is written");
        if (validator) fuzz::check(files::writeFileAtomically(temporary + ".validator", "\"v1\"").ok(), "validator");
    }

    gPeer->serve([reply](fuzz::LoopbackPeer& peer, const std::string& received) {
        if (received.find("\r\n\r\n") == std::string::npos) return;
        peer.write(reply);
        peer.closeAfterWriting();
    });

    int finishes = 0;
    std::optional<platform::Error> failure;
    std::optional<std::string> path;
    auto operation = gDownloader->downloadFileFromURLString(
        url, gFolder, std::string("firmware.bin"), true,
        [&](const std::optional<platform::Error>& error, const std::optional<std::string>& finalPath) {
            ++finishes;
            failure = error;
            path = finalPath;
        },
        [](std::int64_t percent) { fuzz::check(percent >= 0, "a percentage is never negative"); });
    fuzz::check(operation != nullptr, "a transfer starts");
    // Generous: only a transfer that never ends fails it.
    fuzz::check(platform::RunLoop::main()->runUntil([&] { return finishes > 0; }, 120), "the transfer ends");
    platform::RunLoop::main()->runUntilIdle();

    fuzz::check(finishes == 1, "the finish block runs once");
    fuzz::check(failure.has_value() != path.has_value(), "an error or a path");
    if (failure) {
        fuzz::check(contentsOf(destination) == kPrevious, "a failed download loses nothing");
        fuzz::check(!files::exists(temporary), "a failed download leaves no temporary file");
    } else {
        fuzz::check(*path == destination && files::isRegularFile(destination), "the file is where it was asked");
        fuzz::check(contentsOf(destination) != kPrevious || reply.find(kPrevious) != std::string::npos,
                    "a downloaded file replaces the old one");
    }
    fuzz::check(gDownloader->downloads().empty(), "no transfer stays listed");
    return 0;
}
