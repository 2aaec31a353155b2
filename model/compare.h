#pragma once

#include <string>
#include <vector>

#include "model/annotation.h"

namespace quorvel {

inline constexpr const char* NO_DIFFERENCES_TEXT = "No differences.";

// One item whose marking differs between two states of a chart.
struct ItemDifference {
    std::string key;
    // As a change from the earlier state to the later one is described:
    // "U3: Permanent → Milk (+Cavity)", "L5: removed", "UG2: added (Fulfilled)".
    std::string line;
};

// What differs from `earlier` to `later`, in the chart's item order. Keys that are
// not chart items are left out, as the chart shows them nowhere; notes that differ
// only in surrounding white space are the same note.
std::vector<ItemDifference> compare_charts(const AnnotationMap& earlier,
                                           const AnnotationMap& later);

}  // namespace quorvel
