// A route handler of the test servers' web library racing with another thread
// of ours, on purpose. The ThreadSanitizer build runs it as a test that expects
// the race to be reported with the project's suppressions in force: the
// library is compiled with our flags, and nothing may hide races in handlers.
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int visits = 0;  // written by both threads without a lock, on purpose
// Relaxed: tells the main thread the racer has written, without ordering the
// two writes for ThreadSanitizer.
std::atomic<bool> racerWrote{false};

__attribute__((noinline)) void recordVisit() { visits = visits + 1; }

}  // namespace

int main() {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        recordVisit();
        res.set_content("ok", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "route-handler-race: cannot bind on 127.0.0.1\n");
        return 2;
    }
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    std::thread racer([] {
        visits = 100;
        racerWrote.store(true, std::memory_order_relaxed);
    });
    while (!racerWrote.load(std::memory_order_relaxed)) std::this_thread::yield();

    httplib::Client client("127.0.0.1", port);
    auto reply = client.Get("/");
    server.stop();
    serving.join();
    racer.join();
    std::printf("answered %d\n", reply ? reply->status : 0);
    return 0;
}
