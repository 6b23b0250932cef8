// Reading the push connection's stream: a recorded stream of 10,000 push
// stanzas read by the stream's reader (elements built and handed over), beside
// libxml2's push parser alone with empty callbacks over the same bytes, both
// fed in the stream's 512-byte reads. Prints the ratio of their throughputs
// at the end; the aim is at least 0.7 of the bare parser's.

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <ctime>
#include <cstdio>
#include <map>
#include <string>

#include "ZoPushSDK/xmpp/XMPPParser.h"

namespace {

constexpr std::size_t kStanzas = 10'000;
constexpr std::size_t kReadSize = 512;

const std::string& recordedStream() {
    static const std::string bytes = [] {
        std::string s = "<stream:stream xmlns:stream='kn' xmlns='kn' from='push.test' challenge='5f1c2a' version='105'>"
                        "<bind chid='5' id='1' type='result'/>";
        // A frame of the size the push channel carries: Base64 of an encrypted envelope.
        std::string frame;
        for (int i = 0; i < 240; ++i) frame += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 37) % 64];
        for (std::size_t i = 0; i < kStanzas; ++i) {
            s += "<message chid='5' id='" + std::to_string(1'700'000'000'000 + i) +
                 "' from='push.test' to='1000234@push.test/ios_a1b2c3' type='normal'><body>" + frame + "==</body></message>";
            if (i % 50 == 0) s += " ";  // a keep-alive now and then
        }
        return s;
    }();
    return bytes;
}

void emptyStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                const xmlChar**) {}
void emptyEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void emptyCharacters(void*, const xmlChar*, int) {}

std::size_t bareLibxml2(const std::string& bytes) {
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &emptyStart;
    sax.endElementNs = &emptyEnd;
    sax.characters = &emptyCharacters;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    for (std::size_t at = 0; at < bytes.size(); at += kReadSize)
        xmlParseChunk(ctxt, bytes.data() + at, static_cast<int>(std::min(kReadSize, bytes.size() - at)), 0);
    const bool ok = ctxt->wellFormed;
    xmlFreeParserCtxt(ctxt);
    return ok ? bytes.size() : 0;
}

std::size_t streamReader(const std::string& bytes) {
    std::size_t elements = 0;
    XMPPParser::Callbacks callbacks;
    callbacks.didReadRoot = [](XMLElement::Ptr) {};
    callbacks.didReadElement = [&elements](XMLElement::Ptr e) {
        benchmark::DoNotOptimize(e.get());
        ++elements;
    };
    XMPPParser parser(std::move(callbacks));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += kReadSize)
        parser.parseData(data + at, std::min(kReadSize, bytes.size() - at));
    return elements == kStanzas + 1 && !parser.hasFailed() ? bytes.size() : 0;
}

void BareLibxml2PushParser(benchmark::State& state) {
    const auto& bytes = recordedStream();
    for (auto _ : state) {
        if (bareLibxml2(bytes) == 0) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BareLibxml2PushParser)->Unit(benchmark::kMillisecond);

void StreamReader(benchmark::State& state) {
    const auto& bytes = recordedStream();
    for (auto _ : state) {
        if (streamReader(bytes) == 0) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(StreamReader)->Unit(benchmark::kMillisecond);

// The thread's own processor time: the machine is shared, so wall time
// measures the neighbours as much as the code.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Both in turn within each iteration, so that a change in the machine's load
// falls on both alike; the ratio is the reader's throughput over the bare
// parser's, in processor time.
void InterleavedRatio(benchmark::State& state) {
    const auto& bytes = recordedStream();
    double bare = 0, reader = 0;
    for (auto _ : state) {
        double t0 = threadSeconds();
        bareLibxml2(bytes);
        double t1 = threadSeconds();
        streamReader(bytes);
        double t2 = threadSeconds();
        bare += t1 - t0;
        reader += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = 1000 * bare / n;
    state.counters["reader_ms"] = 1000 * reader / n;
    state.counters["ratio"] = bare / reader;
}
BENCHMARK(InterleavedRatio)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            auto ratio = run.counters.find("ratio");
            if (ratio != run.counters.end()) {
                interleaved = ratio->second.value;
                bareMs = run.counters.at("bare_ms").value;
                readerMs = run.counters.at("reader_ms").value;
            }
            perPass[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perPass;
    double interleaved = 0;
    double bareMs = 0;
    double readerMs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    xmlInitParser();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto bare = reporter.perPass.find("BareLibxml2PushParser");
    auto reader = reporter.perPass.find("StreamReader");
    std::printf("recorded stream: %zu stanzas, %zu bytes, fed in %zu-byte reads\n", kStanzas, recordedStream().size(),
                kReadSize);
    if (bare != reporter.perPass.end() && reader != reporter.perPass.end() && reader->second > 0)
        std::printf("stream reader throughput / bare libxml2 = %.2f (aim: at least 0.7)\n", bare->second / reader->second);
    if (reporter.interleaved > 0)
        std::printf("interleaved: stream reader %.2f ms a pass, bare libxml2 (the floor) %.2f ms; "
                    "throughput ratio %.2f (aim: at least 0.7)\n",
                    reporter.readerMs, reporter.bareMs, reporter.interleaved);
    benchmark::Shutdown();
    return 0;
}
