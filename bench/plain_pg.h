#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::bench {

// The benchmark server's superuser connection string (QUORVEL_BENCH_SERVER, set
// by scripts/bench); empty when unset.
inline std::string bench_server() {
    const char* value = std::getenv("QUORVEL_BENCH_SERVER");
    return value != nullptr ? value : "";
}

// The same server and user on another database: libpq takes the last of a
// repeated setting.
inline std::string on_database(const std::string& server, const std::string& dbname) {
    return server + " dbname=" + dbname;
}

struct PgResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;

// A connection through libpq's C interface and nothing else: the floor that the
// server store is measured against.
class PlainPg {
  public:
    explicit PlainPg(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(conn_);
            PQfinish(conn_);
            throw std::runtime_error(message);
        }
    }
    ~PlainPg() { PQfinish(conn_); }
    PlainPg(const PlainPg&) = delete;
    PlainPg& operator=(const PlainPg&) = delete;

    PGconn* get() const { return conn_; }

    // Runs one or more statements in one exchange; the last one's result.
    PgResult exec(const std::string& sql) {
        return checked(PQexec(conn_, sql.c_str()), sql.c_str());
    }
    void prepare(const char* name, const char* sql) {
        checked(PQprepare(conn_, name, sql, 0, nullptr), sql);
    }
    PgResult exec_prepared(const char* name, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        for (const std::string& p : params) {
            values.push_back(p.c_str());
        }
        return checked(PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(),
                                      nullptr, nullptr, 0),
                       name);
    }

    // Throws with the server's message unless the result is a success.
    PgResult checked(PGresult* raw, const char* what) const {
        PgResult result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
            status != PGRES_PIPELINE_SYNC && status != PGRES_COPY_IN) {
            throw std::runtime_error(std::string(PQerrorMessage(conn_)) + " in: " + what);
        }
        return result;
    }

    // One statement of a pipelined transaction: a prepared one by its name, or,
    // with no name, the SQL text given as its only parameter.
    struct Piped {
        const char* name;
        std::vector<const char*> params;
    };
    // BEGIN, the statements and COMMIT sent at once and answered at one sync:
    // the floor of a save that is one exchange with the server.
    void pipelined_transaction(const std::vector<Piped>& statements, const char* what) {
        if (PQenterPipelineMode(conn_) != 1) {
            throw std::runtime_error(PQerrorMessage(conn_));
        }
        const auto send = [this](const Piped& s) {
            const int sent =
                s.name == nullptr
                    ? PQsendQueryParams(conn_, s.params[0], 0, nullptr, nullptr, nullptr, nullptr,
                                        0)
                    : PQsendQueryPrepared(conn_, s.name, static_cast<int>(s.params.size()),
                                          s.params.data(), nullptr, nullptr, 0);
            if (sent != 1) {
                throw std::runtime_error(PQerrorMessage(conn_));
            }
        };
        send({nullptr, {"BEGIN"}});
        for (const Piped& s : statements) {
            send(s);
        }
        send({nullptr, {"COMMIT"}});
        if (PQpipelineSync(conn_) != 1 || PQflush(conn_) != 0) {
            throw std::runtime_error(PQerrorMessage(conn_));
        }
        // Each statement's result, then the end of its results; then the sync's.
        for (std::size_t statement = 0; statement < statements.size() + 2; ++statement) {
            checked(PQgetResult(conn_), what);
            while (PGresult* more = PQgetResult(conn_)) {
                PQclear(more);
            }
        }
        checked(PQgetResult(conn_), what);
        PQexitPipelineMode(conn_);
    }

    // The rows of a COPY … FROM STDIN under way, in its text form.
    void put_copy_data(const std::string& data) {
        if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1) {
            throw std::runtime_error(PQerrorMessage(conn_));
        }
    }
    // Ends the COPY under way; throws with the server's message when it failed.
    void end_copy() {
        if (PQputCopyEnd(conn_, nullptr) != 1) {
            throw std::runtime_error(PQerrorMessage(conn_));
        }
        PgResult result(PQgetResult(conn_));
        const bool ok = PQresultStatus(result.get()) == PGRES_COMMAND_OK;
        while (PgResult(PQgetResult(conn_))) {
        }
        if (!ok) {
            throw std::runtime_error(PQerrorMessage(conn_));
        }
    }

  private:
    PGconn* conn_;
};

// A new empty database on the benchmark server, dropped first when a run before
// left it; its connection string.
inline std::string fresh_database(const std::string& server, const std::string& dbname) {
    PlainPg admin(server);
    admin.exec("SET client_min_messages = warning");
    admin.exec("DROP DATABASE IF EXISTS " + dbname);
    admin.exec("CREATE DATABASE " + dbname);
    return on_database(server, dbname);
}

}  // namespace quorvel::bench
