#pragma once

#include <string>

#include "model/annotation.h"

namespace quorvel {

// One line describing how an item's marking changed, such as
// "U3: added (Permanent) (+Cavity)" or "L5: Permanent → Milk (-Cavity) (note added)".
// Either record may be null, not both.
std::string describe_change(const std::string& label, const Annotation* old_ann,
                            const Annotation* new_ann);

}  // namespace quorvel
