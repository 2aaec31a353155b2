/*
 * Checks that a person is found by a loosely typed query. Each case folds name and query with
 * search_folded, then hands both to search_matches, which accepts the query anywhere in the name,
 * so "cois lef" hits across the blank between two words.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/search_text.h"

namespace quorvel {
namespace {

TEST(SearchText, CaseAndAccentsAreIgnored) {
    const struct {
        const char* name;
        const char* query;
        bool found;
    } cases[] = {
        {"M\u00fcller", "muller", true},        // precomposed ü
        {"Mu\u0308ller", "m\u00fcller", true},  // decomposed ü, precomposed query
        {"M\u00dcLLER, Anna", "muller", true},  // capital Ü
        {"Fran\u00e7ois Lef\u00e8vre", "cois lef", true},
        {"\u0141ukasz", "\u0142UKASZ", true},  // Ł has no decomposition, only a case
        {"Dvo\u0159\u00e1k", "DVORAK", true},
        {"\uff2d\uff55ller", "muller", true},  // full-width letters are compatibility forms
        {"Smith", "smyth", false},
        {"Anna", "anna maria", false},
        {"Anna", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.query);
        EXPECT_EQ(search_matches(search_folded(c.name), search_folded(c.query)), c.found);
    }
}

TEST(SearchText, BytesThatAreNoUtf8DoNotStopTheSearch) {
    // The literal is split because a hex escape takes in all hex digits after it, so \xff would
    // swallow the c and d.
    EXPECT_TRUE(search_matches(search_folded("ab\xff"
                                             "cd"),
                               search_folded("CD")));
}

}  // namespace
}  // namespace quorvel
