#include "testing/NetworkTestSupport.h"

#include "platform/IoService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrik::test {

std::uint16_t unusedTcpPort(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace ombrik::test

namespace ombrik::test {

void settleSocketCompletions() {
    // The first round may run ahead of a completion the handler running now
    // queues when it returns; the second runs behind it.
    for (int i = 0; i < 2; ++i) platform::IoService::shared().call([] {});
}

}  // namespace ombrik::test
