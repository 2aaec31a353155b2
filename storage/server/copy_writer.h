#pragma once

// The writing end's own connection, on libpq itself: the history goes in
// through one COPY ... FROM STDIN, which libpqxx 6 offers only as one string
// per row with its own escaping of every field.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::copying {

// libpq takes text parameters as C strings; the server's text holds no NUL.
const char* server_param(const std::optional<std::string_view>& text, std::string& holder);

// One field of COPY's text form.
void append_copy_text(std::string& out, std::optional<std::string_view> text);

// Failures are thrown as libpqxx's exceptions, as the rest of the copy's
// server work throws them.
class ServerWriter {
  public:
    explicit ServerWriter(const std::string& conninfo);
    ~ServerWriter() { PQfinish(conn_); }
    ServerWriter(const ServerWriter&) = delete;
    ServerWriter& operator=(const ServerWriter&) = delete;

    using Params = std::initializer_list<std::optional<std::string_view>>;

    // One statement; its first column of its first row, when it gives one.
    std::optional<std::string> run(const char* sql, Params params = {});

    // Rows of COPY's text form, each field escaped and written into a buffer
    // that goes out a megabyte at a time.
    void start_copy(const char* sql);
    bool copying() const { return copy_sql_ != nullptr; }
    void field(std::int64_t value) {
        separate();
        buffer_ += std::to_string(value);
    }
    void field(std::optional<std::string_view> text) {
        separate();
        append_copy_text(buffer_, text);
    }
    void end_row() {
        buffer_ += '\n';
        first_field_ = true;
        if (buffer_.size() >= COPY_BUFFER_BYTES) {
            flush();
        }
    }
    // A whole COPY of rows already in its text form; `rows` is left empty.
    void copy_all(const char* sql, std::string& rows);
    void end_copy();

  private:
    static constexpr std::size_t COPY_BUFFER_BYTES = 1 << 20;

    void separate() {
        if (!first_field_) {
            buffer_ += '\t';
        }
        first_field_ = false;
    }
    void flush();
    void check(PGresult* r, const char* sql, ExecStatusType good, ExecStatusType also_good);
    [[noreturn]] void fail(const char* sql);

    PGconn* conn_;
    const char* copy_sql_ = nullptr;
    std::string buffer_;
    bool first_field_ = true;
};

}  // namespace quorvel::copying
