#pragma once

// What the benchmark programs share to read as ratios: a timer for two sides
// run in turn inside each iteration (so that a change in the machine's load
// touches both alike), and a reporter that prints, for each figure, our time,
// the floor's time beside it, their ratio and its aim.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

using Clock = std::chrono::steady_clock;

// Times our side and the floor's side of one iteration each.
class Interleaved {
public:
    template <class Work>
    void ours(Work&& work) {
        auto started = Clock::now();
        work();
        ours_ += Clock::now() - started;
    }
    template <class Work>
    void floor(Work&& work) {
        auto started = Clock::now();
        work();
        floor_ += Clock::now() - started;
    }
    // Sets the counters the reporter reads: each side's nanoseconds per
    // piece of work (`perIteration` pieces in one iteration), and the ratio.
    void report(benchmark::State& state, double perIteration = 1) const {
        const double n = static_cast<double>(state.iterations()) * perIteration;
        if (n <= 0 || floor_.count() <= 0) return;
        state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(ours_).count() / n;
        state.counters["floor_ns"] = std::chrono::duration<double, std::nano>(floor_).count() / n;
        state.counters["ratio"] = static_cast<double>(ours_.count()) / static_cast<double>(floor_.count());
    }

private:
    Clock::duration ours_{};
    Clock::duration floor_{};
};

inline std::string duration(double nanoseconds) {
    char text[32];
    if (nanoseconds >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f ms", nanoseconds / 1e6);
    } else if (nanoseconds >= 1e3) {
        std::snprintf(text, sizeof text, "%.1f us", nanoseconds / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f ns", nanoseconds);
    }
    return text;
}

// The console report, then one line per figure:
//   label: ours 12.3 us, floor 8.1 us; ratio 1.52 (aim: at most 1.2)
// With --benchmark_repetitions, the medians of the repetitions.
class Reporter : public benchmark::ConsoleReporter {
public:
    // A benchmark timed with Interleaved.
    void interleaved(std::string benchmark, std::string label, double aim) {
        figures_.push_back({std::move(label), std::move(benchmark), {}, aim, false});
    }
    // Two benchmarks timed apart: ours over the floor's, on CPU or real time.
    void pair(std::string label, std::string ours, std::string floor, double aim, bool cpuTime) {
        figures_.push_back({std::move(label), std::move(ours), std::move(floor), aim, cpuTime});
    }
    // A line of its own printed after the figures.
    void note(std::string text) { notes_.push_back(std::move(text)); }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const std::string& name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!(median || (run.run_type == Run::RT_Iteration && !medians_.count(name)))) continue;
            if (median) medians_.insert(name);
            Seen& seen = seen_[name];
            const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            seen.realNs = run.GetAdjustedRealTime() * toNs;
            seen.cpuNs = run.GetAdjustedCPUTime() * toNs;
            for (const char* counter : {"ours_ns", "floor_ns", "ratio"}) {
                auto it = run.counters.find(counter);
                if (it != run.counters.end()) seen.counters[counter] = it->second.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        for (const auto& figure : figures_) {
            double ours = 0;
            double floor = 0;
            double ratio = 0;
            auto first = seen_.find(figure.ours);
            if (first == seen_.end()) continue;
            if (figure.floor.empty()) {
                // Of the repetitions, the median of each figure, and the
                // median of their ratios (not the ratio of the medians).
                ours = first->second.counters["ours_ns"];
                floor = first->second.counters["floor_ns"];
                ratio = first->second.counters["ratio"];
            } else {
                auto second = seen_.find(figure.floor);
                if (second == seen_.end()) continue;
                ours = figure.cpuTime ? first->second.cpuNs : first->second.realNs;
                floor = figure.cpuTime ? second->second.cpuNs : second->second.realNs;
            }
            if (floor <= 0) continue;
            if (ratio <= 0) ratio = ours / floor;
            std::printf("%s: ours %s, floor %s; ratio %.2f", figure.label.c_str(), duration(ours).c_str(),
                        duration(floor).c_str(), ratio);
            if (figure.aim > 0) std::printf(" (aim: at most %.2g)", figure.aim);
            std::printf("\n");
        }
        for (const auto& note : notes_) std::printf("%s\n", note.c_str());
        std::fflush(stdout);
    }

private:
    struct Figure {
        std::string label;
        std::string ours;
        std::string floor;
        double aim;
        bool cpuTime;
    };
    struct Seen {
        double realNs = 0;
        double cpuNs = 0;
        std::map<std::string, double> counters;
    };
    std::vector<Figure> figures_;
    std::map<std::string, Seen> seen_;
    std::set<std::string> medians_;
    std::vector<std::string> notes_;
};

}  // namespace benchratio
