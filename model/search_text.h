#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// A name as searches compare it: compatibility-decomposed, without combining marks
// and case-folded, so that "muller" is found in "Müller" and "MULLER" alike.
std::string search_folded(std::string_view text);

// Whether `folded_text` contains `folded_query`, both from search_folded; an
// empty query is in every text.
bool search_matches(const std::string& folded_text, const std::string& folded_query);

}  // namespace quorvel
