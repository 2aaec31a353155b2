// From a commit in one program until another program on the same chart has
// redrawn it, on the benchmark server (QUORVEL_BENCH_SERVER). The writer is a
// process of its own that saves as the program's autosave does; the reader is
// the application here, on its own road (the server's announcement wakes its
// socket notifier, it reads the chart and redraws the canvas). Both take times
// from CLOCK_MONOTONIC, which is one clock for the whole system, and the writer
// sends the moment its commit returned back through a pipe.
//
// Floor: the announcement heard on a plain libpq connection that listens,
// followed by the same chart read through libpq, timed the same way.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_app.h"
#include "bench_charts.h"
#include "bench_support.h"
#include "canvas/chart_scene.h"
#include "plain_pg.h"
#include "storage/server/server_store.h"

namespace quorvel {
namespace {

using bench::PlainPg;
using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double LATENCY_TARGET_MS = 10;
constexpr double LATENCY_TARGET = 3;
constexpr int GIVE_UP_MS = 5000;
const char* const CHART = "live chart";

// CLOCK_MONOTONIC by name: its moments compare across the two processes.
double monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

void write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("the pipe to the other program broke");
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

void read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("the other program ended");
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The other program: for each turn read from `requests`, an autosave of a
// one-item change of the chart; back through `answers`, the moment its commit
// returned (a negative one when it failed).
void writer(const std::string& conninfo, int requests, int answers) {
    ServerStore store(conninfo);
    const std::int64_t id = store.get_or_create_session(CHART);
    AnnotationMap base = store.save_merged(id, store.load_annotations(id), varied_chart(3, 0),
                                           std::string("Chart set up"));
    const double ready = monotonic_ms();
    write_all(answers, &ready, sizeof ready);
    for (;;) {
        std::int32_t turn = -1;
        read_all(requests, &turn, sizeof turn);
        if (turn < 0) {
            return;
        }
        double committed = -1;
        try {
            base = store.save_merged(id, base, with_one_change(base, turn),
                                     std::string("U5: Permanent \xE2\x86\x92 Milk"));
            committed = monotonic_ms();
        } catch (const std::exception& e) {
            std::cerr << "live_bench writer: " << e.what() << "\n";
        }
        write_all(answers, &committed, sizeof committed);
    }
}

struct Writer {
    pid_t pid = -1;
    int requests = -1;
    int answers = -1;
    std::string conninfo;
};
Writer the_writer;

// Forked before the application makes any thread.
void start_writer() {
    const std::string server = bench::bench_server();
    if (server.empty()) {
        return;
    }
    the_writer.conninfo = bench::fresh_database(server, "quorvel_live");
    int to_writer[2];
    int from_writer[2];
    if (::pipe(to_writer) != 0 || ::pipe(from_writer) != 0) {
        throw std::runtime_error("pipe failed");
    }
    the_writer.pid = ::fork();
    if (the_writer.pid == 0) {
        ::close(to_writer[1]);
        ::close(from_writer[0]);
        int status = 0;
        try {
            writer(the_writer.conninfo, to_writer[0], from_writer[1]);
        } catch (const std::exception& e) {
            std::cerr << "live_bench writer: " << e.what() << "\n";
            status = 1;
        }
        ::_exit(status);
    }
    ::close(to_writer[0]);
    ::close(from_writer[1]);
    the_writer.requests = to_writer[1];
    the_writer.answers = from_writer[0];
    double ready = 0;
    read_all(the_writer.answers, &ready, sizeof ready);
}

void stop_writer() {
    if (the_writer.pid <= 0) {
        return;
    }
    const std::int32_t quit = -1;
    write_all(the_writer.requests, &quit, sizeof quit);
    ::waitpid(the_writer.pid, nullptr, 0);
}

// The writer's commit of `turn`: the moment it returned.
double commit_in_writer(std::int32_t turn, const std::function<void()>& meanwhile) {
    write_all(the_writer.requests, &turn, sizeof turn);
    meanwhile();
    double committed = -1;
    read_all(the_writer.answers, &committed, sizeof committed);
    if (committed < 0) {
        throw std::runtime_error("the other program's save failed");
    }
    return committed;
}

class PaintCount : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

// Runs the event loop, sleeping while it has nothing to do, until the chart has
// been redrawn and the canvas painted after it; the moment that was done.
double wait_for_redraw(QuorvelApp& app, const PaintCount& paint) {
    const int redraws = app.redraw_count();
    bool redrawn = false;
    int paints_at_redraw = 0;
    bool gave_up = false;
    QTimer give_up;
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, [&] { gave_up = true; });
    give_up.start(GIVE_UP_MS);
    for (;;) {
        const int paints_before = paint.paints;
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!redrawn && app.redraw_count() > redraws) {
            redrawn = true;
            paints_at_redraw = paints_before;
        }
        if (redrawn && paint.paints > paints_at_redraw) {
            return monotonic_ms();
        }
        if (gave_up) {
            throw std::runtime_error("the chart was not redrawn after the other program's commit");
        }
    }
}

// The floor's side: waits on the listening connection's socket for the
// announcement of the chart, then reads the chart; the moment that was done.
double hear_and_read(PlainPg& listener, const std::string& id) {
    PGconn* conn = listener.get();
    for (bool heard = false; !heard;) {
        pollfd fd{PQsocket(conn), POLLIN, 0};
        if (::poll(&fd, 1, GIVE_UP_MS) <= 0 || PQconsumeInput(conn) != 1) {
            throw std::runtime_error("no announcement came");
        }
        while (PGnotify* n = PQnotifies(conn)) {
            heard = heard || id == n->extra;
            PQfreemem(n);
        }
    }
    const bench::PgResult rows = listener.exec_prepared("rows", {id});
    std::vector<std::string> texts;
    for (int n = 0; n < PQntuples(rows.get()); ++n) {
        for (int column = 0; column < 8; ++column) {
            texts.emplace_back(PQgetvalue(rows.get(), n, column),
                               static_cast<std::size_t>(PQgetlength(rows.get(), n, column)));
        }
    }
    benchmark::DoNotOptimize(texts.data());
    return monotonic_ms();
}

void BM_CommitToRedrawElsewhere(benchmark::State& state) {
    if (the_writer.pid <= 0) {
        state.SkipWithError("QUORVEL_BENCH_SERVER is not set");
        return;
    }
    bench::BenchApp b(std::filesystem::path(), the_writer.conninfo);
    QuorvelApp& app = *b.app;
    app.session_name_entry->setText(CHART);
    app.use_chart();
    PaintCount paint;
    app.canvas->viewport()->installEventFilter(&paint);

    PlainPg listener(the_writer.conninfo);
    listener.exec(std::string("LISTEN ") + ServerStore::CHANNEL);
    listener.prepare("rows",
                     "SELECT item_key, item_type, status, wobbly <> 0, filled <> 0, cavity <> 0, "
                     "painful <> 0, note FROM chart_annotations WHERE session_id = $1 "
                     "ORDER BY item_key COLLATE \"C\"");
    const std::string id = std::to_string(app.current_session_id);

    Samples samples;
    std::int32_t turn = 0;
    try {
        for (auto _ : state) {
            // The application hears the floor's commits too: it redraws before
            // the next turn, untimed.
            double done = 0;
            const double floor_commit =
                commit_in_writer(turn++, [&] { done = hear_and_read(listener, id); });
            samples.floor.push_back(done - floor_commit);
            wait_for_redraw(app, paint);

            const double commit =
                commit_in_writer(turn++, [&] { done = wait_for_redraw(app, paint); });
            const double ms = done - commit;
            samples.subject.push_back(ms);
            state.SetIterationTime(ms / 1000);
            // The listener's copy of that announcement is not this turn's.
            PQconsumeInput(listener.get());
            while (PGnotify* n = PQnotifies(listener.get())) {
                PQfreemem(n);
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    app.canvas->viewport()->removeEventFilter(&paint);
    const std::string name = "Commit to redraw in another program (server)";
    bench::report(state, Row{name, bench::median(samples.subject), bench::median(samples.floor),
                             "ms", Target::at_most, LATENCY_TARGET_MS});
    bench::report(
        state, Row{name + " vs floor", bench::median(samples.subject), bench::median(samples.floor),
                   "ms", Target::times_floor, LATENCY_TARGET});
}
BENCHMARK(BM_CommitToRedrawElsewhere)->UseManualTime()->Iterations(bench::iterations(200));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    try {
        quorvel::start_writer();
    } catch (const std::exception& e) {
        std::cerr << "live_bench: " << e.what() << "\n";
        return 1;
    }
    const int status = quorvel::bench::run_with_qt(argc, argv);
    quorvel::stop_writer();
    return status;
}
