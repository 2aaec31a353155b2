#pragma once

#include <SQLiteCpp/Exception.h>

namespace quorvel {

// Within a handler of `e`: throws it as the store error it is (storage/
// store_errors.h), with `e` nested, or rethrows it as it is when it is none.
[[noreturn]] void throw_as_store_error(const SQLite::Exception& e);

}  // namespace quorvel
