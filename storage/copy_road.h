#pragma once

#include <string>

#include "storage/copy.h"

namespace quorvel {

// copy_charts as the program runs it: through the server store's table, where
// the copy is linked with the PostgreSQL client (see storage/server_link.h).
CopyReport copy_store(const std::string& from, const std::string& to,
                      const CopyOptions& options = {});

}  // namespace quorvel
