#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

// QUORVEL_BENCH_QUICK set: every benchmark runs once, on the small fixtures,
// just to show that it still builds and runs.
bool quick();

// `full` iterations, or one in a quick run.
int iterations(int full);

// The folder make_fixtures filled (QUORVEL_BENCH_DATA); none when unset.
std::optional<std::filesystem::path> fixture_dir();

double now_ms();

// Milliseconds taken by one call.
template <typename F>
double time_ms(F&& f) {
    const double start = now_ms();
    f();
    return now_ms() - start;
}

double median(std::vector<double> values);

// Resident memory of this process, and its peak since the last reset, in MiB.
double rss_mib();
double peak_rss_mib();
// Starts a new peak from the present resident size (Linux clear_refs).
void reset_peak_rss();

// How a row's median is judged.
enum class Target {
    at_most,          // median <= value, in the row's unit
    times_floor,      // median <= value x floor
    above_floor_max,  // median - floor <= value, in the row's unit
};

// One row of the table scripts/bench prints. The figures are also shown as
// counters in the benchmark's own output.
struct Row {
    std::string name;
    double median = 0;
    double floor = 0;
    const char* unit = "ms";  // "ms" or "MiB"
    Target target = Target::at_most;
    double target_value = 0;
};

// Appends the row to the results file (QUORVEL_BENCH_RESULTS), when set.
void report(benchmark::State& state, const Row& row);

// Samples of the thing measured and of its floor, taken in turns.
struct Samples {
    std::vector<double> subject;
    std::vector<double> floor;
};

// A fresh empty directory below the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace quorvel::bench
