// The copy of the 1.6 GB fixture (QUORVEL_BENCH_DATA/big): to a new file against
// SQLite's online backup of the same file, to the server (QUORVEL_BENCH_SERVER)
// against a plain libpq COPY of the same rows, and the peak memory of the
// quorvel-copy program itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "plain_pg.h"
#include "plain_sql.h"
#include "storage/copy.h"
#include "storage/server/server_store.h"

namespace quorvel {
namespace {

using bench::PlainPg;
using bench::PlainStatement;
using bench::Samples;
using bench::Target;

constexpr double NEW_FILE_TARGET = 2;
constexpr double SERVER_TARGET = 1.5;
constexpr double PEAK_MEMORY_TARGET_MIB = 64;

std::string copy_program;

std::optional<std::filesystem::path> big_file(benchmark::State& state) {
    const auto data = bench::fixture_dir();
    if (!data) {
        state.SkipWithError("QUORVEL_BENCH_DATA is not set");
        return std::nullopt;
    }
    return *data / "big" / "Quorvel" / "quorvel.db";
}

// The superuser's connection to the bench cluster's "postgres" database; none
// (the server rows left out, with a line saying so) when unset.
std::optional<std::string> bench_server() {
    const char* value = std::getenv("QUORVEL_BENCH_SERVER");
    if (value == nullptr || *value == '\0') {
        std::cerr << "copy_bench: QUORVEL_BENCH_SERVER is not set; the rows of the copy to the "
                     "server are left out\n";
        return std::nullopt;
    }
    return std::string(value);
}

// A fresh database on the bench server for one sample, dropped afterwards.
class FreshDatabase {
  public:
    explicit FreshDatabase(const std::string& server) : admin_(server) {
        static int made = 0;
        name_ = "quorvel_copy_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
        admin_.exec("CREATE DATABASE " + name_);
        conninfo_ = bench::on_database(server, name_);
    }
    ~FreshDatabase() {
        try {
            admin_.exec("DROP DATABASE " + name_ + " WITH (FORCE)");
        } catch (const std::exception& e) {
            std::cerr << "copy_bench: " << e.what() << "\n";
        }
    }
    FreshDatabase(const FreshDatabase&) = delete;
    FreshDatabase& operator=(const FreshDatabase&) = delete;
    const std::string& conninfo() const { return conninfo_; }

  private:
    PlainPg admin_;
    std::string name_, conninfo_;
};

// One field of COPY's text form.
void append_field(std::string& line, const char* text, int size) {
    if (text == nullptr) {
        line += "\\N";
        return;
    }
    for (int n = 0; n < size; ++n) {
        const char c = text[n];
        if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
            line += '\\';
            line += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
        } else {
            line += c;
        }
    }
}

// Every row of one table of `from` into the same table of `to`, through COPY in
// text form, the columns as they are named (read as `select` when given).
void copy_table(sqlite3* from, PlainPg& to, const std::string& table, const std::string& columns,
                const std::string& select = "", const std::string& order = "id") {
    to.exec("COPY " + table + " (" + columns + ") FROM STDIN");
    PlainStatement rows(from, ("SELECT " + (select.empty() ? columns : select) + " FROM " + table +
                               " ORDER BY " + order)
                                  .c_str());
    std::string buffer;
    const int count = static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1;
    while (rows.step()) {
        for (int c = 0; c < count; ++c) {
            if (c > 0) {
                buffer += '\t';
            }
            append_field(buffer, rows.text_or_null(c), rows.size(c));
        }
        buffer += '\n';
        if (buffer.size() >= (1 << 20)) {
            to.put_copy_data(buffer);
            buffer.clear();
        }
    }
    if (!buffer.empty()) {
        to.put_copy_data(buffer);
    }
    to.end_copy();
}

// The floor: the fixture's rows into the program's tables on a fresh database,
// read with SQLite's C interface and sent with PQputCopyData, nothing checked;
// the audit records as they are, under the owner's copying exception, as the
// copy carries them.
double plain_copy_ms(const std::filesystem::path& from, const std::string& server) {
    FreshDatabase db(server);
    { ServerStore made_the_tables(db.conninfo()); }
    sqlite3* file = nullptr;
    sqlite3_open_v2(from.c_str(), &file, SQLITE_OPEN_READONLY, nullptr);
    const double ms = bench::time_ms([&] {
        PlainPg to(db.conninfo());
        to.exec("BEGIN");
        to.exec("SET LOCAL TimeZone = 'UTC'");
        to.exec("SET LOCAL quorvel.copying = 'on'");
        sqlite3_exec(file, "BEGIN", nullptr, nullptr, nullptr);
        copy_table(file, to, "chart_sessions", "id, session_name, created_at");
        copy_table(file, to, "chart_annotations",
                   "session_id, item_key, item_type, status, wobbly, filled, cavity, painful, "
                   "note, created_at");
        copy_table(file, to, "chart_history", "session_id, edited_at, action_label, snapshot_json");
        const std::string records =
            "history_id, session_id, seq, previous_id, person, workstation, client_address, "
            "recorded_at";
        copy_table(file, to, "chart_history_audit", records + ", hash",
                   records + ", '\\x' || hex(hash)", "history_id");
        sqlite3_exec(file, "COMMIT", nullptr, nullptr, nullptr);
        to.exec("COMMIT");
    });
    sqlite3_close(file);
    return ms;
}

double quorvel_copy_ms(const std::filesystem::path& from, const std::string& to) {
    return bench::time_ms([&] {
        if (!copy_charts(from.string(), to).ok()) {
            throw std::runtime_error("the copy differs from the fixture");
        }
    });
}

// SQLite's online backup of the whole file in one step into a new file.
double backup_ms(const std::filesystem::path& from, const std::filesystem::path& to) {
    return bench::time_ms([&] {
        sqlite3 *source = nullptr, *target = nullptr;
        sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_open(to.c_str(), &target);
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
        const int rc = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
        sqlite3_backup_finish(backup);
        sqlite3_close(target);
        sqlite3_close(source);
        if (rc != SQLITE_DONE) {
            throw std::runtime_error("the backup failed");
        }
    });
}

void BM_CopyToNewFile(benchmark::State& state) {
    const auto from = big_file(state);
    if (!from) {
        return;
    }
    Samples samples;
    for (auto _ : state) {
        bench::TempDir dir;  // beside the other's in the same folder
        samples.subject.push_back(quorvel_copy_ms(*from, (dir.path() / "copy.db").string()));
        samples.floor.push_back(backup_ms(*from, dir.path() / "backup.db"));
        state.SetIterationTime(samples.subject.back() / 1000);
    }
    bench::report(state,
                  {"Copy, 1.6 GB file to a new file", bench::median(samples.subject),
                   bench::median(samples.floor), "ms", Target::times_floor, NEW_FILE_TARGET});
}
BENCHMARK(BM_CopyToNewFile)->UseManualTime()->Iterations(bench::iterations(3));

void BM_CopyToServer(benchmark::State& state) {
    const auto from = big_file(state);
    const auto server = bench_server();
    Samples samples;
    for (auto _ : state) {
        if (!from || !server) {
            continue;
        }
        {
            FreshDatabase db(*server);
            samples.subject.push_back(quorvel_copy_ms(*from, db.conninfo()));
        }
        samples.floor.push_back(plain_copy_ms(*from, *server));
        state.SetIterationTime(samples.subject.back() / 1000);
    }
    if (from && server) {
        bench::report(state,
                      {"Copy, 1.6 GB file to the server", bench::median(samples.subject),
                       bench::median(samples.floor), "ms", Target::times_floor, SERVER_TARGET});
    }
}
BENCHMARK(BM_CopyToServer)->UseManualTime()->Iterations(bench::iterations(3));

// The peak resident memory of the program run on `args`, in MiB, as GNU time
// reports it. Measured from here, the program's own figure would include this
// process's memory: a child's peak counts what it had between fork and exec.
double peak_mib(const std::vector<std::string>& args) {
    const bench::TempDir dir;
    const std::string report = (dir.path() / "peak").string();
    std::vector<std::string> words = {"/usr/bin/time", "-f", "%M", "-o", report, copy_program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error(copy_program + " failed under /usr/bin/time");
    }
    std::ifstream in(report);
    double kib = 0;
    if (!(in >> kib)) {
        throw std::runtime_error("no peak memory from /usr/bin/time");
    }
    return kib / 1024;
}

// Floor: the same program printing its version.
void BM_CopyPeakMemory(benchmark::State& state) {
    const auto from = big_file(state);
    if (!from) {
        return;
    }
    if (copy_program.empty()) {
        state.SkipWithError("--quorvel-copy=PATH is not given");
        return;
    }
    const auto server = bench_server();
    Samples to_file, to_server;
    for (auto _ : state) {
        bench::TempDir dir;
        to_file.subject.push_back(peak_mib({from->string(), (dir.path() / "copy.db").string()}));
        to_file.floor.push_back(peak_mib({"--version"}));
        if (server) {
            FreshDatabase db(*server);
            to_server.subject.push_back(peak_mib({from->string(), db.conninfo()}));
        }
    }
    const double floor = bench::median(to_file.floor);
    bench::report(state, {"Peak memory of quorvel-copy, 1.6 GB file to a new file",
                          bench::median(to_file.subject), floor, "MiB", Target::at_most,
                          PEAK_MEMORY_TARGET_MIB});
    if (server) {
        bench::report(state, {"Peak memory of quorvel-copy, 1.6 GB file to the server",
                              bench::median(to_server.subject), floor, "MiB", Target::at_most,
                              PEAK_MEMORY_TARGET_MIB});
    }
}
BENCHMARK(BM_CopyPeakMemory)->Iterations(1);

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string flag = "--quorvel-copy=";
        if (arg.rfind(flag, 0) == 0) {
            quorvel::copy_program = arg.substr(flag.size());
        } else {
            std::cerr << "copy_bench: unknown argument " << arg << "\n";
            return 2;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
