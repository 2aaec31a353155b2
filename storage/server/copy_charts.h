#pragma once

#include <string>

#include "storage/copy.h"

namespace quorvel {

// copy_charts with the server store at hand: the table's entry, for a copy
// with a server at either end (two files are copied as copy_charts does).
CopyReport copy_with_server(const std::string& from, const std::string& to,
                            const CopyOptions& options);

}  // namespace quorvel
