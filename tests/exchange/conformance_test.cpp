/*
 * Runs read_text over a directory of JSON documents and takes the expected outcome from the prefix
 * of the file name, so the reader's grammar is measured against a public suite.
 */
#include <gtest/gtest.h>

#include "exchange_support.h"

namespace quorvel {
namespace {

using test_support::read_bytes;
using test_support::read_text;

// JSONTestSuite: y_ documents must be read, n_ documents refused, i_ documents
// either way, and none may crash or hang.
TEST(JsonConformance, AcceptsValidAndRefusesInvalidDocuments) {
    const std::filesystem::path dir =
        std::filesystem::path(QUORVEL_TESTDATA_DIR) / "jsontestsuite" / "test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;

    // An empty directory would pass the loop without a single check; these two flags make that a
    // failure.
    bool seen_y = false;
    bool seen_n = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const ImportResult result = read_text(read_bytes(entry.path()));
        if (name.rfind("y_", 0) == 0) {
            seen_y = true;
            // A valid document need not be a chart, so not_object and no_annotations pass here
            // too.
            EXPECT_NE(result.error, ImportError::unreadable) << result.description;
        } else if (name.rfind("n_", 0) == 0) {
            seen_n = true;
            EXPECT_EQ(result.error, ImportError::unreadable);
            EXPECT_FALSE(result.description.empty());
        }
    }
    EXPECT_TRUE(seen_y && seen_n) << "no test documents in " << dir;
}

}  // namespace
}  // namespace quorvel
