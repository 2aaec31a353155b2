/*
 * Gives the benchmark programs their settings, clock, medians, memory figures, result rows and
 * temporary folders. Settings come from environment variables, read anew at each call, and an
 * empty variable counts as unset. Memory figures come from Linux's /proc, so reset_peak_rss() has
 * to run before the work whose peak is wanted.
 */
#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::bench {

bool quick() {
    const char* value = std::getenv("QUORVEL_BENCH_QUICK");
    // "0" also means off; any other text, even "no", turns quick runs on.
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

int iterations(int full) {
    return quick() ? 1 : full;
}

std::optional<std::filesystem::path> fixture_dir() {
    const char* value = std::getenv("QUORVEL_BENCH_DATA");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

double now_ms() {
    using namespace std::chrono;
    // The steady clock never steps back, but its zero is arbitrary: only differences between two
    // readings mean something.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Takes a copy because nth_element reorders it. For 4, 1, 3, 2 the element at index 2 becomes 3,
// the largest before it is 2, and the median is 2.5.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) {
        return *middle;
    }
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

namespace {

double status_field_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon makes the whole field name match, not just the start of a longer one.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            std::istringstream in(line.substr(prefix.size()));
            double kib = 0;
            in >> kib;
            return kib / 1024;
        }
    }
    // Reached when the file cannot be read or lacks the field, so 0 means unknown.
    return 0;
}

}  // namespace

double rss_mib() {
    return status_field_mib("VmRSS");
}

double peak_rss_mib() {
    return status_field_mib("VmHWM");
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void report(benchmark::State& state, const Row& row) {
    state.counters["median"] = row.median;
    state.counters["floor"] = row.floor;
    const char* path = std::getenv("QUORVEL_BENCH_RESULTS");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const char* kind = row.target == Target::at_most       ? "at_most"
                       : row.target == Target::times_floor ? "times_floor"
                                                           : "above_floor_max";
    // Appends, so that rows from several benchmarks gather in one file.
    std::ofstream out(path, std::ios::app);
    out << row.name << '\t' << row.median << '\t' << row.floor << '\t' << row.unit << '\t' << kind
        << '\t' << row.target_value << '\n';
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvel::bench
