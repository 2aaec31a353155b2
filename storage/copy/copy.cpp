// The copy's entry: two files are copied here, in-process; a copy with a
// server at either end is the server store's (storage/server/copy_charts.cpp),
// reached through its table, so that a copy between files never loads the
// PostgreSQL client.
#include "storage/copy.h"

#include "storage/copy/file_source.h"
#include "storage/copy/file_target.h"
#include "storage/copy/run.h"
#include "storage/server_link.h"

namespace quorvel {

std::string quoted(const std::string& name) {
    std::string out = "'";
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

std::string first_line(const std::string& message) {
    std::string line = message.substr(0, message.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

namespace copying {

CopyReport copy_between_files(const std::string& from, const std::string& to,
                              const CopyOptions& options) {
    return copy_between<FileSource, FileTarget>(from, to, options);
}

}  // namespace copying

CopyReport copy_charts(const std::string& from, const std::string& to, const CopyOptions& options) {
    if (!is_connection_string(from) && !is_connection_string(to)) {
        return copying::copy_between_files(from, to, options);
    }
    return server_link().copy_with_server(from, to, options);
}

}  // namespace quorvel
