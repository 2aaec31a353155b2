// Roads through the real program in a real X window: Xvfb, xdotool, the database
// read afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "canvas/layout.h"
#include "exchange/chart_file.h"
#include "model/items.h"
#include "model/statuses.h"
#include "storage/database.h"
#include "x_session.h"

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* MAIN_TITLE = "Quorvel - AutoSave";
// Generous: the suite also runs under sanitizers.
constexpr auto WINDOW_WAIT = 60s;

// Focus steps from the chart-name entry (which has the focus at start-up) to
// each command button of the panel.
constexpr int TABS_TO_LOAD_EXISTING = 2;
constexpr int TABS_TO_VIEW_HISTORY = QUORVEL_TABS_TO_VIEW_HISTORY;
constexpr int TABS_TO_EXPORT = QUORVEL_TABS_TO_EXPORT;

Rgb8 rgb8(Rgb c) {
    return {c.r, c.g, c.b};
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RealWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { x_ = new XServer(); }
    static void TearDownTestSuite() {
        delete x_;
        x_ = nullptr;
    }

    void SetUp() override {
        char pattern[] = "/tmp/quorvel-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        program_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path db_path() const { return dir_ / "Quorvel" / "quorvel.db"; }

    // A database prepared before the program starts.
    std::unique_ptr<Database> prepare_db() {
        std::filesystem::create_directories(db_path().parent_path());
        return std::make_unique<Database>(db_path().string());
    }

    void start() {
        program_ = std::make_unique<Program>(*x_, dir_);
        const auto window = x_->wait_for_window(MAIN_TITLE, WINDOW_WAIT);
        ASSERT_TRUE(window) << "no window titled " << MAIN_TITLE;
        window_ = *window;
        find_canvas();
    }

    // The canvas is the gray20 area right of the panel; its top-left corner is the
    // origin of the chart's coordinates.
    void find_canvas() {
        const auto [ox, oy] = x_->window_origin(window_);
        const Rgb8 gray20{51, 51, 51};
        int cx = -1;
        for (int x = ox; x < ox + 1600; ++x) {
            if (x_->pixel(x, oy + 20) == gray20) {
                cx = x;
                break;
            }
        }
        ASSERT_GE(cx, 0) << "no canvas found";
        int cy = -1;
        for (int y = oy; y < oy + 100; ++y) {
            if (x_->pixel(cx + 2, y) == gray20) {
                cy = y;
                break;
            }
        }
        ASSERT_GE(cy, 0);
        canvas_x_ = cx;
        canvas_y_ = cy;
    }

    std::pair<int, int> screen_of(double x, double y) const {
        return {canvas_x_ + static_cast<int>(x), canvas_y_ + static_cast<int>(y)};
    }

    // A point of the item's fill clear of its text and outline.
    Rgb8 fill_of(const std::string& key) const {
        const ItemRef item = *parse_item_key(key);
        const Point c = item_center(item);
        const auto [x, y] =
            item.kind == ItemKind::tooth ? screen_of(c.x, c.y + 20) : screen_of(c.x + 15, c.y);
        return x_->pixel(x, y);
    }

    void click(const std::string& key, const char* button = "1") {
        const Point c = item_center(*parse_item_key(key));
        const auto [x, y] = screen_of(c.x, c.y);
        ASSERT_TRUE(x_->xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
        ASSERT_TRUE(x_->xdotool({"click", button}));
    }

    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args{"key", "--delay", "60"};
        args.insert(args.end(), names.begin(), names.end());
        ASSERT_TRUE(x_->xdotool(args));
    }
    void tabs(int count) { keys(std::vector<std::string>(count, "Tab")); }
    void type(const std::string& text) {
        ASSERT_TRUE(x_->xdotool({"type", "--delay", "30", text}));
    }

    void wait_gone(const std::string& title) {
        const auto end = std::chrono::steady_clock::now() + WINDOW_WAIT;
        while (x_->window_exists(title) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(x_->window_exists(title)) << title << " is still open";
        std::this_thread::sleep_for(200ms);
    }

    void expect_window(const std::string& title) {
        ASSERT_TRUE(x_->wait_for_window(title, WINDOW_WAIT)) << "no window " << title;
    }

    // Marks an item through the real note prompt.
    void mark(const std::string& key, const std::string& note) {
        click(key);
        expect_window("Add note");
        if (!note.empty()) {
            type(note);
        }
        keys({"Return"});
        wait_gone("Add note");
    }

    void close_and_expect_clean_exit() {
        x_->close_window(window_);
        const auto status = program_->wait_exit(WINDOW_WAIT);
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_EQ(*status, 0);
        program_.reset();
    }

    static XServer* x_;
    std::filesystem::path dir_;
    std::unique_ptr<Program> program_;
    unsigned long window_ = 0;
    int canvas_x_ = 0;
    int canvas_y_ = 0;
};

XServer* RealWindowTest::x_ = nullptr;

TEST_F(RealWindowTest, StartsDrawsMarksByMouseAndClosesCleanly) {
    start();
    EXPECT_EQ(x_->window_size(window_), std::make_pair(1600, 980));
    {
        Database db(db_path().string());
        EXPECT_EQ(db.list_sessions(), std::vector<std::string>{"default_chart"});
    }
    const Rgb8 unmarked = rgb8(STATUS_COLORS.at("unmarked"));
    for (const char* key :
         {"upper_tooth_1", "upper_tooth_8", "upper_space_9", "lower_tooth_16", "lower_space_5"}) {
        EXPECT_EQ(fill_of(key), unmarked) << key;
    }
    const auto [bx, by] = screen_of(620, 430);
    EXPECT_EQ(x_->pixel(bx, by), (Rgb8{51, 51, 51}));

    mark("upper_tooth_5", "loose");
    {
        Database db(db_path().string());
        const auto id = db.get_or_create_session("default_chart");
        const AnnotationMap stored = db.load_annotations(id);
        ASSERT_TRUE(stored.find("upper_tooth_5"));
        EXPECT_EQ(stored.find("upper_tooth_5")->status, "permanent");
        EXPECT_EQ(stored.find("upper_tooth_5")->note, "loose");
        const auto history = db.get_history_entries(id);
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].action_label, "U5: added (Permanent)");
    }
    EXPECT_EQ(fill_of("upper_tooth_5"), rgb8(STATUS_COLORS.at("permanent")));
    EXPECT_EQ(fill_of("upper_tooth_6"), unmarked);

    click("upper_tooth_5", "3");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fill_of("upper_tooth_5"), unmarked);
    close_and_expect_clean_exit();
}

TEST_F(RealWindowTest, ChooserLoadsThePickedChart) {
    {
        auto db = prepare_db();
        const auto alpha = db->get_or_create_session("Alpha");
        Annotation a;
        a.item_type = "space";
        a.status = "empty";
        AnnotationMap map;
        map.put("lower_space_8", a);
        db->save_annotations(alpha, map);
        db->get_or_create_session("zulu");
    }
    start();
    tabs(TABS_TO_LOAD_EXISTING);
    keys({"space"});
    expect_window("Choose chart");
    keys({"Down", "Tab", "space"});  // first name, then the Load button
    wait_gone("Choose chart");
    EXPECT_EQ(fill_of("lower_space_8"), rgb8(STATUS_COLORS.at("empty")));

    mark("lower_tooth_9", "");
    Database db(db_path().string());
    const AnnotationMap alpha = db.load_annotations(db.get_or_create_session("Alpha"));
    EXPECT_EQ(alpha.keys(), (std::vector<std::string>{"lower_space_8", "lower_tooth_9"}));
    EXPECT_TRUE(db.load_annotations(db.get_or_create_session("default_chart")).empty());
}

TEST_F(RealWindowTest, HistoryWindowRestoresAnEarlierState) {
    start();
    mark("upper_tooth_6", "");
    mark("upper_tooth_7", "");
    // The click left the focus on the canvas; the next Tab wraps to the entry.
    tabs(1 + TABS_TO_VIEW_HISTORY);
    keys({"space"});
    expect_window("History - default_chart");
    keys({"Down", "Down", "Tab", "Tab", "space"});  // second line, Restore Selected
    expect_window("History restored");
    keys({"Return"});
    wait_gone("History restored");

    Database db(db_path().string());
    const auto id = db.get_or_create_session("default_chart");
    EXPECT_EQ(db.load_annotations(id).keys(), std::vector<std::string>{"upper_tooth_6"});
    const auto history = db.get_history_entries(id);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].action_label, "Restored from history");
    EXPECT_EQ(fill_of("upper_tooth_7"), rgb8(STATUS_COLORS.at("unmarked")));
}

TEST_F(RealWindowTest, ExportsThroughTheSaveDialogAndImportsIntoAnotherChart) {
    AnnotationMap map;
    {
        auto db = prepare_db();
        Annotation a;
        a.item_type = "tooth";
        a.status = "wisdom";
        a.cavity = true;
        a.note = "caf\u00e9";
        map.put("upper_tooth_16", a);
        db->save_annotations(db->get_or_create_session("default_chart"), map);
    }
    start();
    const std::filesystem::path file = dir_ / "exported";
    tabs(TABS_TO_EXPORT);
    keys({"space"});
    expect_window("Export chart as JSON");
    type(file.string());
    keys({"Return"});
    wait_gone("Export chart as JSON");
    // The dialog's default suffix was added.
    const std::filesystem::path written = dir_ / "exported.json";
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_EQ(read_file(written), chart_file_text("default_chart", map));

    // Name the target chart, then Import JSON (the button before Clear and Export).
    keys({"shift+Tab", "shift+Tab", "shift+Tab"});
    keys({"space"});
    expect_window("Import chart from JSON");
    type(written.string());
    keys({"Return"});
    wait_gone("Import chart from JSON");
    // The entry still read "default_chart": the file went back into it.
    expect_window("Import complete");
    keys({"Return"});
    wait_gone("Import complete");

    Database db(db_path().string());
    const auto id = db.get_or_create_session("default_chart");
    EXPECT_EQ(db.load_annotations(id), map);
    EXPECT_EQ(db.get_history_entries(id).front().action_label, "Imported chart from JSON");
}

}  // namespace
}  // namespace quorvel::e2e
