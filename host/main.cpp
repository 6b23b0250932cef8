// ombrik-host: stands in for the phone's widget host. Loads the widget bundle,
// runs the widget on the main run loop and shows it as a web page on
// 127.0.0.1, or prints its view tree once it has settled (--snapshot).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/QZCoreContext.h"
#include "host/HostOptions.h"
#include "host/HostPage.h"
#include "host/HostServer.h"
#include "host/HostSetup.h"
#include "host/Settle.h"
#include "host/WidgetFactory.h"
#include "host/WidgetHost.h"
#include "platform/ApplicationNotifications.h"
#include "platform/CurlExchange.h"
#include "platform/HttpClient.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

using namespace ombrik::host;

namespace {

int runSnapshot(WidgetHost& host, const HostOptions& options) {
    auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
    host.start(0);
    double lastChange = 0;
    bool settled = true;
    long privatePeakKb = 0;
    long dirtyPeakKb = 0;
    int threadsPeak = 0;
    auto settle = [&] {
        double before = elapsed();
        auto result = runUntilSettled(host, options.settleSeconds, options.timeoutSeconds);
        if (result.lastChangeSeconds > 0) lastChange = before + result.lastChangeSeconds * 1000;
        settled = settled && result.settled;
        const auto memory = platform::process::privateMemory();
        privatePeakKb = std::max(privatePeakKb, memory.totalKb);
        dirtyPeakKb = std::max(dirtyPeakKb, memory.dirtyKb);
        threadsPeak = std::max(threadsPeak, platform::process::threadCount());
    };
    settle();
    for (const auto& point : options.taps) {
        double at = elapsed();
        auto version = host.published().version;
        host.tap(point);
        if (host.published().version != version) lastChange = at;
        settle();
    }
    std::cout << host.snapshot() << std::flush;
    // The last change also on the system's monotonic clock, so that a caller
    // can time the run from before it started the process.
    const double lastChangeMonotonic =
        std::chrono::duration<double>(started.time_since_epoch()).count() + lastChange / 1000;
    std::fprintf(stderr,
                 "ombrik-host: %s after %.0f ms; the view tree last changed at %.1f ms (monotonic clock %.6f s); "
                 "peak resident memory %.1f MB, of which the process's own %.1f MB (dirty %.1f MB); %d threads\n",
                 settled ? "settled" : "timed out", elapsed(), lastChange, lastChangeMonotonic,
                 platform::process::peakResidentMemoryKb() / 1024.0, privatePeakKb / 1024.0, dirtyPeakKb / 1024.0,
                 threadsPeak);
    return 0;
}

int runServer(WidgetHost& host, const HostSetup& setup, const HostOptions& options) {
    // Each connection of the page's server is a descriptor: the soft limit
    // goes up to the hard one, and the server keeps its connections below it.
    const auto before = platform::process::descriptorLimit();
    const auto limit = platform::process::raiseDescriptorLimit();
    HostServer server(host, setup.roots, std::string(hostPage()));
    if (limit) {
        std::cout << "ombrik-host: descriptor limit " << limit->soft;
        if (before && before->soft != limit->soft) std::cout << " (raised from " << before->soft << ")";
        std::cout << "; at most " << HostServer::connectionCap(limit->soft) << " connections" << std::endl;
    }
    if (!server.bind(options.port)) {
        std::cerr << "ombrik-host: can't listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    auto loop = platform::RunLoop::main();
    // The first stop signal ends the loop, so that the host stops in order
    // below; from then on another one ends the program at once.
    auto stopSignals = platform::process::StopSignalWatch::start(loop, [loop](int) {
        loop->stop();
        platform::process::exitOnStopSignal(130);
    });
    if (!stopSignals) {
        std::cerr << "ombrik-host: can't watch for stop signals\n";
        return 1;
    }
    loop->post([&host] { host.start(); });
    server.start();
    std::cout << "ombrik-host: the widget is at http://127.0.0.1:" << server.port() << "/" << std::endl;
    loop->run();
    std::cout << "ombrik-host: stopping" << std::endl;
    server.stop();
    platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = parseHostOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!options) {
        std::cerr << "ombrik-host: " << error << "\n\n" << kUsage;
        return 2;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }

    // A widget's memory is counted against a small budget: its few threads
    // share two allocator arenas, so what one thread frees (a decoded reply's
    // tree on the I/O thread, say) mostly serves what another makes next (the
    // device objects on the main thread) instead of staying with an arena of
    // its own. Two, not one: with a single arena the main thread, the I/O
    // thread and the network queue waited on its lock about fifty times a
    // launch (twice the context switches, 4 to 5 ms more processor time), for
    // no measurable saving of memory.
    platform::process::limitMallocArenas(2);

    // While serving, the stop signals stay pending for the main loop, which
    // watches for them (see runServer): blocked here, before any thread
    // starts, they are blocked in every thread. A snapshot run doesn't watch
    // for them: a stop signal ends it at once, as nothing of it needs saving.
    if (!options->snapshot) platform::process::blockStopSignals();

    // What of the platform the widget's first requests wait for is made on a
    // thread of its own beside the widget's set-up (which waits for any of it
    // only if it gets there first), not on the main thread in their way: the
    // network library's process-wide set-up (the TLS library's with it); the
    // HTTP engine's I/O thread, which then makes the TLS library's one-time
    // client set-up while the widget sets up; and the Wi-Fi facts that the
    // device list is asked with (the network manager over D-Bus, when the
    // system has a bus). The thread ends as soon as they are done.
    platform::Thread warmUp;
    warmUp.start("host.warm-up", [] {
        platform::CurlExchange::globalInit();
        platform::HttpClient::startEngine();
        platform::NetworkFacts::shared();
    });

    auto setup = prepareHost(*options);
    if (!setup) {
        std::cerr << "ombrik-host: " << setup.error().localizedDescription() << "\n";
        return 1;
    }

    int status = 0;
    {
        // The core's shared objects of this run: made here, installed for
        // the widget's whole life, and let go after it.
        QZCoreContext core;
        QZCoreContext::Scope installed(core);
        WidgetHost host(makeWidgetController(), setup->roots);
        host.setOpenedURLLimit(options->openedURLs);
        status = options->snapshot ? runSnapshot(host, *options) : runServer(host, *setup, *options);
    }
    return status;
}
