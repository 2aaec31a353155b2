// "Compare Exams..." in the real program: the README's picture of two exams
// of a chart compared, as the program shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "model/perio.h"
#include "storage/database.h"
#include "temp_dir.h"
#include "x_session.h"

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* MAIN_TITLE = "Quorvel - AutoSave";
// The limit for each single wait, not for the whole test.
constexpr auto WAIT = 60s;

// A mouth over three visits: the molars' pockets deepening and losing
// attachment, the front teeth steady.
perio::Exam visit(const std::string& taken_at, int year) {
    // The year is the number of the visit, 0 to 2, and not a calendar year. Nothing here is
    // random, so a site differs between visits only through it.
    perio::Exam exam;
    exam.taken_at = taken_at;
    exam.examiner = year == 2 ? "ben" : "anna";
    exam.finished = true;
    // The loop skips this tooth without counting its sites. It is missing at each visit, so n
    // stands for the same site in all three exams.
    exam.tooth(18).missing = true;
    exam.tooth(36).implant = true;
    int n = 0;
    for (const int fdi : perio::TOOTH_CODES) {
        if (exam.tooth(fdi).missing) {
            continue;
        }
        // The second digit of an FDI code counts from the midline, so 6, 7 and 8 are molars: 36 %
        // 10 = 6.
        const bool molar = fdi % 10 >= 6;
        for (perio::SiteValues& site : exam.tooth(fdi).sites) {
            ++n;
            const bool worse = molar && n % 3 != 1;
            // For a molar's site n = 8, where 8 % 3 = 2 marks it as worse, the depth is 2, 3 and 4
            // over the visits. For n = 4 it stays at 2.
            site.pd = 2 + n % 2 + (worse ? year + n % 2 : 0);
            // At that same site 8 the recession is 0, 0 and then 1, so depth and recession
            // together go 2, 3, 5.
            site.rec = n % 5 == 0 ? 1 : (worse && year == 2 && n % 4 == 0 ? 1 : 0);
            // The visit flips the parity: site 8 bleeds at visits 0 and 2, a worse site with odd n
            // only at visit 1.
            site.bop = worse && (n + year) % 2 == 0;
            site.plq = n % 4 == 1;
        }
    }
    return exam;
}

TEST(PerioCompareRoadTest, ScreenshotsOfAComparison) {
    XServer x;
    test_support::TempDir temp;
    const std::filesystem::path dir = temp.path();
    {
        // The block ends the test's own database object before the program opens the same file.
        std::filesystem::create_directories(dir / "Quorvel");
        Database db((dir / "Quorvel" / "quorvel.db").string());
        const std::int64_t chart = db.get_or_create_session("default_chart");
        db.create_exam(chart, visit("2022-03-08 09:10:00", 0));
        db.create_exam(chart, visit("2024-03-14 10:30:00", 1));
        db.create_exam(chart, visit("2026-03-12 09:40:00", 2));
    }
    Program program(x, dir);
    const auto main_window = x.wait_for_window(MAIN_TITLE, WAIT);
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(x.wait_painted(*main_window, WAIT));
    // Keys go to the window with the focus, so it is set and waited for before each shortcut.
    ASSERT_TRUE(x.xdotool({"windowfocus", "--sync", std::to_string(*main_window)}));
    ASSERT_TRUE(x.xdotool({"key", "ctrl+k"}));
    // The name in the title is wrapped in Unicode isolate marks, which the search text has to
    // include.
    const auto window = x.wait_for_window("Periodontal chart - \u2068default_chart\u2069", WAIT);
    ASSERT_TRUE(window);
    ASSERT_TRUE(x.wait_painted(*window, WAIT));
    ASSERT_TRUE(x.xdotool({"windowfocus", "--sync", std::to_string(*window)}));
    ASSERT_TRUE(x.xdotool({"key", "ctrl+shift+c"}));
    const auto compare = x.wait_for_window("Compare exams - \u2068default_chart\u2069", WAIT);
    ASSERT_TRUE(compare);
    // Moved before the origin is read, so the picture is cut out at the window's final place.
    ASSERT_TRUE(x.xdotool({"windowmove", "--sync", std::to_string(*compare), "0", "0"}));
    ASSERT_TRUE(x.wait_painted(*compare, WAIT));
    const auto [ox, oy] = x.window_origin(*compare);
    const auto [width, height] = x.window_size(*compare);
    const char* out = std::getenv("QUORVEL_SCREENSHOT_DIR");
    // The picture outlives the test only when the variable names a folder; otherwise it goes into
    // the test's temporary one.
    const std::filesystem::path png =
        (out != nullptr && *out != '\0' ? std::filesystem::path(out) : dir) / "perio-compare.png";
    ASSERT_TRUE(x.save_png(ox, oy, width, height, 1100, png));
    // Closing the main window alone must end the program, although the chart and comparison
    // windows were opened too.
    x.close_window(*main_window);
    EXPECT_EQ(program.wait_exit(WAIT), std::optional<int>(0));
}

}  // namespace
}  // namespace quorvel::e2e
