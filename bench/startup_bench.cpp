// Start-up of a program under its own X server: from exec until its main window
// is mapped (seen as the server's MapNotify, not by polling), and its peak
// resident memory half a second later; then the window is closed as a window
// manager's close button does. The program is measured against the panel window
// built beside it (the same widgets, menus and chart texts without the program's
// logic), and the text-less bare window is shown for reference; the three are
// started the same way in turns, each in a session with its message bus as on a
// desktop.
//
//   startup_bench --quorvel=PATH --floor=PATH --bare=PATH [--server-floor=PATH]
//                 [--big-data=DIR] [benchmark flags]
//
// DIR is a LOCALAPPDATA holding Quorvel/quorvel.db (the 1.6 GB fixture); it
// defaults to $QUORVEL_BENCH_DATA/big. With QUORVEL_BENCH_SERVER_FIXTURE (a
// connection string of the server's copy of it), the program on the server is
// measured against the server floor (server_window) on the same server.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "x_display.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Target;

constexpr double TIME_TARGET = 1.25;
constexpr double MEMORY_TARGET_MIB = 6;
constexpr double WAIT_MS = 30'000;

std::string quorvel_path;
std::string floor_path;
std::string bare_path;
std::string server_floor_path;
std::string big_data_dir;

// Xvfb on a display it picks itself, with a connection that sees every window
// the root gets mapped.
class XServer {
  public:
    XServer() {
        const x_display::StartedServer server = x_display::start_xvfb();
        pid_ = server.pid;
        name_ = server.display;
        display_ = XOpenDisplay(name_.c_str());
        if (display_ == nullptr) {
            throw std::runtime_error("cannot connect to " + name_);
        }
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~XServer() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& name() const { return name_; }
    Display* display() const { return display_; }

    // Forgets what happened before.
    void drain() {
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
        }
    }

    // The next top-level window mapped (not a popup), waiting on the connection.
    std::optional<Window> next_map(double deadline_ms) {
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MapNotify && !event.xmap.override_redirect) {
                    return event.xmap.window;
                }
            }
            const double left = deadline_ms - bench::now_ms();
            if (left <= 0) {
                return std::nullopt;
            }
            const int fd = ConnectionNumber(display_);
            fd_set read_set;
            FD_ZERO(&read_set);
            FD_SET(fd, &read_set);
            timeval timeout{static_cast<long>(left / 1000),
                            static_cast<long>(static_cast<long>(left) % 1000 * 1000)};
            select(fd + 1, &read_set, nullptr, nullptr, &timeout);
        }
    }

    void close_window(Window window) { x_display::send_close_request(display_, window); }

  private:
    pid_t pid_ = -1;
    std::string name_;
    Display* display_ = nullptr;
};

XServer& x_server() {
    static XServer server;
    return server;
}

// A desktop session's message bus, which every program of the session finds.
// Without one, a program that looks for the accessibility services (Qt does so
// as soon as a widget shows text) would have its D-Bus library start a bus of its
// own for the display, which no desktop makes it do.
class SessionBus {
  public:
    SessionBus() : bus_(x_display::start_session_bus()) {}
    ~SessionBus() {
        kill(bus_.pid, SIGTERM);
        waitpid(bus_.pid, nullptr, 0);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return bus_.address; }

  private:
    x_display::StartedBus bus_;
};

SessionBus& session_bus() {
    static SessionBus bus;
    return bus;
}

double peak_mib_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

struct Launch {
    double map_ms = 0;
    double peak_mib = 0;
};

// Starts the program with LOCALAPPDATA set to `data_dir` (and its charts on the
// server of `server`, a connection string, when given) and measures it; throws
// when it maps no window or does not end on the close request.
Launch launch(const std::string& program, const std::string& data_dir,
              const std::string& server = {}) {
    XServer& x = x_server();
    const std::string& bus = session_bus().address();
    x.drain();
    const double start = bench::now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        setenv("DISPLAY", x.name().c_str(), 1);
        setenv("LOCALAPPDATA", data_dir.c_str(), 1);
        if (server.empty()) {
            unsetenv("QUORVEL_DATABASE");
        } else {
            setenv("QUORVEL_DATABASE", server.c_str(), 1);
        }
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::optional<Window> window = x.next_map(start + WAIT_MS);
    Launch result;
    result.map_ms = bench::now_ms() - start;
    if (window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        result.peak_mib = peak_mib_of(pid);
        x.close_window(*window);
    }
    // Ends on the close request, or is ended.
    int status = 0;
    const double give_up = bench::now_ms() + WAIT_MS;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (bench::now_ms() > give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            throw std::runtime_error(program + " did not close");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!window) {
        throw std::runtime_error(program + " mapped no window");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(program + " did not exit cleanly");
    }
    return result;
}

// A row with no target, shown beside the others for comparison only; its ratio is
// to the floor.
void report_reference(const Row& row) {
    const char* path = std::getenv("QUORVEL_BENCH_RESULTS");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::ofstream out(path, std::ios::app);
    out << row.name << '\t' << row.median << '\t' << row.floor << '\t' << row.unit
        << "\treference\t0\n";
}

// `data_dir` none: a fresh data folder for each start. The bare window, which
// reads no data, is started only with `with_reference`.
void startup(benchmark::State& state, const std::string& name,
             const std::optional<std::string>& data_dir, bool with_reference) {
    if (quorvel_path.empty() || floor_path.empty() || bare_path.empty() ||
        (data_dir && data_dir->empty())) {
        state.SkipWithError("--quorvel, --floor, --bare and the fixture folder are needed");
        return;
    }
    struct Measured {
        std::string path;
        bool uses_data = false;
        std::vector<double> time, memory;
    };
    Measured quorvel{quorvel_path, true, {}, {}};
    Measured floor{floor_path, false, {}, {}};
    Measured bare{bare_path, false, {}, {}};
    std::vector<Measured*> programs{&quorvel, &floor};
    if (with_reference) {
        programs.push_back(&bare);
    }
    const std::size_t count = programs.size();
    std::size_t turn = 0;
    try {
        for (auto _ : state) {
            // Each takes each place in turn, so that none always follows another.
            for (std::size_t i = 0; i < count; ++i) {
                Measured& m = *programs[(turn + i) % count];
                bench::TempDir fresh;
                const Launch l =
                    launch(m.path, m.uses_data && data_dir ? *data_dir : fresh.path().string());
                m.time.push_back(l.map_ms);
                m.memory.push_back(l.peak_mib);
            }
            ++turn;
            state.SetIterationTime(quorvel.time.back() / 1000);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double floor_time = bench::median(floor.time);
    const double floor_memory = bench::median(floor.memory);
    bench::report(state, Row{"Start-up, " + name, bench::median(quorvel.time), floor_time, "ms",
                             Target::times_floor, TIME_TARGET});
    bench::report(state, Row{"Start-up, " + name + ": peak memory", bench::median(quorvel.memory),
                             floor_memory, "MiB", Target::above_floor_max, MEMORY_TARGET_MIB});
    if (!with_reference) {
        return;
    }
    // The bare window against the same floor: what the panel and texts cost.
    report_reference(
        Row{"Start-up, bare window (reference)", bench::median(bare.time), floor_time, "ms"});
    report_reference(Row{"Start-up, bare window: peak memory (reference)",
                         bench::median(bare.memory), floor_memory, "MiB"});
}

void BM_StartupFresh(benchmark::State& state) {
    startup(state, "fresh data folder", std::nullopt, true);
}
BENCHMARK(BM_StartupFresh)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(9));

void BM_StartupBigDb(benchmark::State& state) {
    startup(state, "1.6 GB db", big_data_dir, false);
}
BENCHMARK(BM_StartupBigDb)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(9));

// The program on the server's copy of the 1.6 GB database against the server's
// floor (the panel window with the same client libraries, connecting to the same
// server and reading the starting chart before it shows), started in turns.
void BM_StartupServer(benchmark::State& state) {
    const char* server = std::getenv("QUORVEL_BENCH_SERVER_FIXTURE");
    if (quorvel_path.empty() || server_floor_path.empty() || server == nullptr || *server == '\0') {
        state.SkipWithError(
            "--quorvel, --server-floor and QUORVEL_BENCH_SERVER_FIXTURE are needed");
        return;
    }
    std::vector<Launch> program, floor;
    int turn = 0;
    try {
        for (auto _ : state) {
            bench::TempDir unused;
            const auto start = [&](const std::string& path, std::vector<Launch>& into) {
                into.push_back(launch(path, unused.path().string(), server));
            };
            if (turn++ % 2 == 0) {
                start(quorvel_path, program);
                start(server_floor_path, floor);
            } else {
                start(server_floor_path, floor);
                start(quorvel_path, program);
            }
            state.SetIterationTime(program.back().map_ms / 1000);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto median_of = [](const std::vector<Launch>& launches, double Launch::*figure) {
        std::vector<double> values;
        for (const Launch& l : launches) {
            values.push_back(l.*figure);
        }
        return bench::median(values);
    };
    const std::string name = "Start-up on the server (1.6 GB fixture)";
    bench::report(state,
                  Row{name, median_of(program, &Launch::map_ms), median_of(floor, &Launch::map_ms),
                      "ms", Target::times_floor, TIME_TARGET});
    bench::report(state, Row{name + ": peak memory", median_of(program, &Launch::peak_mib),
                             median_of(floor, &Launch::peak_mib), "MiB", Target::above_floor_max,
                             MEMORY_TARGET_MIB});
}
BENCHMARK(BM_StartupServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(9));

// ---- Start-up on a file from before the change records ----

// A copy of the big fixture without the records' table, as a file the program
// has not yet opened since it keeps them; made so again before each start, which
// seals the history behind the window.
class UnsealedCopy {
  public:
    UnsealedCopy() {
        std::filesystem::create_directories(dir_.path() / "Quorvel");
        std::filesystem::copy_file(std::filesystem::path(big_data_dir) / "Quorvel" / "quorvel.db",
                                   file());
    }
    std::string data_dir() const { return dir_.path().string(); }
    std::filesystem::path file() const { return dir_.path() / "Quorvel" / "quorvel.db"; }

    // Without records again, written out, and out of the page cache when `cold`.
    void reset(bool cold) const {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db,
                         "DROP TABLE IF EXISTS chart_history_audit; "
                         "DROP TABLE IF EXISTS chart_history_unsealed",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string why = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
            sqlite3_close(db);
            throw std::runtime_error("the unsealed copy: " + why);
        }
        sqlite3_close(db);
        const int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
        ::fdatasync(fd);
        if (cold) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        }
        ::close(fd);
    }

  private:
    bench::TempDir dir_;
};

void startup_unsealed(benchmark::State& state, bool cold) {
    if (quorvel_path.empty() || floor_path.empty() || big_data_dir.empty()) {
        state.SkipWithError("--quorvel, --floor and the fixture folder are needed");
        return;
    }
    std::vector<double> unsealed, floor;
    try {
        const UnsealedCopy copy;
        int turn = 0;
        for (auto _ : state) {
            bench::TempDir fresh;
            const auto start_unsealed = [&] {
                copy.reset(cold);
                unsealed.push_back(launch(quorvel_path, copy.data_dir()).map_ms);
            };
            const auto start_floor = [&] {
                floor.push_back(launch(floor_path, fresh.path().string()).map_ms);
            };
            if (turn++ % 2 == 0) {
                start_unsealed();
                start_floor();
            } else {
                start_floor();
                start_unsealed();
            }
            state.SetIterationTime(unsealed.back() / 1000);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (cold) {
        // The floor reads no file: what reading the chart from the disk costs shows
        // here, beside the judged row.
        report_reference(Row{"Start-up, unsealed 1.6 GB db out of the page cache (reference)",
                             bench::median(unsealed), bench::median(floor), "ms"});
        return;
    }
    bench::report(state, Row{"Start-up, unsealed 1.6 GB db", bench::median(unsealed),
                             bench::median(floor), "ms", Target::times_floor, TIME_TARGET});
}

void BM_StartupUnsealedWarm(benchmark::State& state) {
    startup_unsealed(state, false);
}
BENCHMARK(BM_StartupUnsealedWarm)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(9));

void BM_StartupUnsealedCold(benchmark::State& state) {
    startup_unsealed(state, true);
}
BENCHMARK(BM_StartupUnsealedCold)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(9));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (const auto data = quorvel::bench::fixture_dir()) {
        quorvel::big_data_dir = (*data / "big").string();
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* flag) -> std::optional<std::string> {
            const std::string prefix = std::string(flag) + "=";
            if (arg.rfind(prefix, 0) == 0) {
                return arg.substr(prefix.size());
            }
            return std::nullopt;
        };
        if (auto v = value("--quorvel")) {
            quorvel::quorvel_path = *v;
        } else if (auto v = value("--floor")) {
            quorvel::floor_path = *v;
        } else if (auto v = value("--bare")) {
            quorvel::bare_path = *v;
        } else if (auto v = value("--server-floor")) {
            quorvel::server_floor_path = *v;
        } else if (auto v = value("--big-data")) {
            quorvel::big_data_dir = *v;
        } else {
            std::cerr << "startup_bench: unknown argument " << arg << "\n";
            return 2;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
