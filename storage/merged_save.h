#pragma once

#include <exception>

#include "model/annotation.h"

namespace quorvel {

// The outcome of a save merged with what was stored.
struct MergedSave {
    // The chart as it is now stored.
    AnnotationMap stored;
    // Why the history row could not be written; null when it was. The chart is
    // stored either way.
    std::exception_ptr history_failure;
};

}  // namespace quorvel
