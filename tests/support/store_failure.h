#pragma once

#include <SQLiteCpp/Exception.h>

#include <exception>

namespace quorvel::test_support {

// The SQLite result code of the failure a store error holds nested; -1 when it
// holds none.
inline int nested_sqlite_code(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const SQLite::Exception& inner) {
        return inner.getErrorCode();
    } catch (...) {
    }
    return -1;
}

}  // namespace quorvel::test_support
