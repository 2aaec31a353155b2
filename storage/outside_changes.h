#pragma once

#include <optional>
#include <string>

#include "model/annotation.h"

namespace quorvel {

// Where a store's changes by other programs show first: a socket that becomes
// readable when one is announced, or a file that they write.
struct ChangeWatch {
    int socket = -1;   // none: -1
    std::string file;  // none: empty
    // The watch may miss a change (a file system that reports none): look again
    // before any input is handled.
    bool look_at_input = false;
};

// What a look for other programs' changes found (Database::take_outside_changes).
struct OutsideChanges {
    // The shown chart as stored now, when it may have changed.
    std::optional<AnnotationMap> chart;
    // Another chart's history may have grown.
    bool history = false;
    // The shown chart's periodontal exams may have changed: read them again.
    bool exams = false;
    // The store connected anew since the last look: watch this instead, and what
    // was announced in between is gone (the chart above is read again).
    std::optional<ChangeWatch> watch_again;
    // The connection is gone: nothing is heard until it is made again.
    bool lost = false;
};

}  // namespace quorvel
