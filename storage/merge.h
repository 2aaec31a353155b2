#pragma once

#include "model/annotation.h"

namespace quorvel {

// Puts this program's change on top of what is stored. Per item: what `mine`
// changed relative to `base` (changed, added or removed) wins; every other item
// keeps `theirs`. Items of `mine` come first in mine's order, then the rest of
// `theirs` in theirs' order, so that with base equal to theirs the result is
// exactly `mine`.
AnnotationMap merge(const AnnotationMap& base, const AnnotationMap& mine,
                    const AnnotationMap& theirs);

}  // namespace quorvel
