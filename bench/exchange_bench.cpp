// Import (read the file, parse, clean) against the floor of checking the same
// bytes with nlohmann::json::accept; the refusal of an oversized file against a
// stat of it.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_charts.h"
#include "bench_support.h"
#include "exchange/chart_file.h"
#include "model/items.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

// A multiple of the floor, not a time: import_file hands it over with Target::times_floor, so a
// floor of 10 ms puts the bound at 30 ms.
constexpr double IMPORT_TARGET = 3;
// Refusing costs an open, an fstat and a close more than the stat of the floor.
constexpr double REFUSAL_ABOVE_STAT_MS = 0.05;

// Keeps the order of all_items. The text builders index the result modulo its size, so it must not
// be empty.
std::vector<std::string> all_keys() {
    std::vector<std::string> keys;
    for (const ItemRef& item : all_items()) {
        keys.push_back(item_key(item));
    }
    return keys;
}

// Gives one member without a separator, so callers add the commas. Key, status and note go in
// unescaped and must already be valid inside a JSON string. The type follows the key:
// "upper_tooth_18" becomes a tooth, "other_3" a space.
std::string record(const std::string& key, const std::string& status, const std::string& note) {
    const bool is_tooth = key.find("_tooth_") != std::string::npos;
    return "\"" + key + R"(": {"item_type": ")" + (is_tooth ? "tooth" : "space") +
           R"(", "status": ")" + status + R"(", "wobbly": true, "note": ")" + note + "\"}";
}

// A file as export writes it, of the fullest chart.
std::string full_chart_text() {
    return chart_file_text("bench chart", full_chart());
}

// About `megabytes` MB: members the cleaning drops (unknown names, near-miss
// keys, skipped top-level values) and records with long notes in escapes.
std::string large_text(double megabytes) {
    // Decimal megabytes: 0.2 gives 200,000 bytes. The result runs over by up to one record and the
    // closing text.
    const auto size = static_cast<std::size_t>(megabytes * 1'000'000);
    std::string text = R"({"chart_name": "bench", "padding": [)";
    while (text.size() < size / 2) {
        text += R"({"k": [1, 2.5, "some text", null, true], "n": "0123456789"},)";
    }
    // The 0 takes up the comma left by the last padding element; without it the array would not be
    // valid JSON.
    text += R"(0], "annotations": {)";
    const std::vector<std::string> keys = all_keys();
    std::string long_note;
    while (long_note.size() < 2000) {
        // In a raw string the backslashes stay in the text, so the file holds JSON escapes that
        // the parser has to decode.
        long_note += R"(caf\u00e9 \"quoted\" note, )";
    }
    // The text's length ends the loop; i only picks the kind of record and its number.
    for (std::size_t i = 0; text.size() < size; ++i) {
        const std::string& key = keys[i % keys.size()];
        if (i % 3 == 0) {
            text += record("other_" + std::to_string(i), "empty", "x") + ",\n";
        } else if (i % 3 == 1) {
            // Numbers run from 17 to 66: i = 1 gives 18, i = 100 gives 17.
            text += record("upper_tooth_" + std::to_string(17 + i % 50), "empty", "y") + ",\n";
        } else {
            text += record(key, "empty", long_note) + ",\n";
        }
    }
    // A last member without a comma, needed because every record before it ends in one.
    return text + R"("x": 0}})";
}

// `count` members: valid keys repeated, near misses and one-off names.
std::string many_members_text(int count) {
    const std::vector<std::string> keys = all_keys();
    std::string text = R"({"chart_name": "bench", "annotations": {)";
    for (int i = 0; i < count; ++i) {
        // The comma goes before each member but the first, so the text can close directly and a
        // count of 0 still gives valid JSON.
        if (i > 0) {
            text += ",\n";
        }
        const std::string key = i % 3 == 0   ? "other_" + std::to_string(i)
                                : i % 3 == 1 ? keys[static_cast<std::size_t>(i) % keys.size()]
                                             : "upper_tooth_" + std::to_string(17 + i % 50);
        text += record(key, "empty", "note " + std::to_string(i));
    }
    return text + "}}";
}

// Times both sides in every iteration, so that a change in the machine's load meets them alike.
// The floor checks the text in memory, while the import also reads it from disk.
void import_file(benchmark::State& state, const std::string& name, const std::string& text) {
    bench::TempDir dir;
    const std::filesystem::path path = dir.path() / "chart.json";
    // The temporary stream closes at the end of this statement, so the whole text is written
    // before the first read.
    std::ofstream(path, std::ios::binary) << text;
    const std::set<std::string> tooth_keys = make_valid_tooth_keys();
    const std::set<std::string> space_keys = make_valid_space_keys();

    Samples samples;
    for (auto _ : state) {
        bool accepted = false;
        samples.floor.push_back(bench::time_ms([&] { accepted = nlohmann::json::accept(text); }));
        // Declared outside the timed lambda, so destroying the imported chart is not part of the
        // measurement.
        ImportResult result;
        const double ms =
            bench::time_ms([&] { result = read_chart_file(path, tooth_keys, space_keys); });
        samples.subject.push_back(ms);
        // Google Benchmark takes seconds: 12 ms is passed as 0.012.
        state.SetIterationTime(ms / 1000);
        // Checked after the timing; a failure on either side leaves without reporting a row.
        if (!accepted || result.error != ImportError::none) {
            state.SkipWithError("the file was not read as a chart");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    // Widened before multiplying, so that a large total does not overflow a narrower type.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    bench::report(state, Row{name, bench::median(samples.subject), bench::median(samples.floor),
                             "ms", Target::times_floor, IMPORT_TARGET});
}

void BM_ImportFullChart(benchmark::State& state) {
    import_file(state, "Import, 64-item file", full_chart_text());
}
// Manual time counts only what import_file passes to SetIterationTime, which leaves the floor's
// check out.
BENCHMARK(BM_ImportFullChart)->UseManualTime()->Iterations(bench::iterations(2000));

void BM_ImportFiveMegabytes(benchmark::State& state) {
    // A quick run shrinks the text to 0.2 MB but keeps the row's name.
    import_file(state, "Import, 5 MB file", large_text(bench::quick() ? 0.2 : 5));
}
BENCHMARK(BM_ImportFiveMegabytes)->UseManualTime()->Iterations(bench::iterations(60));

void BM_ImportManyMembers(benchmark::State& state) {
    import_file(state, "Import, 200,000 members",
                many_members_text(bench::quick() ? 2000 : 200000));
}
BENCHMARK(BM_ImportManyMembers)->UseManualTime()->Iterations(bench::iterations(20));

// A file far above the bound (200 MB, sparse: its bytes are never read) is
// refused from its size alone, against the floor of a stat of the same file.
void BM_ImportRefusesAnOversizedFile(benchmark::State& state) {
    bench::TempDir dir;
    const std::filesystem::path path = dir.path() / "chart.json";
    std::ofstream(path, std::ios::binary) << R"({"annotations": {}})";
    // Needs the file to exist already; growing it adds zero bytes after the short JSON.
    std::filesystem::resize_file(path, 200'000'000);
    const std::set<std::string> tooth_keys = make_valid_tooth_keys();
    const std::set<std::string> space_keys = make_valid_space_keys();

    Samples samples;
    for (auto _ : state) {
        struct stat st {};
        // Starts as a failure, so only a stat that succeeded passes the check below.
        int stat_result = -1;
        samples.floor.push_back(bench::time_ms([&] { stat_result = ::stat(path.c_str(), &st); }));
        ImportResult result;
        const double ms =
            bench::time_ms([&] { result = read_chart_file(path, tooth_keys, space_keys); });
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
        // Only this error counts as the refusal; a successful import or another error ends the
        // benchmark without a row.
        if (stat_result != 0 || result.error != ImportError::unreadable) {
            state.SkipWithError("the oversized file was not refused");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    // Judged by a margin in milliseconds above the floor, since a ratio to something as short as a
    // stat would say little.
    bench::report(state, Row{"Import refused, 200 MB file", bench::median(samples.subject),
                             bench::median(samples.floor), "ms", Target::above_floor_max,
                             REFUSAL_ABOVE_STAT_MS});
}
BENCHMARK(BM_ImportRefusesAnOversizedFile)->UseManualTime()->Iterations(bench::iterations(2000));

}  // namespace
}  // namespace quorvel

// Stands outside the namespaces because it defines the global main; the benchmarks above have
// registered themselves before it runs.
BENCHMARK_MAIN();
