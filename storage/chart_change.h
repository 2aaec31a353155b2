#pragma once

#include <cstdint>

namespace quorvel {

// A change of a chart heard from the server.
struct ChartChange {
    std::int64_t session_id = 0;
    bool own = false;   // made on this store's own connection
    bool exam = false;  // of one of the chart's periodontal exams
};

}  // namespace quorvel
