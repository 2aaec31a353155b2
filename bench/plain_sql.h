/*
 * Wraps one prepared SQLite statement: values are bound, step moves row by row while the column
 * readers look at the current row, and a reset readies it for new values.
 */
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvel::bench {

// A statement through SQLite's C interface and nothing else: the floor that the
// program's own database code is measured against.
class PlainStatement {
  public:
    PlainStatement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    ~PlainStatement() { sqlite3_finalize(stmt_); }
    PlainStatement(const PlainStatement&) = delete;
    PlainStatement& operator=(const PlainStatement&) = delete;

    // Parameters count from 1, columns below from 0; SQLite takes a binding only before the first
    // step or after a reset.
    void bind(int n, std::int64_t value) { sqlite3_bind_int64(stmt_, n, value); }
    void bind(int n, const std::string& text) {
        // SQLITE_STATIC keeps the pointer without copying, so the caller's string must outlive the
        // steps that read it.
        sqlite3_bind_text(stmt_, n, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }

    // True while there is a row.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        return false;
    }
    void run() {
        while (step()) {
        }
        // Bindings survive the reset until replaced.
        sqlite3_reset(stmt_);
    }
    void reset() { sqlite3_reset(stmt_); }

    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // NULL becomes an empty string; the size is asked after the text because conversion sets
        // it: integer 120 gives 3 bytes.
        return data == nullptr
                   ? std::string()
                   : std::string(data,
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }

    // For reading columns of other kinds.
    sqlite3_stmt* handle() const { return stmt_; }

    // Null for a null.
    const char* text_or_null(int column) const {
        // The pointer lasts only until the next step, reset or finalize.
        return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    }
    int size(int column) const { return sqlite3_column_bytes(stmt_, column); }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quorvel::bench
