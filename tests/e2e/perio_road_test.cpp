// The periodontal window in the real program: opened by its key, an exam
// started and typed by xdotool, every value in the store as soon as it is typed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "model/perio.h"
#include "storage/database.h"
#include "temp_dir.h"
#include "x_session.h"

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using perio::Field;
using perio::Site;

constexpr const char* MAIN_TITLE = "Quorvel - AutoSave";
// Bounds each single wait, not the whole test, so one test may take several times this long before
// it fails.
constexpr auto WAIT = 60s;

// Polls the condition, trying it at least once, and returns false only when a try has failed after
// the deadline. A slow condition can therefore overrun WAIT, and a late success still counts.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + WAIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(PerioRoadTest, AnExamTypedInTheRealWindowIsStoredAsItIsTyped) {
    XServer x;
    test_support::TempDir temp;
    const std::filesystem::path dir = temp.path();
    const std::filesystem::path db_path = dir / "Quorvel" / "quorvel.db";
    // Declared after the X server and the folder, so it is destroyed before both if an assertion
    // ends the test early.
    Program program(x, dir);
    const auto main_window = x.wait_for_window(MAIN_TITLE, WAIT);
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(x.wait_painted(*main_window, WAIT));
    ASSERT_TRUE(x.xdotool({"windowfocus", "--sync", std::to_string(*main_window)}));

    ASSERT_TRUE(x.xdotool({"key", "ctrl+k"}));
    // The chart name stands between two invisible Unicode marks, first strong isolate and pop
    // directional isolate. They are part of the title, so a search without them would not match.
    const std::string title = "Periodontal chart - \u2068default_chart\u2069";
    const auto window = x.wait_for_window(title, WAIT);
    ASSERT_TRUE(window) << "no window titled " << title;
    ASSERT_TRUE(x.wait_painted(*window, WAIT));
    ASSERT_TRUE(x.xdotool({"windowfocus", "--sync", std::to_string(*window)}));

    ASSERT_TRUE(x.xdotool({"key", "ctrl+n"}));
    std::int64_t exam_id = 0;
    // Typing waits until the exam is in the store. Each try opens the database anew, and 0 means
    // no exam has been stored yet.
    ASSERT_TRUE(eventually([&] {
        Database db(db_path.string());
        const std::vector<ExamLine> lines =
            db.list_exams(db.get_or_create_session("default_chart"));
        exam_id = lines.empty() ? 0 : lines.front().id;
        return exam_id != 0;
    }));

    // 18's facial side: three depths, then their margins, the last one above
    // the junction, and bleeding at the site typed last.
    ASSERT_TRUE(
        x.xdotool({"key", "--delay", "60", "3", "2", "plus", "4", "1", "0", "minus", "1", "b"}));
    // The keys in order: 3, 2 and plus 4 are the depths 3, 2 and 14, plus adding ten to the digit
    // after it. Then 1, 0 and minus 1 are the margins of the same three sites, and b marks the
    // bleeding at MB.
    perio::Exam expected;
    expected.tooth(18).sites[perio::site_index(Site::DB)] = {3, 1, false, false, false};
    expected.tooth(18).sites[perio::site_index(Site::B)] = {2, 0, false, false, false};
    expected.tooth(18).sites[perio::site_index(Site::MB)] = {14, -1, true, false, false};
    // Kept outside the lambda so that the failure message can show the last state read.
    perio::Exam stored;
    const bool reached = eventually([&] {
        Database db(db_path.string());
        stored = db.load_exam(exam_id);
        // Compares every tooth, so a value that landed on a wrong site fails as well. The exam's
        // other fields are left out because expected never sets them.
        return stored.teeth == expected.teeth;
    });
    // -99 stands for a value that is not stored.
    EXPECT_TRUE(reached) << "18 DB " << stored.tooth(18).sites[0].pd.value_or(-99) << " "
                         << stored.tooth(18).sites[0].rec.value_or(-99);

    // The periodontal window is still open here: closing the main window alone must end the
    // program with status 0.
    x.close_window(*main_window);
    EXPECT_EQ(program.wait_exit(WAIT), std::optional<int>(0));
}

// The README's picture of a filled exam, as the program shows it.
TEST(PerioRoadTest, ScreenshotsOfAFilledExam) {
    XServer x;
    test_support::TempDir temp;
    const std::filesystem::path dir = temp.path();
    {
        // The program has not run yet, so its data folder must be made first. The block closes
        // this connection before the program starts.
        std::filesystem::create_directories(dir / "Quorvel");
        Database db((dir / "Quorvel" / "quorvel.db").string());
        perio::Exam exam;
        exam.taken_at = "2026-03-12 09:40:00";
        exam.examiner = "anna";
        exam.tooth(18).missing = true;
        exam.tooth(36).implant = true;
        exam.tooth(16).mobility = 1;
        exam.tooth(16).furcation[static_cast<std::size_t>(perio::Entrance::B)] = 2;
        exam.tooth(46).furcation[static_cast<std::size_t>(perio::Entrance::L)] = 1;
        // Runs on across teeth and counts only the sites that get values. The patterns below
        // derive from it, so the picture has varied values that are the same in every run.
        int n = 0;
        for (int fdi : perio::TOOTH_CODES) {
            if (exam.tooth(fdi).missing) {
                continue;
            }
            for (perio::SiteValues& site : exam.tooth(fdi).sites) {
                ++n;
                const bool deep = fdi == 16 || fdi == 46 || fdi == 27;
                // Depths run from 4 to 7 on teeth 16, 46 and 27 and are 2 or 3 elsewhere. With n =
                // 21 on a deep tooth: depth 5, margin -1, plaque, no bleeding.
                site.pd = deep ? 4 + n % 4 : 2 + n % 2;
                // The test for five comes first, so n = 35 gives 2, not -1.
                site.rec = n % 5 == 0 ? 2 : (n % 7 == 0 ? -1 : 0);
                site.bop = deep && n % 2 == 0;
                site.sup = fdi == 46 && n % 3 == 0;
                site.plq = n % 4 == 1;
            }
        }
        // The inputs, so that the picture shows a proposal with its grade's reasons.
        exam.inputs.age = 52;
        exam.inputs.bone_loss_pct = 30;
        exam.inputs.smoking = perio::Smoking::under_10;
        db.create_exam(db.get_or_create_session("default_chart"), exam);
    }
    Program program(x, dir);
    const auto main_window = x.wait_for_window(MAIN_TITLE, WAIT);
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(x.wait_painted(*main_window, WAIT));
    ASSERT_TRUE(x.xdotool({"windowfocus", "--sync", std::to_string(*main_window)}));
    ASSERT_TRUE(x.xdotool({"key", "ctrl+k"}));
    const auto window = x.wait_for_window("Periodontal chart - \u2068default_chart\u2069", WAIT);
    ASSERT_TRUE(window);
    // Moved before its origin and size are read, as the picture is cut from the screen at those
    // coordinates.
    ASSERT_TRUE(x.xdotool({"windowmove", "--sync", std::to_string(*window), "0", "0"}));
    ASSERT_TRUE(x.wait_painted(*window, WAIT));
    const auto [ox, oy] = x.window_origin(*window);
    const auto [width, height] = x.window_size(*window);
    const char* out = std::getenv("QUORVEL_SCREENSHOT_DIR");
    // An unset or empty variable leaves the picture in the test's own folder.
    const std::filesystem::path png =
        (out != nullptr && *out != '\0' ? std::filesystem::path(out) : dir) / "perio.png";
    // 1100 is the width of the saved picture, whatever the window's own width.
    ASSERT_TRUE(x.save_png(ox, oy, width, height, 1100, png));
    x.close_window(*main_window);
    EXPECT_EQ(program.wait_exit(WAIT), std::optional<int>(0));
}

}  // namespace
}  // namespace quorvel::e2e
