#pragma once

#include <cstdint>

namespace quorvel {

// A change of a chart heard from the server.
struct ChartChange {
    std::int64_t session_id = 0;
    bool own = false;  // made on this store's own connection
};

}  // namespace quorvel
