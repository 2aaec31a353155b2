#pragma once

#include "model/annotation.h"

namespace quorvel {

// Puts this program's change on top of what is stored. `base` is the chart as
// this program last read it, `mine` the chart as it shows it now, `theirs` the
// chart as stored at the moment of the save. Per item, what this program changed
// since `base` (changed, added or removed) wins; every other item keeps `theirs`.
//
// Order of the result: first the items of `mine` that the result keeps, in
// mine's order; then the items only `theirs` has (added by another program), in
// theirs' order. So when nobody else wrote (`theirs` == `base`) the result is
// exactly `mine`, order included.
AnnotationMap merge(const AnnotationMap& base, const AnnotationMap& mine,
                    const AnnotationMap& theirs);

}  // namespace quorvel
