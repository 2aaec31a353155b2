// Finding a chart among 10,000: the chooser opening, and each typed key narrowing
// its list, against the floor of reading the names alone.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Transaction.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "bench_app.h"
#include "bench_support.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

// Fills a temporary database with 10,000 named sessions and drives the chooser dialog through Qt's
// events, timing its opening in one benchmark and single key presses in the other. Each pass first
// times a plain listing of the names as the floor, then the dialog, and gives only the dialog's
// time to the library. Medians of both go to the report with a target in milliseconds. Opening
// builds and deletes a dialog in every pass, while typing keeps one open, so there each key acts
// on the text left by the keys before it.
constexpr int CHARTS = 10'000;
constexpr double OPEN_TARGET_MS = 50;
constexpr double KEY_TARGET_MS = 16;

// Names as a practice has them: surnames, some with accents, and first names.
std::vector<std::string> practice_names() {
    const char* const surnames[] = {
        "M\u00fcller", "Schmidt", "Fran\u00e7ois", "Dvo\u0159\u00e1k", "Nguyen",
        "Garc\u00eda", "Smith",   "O'Brien",       "Kowalski",         "Andersson"};
    const char* const first[] = {"Anna", "Jo", "Lena", "Mateo", "Sophie", "Yusuf", "Mia"};
    std::vector<std::string> names;
    for (int n = 0; n < CHARTS; ++n) {
        // Surname and first name together repeat every 70 names, so the number is what keeps them
        // distinct: 120 gives surname 0 and first name 12 % 7 = 5, "Müller, Yusuf 120".
        names.push_back(std::string(surnames[n % 10]) + ", " + first[(n / 10) % 7] + " " +
                        std::to_string(n));
    }
    return names;
}

class PaintWatch : public QObject {
  public:
    bool painted = false;

  protected:
    // Sets the flag as the paint event arrives and returns false, so that the list still receives
    // the event and really paints. The flag stays set whatever events follow.
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        painted = painted || event->type() == QEvent::Paint;
        return false;
    }
};

struct Fixture {
    // Stands before the app so that it outlives it: members are destroyed in reverse order, and
    // the app's database lies in this folder.
    bench::TempDir dir;
    std::unique_ptr<bench::BenchApp> b;

    Fixture() {
        b = std::make_unique<bench::BenchApp>(dir.path());
        // One transaction around all the inserts, since a commit for each name would make the
        // setup far slower. Without the commit below, its destructor would roll the names back.
        SQLite::Transaction transaction(b->app->db->sqlite());
        for (const std::string& name : practice_names()) {
            b->app->db->get_or_create_session(name);
        }
        transaction.commit();
    }
};

double list_names_ms(QuorvelApp& app) {
    // Outside the timed lambda, so that freeing the names is not counted.
    std::vector<std::string> names;
    const double ms = bench::time_ms([&] { names = app.db->list_sessions(); });
    benchmark::DoNotOptimize(names.data());
    return ms;
}

// From the command until the list has painted once.
double open_chooser(QuorvelApp& app, QDialog*& chooser) {
    const double start = bench::now_ms();
    chooser = app.choose_chart();
    auto* list = chooser->findChild<QListWidget*>();
    PaintWatch watch;
    // A list widget paints on its viewport, so the filter has to sit there and not on the list
    // itself.
    list->viewport()->installEventFilter(&watch);
    // Ten seconds at most, so that a list that never paints ends the benchmark instead of hanging
    // it.
    const double give_up = start + 10'000;
    while (!watch.painted && bench::now_ms() < give_up) {
        QApplication::processEvents();
    }
    const double ms = bench::now_ms() - start;
    list->viewport()->removeEventFilter(&watch);
    // A negative time tells the callers that no paint came; both check for it before using the
    // value.
    return watch.painted ? ms : -1;
}

void close_chooser(QDialog* chooser) {
    delete chooser;
    QApplication::processEvents();
}

void BM_ChooserOpen(benchmark::State& state) {
    Fixture f;
    QuorvelApp& app = *f.b->app;
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(list_names_ms(app));
        QDialog* chooser = nullptr;
        const double ms = open_chooser(app, chooser);
        // Closed before the result is checked, so that the dialog is gone on the failing path too,
        // and after the time was taken, so that closing is not measured.
        close_chooser(chooser);
        if (ms < 0) {
            state.SkipWithError("the chooser never painted");
            return;
        }
        samples.subject.push_back(ms);
        // The library expects seconds.
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{"Chooser with 10,000 charts: open", bench::median(samples.subject),
                             bench::median(samples.floor), "ms", Target::at_most, OPEN_TARGET_MS});
}
BENCHMARK(BM_ChooserOpen)->UseManualTime()->Iterations(bench::iterations(20));

// Each key of a search typed and taken back, until the list has painted what is
// left: from thousands of names down to one and back.
void BM_ChooserTypedKey(benchmark::State& state) {
    Fixture f;
    QuorvelApp& app = *f.b->app;
    QDialog* chooser = nullptr;
    if (open_chooser(app, chooser) < 0) {
        state.SkipWithError("the chooser never painted");
        return;
    }
    auto* field = chooser->findChild<QLineEdit*>();
    auto* list = chooser->findChild<QListWidget*>();
    // Without accents and capitals, this text fits just one of the names, "Müller, Anna 1260":
    // Müller with Anna falls on multiples of 70, and 1260 is the only one below 10,000 that starts
    // with 12.
    const std::string typed = "muller, anna 12";
    std::vector<std::pair<int, QString>> keys;
    for (const char c : typed) {
        // Qt's key codes of letters are their capitals; of blank and comma, themselves.
        keys.emplace_back(std::toupper(static_cast<unsigned char>(c)), QString(QLatin1Char(c)));
    }
    // One backspace for each character, 15 and 15, so that a round of 30 keys leaves the field as
    // it found it.
    for (std::size_t n = 0; n < typed.size(); ++n) {
        keys.emplace_back(Qt::Key_Backspace, QString());
    }
    Samples samples;
    std::size_t next = 0;
    for (auto _ : state) {
        samples.floor.push_back(list_names_ms(app));
        // Wraps round after the 30th key. As the field is then back to its start, a given key
        // meets the same text in every round.
        const auto& [key, text] = keys[next++ % keys.size()];
        const double ms = bench::time_ms([&] {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
            // sendEvent and repaint both finish before they return, so the time covers the key's
            // handling and the painting without a turn of the event loop. Work put off to a timer
            // or a queued call would not be counted.
            QCoreApplication::sendEvent(field, &press);
            list->viewport()->repaint();
        });
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    close_chooser(chooser);
    bench::report(state, Row{"Chooser with 10,000 charts: a typed key narrows",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::at_most, KEY_TARGET_MS});
    // Every key, not only the usual one: the first keys hide thousands of names.
    bench::report(state, Row{"Chooser with 10,000 charts: slowest typed key",
                             *std::max_element(samples.subject.begin(), samples.subject.end()),
                             bench::median(samples.floor), "ms", Target::at_most, KEY_TARGET_MS});
}
// Asks for four rounds of the 30 keys; a change to the typed text changes the 30.
BENCHMARK(BM_ChooserTypedKey)->UseManualTime()->Iterations(bench::iterations(30 * 4));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
