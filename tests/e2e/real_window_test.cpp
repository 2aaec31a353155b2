// Roads through the real program in a real X window: Xvfb, xdotool, the database
// read afterwards.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "a11y_session.h"
#include "canvas/layout.h"
#include "exchange/chart_file.h"
#include "model/change.h"
#include "model/items.h"
#include "model/statuses.h"
#include "pdf_tools.h"
#include "pg_cluster.h"
#include "storage/database.h"
#include "temp_dir.h"
#include "x_session.h"

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;

const auto* const cluster_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::PgClusterEnvironment);

constexpr const char* MAIN_TITLE = "Quorvel - AutoSave";
// Generous: the suite also runs under sanitizers.
constexpr auto WINDOW_WAIT = 60s;

// Focus steps in tooth mode from the canvas (focused by a click on empty canvas)
// to the panel's controls; Tab visits only the checked radio button of a group.
constexpr int TABS_TO_ENTRY = 1;
constexpr int TABS_TO_LOAD_EXISTING = 3;
constexpr int TABS_TO_VIEW_HISTORY = 11;
constexpr int TABS_TO_IMPORT = 12;
constexpr int TABS_TO_EXPORT = 14;

Rgb8 rgb8(Rgb c) {
    return {c.r, c.g, c.b};
}

using test_support::read_bytes;

class RealWindowTest : public ::testing::Test {
  protected:
    // The server is started by the first test rather than in SetUpTestSuite: a
    // failure there would have every test reported as skipped, not failed.
    void SetUp() override {
        if (x_ == nullptr) {
            x_ = new XServer();
        }
    }
    static void TearDownTestSuite() {
        delete x_;
        x_ = nullptr;
    }

    void TearDown() override { program_.reset(); }

    std::filesystem::path db_path() const { return dir_ / "Quorvel" / "quorvel.db"; }

    // The store the programs use: the local file unless use_server() was called.
    std::unique_ptr<Database> open_store() const {
        if (!server_conninfo_.empty()) {
            return std::make_unique<Database>(Database::OnServer{server_conninfo_, {}});
        }
        return std::make_unique<Database>(db_path().string());
    }
    // A fresh database on this binary's own cluster; its connection string.
    std::string use_server() {
        test_support::PgCluster& cluster = test_support::PgCluster::shared();
        server_conninfo_ = cluster.conninfo(cluster.create_database());
        return server_conninfo_;
    }
    void expect_marking_reaches_the_other_window(const Environment& environment);

    // A database prepared before the program starts.
    std::unique_ptr<Database> prepare_db() {
        std::filesystem::create_directories(db_path().parent_path());
        return std::make_unique<Database>(db_path().string());
    }

    void start(const Environment& environment = {}) {
        program_ = std::make_unique<Program>(*x_, dir_, environment);
        const auto window = x_->wait_for_window(MAIN_TITLE, WINDOW_WAIT);
        ASSERT_TRUE(window) << "no window titled " << MAIN_TITLE;
        window_ = *window;
        // A window is mapped before its first paint: under load the canvas may
        // show a moment later.
        eventually([&] { return canvas_shown(); });
        find_canvas();
    }

    bool canvas_shown() const {
        const auto [ox, oy] = x_->window_origin(window_);
        int run = 0;
        for (const Rgb8& pixel : x_->pixels(ox, oy + 60, 1600, 1)) {
            run = pixel == Rgb8{51, 51, 51} ? run + 1 : 0;
            if (run == 40) {
                return true;
            }
        }
        return false;
    }

    // The canvas is the gray20 area right of the panel and below the menu bar; its
    // top-left corner is the origin of the chart's coordinates. A long run of
    // gray20 tells it from the odd text pixel of that shade.
    void find_canvas() {
        constexpr int RUN = 40;
        const Rgb8 gray20{51, 51, 51};
        const auto [ox, oy] = x_->window_origin(window_);
        const auto first_run = [&](const std::vector<Rgb8>& line) {
            int run = 0;
            for (int i = 0; i < static_cast<int>(line.size()); ++i) {
                run = line[i] == gray20 ? run + 1 : 0;
                if (run == RUN) {
                    return i - RUN + 1;
                }
            }
            return -1;
        };
        const int cx = first_run(x_->pixels(ox, oy + 60, 1600, 1));
        ASSERT_GE(cx, 0) << "no canvas found";
        const int cy = first_run(x_->pixels(ox + cx + 5, oy, 1, 200));
        ASSERT_GE(cy, 0);
        canvas_x_ = ox + cx;
        canvas_y_ = oy + cy;
    }

    std::pair<int, int> screen_of(double x, double y) const {
        return {canvas_x_ + static_cast<int>(x), canvas_y_ + static_cast<int>(y)};
    }

    // A point of the item's fill clear of its text and outline.
    Rgb8 fill_of(const std::string& key) const {
        const ItemRef item = *parse_item_key(key);
        const Point c = item_center(item);
        // Towards the mouth's centre for a tooth: its gum space lies outwards.
        const double dy = item.arch == Arch::upper ? 20 : -20;
        const auto [x, y] =
            item.kind == ItemKind::tooth ? screen_of(c.x, c.y + dy) : screen_of(c.x + 15, c.y);
        return x_->pixel(x, y);
    }

    // The program finishes its work after a dialog has gone, so what follows from
    // an action is waited for rather than expected at once.
    static bool eventually(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + WINDOW_WAIT;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    void expect_fill(const std::string& key, Rgb colour) {
        eventually([&] { return fill_of(key) == rgb8(colour); });
        EXPECT_EQ(fill_of(key), rgb8(colour)) << key;
    }

    // Waits until the chart has that many history rows: the row is written last.
    void wait_for_history(const std::string& chart, std::size_t rows) {
        const bool reached = eventually([&] {
            const std::unique_ptr<Database> db = open_store();
            return db->get_history_entries(db->get_or_create_session(chart)).size() >= rows;
        });
        ASSERT_TRUE(reached) << chart << " never reached " << rows << " history rows";
    }

    // xdotool's --sync waits for the pointer to move, so a move onto the place where
    // it already is would wait in vain.
    void move_pointer(int x, int y) {
        if (pointer_ == std::make_pair(x, y)) {
            return;
        }
        ASSERT_TRUE(x_->xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
        pointer_ = {x, y};
    }

    void click(const std::string& key, const char* button = "1") {
        const Point c = item_center(*parse_item_key(key));
        const auto [x, y] = screen_of(c.x, c.y);
        move_pointer(x, y);
        ASSERT_TRUE(x_->xdotool({"click", button}));
    }

    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args{"key", "--delay", "60"};
        args.insert(args.end(), names.begin(), names.end());
        ASSERT_TRUE(x_->xdotool(args));
    }
    // Puts the focus on a control of the panel, counted from the canvas.
    void focus_panel(int tabs) {
        const auto [x, y] = screen_of(620, 430);  // empty canvas
        move_pointer(x, y);
        ASSERT_TRUE(x_->xdotool({"click", "1"}));
        keys(std::vector<std::string>(tabs, "Tab"));
    }
    void press_panel(int tabs) {
        focus_panel(tabs);
        keys({"space"});
    }
    // Clicks at a point of a secondary window, relative to its top-left corner.
    void click_in(unsigned long window, int x, int y) {
        const auto [ox, oy] = x_->window_origin(window);
        const auto [width, height] = x_->window_size(window);
        move_pointer(ox + x, oy + y);
        ASSERT_TRUE(x_->xdotool({"click", "1"}));
        // Where the window was drawn as the click left it (a line selected, a
        // button up, or what it covered when the click closed it).
        x_->wait_still(ox, oy, width, height, WINDOW_WAIT);
    }
    // Selects a line of a history window's list: a click on the first line, then
    // Down to the line. Lines are as high as the fonts make them, so no line but
    // the first is clicked at a fixed pixel; keys reach the list in their order.
    void select_line(unsigned long window, int row) {
        click_in(window, 100, 57);
        if (row > 0) {
            keys(std::vector<std::string>(static_cast<std::size_t>(row), "Down"));
        }
    }
    void type(const std::string& text) {
        ASSERT_TRUE(x_->xdotool({"type", "--delay", "30", text}));
    }

    void wait_gone(const std::string& title) {
        const auto end = std::chrono::steady_clock::now() + WINDOW_WAIT;
        while (x_->window_exists(title) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(x_->window_exists(title)) << title << " is still open";
        // What the window covered drawn again.
        const auto [ox, oy] = x_->window_origin(window_);
        const auto [width, height] = x_->window_size(window_);
        x_->wait_still(ox, oy, width, height, WINDOW_WAIT);
    }

    // Waits for a window and gives it the keyboard: there is no window manager.
    unsigned long expect_window(const std::string& title) {
        const auto window = x_->wait_for_window(title, WINDOW_WAIT);
        EXPECT_TRUE(window) << "no window " << title;
        if (!window) {
            return 0;
        }
        EXPECT_TRUE(x_->xdotool({"windowfocus", "--sync", std::to_string(*window)}));
        return *window;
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
        park_pointer();
    }

    // Marks an item through the real note prompt while saving fails: the error box
    // comes, and once it is closed the program goes on.
    void mark_expecting_error(const std::string& key) {
        mark(key, "");
        expect_window("Error");
        keys({"Return"});
        wait_gone("Error");
        EXPECT_FALSE(program_->wait_exit(std::chrono::milliseconds(0)));
    }

    // Off the items, so that no outline or tooltip covers what is checked next.
    void park_pointer() {
        const auto [x, y] = screen_of(1250, 900);
        move_pointer(x, y);
        // The tooltip gone and the item's outline with it.
        EXPECT_TRUE(eventually([&] { return !x_->popup_shown(); })) << "a tooltip stays";
        const auto [ox, oy] = x_->window_origin(window_);
        const auto [width, height] = x_->window_size(window_);
        x_->wait_still(ox, oy, width, height, WINDOW_WAIT);
    }

    // Whether the running program has the library mapped.
    bool maps(const char* library) const {
        std::ifstream maps("/proc/" + std::to_string(program_->pid()) + "/maps");
        const std::string text((std::istreambuf_iterator<char>(maps)),
                               std::istreambuf_iterator<char>());
        return text.find(library) != std::string::npos;
    }

    void close_and_expect_clean_exit() {
        x_->close_window(window_);
        const auto status = program_->wait_exit(WINDOW_WAIT);
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_EQ(*status, 0);
        program_.reset();
    }

    static XServer* x_;
    std::string server_conninfo_;
    test_support::TempDir temp_dir_;
    const std::filesystem::path dir_ = temp_dir_.path();
    std::unique_ptr<Program> program_;
    unsigned long window_ = 0;
    int canvas_x_ = 0;
    int canvas_y_ = 0;
    static std::pair<int, int> pointer_;  // the server's, kept across tests
};

std::pair<int, int> RealWindowTest::pointer_{-1, -1};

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
    wait_for_history("default_chart", 1);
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
    expect_fill("upper_tooth_5", STATUS_COLORS.at("permanent"));
    EXPECT_EQ(fill_of("upper_tooth_6"), unmarked);

    click("upper_tooth_5", "3");
    park_pointer();
    expect_fill("upper_tooth_5", STATUS_COLORS.at("unmarked"));
    close_and_expect_clean_exit();
}

// Two programs on one store: the window nobody touches shows the other's
// marking, told by the store alone.
void RealWindowTest::expect_marking_reaches_the_other_window(const Environment& environment) {
    start(environment);
    const unsigned long first = window_;
    const auto [first_x, first_y] = x_->window_origin(first);
    const int first_canvas_x = canvas_x_;
    const int first_canvas_y = canvas_y_;
    // Off both windows, so that neither gets pointer input but by the clicks below.
    ASSERT_TRUE(x_->xdotool({"mousemove", "--sync", "1910", "1070"}));
    pointer_ = {1910, 1070};

    Program second(*x_, dir_, environment);
    const auto other = x_->wait_for_window_besides(MAIN_TITLE, first, WINDOW_WAIT);
    ASSERT_TRUE(other) << "no second window";
    // Mostly beyond the screen's right edge: its panel and the left end of its chart
    // stay in view, and so does the first window's chart up to there.
    ASSERT_TRUE(x_->xdotool({"windowmove", "--sync", std::to_string(*other), "1220", "0"}));
    const auto [second_x, second_y] = x_->window_origin(*other);
    ASSERT_EQ(second_x, 1220);
    canvas_x_ = second_x + (first_canvas_x - first_x);
    canvas_y_ = second_y + (first_canvas_y - first_y);
    // Below its centre: the gum space's box covers the centre of the first tooth.
    const Point u1 = item_center(*parse_item_key("upper_tooth_1"));
    const auto [u1_x, u1_y] = screen_of(u1.x, u1.y + 20);
    move_pointer(u1_x, u1_y);
    ASSERT_TRUE(x_->xdotool({"click", "1"}));
    expect_window("Add note");
    keys({"Return"});
    wait_gone("Add note");
    wait_for_history("default_chart", 1);
    expect_fill("upper_tooth_1", STATUS_COLORS.at("permanent"));

    canvas_x_ = first_canvas_x;
    canvas_y_ = first_canvas_y;
    expect_fill("upper_tooth_1", STATUS_COLORS.at("permanent"));
    EXPECT_EQ(fill_of("upper_tooth_2"), rgb8(STATUS_COLORS.at("unmarked")));
    {
        const std::unique_ptr<Database> db = open_store();
        EXPECT_EQ(db->get_history_entries(db->get_or_create_session("default_chart")).size(), 1u);
    }

    x_->close_window(*other);
    const auto status = second.wait_exit(WINDOW_WAIT);
    ASSERT_TRUE(status) << "the second program did not end";
    EXPECT_EQ(*status, 0);
    close_and_expect_clean_exit();
}

TEST_F(RealWindowTest, AMarkingInOneWindowReachesTheCanvasOfAnother) {
    expect_marking_reaches_the_other_window({});
}

TEST_F(RealWindowTest, AMarkingInOneWindowReachesTheCanvasOfAnotherOnAServer) {
    const std::string conninfo = use_server();
    expect_marking_reaches_the_other_window({{"QUORVEL_DATABASE", conninfo}});
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Quorvel"));
}

// A port on the loopback that nothing listens on, found by binding one and
// letting it go.
int unused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// A server that refuses or cannot be reached ends the start with the box and the
// same line on standard error, exit status 1, and nothing made locally.
// The PostgreSQL client (libpq with its TLS, Kerberos and LDAP libraries) costs a
// start on a file nothing: only a start on a server maps it. Nor does a start map
// libcrypto, which only a change's history record needs.
TEST_F(RealWindowTest, OnlyAStartOnAServerLoadsThePostgreSqlClient) {
    start();
    EXPECT_FALSE(maps("/libpq.so"));
    EXPECT_FALSE(maps("/libcrypto.so"));
    close_and_expect_clean_exit();

    start({{"QUORVEL_DATABASE", use_server()}});
    EXPECT_TRUE(maps("/libpq.so"));
    close_and_expect_clean_exit();
}

// Nor does a Back Up of a file: two files are copied without the server store.
TEST_F(RealWindowTest, BackingUpAFileLoadsNoPostgreSqlClient) {
    AnnotationMap map;
    {
        auto db = prepare_db();
        Annotation a;
        a.item_type = "tooth";
        a.status = "wisdom";
        map.put("upper_tooth_16", a);
        const auto chart = db->get_or_create_session("default_chart");
        db->save_annotations(chart, map);
        db->add_history_entry(chart, map, "Marked upper_tooth_16");
    }
    start();
    const auto [x, y] = screen_of(620, 430);  // empty canvas, for the keyboard
    move_pointer(x, y);
    ASSERT_TRUE(x_->xdotool({"click", "1"}));
    // File, then its third command.
    keys({"alt+f", "Down", "Down", "Return"});
    expect_window("Back up charts");
    const std::filesystem::path backup = dir_ / "backup.db";
    type(backup.string());
    keys({"Return"});
    wait_gone("Back up charts");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(backup); }));
    EXPECT_FALSE(maps("/libpq.so"));
    {
        Database copy(backup.string());
        EXPECT_EQ(copy.load_annotations(copy.get_or_create_session("default_chart")), map);
        EXPECT_EQ(copy.get_history_entries(copy.get_or_create_session("default_chart")).size(), 1u);
    }
    close_and_expect_clean_exit();
}

TEST_F(RealWindowTest, AServerThatCannotBeUsedEndsTheStart) {
    use_server();  // the cluster, for its password role
    struct Case {
        std::string name, conninfo, reason;
    };
    const std::string typed_password = "typed-Pw-8812";
    const Case cases[] = {
        {"wrong password",
         test_support::PgCluster::shared().conninfo("postgres",
                                                    test_support::PgCluster::PASSWORD_ROLE) +
             " password=" + typed_password,
         "password authentication failed"},
        {"unreachable host",
         "host=127.0.0.1 port=" + std::to_string(unused_loopback_port()) + " dbname=quorvel",
         "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path errors = dir_ / "stderr.txt";
        Program program(*x_, dir_, QUORVEL_BINARY, {{"QUORVEL_DATABASE", c.conninfo}}, errors);
        expect_window("Quorvel could not start");
        keys({"Return"});
        const auto status = program.wait_exit(WINDOW_WAIT);
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_EQ(*status, 1);
        const std::string err = read_bytes(errors);
        // Qt may have written lines of its own before.
        const std::size_t line = err.find("Quorvel could not start: ");
        ASSERT_NE(line, std::string::npos) << err;
        EXPECT_TRUE(line == 0 || err[line - 1] == '\n') << err;
        EXPECT_NE(err.find(c.reason, line), std::string::npos) << err;
        EXPECT_EQ(err.find(typed_password), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "Quorvel"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "config" / "Quorvel"));
    }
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
    press_panel(TABS_TO_LOAD_EXISTING);
    const unsigned long chooser = expect_window("Choose chart");
    ASSERT_NE(chooser, 0u);
    type("ALP");                  // the search field has the keyboard: only "Alpha" is left
    keys({"Down"});               // and selected from the field
    click_in(chooser, 160, 298);  // "Load"
    wait_gone("Choose chart");
    expect_fill("lower_space_8", STATUS_COLORS.at("empty"));

    mark("lower_tooth_9", "");
    wait_for_history("Alpha", 1);
    Database db(db_path().string());
    const AnnotationMap alpha = db.load_annotations(db.get_or_create_session("Alpha"));
    EXPECT_EQ(alpha.keys(), (std::vector<std::string>{"lower_space_8", "lower_tooth_9"}));
    EXPECT_TRUE(db.load_annotations(db.get_or_create_session("default_chart")).empty());
}

TEST_F(RealWindowTest, HistoryWindowRestoresAnEarlierState) {
    start();
    mark("upper_tooth_6", "");
    mark("upper_tooth_7", "");
    wait_for_history("default_chart", 2);
    press_panel(TABS_TO_VIEW_HISTORY);
    const unsigned long window = expect_window("History - \u2068default_chart\u2069");
    ASSERT_NE(window, 0u);
    select_line(window, 1);      // the state with tooth 6 only
    click_in(window, 390, 456);  // "Restore Selected"
    expect_window("History restored");
    keys({"Return"});
    wait_gone("History restored");
    click_in(window, 702, 456);  // "Close"
    wait_gone("History - \u2068default_chart\u2069");

    Database db(db_path().string());
    const auto id = db.get_or_create_session("default_chart");
    EXPECT_EQ(db.load_annotations(id).keys(), std::vector<std::string>{"upper_tooth_6"});
    const auto history = db.get_history_entries(id);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].action_label, "Restored from history");
    expect_fill("upper_tooth_7", STATUS_COLORS.at("unmarked"));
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
    press_panel(TABS_TO_EXPORT);
    expect_window("Export chart as JSON");
    type(file.string());
    keys({"Return"});
    wait_gone("Export chart as JSON");
    // The dialog's default suffix was added.
    const std::filesystem::path written = dir_ / "exported.json";
    const std::string expected = chart_file_text("default_chart", map);
    eventually([&] { return read_bytes(written) == expected; });
    EXPECT_EQ(read_bytes(written), expected);

    // Name another chart in the entry, then import the file into it.
    focus_panel(TABS_TO_ENTRY);
    keys({"ctrl+a"});
    type("copy");
    press_panel(TABS_TO_IMPORT);
    expect_window("Import chart from JSON");
    type(written.string());
    keys({"Return"});
    wait_gone("Import chart from JSON");
    expect_window("Import complete");
    keys({"Return"});
    wait_gone("Import complete");

    Database db(db_path().string());
    const auto copy = db.get_or_create_session("copy");
    EXPECT_EQ(db.load_annotations(copy), map);
    ASSERT_EQ(db.get_history_entries(copy).size(), 1u);
    EXPECT_EQ(db.get_history_entries(copy).front().action_label, "Imported chart from JSON");
    EXPECT_EQ(db.load_annotations(db.get_or_create_session("default_chart")), map);
    expect_fill("upper_tooth_16", STATUS_COLORS.at("wisdom"));
}

// On X11 the chart-name entry takes Ctrl+E for "end of line": the listed
// shortcuts reach their commands from it all the same, and its other editing
// keys stay its own.
TEST_F(RealWindowTest, ShortcutsReachTheirCommandsFromTheChartNameEntry) {
    start();
    focus_panel(TABS_TO_ENTRY);
    keys({"ctrl+a"});
    type("chart");
    keys({"Home"});
    type("my ");
    keys({"ctrl+e"});
    expect_window("Export chart as JSON");
    type((dir_ / "named").string());
    keys({"Return"});
    wait_gone("Export chart as JSON");
    // The file names the chart as the entry held it.
    const std::filesystem::path written = dir_ / "named.json";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(written); }));
    const std::string text = read_bytes(written);
    EXPECT_NE(text.find("\"my chart\""), std::string::npos) << text;
}

// Where the README's pictures go: QUORVEL_SCREENSHOT_DIR when set (scripts/screenshots
// points it at docs/), else the working directory, the build tree under ctest.
std::filesystem::path screenshot_dir() {
    const char* dir = std::getenv("QUORVEL_SCREENSHOT_DIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                          : std::filesystem::current_path();
}

// Small enough for a repository, large enough to read the labels.
constexpr int SCREENSHOT_CHART_WIDTH = 1100;
const Rgb8 TOOLTIP_BACKGROUND{255, 255, 224};  // lightyellow

TEST_F(RealWindowTest, ScreenshotsOfAMarkedChartWithItsTooltipAndHistory) {
    struct Edit {
        const char* key;
        const char* status;
        bool wobbly, filled, cavity, painful;
        const char* note;
    };
    // A chart's life in a few edits, each stored with its history row as an edit is.
    const Edit edits[] = {
        {"upper_tooth_1", "wisdom", false, false, false, false, ""},
        {"upper_tooth_3", "permanent", false, true, false, false, ""},
        {"upper_tooth_6", "permanent", false, false, true, true, "sensitive to cold"},
        {"upper_space_4", "empty", false, false, false, false, ""},
        {"upper_space_5", "fulfilled", false, false, false, false, ""},
        {"upper_tooth_12", "fake_tooth", false, false, false, false, "bridge"},
        {"lower_tooth_6", "empty", false, false, false, false, "extracted"},
        {"lower_space_6", "tooth", false, false, false, false, ""},
        {"lower_tooth_12", "permanent", true, false, false, false, ""},
        {"lower_tooth_16", "not_yet_erupted", false, false, false, false, ""},
        {"upper_tooth_3", "permanent", false, true, true, false, ""},
    };
    {
        auto db = prepare_db();
        const auto id = db->get_or_create_session("default_chart");
        AnnotationMap map;
        for (const Edit& e : edits) {
            const ItemRef item = *parse_item_key(e.key);
            Annotation a;
            a.item_type = item_type_name(item.kind);
            a.status = e.status;
            a.wobbly = e.wobbly;
            a.filled = e.filled;
            a.cavity = e.cavity;
            a.painful = e.painful;
            a.note = e.note;
            const Annotation* found = map.find(e.key);
            const std::optional<Annotation> old =
                found ? std::optional<Annotation>(*found) : std::nullopt;
            map.put(e.key, a);
            db->add_history_entry(id, map,
                                  describe_change(item_label(item), old ? &*old : nullptr, &a));
        }
        db->save_annotations(id, map);
    }
    start();
    mark("upper_tooth_9", "crown planned");
    wait_for_history("default_chart", std::size(edits) + 1);

    const Point c = item_center(*parse_item_key("upper_tooth_6"));
    const auto [hx, hy] = screen_of(c.x, c.y);
    move_pointer(hx, hy);
    ASSERT_TRUE(eventually([&] { return x_->pixel(hx + 17, hy + 17) == TOOLTIP_BACKGROUND; }))
        << "no tooltip";
    const auto [ox, oy] = x_->window_origin(window_);
    const auto [width, height] = x_->window_size(window_);
    const std::filesystem::path chart_png = screenshot_dir() / "chart.png";
    ASSERT_TRUE(x_->save_png(ox, oy, width, height, SCREENSHOT_CHART_WIDTH, chart_png));
    park_pointer();

    press_panel(TABS_TO_VIEW_HISTORY);
    const unsigned long history = expect_window("History - \u2068default_chart\u2069");
    ASSERT_NE(history, 0u);
    select_line(history, 2);
    const auto [hox, hoy] = x_->window_origin(history);
    const auto [hw, hh] = x_->window_size(history);
    const std::filesystem::path history_png = screenshot_dir() / "history.png";
    ASSERT_TRUE(x_->save_png(hox, hoy, hw, hh, hw, history_png));

    EXPECT_EQ(QImage(QString::fromStdString(chart_png.string())).width(), SCREENSHOT_CHART_WIDTH);
    EXPECT_EQ(QImage(QString::fromStdString(history_png.string())).width(), hw);

    // What changed since the state after the fifth edit (the program's marking is
    // the newest line): the list beside the chart, whose differing items are
    // outlined. On a slow machine the prepared lines may span seconds, so the title
    // is that of the line selected.
    constexpr int AFTER_FIFTH_EDIT = static_cast<int>(std::size(edits)) + 1 - 5;
    std::string since;
    {
        Database db(db_path().string());
        since = std::string(db.get_history_lines(db.get_or_create_session("default_chart"))
                                .edited_at(AFTER_FIFTH_EDIT));
    }
    select_line(history, AFTER_FIFTH_EDIT);
    click_in(history, 558, 456);  // "Compare Selected"
    const unsigned long compare = expect_window("Changes since " + since);
    ASSERT_NE(compare, 0u);
    click_in(history, 702, 456);  // "Close"
    wait_gone("History - \u2068default_chart\u2069");
    park_pointer();
    // Beside the chart's right end, where the canvas is empty.
    ASSERT_TRUE(x_->xdotool({"windowmove", "--sync", std::to_string(compare),
                             std::to_string(ox + 1480), std::to_string(oy + 330)}));
    const auto [cx, cy] = x_->window_origin(compare);
    const auto [cw, ch] = x_->window_size(compare);
    const int right = std::max(ox + width, cx + cw);
    // Both windows drawn again where the move left them.
    x_->wait_still(ox, oy, right - ox, std::max(height, cy + ch - oy), WINDOW_WAIT);
    const std::filesystem::path compare_png = screenshot_dir() / "compare.png";
    ASSERT_TRUE(x_->save_png(ox, oy, right - ox, std::max(height, cy + ch - oy),
                             SCREENSHOT_CHART_WIDTH, compare_png));
    EXPECT_EQ(QImage(QString::fromStdString(compare_png.string())).width(), SCREENSHOT_CHART_WIDTH);
}

// A disk that fills up under the program and has room again later: the data
// folder on a small file system of its own where the test may mount one,
// otherwise a file-size limit on the program that lets none of its writes through,
// as a quota would. Unmounted when the test ends, after the program.
class FillableDisk {
  public:
    FillableDisk(const std::filesystem::path& at, std::unique_ptr<Program>& program)
        : at_(at), program_(program) {
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
    }
    ~FillableDisk() {
        program_.reset();
        if (mounted_) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }
    FillableDisk(const FillableDisk&) = delete;
    FillableDisk& operator=(const FillableDisk&) = delete;

    void fill() {
        if (!mounted_) {
            const rlimit none{0, RLIM_INFINITY};
            ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_FSIZE, &none, nullptr), 0);
            return;
        }
        // Takes every free block.
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void make_room() {
        if (!mounted_) {
            const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
            ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_FSIZE, &any, nullptr), 0);
            return;
        }
        std::filesystem::remove(at_ / "filler");
    }

  private:
    std::filesystem::path at_;
    std::unique_ptr<Program>& program_;
    bool mounted_ = false;
};

// What is stored, read without writing anything (the disk may be full).
std::vector<std::string> stored_keys(const std::filesystem::path& db) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(conn, "SELECT item_key FROM chart_annotations ORDER BY item_key");
    std::vector<std::string> keys;
    while (select.executeStep()) {
        keys.push_back(select.getColumn(0).getString());
    }
    return keys;
}

TEST_F(RealWindowTest, AFullDiskIsShownAndNothingIsLostOnceThereIsRoom) {
    FillableDisk disk(dir_, program_);
    start();
    mark("upper_tooth_5", "");
    wait_for_history("default_chart", 1);

    disk.fill();
    mark_expecting_error("upper_tooth_6");
    EXPECT_EQ(stored_keys(db_path()), std::vector<std::string>{"upper_tooth_5"});
    // The change is shown though not stored.
    expect_fill("upper_tooth_6", STATUS_COLORS.at("permanent"));

    // Closing tries to save once more; with the disk still full it asks, and "No"
    // keeps the window.
    x_->close_window(window_);
    expect_window("Unsaved changes");
    keys({"Escape"});
    wait_gone("Unsaved changes");
    EXPECT_TRUE(x_->window_exists(MAIN_TITLE));

    // With room again, closing saves what was shown.
    disk.make_room();
    close_and_expect_clean_exit();
    EXPECT_EQ(stored_keys(db_path()), (std::vector<std::string>{"upper_tooth_5", "upper_tooth_6"}));
    Database db(db_path().string());
    const auto history = db.get_history_entries(db.get_or_create_session("default_chart"));
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().action_label, "Saved on closing");
}

// Another program holds the write lock past the program's busy wait of 5 s: until
// the error box has been seen, however slowly the marking came.
TEST_F(RealWindowTest, AWriteLockHeldElsewhereIsShownAndTheNextChangeSaves) {
    start();
    mark("upper_tooth_5", "");
    wait_for_history("default_chart", 1);

    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_NE(holder, -1);
    if (holder == 0) {
        ::close(release[1]);
        try {
            SQLite::Database conn(db_path().string(), SQLite::OPEN_READWRITE);
            conn.exec("BEGIN IMMEDIATE");
            char done = 0;
            // Ends when the test writes or closes its end.
            [[maybe_unused]] const ssize_t got = ::read(release[0], &done, 1);
            conn.exec("ROLLBACK");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(release[0]);
    // The lock is taken before the marking starts.
    ASSERT_TRUE(eventually([&] {
        try {
            SQLite::Database probe(db_path().string(), SQLite::OPEN_READWRITE);
            probe.exec("BEGIN IMMEDIATE");
            probe.exec("ROLLBACK");
            return false;
        } catch (const SQLite::Exception&) {
            return true;
        }
    }));
    mark_expecting_error("upper_tooth_6");
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(stored_keys(db_path()), std::vector<std::string>{"upper_tooth_5"});

    mark("upper_tooth_7", "");
    wait_for_history("default_chart", 2);
    EXPECT_EQ(stored_keys(db_path()),
              (std::vector<std::string>{"upper_tooth_5", "upper_tooth_6", "upper_tooth_7"}));
    close_and_expect_clean_exit();
}

// The data folder turns read-only under the running program: mounted so where
// the test may mount, otherwise by its mode (which stops everyone but root).
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(const std::filesystem::path& folder) : folder_(folder) {
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mounted_ = true;
            made_ = ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                            nullptr) == 0;
        } else if (::geteuid() != 0) {
            made_ = ::chmod(folder.c_str(), 0555) == 0;
        }
    }
    ~ReadOnlyFolder() { undo(); }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool made() const { return made_; }
    void undo() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
            mounted_ = false;
        } else if (made_) {
            ::chmod(folder_.c_str(), 0700);
        }
        made_ = false;
    }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool made_ = false;
};

TEST_F(RealWindowTest, AFolderMadeReadOnlyIsShownAndTheNextChangeSavesOnceWritable) {
    start();
    mark("upper_tooth_5", "");
    wait_for_history("default_chart", 1);
    ReadOnlyFolder read_only(db_path().parent_path());
    if (!read_only.made()) {
        GTEST_SKIP() << "this machine lets the test make no folder read-only";
    }
    mark_expecting_error("upper_tooth_6");
    EXPECT_EQ(stored_keys(db_path()), std::vector<std::string>{"upper_tooth_5"});

    read_only.undo();
    mark("upper_tooth_7", "");
    wait_for_history("default_chart", 2);
    EXPECT_EQ(stored_keys(db_path()),
              (std::vector<std::string>{"upper_tooth_5", "upper_tooth_6", "upper_tooth_7"}));
    close_and_expect_clean_exit();
}

TEST_F(RealWindowTest, ExportsAPdfByItsShortcutAndQuitsByCtrlQ) {
    {
        auto db = prepare_db();
        Annotation a;
        a.item_type = "tooth";
        a.status = "milk";
        a.note = "first visit";
        AnnotationMap map;
        map.put("upper_tooth_8", a);
        db->save_annotations(db->get_or_create_session("default_chart"), map);
    }
    start();
    // A click on empty canvas gives the window the keyboard.
    const auto [x, y] = screen_of(620, 430);
    move_pointer(x, y);
    ASSERT_TRUE(x_->xdotool({"click", "1"}));
    keys({"ctrl+shift+e"});
    expect_window("Export chart as PDF");
    type((dir_ / "chart").string());
    keys({"Return"});
    wait_gone("Export chart as PDF");

    // The dialog's default suffix was added; the file appears whole, by a rename.
    const std::filesystem::path written = dir_ / "chart.pdf";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(written); }));
    const std::string text = test_support::squeezed(test_support::pdf_text(written));
    for (const char* expected :
         {"Chart: default_chart",
          "U8 51 Upper right primary central incisor (permanent 11) Milk first visit",
          "Page 1 of 2", "Page 2 of 2"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
    }

    // Quit closes the window as its close button does, and the program ends.
    move_pointer(x, y);
    ASSERT_TRUE(x_->xdotool({"click", "1"}));
    keys({"ctrl+q"});
    const auto status = program_->wait_exit(WINDOW_WAIT);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0);
    program_.reset();
}

// One item of the chart as a screen reader finds it.
struct ReaderItem {
    std::string name;
    bool focused = false;
};

// The chart's items through AT-SPI, in the order it gives them; empty while the
// program or its chart is not to be found there yet.
std::vector<ReaderItem> read_chart(const AccessibilityBus& bus) {
    const auto out = run_for_output({QUORVEL_PYTHON3, QUORVEL_ATSPI_CHART}, bus.environment());
    std::vector<ReaderItem> items;
    std::istringstream lines(out.value_or(""));
    std::string index, name, focused, box;
    while (std::getline(lines, index, '\t') && std::getline(lines, name, '\t') &&
           std::getline(lines, focused, '\t') && std::getline(lines, box)) {
        items.push_back({name, focused == "1"});
    }
    return items;
}

int drawing_index(const std::string& key) {
    const auto items = build_item_geometry();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].first == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(RealWindowTest, AScreenReaderReadsTheItemsFollowsTheKeysAndFindsTheNewMarking) {
    {
        auto db = prepare_db();
        Annotation a;
        a.item_type = "tooth";
        a.status = "permanent";
        a.filled = true;
        a.cavity = true;
        AnnotationMap map;
        map.put("upper_tooth_3", a);
        db->save_annotations(db->get_or_create_session("default_chart"), map);
    }
    // Without the bindings every read comes back empty until the wait runs out.
    ASSERT_TRUE(run_for_output({QUORVEL_PYTHON3, "-c", "import pyatspi"}, {}))
        << QUORVEL_PYTHON3 << " cannot import pyatspi (python3-pyatspi)";
    AccessibilityBus bus(*x_);
    start(bus.environment());
    std::vector<ReaderItem> items;
    ASSERT_TRUE(eventually([&] {
        items = read_chart(bus);
        return items.size() == 64;
    })) << "AT-SPI shows "
        << items.size() << " items of the chart";
    EXPECT_EQ(items[drawing_index("upper_tooth_3")].name, "U3, Permanent, Filled, Cavity");
    EXPECT_EQ(items[drawing_index("upper_space_4")].name, "UG4, not marked");

    // The one item with the focus, by name.
    const auto focused = [&] {
        std::string name;
        for (const ReaderItem& item : read_chart(bus)) {
            if (item.focused) {
                name += (name.empty() ? "" : " | ") + item.name;
            }
        }
        return name;
    };
    const auto expect_focus = [&](const std::string& name) {
        eventually([&] { return focused() == name; });
        EXPECT_EQ(focused(), name);
    };
    const auto [x, y] = screen_of(620, 430);  // empty canvas: the canvas takes the keys
    move_pointer(x, y);
    ASSERT_TRUE(x_->xdotool({"click", "1"}));
    EXPECT_EQ(focused(), "");
    keys({"Right"});
    expect_focus("U1, not marked");
    keys({"Right", "Right"});
    expect_focus("U3, Permanent, Filled, Cavity");
    keys({"Down"});
    expect_focus("L14, not marked");

    keys({"Return"});
    expect_window("Add note");
    keys({"Return"});
    wait_gone("Add note");
    expect_focus("L14, Permanent");
    wait_for_history("default_chart", 1);
    {
        Database db(db_path().string());
        const AnnotationMap stored = db.load_annotations(db.get_or_create_session("default_chart"));
        ASSERT_TRUE(stored.find("lower_tooth_14"));
        EXPECT_EQ(stored.find("lower_tooth_14")->status, "permanent");
    }
    // The canvas has the keys again, on the same item.
    keys({"Left"});
    expect_focus("L15, not marked");
    close_and_expect_clean_exit();
}

}  // namespace
}  // namespace quorvel::e2e
