#include "storage/server/connect.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <pqxx/except>

#include "storage/server/server_store.h"

namespace quorvel {

const char* const TIMED_OUT = "timeout expired";

namespace {

std::string without_line_break(std::string message) {
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    return message;
}

// What a refusal names: the role, the server and the database, as connected to.
ServerLogin login_of(PGconn* conn) {
    const auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    ServerLogin login;
    login.role = text(PQuser(conn));
    login.server = text(PQhost(conn)) + ":" + text(PQport(conn));
    login.dbname = text(PQdb(conn));
    return login;
}

}  // namespace

// A connection made, or the reason why not, within `deadline` when there is one
// and within libpq's connect_timeout (which PQconnectPoll leaves to its caller).
PGconn* connect_within(const std::string& options, std::optional<Clock::time_point> deadline) {
    PGconn* conn = PQconnectStart(options.c_str());
    if (conn == nullptr) {
        throw std::bad_alloc();
    }
    if (PQconninfoOption* used = PQconninfo(conn)) {
        for (const PQconninfoOption* o = used; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
                const int seconds = std::atoi(o->val);
                if (seconds > 0) {
                    // libpq's least, as PQconnectdb keeps it.
                    const auto own = Clock::now() + std::chrono::seconds(std::max(seconds, 2));
                    deadline = deadline ? std::min(*deadline, own) : own;
                }
            }
        }
        PQconninfoFree(used);
    }
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
        pollfd fd{PQsocket(conn),
                  static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int wait = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        const int ready = fd.fd < 0 ? 1 : ::poll(&fd, 1, wait);
        if (ready == 0) {
            PQfinish(conn);
            throw pqxx::broken_connection(TIMED_OUT);
        }
        if (ready < 0 && errno != EINTR) {
            PQfinish(conn);
            throw pqxx::broken_connection(std::string("poll: ") + std::strerror(errno));
        }
        if (ready > 0) {
            state = PQconnectPoll(conn);
        }
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = without_line_break(PQerrorMessage(conn));
        const bool needs_password = PQconnectionNeedsPassword(conn) != 0;
        // A password was sent and the server said no to it (libpq gives no code
        // for a refusal at log-in; the server's text is English unless its
        // lc_messages says otherwise).
        const bool refused = PQconnectionUsedPassword(conn) != 0 &&
                             message.find("password authentication failed") != std::string::npos;
        const ServerLogin login = login_of(conn);
        PQfinish(conn);
        if (needs_password) {
            throw PasswordNeeded(message, login);
        }
        if (refused) {
            throw PasswordRefused(message, login);
        }
        throw pqxx::broken_connection(message);
    }
    return conn;
}

}  // namespace quorvel
