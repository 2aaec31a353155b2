#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::copying {

// XXH64 with seed 0: what the verification compares snapshots by, so that it
// keeps eight bytes per history row instead of the text. Eight bytes a step:
// the hashing of both passes costs little beside reading the rows.
std::uint64_t xxh64(std::string_view text);

}  // namespace quorvel::copying
