#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/annotation.h"

namespace quorvel {

// The whole map as one line of JSON: keys sorted at every level, ", " and ": "
// as separators, non-ASCII raw, only '"', '\\' and control characters escaped.
std::string snapshot_text(const AnnotationMap& annotations);

// Parses a snapshot back, members in text order (a repeated name keeps its first
// place and its last value). Anything that is not a JSON object gives an empty
// map; members whose value is not a record with text item_type and status are
// left out.
AnnotationMap parse_snapshot(const std::string& text);

// Number of distinct members when the text is a JSON object, else 0: one scan
// that checks the text as strictly as the JSON reader and builds nothing of its
// values.
std::size_t snapshot_member_count(std::string_view text);

}  // namespace quorvel
