#pragma once

#include "storage/server_link.h"

namespace quorvel {

// The table of the server store compiled into this binary or module.
const ServerLink& server_link_table();

}  // namespace quorvel
