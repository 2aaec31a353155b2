#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// One exam of a chart as its list shows it.
struct ExamLine {
    std::int64_t id = 0;
    std::string taken_at, examiner;
    bool finished = false;
};

}  // namespace quorvel
