/*
 * Wraps one libpq connection that either runs single statements or streams rows through a COPY. A
 * COPY goes from start_copy through fields and row ends, or a ready text in copy_all, to end_copy;
 * copy_sql_ is set for just that time and names the statement in errors. Rows gather in buffer_
 * and leave through flush, while check and fail turn libpq's failures into libpqxx exceptions.
 */
#include "storage/server/copy_writer.h"

#include <stdexcept>
#include <vector>

#include <pqxx/except>

namespace quorvel::copying {

namespace {

struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, Clear>;

}  // namespace

// The pointer returned belongs to holder and is good only while holder is neither changed nor
// moved. A missing text gives a null pointer, which libpq sends as SQL NULL.
const char* server_param(const std::optional<std::string_view>& text, std::string& holder) {
    if (!text) {
        return nullptr;
    }
    if (text->find('\0') != std::string_view::npos) {
        throw std::invalid_argument("the server cannot store a text that holds a NUL character");
    }
    holder.assign(text->data(), text->size());
    return holder.c_str();
}

void append_copy_text(std::string& out, std::optional<std::string_view> text) {
    if (!text) {
        out += "\\N";
        return;
    }
    if (text->find('\0') != std::string_view::npos) {
        throw std::invalid_argument("the server cannot store a text that holds a NUL character");
    }
    // Plain stretches are appended whole, from marking where the next begins. For a, tab, b the
    // tab at 1 appends a and the escape, from becomes 2, and b follows after the loop.
    std::size_t from = 0;
    for (std::size_t n = 0; n < text->size(); ++n) {
        const char c = (*text)[n];
        const char* escaped = c == '\\'   ? "\\\\"
                              : c == '\t' ? "\\t"
                              : c == '\n' ? "\\n"
                              : c == '\r' ? "\\r"
                                          : nullptr;
        if (escaped != nullptr) {
            out.append(text->data() + from, n - from);
            out += escaped;
            from = n + 1;
        }
    }
    out.append(text->data() + from, text->size() - from);
}

// The server side of TO on libpq itself: the history goes in through one
// COPY ... FROM STDIN, which libpqxx 6 offers only as one string per row with

ServerWriter::ServerWriter(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    // The destructor will not run after this throw, so the connection is freed here, once its
    // message has been copied out.
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        const std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
        PQfinish(conn_);
        throw pqxx::broken_connection(message);
    }
}

std::optional<std::string> ServerWriter::run(const char* sql, Params params) {
    std::vector<std::string> held;
    std::vector<const char*> values;
    // Without the reserve, a growing vector would move its strings, and pointers to short texts
    // stored inside them would dangle.
    held.reserve(params.size());
    for (const auto& p : params) {
        values.push_back(server_param(p, held.emplace_back()));
    }
    const Result r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                nullptr, nullptr, 0));
    check(r.get(), sql, PGRES_TUPLES_OK, PGRES_COMMAND_OK);
    // A null in the first column comes back as an empty string; nullopt means there was no row.
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0) {
        return std::string(PQgetvalue(r.get(), 0, 0),
                           static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
    }
    return std::nullopt;
}

void ServerWriter::start_copy(const char* sql) {
    const Result r(PQexec(conn_, sql));
    check(r.get(), sql, PGRES_COPY_IN, PGRES_COPY_IN);
    // Set only after the server accepted the COPY, so a refused one leaves copying() false. The
    // pointer is kept, not the text, so sql must outlive the COPY.
    copy_sql_ = sql;
}

void ServerWriter::copy_all(const char* sql, std::string& rows) {
    start_copy(sql);
    // Hands the text over without copying it; buffer_ is empty here, as no COPY was under way.
    buffer_.swap(rows);
    end_copy();
    rows.clear();
}

void ServerWriter::end_copy() {
    flush();
    if (PQputCopyEnd(conn_, nullptr) != 1) {
        fail(copy_sql_);
    }
    const char* sql = copy_sql_;
    // Cleared before the result is checked, so copying() is false even if the server rejects the
    // rows, which may show only in this result.
    copy_sql_ = nullptr;
    const Result r(PQgetResult(conn_));
    check(r.get(), sql, PGRES_COMMAND_OK, PGRES_COMMAND_OK);
    // libpq accepts a new command only after PQgetResult has returned null.
    while (PGresult* rest = PQgetResult(conn_)) {
        PQclear(rest);
    }
}

void ServerWriter::flush() {
    if (!buffer_.empty() &&
        PQputCopyData(conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
        fail(copy_sql_);
    }
    buffer_.clear();
}

void ServerWriter::check(PGresult* r, const char* sql, ExecStatusType good,
                         ExecStatusType also_good) {
    // libpq may return no result at all, for instance when memory runs out; that counts as a
    // failure.
    const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status == good || status == also_good) {
        return;
    }
    if (PQstatus(conn_) == CONNECTION_BAD) {
        fail(sql);
    }
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    throw pqxx::sql_error(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_), sql, state);
}

// For libpq calls that give no result to inspect, so the message comes from the connection.
void ServerWriter::fail(const char* sql) {
    if (PQstatus(conn_) == CONNECTION_BAD) {
        throw pqxx::broken_connection(PQerrorMessage(conn_));
    }
    throw pqxx::sql_error(PQerrorMessage(conn_), sql ? sql : "");
}

}  // namespace quorvel::copying
