// One periodontal value stored through Database::save_exam_value, on a file and
// on the benchmark server (QUORVEL_BENCH_SERVER), against the floor of one
// transaction writing the value and its change through plain SQL on the same
// store (the file's own connection; on the server a plain libpq connection, the
// transaction sent at once in pipeline mode and answered at one sync), taken in
// turns on an exam each of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model/perio.h"
#include "plain_pg.h"
#include "plain_sql.h"
#include "storage/database.h"

namespace quorvel {
namespace {

using bench::PlainPg;
using bench::PlainStatement;
using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double SAVE_TARGET = 1.5;

perio::Exam fresh_exam() {
    perio::Exam exam;
    exam.taken_at = "2024-05-06 09:00:00";
    exam.examiner = "bench";
    return exam;
}

// The key and value of the n-th save: every site's depth in turn, so that most
// saves replace a value, as entry over an exam typed again does.
perio::ValueKey key_at(int n) {
    const int fdi = perio::TOOTH_CODES[static_cast<std::size_t>(n / 6 % perio::TEETH)];
    return perio::site_key(fdi, perio::ALL_SITES[static_cast<std::size_t>(n % 6)],
                           perio::Field::pd);
}
std::string value_at(int n) {
    return std::to_string(n % 10);
}

const std::string HASH(32, '\x5a');

void BM_FileExamValue(benchmark::State& state) {
    bench::TempDir tmp;
    Database db((tmp.path() / "quorvel.db").string());
    const std::int64_t chart = db.get_or_create_session("exam chart");
    const std::int64_t exam = db.create_exam(chart, fresh_exam());
    const std::int64_t floor_exam = db.create_exam(chart, fresh_exam());

    sqlite3* handle = db.sqlite().getHandle();
    PlainStatement begin(handle, "BEGIN IMMEDIATE");
    PlainStatement commit(handle, "COMMIT");
    PlainStatement value(handle,
                         "INSERT INTO perio_values (exam_id, tooth, field, part, value) "
                         "VALUES (?, ?, 'pd', ?, ?) ON CONFLICT (exam_id, tooth, field, part) "
                         "DO UPDATE SET value = excluded.value");
    PlainStatement change(handle,
                          "INSERT INTO perio_changes (exam_id, seq, tooth, field, part, "
                          "old_value, new_value, changed_at, to_finished, person, workstation, "
                          "client_address, hash) VALUES (?, ?, ?, 'pd', ?, NULL, ?, "
                          "'2024-05-06 09:00:00', 0, 'bench', 'bench', '', ?)");
    std::int64_t floor_seq = 100;
    int n = 0;
    const auto plain_save = [&] {
        const perio::ValueKey key = key_at(n);
        const std::string text = value_at(n);
        begin.run();
        value.bind(1, floor_exam);
        value.bind(2, std::int64_t{key.tooth});
        value.bind(3, std::int64_t{key.part});
        value.bind(4, text);
        value.run();
        change.bind(1, floor_exam);
        change.bind(2, ++floor_seq);
        change.bind(3, std::int64_t{key.tooth});
        change.bind(4, std::int64_t{key.part});
        change.bind(5, text);
        sqlite3_bind_blob(change.handle(), 6, HASH.data(), static_cast<int>(HASH.size()),
                          SQLITE_STATIC);
        change.run();
        commit.run();
    };
    const auto save = [&] { db.save_exam_value(exam, key_at(n), value_at(n)); };

    Samples samples;
    for (auto _ : state) {
        double ms = 0;
        // In turns, so that neither side always follows the other's disk writes.
        if (n % 2 == 0) {
            samples.floor.push_back(bench::time_ms(plain_save));
            ms = bench::time_ms(save);
        } else {
            ms = bench::time_ms(save);
            samples.floor.push_back(bench::time_ms(plain_save));
        }
        ++n;
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{"Exam value stored (file)", bench::median(samples.subject),
                             bench::median(samples.floor), "ms", Target::times_floor, SAVE_TARGET});
}
BENCHMARK(BM_FileExamValue)->UseManualTime()->Iterations(bench::iterations(400));

// The floor on the server: the value and its change in one transaction, sent at
// once and answered at one sync, on statements prepared beforehand. The
// change's signing trigger runs for it as for any insert.
class PipelinedExamSave {
  public:
    explicit PipelinedExamSave(PlainPg& pg) : pg_(pg) {
        pg.prepare("value",
                   "INSERT INTO perio_values (exam_id, tooth, field, part, value) "
                   "VALUES ($1, $2, 'pd', $3, $4) ON CONFLICT (exam_id, tooth, field, part) "
                   "DO UPDATE SET value = EXCLUDED.value");
        pg.prepare("change",
                   "INSERT INTO perio_changes (exam_id, seq, tooth, field, part, old_value, "
                   "new_value, changed_at, to_finished, person, workstation, client_address, "
                   "hash) VALUES ($1, 0, $2, 'pd', $3, NULL, $4, '', 0, '', '', '', '')");
    }

    void run(const std::string& exam, const perio::ValueKey& key, const std::string& text) {
        const std::string tooth = std::to_string(key.tooth);
        const std::string part = std::to_string(key.part);
        pg_.pipelined_transaction(
            {{"value", {exam.c_str(), tooth.c_str(), part.c_str(), text.c_str()}},
             {"change", {exam.c_str(), tooth.c_str(), part.c_str(), text.c_str()}}},
            "a pipelined exam save");
    }

  private:
    PlainPg& pg_;
};

void BM_ServerExamValue(benchmark::State& state) {
    const std::string server = bench::bench_server();
    if (server.empty()) {
        state.SkipWithError("QUORVEL_BENCH_SERVER is not set");
        return;
    }
    const std::string conninfo = bench::fresh_database(server, "quorvel_exam_value");
    Database db(Database::OnServer{conninfo, {}});
    const std::int64_t chart = db.get_or_create_session("exam chart");
    const std::int64_t exam = db.create_exam(chart, fresh_exam());
    const std::string floor_exam = std::to_string(db.create_exam(chart, fresh_exam()));
    PlainPg pg(conninfo);
    PipelinedExamSave plain_save(pg);

    Samples samples;
    int n = 0;
    for (auto _ : state) {
        double ms = 0;
        const auto save = [&] { db.save_exam_value(exam, key_at(n), value_at(n)); };
        const auto floor = [&] { plain_save.run(floor_exam, key_at(n), value_at(n)); };
        if (n % 2 == 0) {
            samples.floor.push_back(bench::time_ms(floor));
            ms = bench::time_ms(save);
        } else {
            ms = bench::time_ms(save);
            samples.floor.push_back(bench::time_ms(floor));
        }
        ++n;
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{"Exam value stored (server)", bench::median(samples.subject),
                             bench::median(samples.floor), "ms", Target::times_floor, SAVE_TARGET});
}
BENCHMARK(BM_ServerExamValue)->UseManualTime()->Iterations(bench::iterations(400));

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
