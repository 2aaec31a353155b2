#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_charts.h"
#include "exchange/chart_file.h"
#include "model/items.h"

namespace quorvel {
namespace {

std::vector<std::string> all_keys() {
    std::vector<std::string> keys;
    for (const ItemRef& item : all_items()) {
        keys.push_back(item_key(item));
    }
    return keys;
}

std::string record(const std::string& key, const std::string& status, const std::string& note) {
    const bool is_tooth = key.find("_tooth_") != std::string::npos;
    return "\"" + key + R"(": {"item_type": ")" + (is_tooth ? "tooth" : "space") +
           R"(", "status": ")" + status + R"(", "wobbly": true, "note": ")" + note + "\"}";
}

// 200,000 members: valid keys repeated, near misses and one-off names.
std::string many_members_text() {
    const std::vector<std::string> keys = all_keys();
    std::string text = R"({"chart_name": "bench", "annotations": {)";
    for (int i = 0; i < 200000; ++i) {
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

// About 50 MB: half a skipped member, half records with long notes.
std::string fifty_megabyte_text() {
    std::string text = R"({"padding": [)";
    while (text.size() < 25'000'000) {
        text += R"({"k": [1, 2.5, "some text", null, true], "n": "0123456789"},)";
    }
    text += R"(0], "annotations": {)";
    const std::vector<std::string> keys = all_keys();
    const std::string long_note(2000, 'n');
    for (std::size_t i = 0; text.size() < 50'000'000; ++i) {
        text += record(keys[i % keys.size()], "empty", long_note) + ",";
    }
    return text + R"("x": 0}})";
}

void read_text(benchmark::State& state, const std::string& text) {
    const std::set<std::string> tooth_keys = make_valid_tooth_keys();
    const std::set<std::string> space_keys = make_valid_space_keys();
    for (auto _ : state) {
        ImportResult result = read_chart_text(text, tooth_keys, space_keys);
        if (result.error != ImportError::none) {
            state.SkipWithError(result.description.c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_ReadManyMembers(benchmark::State& state) {
    static const std::string text = many_members_text();
    read_text(state, text);
}
BENCHMARK(BM_ReadManyMembers)->Unit(benchmark::kMillisecond);

void BM_ReadFiftyMegabytes(benchmark::State& state) {
    static const std::string text = fifty_megabyte_text();
    read_text(state, text);
}
BENCHMARK(BM_ReadFiftyMegabytes)->Unit(benchmark::kMillisecond);

void BM_ChartFileText(benchmark::State& state) {
    const AnnotationMap map = full_chart();
    for (auto _ : state) {
        benchmark::DoNotOptimize(chart_file_text("bench chart", map));
    }
}
BENCHMARK(BM_ChartFileText)->Unit(benchmark::kMicrosecond);

// Includes the fsync, so it mostly measures the disk.
void BM_WriteChartFile(benchmark::State& state) {
    const std::string text = chart_file_text("bench chart", full_chart());
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "quorvel_bench_XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path dir = dir_template;
    for (auto _ : state) {
        if (const auto error = write_chart_file(dir / "chart.json", text)) {
            state.SkipWithError(error->c_str());
            break;
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteChartFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
