#include "storage/start_up.h"

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <vector>

#include <SQLiteCpp/Exception.h>

#include "storage/app_dir.h"
#include "storage/file/database_check.h"
#include "storage/file/file_store.h"
#include "storage/store_errors.h"

namespace quorvel {

namespace {

// Thrown within the task when it is stopped; ends it without a report.
struct Stopped {};

// The reason a start-up failure is reported with: database errors name the file.
std::string failure_reason(const std::string& path, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SQLite::Exception& e) {
        return "Cannot use the database '" + path + "': " + e.what();
    } catch (const StoreError& e) {
        return "Cannot use the database '" + path + "': " + e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// libpq ends its messages with a line break.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

constexpr int PASSWORD_TRIES = 3;

}  // namespace

std::optional<std::string> server_conninfo() {
    const char* value = std::getenv("QUORVEL_DATABASE");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

bool charts_kept_locally() {
    return !server_conninfo();
}

StartingChartTask::StartingChartTask(int busy_timeout_ms, LateFailure on_late_failure)
    : busy_timeout_ms_(busy_timeout_ms),
      on_late_failure_(std::move(on_late_failure)),
      ready_(ready_promise_.get_future().share()),
      checked_(checked_promise_.get_future().share()) {}

void StartingChartTask::run() noexcept {
    if (const std::optional<std::string> conninfo = server_conninfo()) {
        run_on_server(*conninfo);
    } else {
        run_on_file();
    }
}

void StartingChartTask::publish_stored(std::unique_ptr<Database> db, std::int64_t id) {
    StartingChart chart;
    chart.session_id = id;
    // Before the chart: a change stored between the two is looked at again.
    chart.changes_seen = db->changes_mark();
    chart.annotations = db->load_annotations(id);
    chart.db = std::move(db);
    publish(std::move(chart));
}

void StartingChartTask::fail(std::exception_ptr error) {
    if (!published_) {
        chart_.set_exception(error);
    }
    ready_promise_.set_exception(error);
    checked_promise_.set_exception(error);
}

void StartingChartTask::run_on_server(const std::string& conninfo) noexcept {
    // Connecting and reading write nothing, so they run beside the window
    // system's start-up, a new server process for the connection included;
    // the schema and the default chart are made only once it is up.
    try {
        auto db = std::make_unique<Database>(Database::OnServer{conninfo, {}, false});
        if (db->has_complete_layout()) {
            if (const std::optional<std::int64_t> id = db->find_session(DEFAULT_CHART)) {
                publish_stored(std::move(db), *id);
            }
        }
        if (!published_) {
            if (!wait_for(window_system_up_)) {
                throw Stopped{};
            }
            db->_create_tables();
            const std::int64_t id = db->get_or_create_session(DEFAULT_CHART);
            publish_stored(std::move(db), id);
        }
        ready_promise_.set_value();
        checked_promise_.set_value();
    } catch (const StorePasswordNeeded& e) {
        // Answered on the window's thread, which asks the user.
        if (!e.refused && !published_) {
            fail(std::current_exception());
            return;
        }
        fail(std::make_exception_ptr(std::runtime_error(trimmed(e.what()))));
    } catch (const std::exception& e) {
        fail(std::make_exception_ptr(std::runtime_error(trimmed(e.what()))));
    } catch (...) {
        fail(std::make_exception_ptr(std::runtime_error("start-up stopped")));
    }
}

void StartingChartTask::run_on_file() noexcept {
    std::string path;
    try {
        path = find_db_path().string();
        struct stat st {};
        const bool existed = ::stat(path.c_str(), &st) == 0;
        if (existed) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                throw Stopped{};
            }
            check_behind_ = std::make_shared<CheckBehindWrites>(path, busy_timeout_ms_);
        }
        if (existed) {
            // Reading only: a file holding the chart shows it at once, and its
            // writes wait for the first check.
            auto reader =
                std::make_unique<Database>(path, busy_timeout_ms_, Database::ExistingFile{});
            // The history's records an upgrade adds are not needed to show a chart.
            if (reader->has_chart_layout()) {
                if (const std::optional<std::int64_t> id = reader->find_session(DEFAULT_CHART)) {
                    reader->set_write_gate(ready_);
                    reader->set_check_behind(check_behind_);
                    publish_stored(std::move(reader), *id);
                }
            }
            // A few pages: not worth holding back for the window.
            check(path);
        }
        if (!wait_for(window_system_up_)) {
            throw Stopped{};
        }
        // A chart already given waits for its window: the writes' syncs and an
        // older file's upgrade would slow it down.
        if (published_ && !wait_for(window_shown_)) {
            throw Stopped{};
        }
        if (!existed) {
            get_app_dir();
        }
        // Makes the file when missing; the set-up and the insert of the default
        // chart are the first writes, made only now. The history of a file from
        // before the records is sealed behind the window (seal()).
        auto writer = std::make_unique<Database>(path, busy_timeout_ms_, Database::SealLater{});
        const std::int64_t id = writer->get_or_create_session(DEFAULT_CHART);
        if (!published_) {
            writer->set_check_behind(check_behind_);
            publish_stored(std::move(writer), id);
        }
        ready_promise_.set_value();
    } catch (...) {
        const bool stopped = was_stopped();
        const std::string reason = stopped ? std::string("start-up stopped")
                                           : failure_reason(path, std::current_exception());
        if (published_ && !stopped && on_late_failure_) {
            on_late_failure_(reason);
        }
        fail(std::make_exception_ptr(std::runtime_error(reason)));
        return;
    }
    if (!check_behind_) {
        // A file made here.
        checked_promise_.set_value();
        return;
    }
    try {
        // Both read the whole file: once the window is up, so as not to slow it.
        if (!wait_for(window_shown_)) {
            throw Stopped{};
        }
        seal(path);
        check_behind_->run();
        checked_promise_.set_value();
    } catch (...) {
        const bool stopped = was_stopped();
        const std::string reason = stopped ? std::string("start-up stopped")
                                           : failure_reason(path, std::current_exception());
        const auto error = std::make_exception_ptr(std::runtime_error(reason));
        if (!stopped) {
            // The message every start on a damaged file gives.
            check_behind_->refuse_writes(error);
        }
        checked_promise_.set_exception(error);
    }
}

bool StartingChartTask::was_stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void StartingChartTask::publish(StartingChart chart) {
    chart_.set_value(std::move(chart));
    published_ = true;
}

void StartingChartTask::check(const std::string& path) {
    DatabaseCheck check(path, busy_timeout_ms_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            throw Stopped{};
        }
        running_check_ = &check;
    }
    struct Done {
        StartingChartTask& task;
        ~Done() {
            std::lock_guard<std::mutex> lock(task.mutex_);
            task.running_check_ = nullptr;
        }
    } done{*this};
    check.run_on_save_tables();
}

void StartingChartTask::seal(const std::string& path) {
    Database sealer(path, busy_timeout_ms_, Database::ExistingFile{});
    const std::vector<std::int64_t> charts = sealer.unsealed_charts();
    if (charts.empty()) {
        return;
    }
    try {
        for (std::size_t n = 0; n < charts.size(); ++n) {
            report_sealing(n, charts.size());
            if (was_stopped()) {
                throw Stopped{};
            }
            sealer.seal_chart(charts[n]);
        }
    } catch (const StoreBusy&) {
        // Another program held the file too long, say: the charts left are sealed
        // by their first save, their check or the next start.
    } catch (const SQLite::Exception& e) {
        if (!is_ignored_upgrade_failure(e)) {
            throw;
        }
    }
    report_sealing(charts.size(), charts.size());
}

void StartingChartTask::report_sealing(std::size_t done, std::size_t total) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    if (sealing_progress_) {
        sealing_progress_(done, total);
    }
}

void StartingChartTask::set_sealing_progress(SealingProgress progress) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    sealing_progress_ = std::move(progress);
}

bool StartingChartTask::wait_for(const bool& flag) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return flag || stopped_; });
    return !stopped_;
}

void StartingChartTask::window_system_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    window_system_up_ = true;
    changed_.notify_all();
}

void StartingChartTask::window_shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    window_shown_ = true;
    changed_.notify_all();
}

void StartingChartTask::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    if (running_check_ != nullptr) {
        running_check_->interrupt();
    }
    if (check_behind_) {
        check_behind_->stop();
    }
    changed_.notify_all();
}

StartingChart open_starting_chart(int busy_timeout_ms) {
    StartingChartTask task(busy_timeout_ms);
    std::future<StartingChart> chart = task.chart();
    task.window_system_up();
    task.window_shown();
    task.run();
    StartingChart start = chart.get();
    task.ready().get();
    task.checked().get();
    return start;
}

StartingChart start_with_password(
    const std::function<StartingChart()>& start,
    const std::function<std::optional<std::string>(const std::string& prompt)>& ask_password) {
    std::exception_ptr failure;
    try {
        return start();
    } catch (const StorePasswordNeeded& e) {
        if (e.refused) {
            throw;
        }
        failure = std::current_exception();
    }
    // A wrong password is asked for again, three tries in all.
    for (int tries = 1;; ++tries) {
        std::optional<ServerLogin> login;
        bool refused = false;
        try {
            std::rethrow_exception(failure);
        } catch (const StorePasswordNeeded& e) {
            login = e.login;
            refused = e.refused;
        } catch (...) {
        }
        if (!login || tries > PASSWORD_TRIES) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                throw std::runtime_error(trimmed(e.what()));
            }
        }
        std::string prompt = "Password of role \"" + login->role + "\" on the chart server " +
                             login->server + ", database \"" + login->dbname + "\":";
        if (refused) {
            prompt = "The password was not accepted (try " + std::to_string(tries) + " of " +
                     std::to_string(PASSWORD_TRIES) + ").\n" + prompt;
        }
        // Kept in memory only, by the store.
        const std::optional<std::string> password = ask_password(prompt);
        if (!password) {
            throw std::runtime_error("no password was given for the chart server");
        }
        try {
            StartingChart chart;
            chart.db = std::make_unique<Database>(
                Database::OnServer{server_conninfo().value_or(""), *password});
            chart.session_id = chart.db->get_or_create_session(DEFAULT_CHART);
            chart.annotations = chart.db->load_annotations(chart.session_id);
            return chart;
        } catch (...) {
            failure = std::current_exception();
        }
    }
}

}  // namespace quorvel
