// The PDF export's document, a full chart against a floor of one page with one
// line of text in the same writer.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QPainter>
#include <QPdfWriter>
#include <cstdint>

#include "bench_charts.h"
#include "canvas/chart_document.h"
#include "qt_bench_main.h"

namespace quorvel {
namespace {

void BM_PdfOneLineFloor(benchmark::State& state) {
    for (auto _ : state) {
        QByteArray pdf;
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("Chart: bench"));
        painter.end();
        benchmark::DoNotOptimize(pdf.size());
    }
}
BENCHMARK(BM_PdfOneLineFloor)->Unit(benchmark::kMillisecond);

void BM_PdfFullChart(benchmark::State& state) {
    const AnnotationMap map = full_chart();
    const QDateTime now = QDateTime::currentDateTime();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        QByteArray pdf;
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        benchmark::DoNotOptimize(paint_chart_document(writer, "bench", map, now));
        bytes = pdf.size();
    }
    state.counters["pdf_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PdfFullChart)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::run_qt_benchmarks(argc, argv);
}
