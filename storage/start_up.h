#pragma once

// The program's start on its store, without the window: the database opened,
// its default chart read (or made) and the file checked, on a thread of its own
// while the window system starts (see StartingChartTask).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/annotation.h"
#include "storage/database.h"

namespace quorvel {

inline constexpr const char* DEFAULT_CHART = "default_chart";

// The server's connection string when the charts are kept on one
// (QUORVEL_DATABASE set and not empty); none for the local file.
std::optional<std::string> server_conninfo();
// Whether the charts are kept on this computer (in the local file) rather than
// on a server.
bool charts_kept_locally();

// What the window opens on: the database and its default chart, read.
struct StartingChart {
    std::unique_ptr<Database> db;
    std::int64_t session_id = 0;
    AnnotationMap annotations;
    // Where the store's changes by others were seen last, taken before the chart
    // was read (see Database::watch_outside_changes); none when not taken.
    std::optional<std::int64_t> changes_seen;
};

// The database's start-up, run on a thread while the window system starts. Until
// window_system_up() it only reads a file that is there; the data folder and file
// are made, the schema set up and "default_chart" got or created only after it,
// and only once what a save writes into has passed its check. The chart is given
// as soon as it can be shown: from a file holding it, before the check; the
// database's writes wait for that check and the start-up writes (ready()). Once
// window_shown(), so as not to slow the window down, the history of a file from
// before the change records is sealed chart by chart, and then the whole file is
// checked behind the writes (checked()): damage found refuses every write from
// then on.
class StartingChartTask {
  public:
    // Told the reason when the first check or the start-up writes fail after the
    // chart was given; without it, such a failure is only held by ready().
    using LateFailure = std::function<void(const std::string& reason)>;

    explicit StartingChartTask(int busy_timeout_ms, LateFailure on_late_failure = {});
    StartingChartTask(const StartingChartTask&) = delete;
    StartingChartTask& operator=(const StartingChartTask&) = delete;

    // The thread's work, run once. Throws nothing: failures go to chart() or
    // ready() (and on_late_failure).
    void run() noexcept;
    // Lets the task make and write what it needs.
    void window_system_up();
    // Lets the work that reads the whole file begin.
    void window_shown();
    // Ends the task without writing: a check under way is interrupted.
    void stop();
    // Told, on the task's thread, how many of the charts of an upgraded file have
    // their history sealed: before each chart and once all are. Cleared by an
    // empty one, which waits for a call under way.
    using SealingProgress = std::function<void(std::size_t done, std::size_t total)>;
    void set_sealing_progress(SealingProgress progress);

    // Taken once.
    std::future<StartingChart> chart() { return chart_.get_future(); }
    std::shared_future<void> ready() const { return ready_; }
    // The whole file's check, once writes went on; holds the damage found.
    std::shared_future<void> checked() const { return checked_; }

  private:
    // The two roads, chosen once by where the charts are.
    void run_on_file() noexcept;
    void run_on_server(const std::string& conninfo) noexcept;
    // Gives the chart `id` of `db`, read; with the store's changes seen before it.
    void publish_stored(std::unique_ptr<Database> db, std::int64_t id);
    // Every future not yet set holds `error`.
    void fail(std::exception_ptr error);
    // False when stopped before the flag was set.
    bool wait_for(const bool& flag);
    void check(const std::string& path);
    void seal(const std::string& path);
    void report_sealing(std::size_t done, std::size_t total);
    void publish(StartingChart chart);
    bool was_stopped();

    const int busy_timeout_ms_;
    const LateFailure on_late_failure_;
    std::promise<StartingChart> chart_;
    bool published_ = false;
    std::promise<void> ready_promise_;
    std::shared_future<void> ready_;
    std::promise<void> checked_promise_;
    std::shared_future<void> checked_;
    std::shared_ptr<CheckBehindWrites> check_behind_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool window_system_up_ = false;
    bool window_shown_ = false;
    bool stopped_ = false;
    DatabaseCheck* running_check_ = nullptr;
    std::mutex progress_mutex_;
    SealingProgress sealing_progress_;
};

// The whole of the task above at once, on the calling thread: returns once the
// file has passed its check and the default chart is stored. Throws when the
// data folder or the database cannot be set up or the file is damaged.
StartingChart open_starting_chart(int busy_timeout_ms);

// The chart `start` gives; when the store asks for a password that was not
// given, `ask_password` is asked with the prompt to show (none: the user gave
// none), and the store opened again with the answer, three tries in all.
// Throws std::runtime_error with the store's words when it cannot be opened.
StartingChart start_with_password(
    const std::function<StartingChart()>& start,
    const std::function<std::optional<std::string>(const std::string& prompt)>& ask_password);

}  // namespace quorvel
