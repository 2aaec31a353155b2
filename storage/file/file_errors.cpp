/*
 * Sorts an SQLite exception by its primary result code into a damaged file, a busy store or
 * neither.
 */
#include "storage/file/file_errors.h"

#include <sqlite3.h>

#include <exception>

#include "storage/store_errors.h"

namespace quorvel {

void throw_as_store_error(const SQLite::Exception& e) {
    // An exception built without a connection has no extended code (-1).
    const int extended = e.getExtendedErrorCode();
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5,
    // SQLITE_BUSY.
    switch ((extended >= 0 ? extended : e.getErrorCode()) & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            std::throw_with_nested(DamagedFile(e.what()));
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            std::throw_with_nested(StoreBusy(e.what()));
        default:
            throw;
    }
}

}  // namespace quorvel
