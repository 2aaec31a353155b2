// "Export Patient Summary..." in the periodontal window of a chart with six
// full exams: from the command, its path answered, until the file is written
// (the chart's exams read, the diagnosis proposed, the page made and written).
// Floor: an empty A4 page made by the same PDF writer and written to the same
// path by the same file road.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QLabel>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <filesystem>
#include <string>

#include "app/perio_window.h"
#include "bench_app.h"
#include "bench_exams.h"
#include "bench_qt.h"
#include "bench_support.h"
#include "exchange/chart_file.h"
#include "model/perio.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double SUMMARY_TARGET_MS = 200;

// A finished exam with the inputs a proposal of periodontitis reads.
perio::Exam summary_exam(const std::string& taken_at, int worse) {
    perio::Exam exam = gapped_perio_exam(taken_at, worse);
    exam.finished = true;
    exam.inputs.age = 52;
    exam.inputs.bone_loss_pct = 40;
    exam.inputs.smoking = perio::Smoking::under_10;
    return exam;
}

void BM_ExportPatientSummary(benchmark::State& state) {
    bench::TempDir data;
    bench::BenchApp b(data.path());
    QuorvelApp& app = *b.app;
    int worse = 6;
    for (const char* taken_at :
         {"2016-06-01 10:00:00", "2018-06-01 10:00:00", "2020-06-01 10:00:00",
          "2022-06-01 10:00:00", "2024-06-01 10:00:00", "2026-06-01 10:00:00"}) {
        app.db->create_exam(app.current_session_id, summary_exam(taken_at, worse--));
    }
    const std::filesystem::path file = data.path() / "summary.pdf";
    app.dialogs.ask_save_file = [&file](QWidget*, const std::string&, const std::string&,
                                        const std::string&, const std::string&,
                                        const std::string&) -> std::optional<std::string> {
        return file.string();
    };
    std::string error;
    app.dialogs.show_error = [&error](QWidget*, const std::string&, const std::string& text) {
        error = text;
    };
    PerioWindow* window = app.show_perio_window();
    QApplication::processEvents();

    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] {
            QByteArray pdf;
            {
                QBuffer buffer(&pdf);
                buffer.open(QIODevice::WriteOnly);
                QPdfWriter writer(&buffer);
                writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                                 QMarginsF(18, 18, 18, 18),
                                                 QPageLayout::Millimeter));
                QPainter painter(&writer);
                painter.end();
            }
            if (write_chart_file(file, pdf.toStdString())) {
                error = "the floor's file was not written";
            }
        }));
        window->status_label()->clear();
        const double ms = bench::time_ms([&] { window->export_summary(); });
        if (!error.empty() || window->status_label()->text().isEmpty() ||
            std::filesystem::file_size(file) == 0) {
            state.SkipWithError(error.empty() ? "the summary was not written" : error.c_str());
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{"Export Patient Summary of six full exams, file written",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::at_most, SUMMARY_TARGET_MS});
}
BENCHMARK(BM_ExportPatientSummary)->UseManualTime()->Iterations(bench::iterations(30));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
