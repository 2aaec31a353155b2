#pragma once

// Connecting to the server within a command's deadline, and the watchdog that
// ends a command the server never answers.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "storage/server/server_store.h"

typedef struct pg_conn PGconn;

namespace quorvel {

using Clock = std::chrono::steady_clock;
// libpq's words for a connection not made in time.
extern const char* const TIMED_OUT;

// A connection made, or the reason why not, within `deadline` when there is one
// and within libpq's connect_timeout (which PQconnectPoll leaves to its caller).
// Throws PasswordNeeded, PasswordRefused or pqxx::broken_connection.
PGconn* connect_within(const std::string& options, std::optional<Clock::time_point> deadline);

// Ends a command that the server never answers, where its own time-out cannot
// fire (a frozen server process, a stalled disk, a peer that acknowledges and
// says nothing): at the command's deadline the socket is shut down, and libpq,
// waiting on it, fails as for a lost connection, which the next command makes
// again.
class ServerStore::Watchdog {
  public:
    explicit Watchdog(bool needed) {
        if (needed) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(int socket, const std::optional<Clock::time_point>& deadline) {
        if (!deadline) {
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        socket_ = socket;
        deadline_ = *deadline;
        wake_.notify_one();
    }
    // Under the lock: once this returns the socket is never touched, even if
    // libpq closes it and the number is used again.
    void disarm() {
        const std::lock_guard<std::mutex> lock(mutex_);
        socket_ = -1;
    }
    // Whether a socket was shut since the flag was last cleared.
    std::atomic<bool> fired{false};

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (socket_ < 0) {
                wake_.wait(lock);
            } else if (Clock::now() >= deadline_) {
                ::shutdown(socket_, SHUT_RDWR);
                socket_ = -1;
                fired = true;
            } else {
                wake_.wait_until(lock, deadline_);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    int socket_ = -1;
    Clock::time_point deadline_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quorvel
