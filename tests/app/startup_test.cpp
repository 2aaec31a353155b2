/*
 * Checks how the program starts, at three depths. Some tests open the window inside the test
 * process with start() and read the panel, the status line and the database through app. Others
 * run the built binary as a child process, with LOCALAPPDATA leading into the test's directory,
 * and judge it by its exit code, its standard error and the files it leaves. A third group runs
 * StartingChartTask on its own thread and gives the window signals by hand, so that each stage can
 * be looked at before the next begins. Where nothing may be written, a snapshot taken just before
 * the critical step is compared with the state afterwards.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "damaged_file.h"
#include "held_read_vfs.h"
#include "model/statuses.h"

namespace quorvel::testing_support {
namespace {

using StartupTest = AppTest;

// Keeps the order of the buttons, so comparing the result with a list checks the order on screen
// as well as the wording.
std::vector<QString> texts_of(const std::vector<QRadioButton*>& buttons) {
    std::vector<QString> out;
    for (auto* b : buttons) {
        out.push_back(b->text());
    }
    return out;
}

TEST_F(StartupTest, FirstStartCreatesTheDefaultChartAndShowsAnEmptyChart) {
    start();
    EXPECT_EQ(root->windowTitle(), "Quorvel - AutoSave");
    EXPECT_TRUE(std::filesystem::exists(db_path()));
    EXPECT_EQ(app->db->list_sessions(), std::vector<std::string>{"default_chart"});
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_TRUE(app->db->get_history_entries(app->current_session_id).empty());
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
    EXPECT_EQ(app->session_name_var(), "default_chart");
    EXPECT_EQ(app->item_geometry.size(), 64u);
    EXPECT_EQ(app->canvas->scene()->items().size(), 133);
}

TEST_F(StartupTest, WindowIsTheFixedSize) {
    start();
    EXPECT_EQ(root->size(), QSize(1600, 980));
}

TEST_F(StartupTest, PanelStartsInToothModeWithDefaultsAndNoConditions) {
    start();
    EXPECT_EQ(app->selected_item_type, "tooth");
    EXPECT_TRUE(app->tooth_mode_button->isChecked());
    EXPECT_EQ(app->selected_tooth_status, "permanent");
    EXPECT_EQ(app->selected_space_status, "fulfilled");
    EXPECT_TRUE(app->tooth_status_buttons.front()->isChecked());
    EXPECT_TRUE(app->space_status_buttons.front()->isChecked());
    // An assertion that ends the test, because the loop below indexes four boxes and would read
    // past the end of a shorter vector.
    ASSERT_EQ(app->flag_boxes.size(), 4u);
    const char* flag_texts[] = {"Wobbly tooth", "Filled", "Cavity", "Painful / Sensitive"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(app->flag_boxes[i]->text(), flag_texts[i]);
        EXPECT_FALSE(app->flag_boxes[i]->isChecked());
        EXPECT_TRUE(app->flag_boxes[i]->isEnabled());
    }
    EXPECT_FALSE(app->wobbly_var || app->filled_var || app->cavity_var || app->painful_var);
    EXPECT_EQ(texts_of(app->tooth_status_buttons),
              (std::vector<QString>{"Permanent", "Milk", "Wisdom", "Empty", "Not Yet Erupted",
                                    "Fake Tooth"}));
    EXPECT_EQ(texts_of(app->space_status_buttons),
              (std::vector<QString>{"Fulfilled", "Tooth", "Empty"}));
    // The panel starts in tooth mode, so the gum space choices are visible and one is checked, but
    // none can be clicked yet.
    for (auto* b : app->space_status_buttons) {
        EXPECT_FALSE(b->isEnabled());
    }
    EXPECT_EQ(app->tooth_frame->title(), "Tooth options");
    EXPECT_EQ(app->space_frame->title(), "Gum space options");
}

TEST_F(StartupTest, ControlPanelHoldsEveryButton) {
    start();
    QStringList texts;
    // findChildren searches the whole widget tree, so a button may move to another group or layout
    // without breaking this test. Only the listed texts are required; further buttons do no harm.
    for (auto* b : root->findChildren<QPushButton*>()) {
        texts << b->text();
    }
    for (const char* text : {"Use / Create Chart", "Load Existing Chart", "Load", "View History",
                             "Import JSON", "Clear Current Chart", "Export JSON"}) {
        EXPECT_TRUE(texts.contains(text)) << text;
    }
    QStringList headings;
    for (auto* l : root->findChildren<QLabel*>()) {
        // Headings are told from ordinary labels by their bold font alone, so a heading that loses
        // its bold type fails here even if its text is still shown.
        if (l->font().bold()) {
            headings << l->text();
        }
    }
    for (const char* text : {"Chart name", "What are you marking?", "Actions"}) {
        EXPECT_TRUE(headings.contains(text)) << text;
    }
}

TEST_F(StartupTest, ModeButtonsEnableOneGroupAndDisableTheOther) {
    start();
    // Checks all three groups against one flag: the tooth statuses and the condition boxes follow
    // it, and the gum space statuses are its opposite.
    const auto expect_mode = [&](bool tooth) {
        for (auto* b : app->tooth_status_buttons) {
            EXPECT_EQ(b->isEnabled(), tooth);
        }
        for (auto* b : app->flag_boxes) {
            EXPECT_EQ(b->isEnabled(), tooth);
        }
        for (auto* b : app->space_status_buttons) {
            EXPECT_EQ(b->isEnabled(), !tooth);
        }
    };
    // Box 2 is "Cavity". It is ticked while tooth mode is on, because a click on a disabled box
    // would do nothing; the switch to gum space mode then has a value it could lose.
    app->flag_boxes[2]->click();
    app->space_mode_button->click();
    EXPECT_EQ(app->selected_item_type, "space");
    expect_mode(false);
    // Disabling keeps the values.
    EXPECT_TRUE(app->flag_boxes[2]->isChecked());
    EXPECT_TRUE(app->cavity_var);
    // Going back matters as much as going there: the same checks run with the flag reversed, so a
    // group that is disabled but not enabled again is caught.
    app->tooth_mode_button->click();
    EXPECT_EQ(app->selected_item_type, "tooth");
    expect_mode(true);
}

// Beside each status its colour, framed by one black pixel, whether its group is
// enabled or not.
TEST_F(StartupTest, EachStatusHasASwatchOfItsColour) {
    start();
    // Pairs buttons and statuses by index, so it relies on the panel listing its buttons in the
    // order of the status vectors.
    const auto expect_swatches = [](const std::vector<QRadioButton*>& buttons,
                                    const std::vector<std::string>& statuses) {
        for (std::size_t n = 0; n < statuses.size(); ++n) {
            // The search starts at the button's parent and takes the first label found, so each
            // radio button needs a parent of its own that holds only its swatch. With one parent
            // for the whole group, every round would look at the first swatch.
            auto* swatch = buttons[n]->parentWidget()->findChild<QLabel*>();
            // Inside a lambda this leaves only the lambda, so after a missing swatch the other
            // group is still checked.
            ASSERT_NE(swatch, nullptr) << statuses[n];
            // Grabbing renders the widget as it is drawn in its present state, so greying caused
            // by a disabled group would show up in the pixels.
            const QImage image = swatch->grab().toImage();
            const int w = image.width();
            const int h = image.height();
            const Rgb rgb = status_color(statuses[n]);
            const QColor colour(rgb.r, rgb.g, rgb.b);
            // Two opposite corners and the middle of the top edge have to be black.
            for (const QPoint p : {QPoint(0, 0), QPoint(w - 1, h - 1), QPoint(w / 2, 0)}) {
                EXPECT_EQ(image.pixelColor(p), QColor(0, 0, 0)) << statuses[n];
            }
            // One pixel in from those corners the status colour has to begin. Together with the
            // points above this fixes the frame at exactly one pixel: a frame of two would leave
            // (1, 1) black, and no frame would leave (0, 0) coloured.
            for (const QPoint p : {QPoint(1, 1), QPoint(w / 2, h / 2), QPoint(w - 2, h - 2)}) {
                EXPECT_EQ(image.pixelColor(p), colour) << statuses[n];
            }
        }
    };
    expect_swatches(app->tooth_status_buttons, TOOTH_STATUSES);
    expect_swatches(app->space_status_buttons, SPACE_STATUSES);  // disabled in tooth mode
}

TEST_F(StartupTest, StatusChoicesSetTheSelectedStatuses) {
    start();
    // Index 4 is "Not Yet Erupted", the fifth of the six tooth statuses.
    app->tooth_status_buttons[4]->click();
    EXPECT_EQ(app->selected_tooth_status, "not_yet_erupted");
    app->space_mode_button->click();
    app->space_status_buttons[2]->click();
    EXPECT_EQ(app->selected_space_status, "empty");
    // The two choices are kept apart: picking a gum space status must not overwrite the tooth
    // status picked earlier.
    EXPECT_EQ(app->selected_tooth_status, "not_yet_erupted");
}

TEST_F(StartupTest, SecondStartLoadsTheStoredChart) {
    start();
    Annotation a;
    a.item_type = "tooth";
    a.status = "milk";
    AnnotationMap map;
    map.put("upper_tooth_5", a);
    // Written straight through the database and not through the panel, so the test depends only on
    // what the next start reads back.
    app->db->save_annotations(app->current_session_id, map);
    // The first application is ended before the second begins, so the chart can only come from the
    // file and not from anything still in memory.
    stop();
    start();
    ASSERT_TRUE(app->annotations.find("upper_tooth_5"));
    EXPECT_EQ(app->annotations.find("upper_tooth_5")->status, "milk");
    // Still one chart: the second start has to find "default_chart" and not add another.
    EXPECT_EQ(app->db->list_sessions().size(), 1u);
}

// Whether the started program gets through start-up: its database holds the
// default chart while it runs.
bool started_up(QProcess& process, const std::filesystem::path& db_path) {
    // Gives up after about 30 seconds, 600 rounds of 50 ms, or as soon as the process has ended.
    for (int i = 0; i < 600 && process.state() == QProcess::Running; ++i) {
        // Serves as the pause between two looks and also lets QProcess notice the child's end. No
        // event loop runs here, so without such a call state() would go on saying Running.
        process.waitForFinished(50);
        try {
            // Opened read-only, which never creates a file: the poll cannot make the database it
            // is waiting for. While the file is missing the constructor throws, and the next round
            // tries again.
            SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
            if (db.tableExists("chart_sessions") &&
                db.execAndGet("SELECT count(*) FROM chart_sessions").getInt() == 1) {
                // Asked again because the program may have written the chart and then ended
                // between the loop's test and this line; that does not count as started.
                return process.state() == QProcess::Running;
            }
        } catch (const SQLite::Exception&) {
            // not there yet, or being written
        }
    }
    return false;
}

// Starts from the environment of the tests, so library paths and the like stay in place, and
// replaces only the data location and the platform. The offscreen platform lets the program open
// its window on a machine without a display.
QProcessEnvironment program_environment(const std::string& local_app_data) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString(local_app_data));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// The program takes no options, and Qt none either: an option naming a platform
// that does not exist would otherwise end it at once.
TEST_F(StartupTest, CommandLineOptionsAreNotTakenByQt) {
    QProcess process;
    process.setProcessEnvironment(program_environment(dir.string()));
    process.start(QUORVEL_BINARY, {"-platform", "no-such-platform", "-reverse"});
    ASSERT_TRUE(process.waitForStarted(10000));
    EXPECT_TRUE(started_up(process, db_path())) << process.readAllStandardError().toStdString();
    // The program would run until its window is closed, so it is killed, and then waited for so
    // that it no longer uses the directory when the test ends.
    process.kill();
    process.waitForFinished(10000);
}

// Every entry below a directory with its size and modification time, to show that
// a failed start touched nothing.
std::vector<std::string> tree_of(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // lstat describes a symbolic link itself and not its target, so replacing an entry by a
        // link would show too. The mode is part of the line, which also reveals a change of
        // permissions.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        out.push_back(entry.path().string() + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                      " " + std::to_string(st.st_mode));
    }
    // A directory iterator gives no fixed order, so without sorting two listings of the same tree
    // could differ.
    std::sort(out.begin(), out.end());
    return out;
}

// Serves as both the group and the user id that the child process takes on.
constexpr uid_t NOBODY = 65534;

// LOCALAPPDATA as a user may set it: the program either starts and keeps its data
// there, or says why not on standard error and ends with nothing touched.
struct DataLocation {
    const char* name;
    // Makes what the case needs under the test's directory; gives LOCALAPPDATA.
    std::function<std::string(const std::filesystem::path& dir)> prepare;
    // Where the database ends up, relative to the test's directory; empty when the
    // program must not start.
    const char* database;
    // Run without root's power over permissions (when the tests run as root).
    bool as_nobody = false;
};

// The fixture gives each case a directory and db_path(), the interface gives GetParam(); the cases
// themselves are listed at the instantiation below.
class DataLocationTest : public AppTest, public ::testing::WithParamInterface<DataLocation> {};

// GoogleTest finds this by argument lookup and prints the case's name in its messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const DataLocation& d, std::ostream* os) {
    *os << d.name;
}

TEST_P(DataLocationTest, StartsThereOrSaysWhyAndTouchesNothing) {
    const DataLocation& c = GetParam();
    const std::string local = c.prepare(dir);
    // Taken after the preparation, so what the case itself made counts as already there, and
    // before the program runs.
    const std::vector<std::string> before = tree_of(dir);

    QProcess process;
    process.setProcessEnvironment(program_environment(local));
    // A relative LOCALAPPDATA is resolved against the working directory. With it set here,
    // "rel/data" ends up below the test's directory, where the expected path is looked for.
    process.setWorkingDirectory(QString::fromStdString(dir.string()));
    // Root may write into a folder whatever its permission bits say, so the case would not fail as
    // it should. A run by an ordinary user needs no change of identity.
    if (c.as_nobody && ::geteuid() == 0) {
        process.setChildProcessModifier([] {
            // Runs in the child before the program replaces it. The group goes first, since a
            // process that has given up root may no longer change it. If either call fails, the
            // child ends with 100, which the check for exit code 1 below turns into a failed test.
            if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
                ::_exit(100);
            }
        });
    }
    process.start(QUORVEL_BINARY, {});
    ASSERT_TRUE(process.waitForStarted(10000));
    // An empty path marks the cases that must not start; the others are finished inside this block
    // and never reach the checks for a failure.
    if (*c.database != '\0') {
        EXPECT_TRUE(started_up(process, dir / c.database))
            << process.readAllStandardError().toStdString();
        process.kill();
        process.waitForFinished(10000);
        return;
    }
    ASSERT_TRUE(process.waitForFinished(30000)) << "the program did not end";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // A normal exit with code 1 means that the program caught the error and reported it; a crash
    // would fail the line above.
    EXPECT_EQ(process.exitCode(), 1);
    const std::string err = process.readAllStandardError().toStdString();
    // The message has to quote the location exactly as it was given, with "/Quorvel" added, so
    // that the user can see which setting is meant.
    EXPECT_NE(err.find("Quorvel could not start: Cannot create the data directory '" + local +
                       "/Quorvel'"),
              std::string::npos)
        << err;
    EXPECT_EQ(tree_of(dir), before);
    // So that the test's directory can be removed by a user who is not root.
    ::chmod((dir / "locked").c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataLocationTest,
    ::testing::Values(
        DataLocation{"RelativePath", [](const std::filesystem::path&) { return "rel/data"; },
                     "rel/data/Quorvel/quorvel.db"},
        DataLocation{"BlanksAndNonAscii",
                     [](const std::filesystem::path& d) {
                         // Blanks, an accented letter and a character outside the basic Unicode
                         // plane in one path; the same text stands in the expected path, so a
                         // conversion that loses any of them leaves the database in a different
                         // place.
                         return (d / "my data/Dr. M\u00fcller \U0001F9B7").string();
                     },
                     "my data/Dr. M\u00fcller \U0001F9B7/Quorvel/quorvel.db"},
        // Would reach SQLite as a URI naming a database in memory.
        DataLocation{"AUriLikeName",
                     [](const std::filesystem::path&) { return "file:x?mode=memory&"; },
                     "file:x?mode=memory&/Quorvel/quorvel.db"},
        DataLocation{"AFileInPlaceOfTheFolder",
                     [](const std::filesystem::path& d) {
                         // With a plain file at this path no "Quorvel" folder can be made below
                         // it, whoever runs the program, so this case needs no change of user.
                         test_support::write_bytes(d / "data", "a file, not a folder");
                         return (d / "data").string();
                     },
                     ""},
        DataLocation{"AFolderWithoutWritePermission",
                     [](const std::filesystem::path& d) {
                         std::filesystem::create_directory(d / "locked");
                         // The file has to be in place before the write permission is taken away.
                         // It gives the comparison of the trees something inside the locked folder
                         // to watch.
                         test_support::write_bytes(d / "locked" / "kept", "untouched");
                         ::chmod((d / "locked").c_str(), 0555);
                         ::chmod(d.c_str(), 0755);
                         return (d / "locked").string();
                     },
                     "", true}),
    [](const ::testing::TestParamInfo<DataLocation>& info) { return info.param.name; });

// The real program, started as a child process on a data directory it cannot use.
struct StartupFailure {
    const char* name;
    // Receives the test's directory, which is the value of LOCALAPPDATA; the program's own folder
    // "Quorvel" lies one level below, and each case makes it for itself.
    void (*prepare)(const std::filesystem::path& data_dir);
    // Whether the reason names the database file.
    bool names_file = true;
};

class StartupFailureTest : public AppTest, public ::testing::WithParamInterface<StartupFailure> {};

void PrintTo(const StartupFailure& f, std::ostream* os) {
    *os << f.name;
}

using test_support::read_bytes;

// Ends with status 1 and the reason on standard error, the file byte for byte as
// it was and no journal beside it, whether the fault shows before the window is
// up or after.
TEST_P(StartupFailureTest, ReportsOnStandardErrorAndExitsWithoutWriting) {
    GetParam().prepare(dir);
    const std::filesystem::path db = dir / "Quorvel" / "quorvel.db";
    // False for the case where "Quorvel" is itself a file: no database can lie below it, so there
    // are no bytes to compare, and only the exit and the message are checked.
    const bool had_file = std::filesystem::is_regular_file(db);
    const std::string before = had_file ? read_bytes(db) : std::string();

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString(dir.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.start(QUORVEL_BINARY, {});
    ASSERT_TRUE(process.waitForStarted(10000));
    ASSERT_TRUE(process.waitForFinished(30000)) << "the program did not end";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    const std::string err = process.readAllStandardError().toStdString();
    EXPECT_NE(err.find("Quorvel could not start: "), std::string::npos) << err;
    if (GetParam().names_file) {
        // The full path is asked for, so that a user can find the file the message is about.
        EXPECT_NE(err.find(db.string()), std::string::npos) << err;
    }
    if (had_file) {
        // Compares the whole content, so even a change that SQLite would regard as harmless, such
        // as a new counter in the file's header, fails the test.
        EXPECT_EQ(read_bytes(db), before);
        EXPECT_FALSE(std::filesystem::exists(db.string() + "-journal"));
    }
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    test_support::write_bytes(path, bytes);
}

// A chart file as the program leaves it, with one index's lower pages lost.
void damaged_index(const std::filesystem::path& d, const char* index) {
    const auto path = d / "Quorvel" / "quorvel.db";
    std::filesystem::create_directories(path.parent_path());
    test_support::make_small_chart_file(path);
    test_support::empty_index_root(path, index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(
        StartupFailure{"DirectoryIsAFile",
                       [](const std::filesystem::path& d) { write_file(d / "Quorvel", "x"); },
                       false},
        StartupFailure{"NotADatabase",
                       [](const std::filesystem::path& d) {
                           // A SQLite file begins with the text "SQLite format 3"; this one begins
                           // with the letter n, so it is turned down at its header. Its 4118 bytes
                           // are more than one page of the usual size, so it cannot be taken for
                           // an empty or cut-off file.
                           write_file(d / "Quorvel" / "quorvel.db",
                                      std::string(4096, 'n') + "this is not a database");
                       }},
        StartupFailure{"DamagedDatabase",
                       [](const std::filesystem::path& d) {
                           const auto path = d / "Quorvel" / "quorvel.db";
                           std::filesystem::create_directories(path.parent_path());
                           {
                               // The inner block closes the connection before the bytes are read
                               // below, so the file is complete on disk by then.
                               SQLite::Database db(path.string(),
                                                   SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                               db.exec("CREATE TABLE filler (x TEXT)");
                               // 200 random bytes become 400 hex digits, so 50 rows hold about
                               // 20000 characters. That takes several pages, and the file goes on
                               // well beyond the part that is overwritten.
                               for (int i = 0; i < 50; ++i) {
                                   db.exec("INSERT INTO filler VALUES (hex(randomblob(200)))");
                               }
                           }
                           // Keep the header, scramble the schema page.
                           std::string bytes = read_bytes(path);
                           // The first 100 bytes of a SQLite file are its header. They stay as
                           // they are, so the file still passes for a database and the fault only
                           // appears when the schema behind the header is read.
                           for (std::size_t i = 100; i < 4096 && i < bytes.size(); ++i) {
                               bytes[i] = static_cast<char>(0xA5);
                           }
                           write_file(path, bytes);
                       }},
        // SQLite finds no "default_chart" through the index and would insert a
        // second one, to show it empty.
        StartupFailure{"DamagedChartNameIndex",
                       [](const std::filesystem::path& d) {
                           // SQLite gives this kind of name to the index it makes by itself for a
                           // UNIQUE or PRIMARY KEY constraint, here on chart_sessions.
                           damaged_index(d, "sqlite_autoindex_chart_sessions_1");
                       }},
        StartupFailure{"ForeignLayout",
                       [](const std::filesystem::path& d) {
                           const auto path = d / "Quorvel" / "quorvel.db";
                           std::filesystem::create_directories(path.parent_path());
                           // Sound as a database and even holding a "default_chart", but with a
                           // different table definition: this case is about the layout and not
                           // about damage. The connection closes at the end of the lambda, before
                           // the program starts.
                           SQLite::Database db(path.string(),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                           db.exec(
                               "CREATE TABLE chart_sessions (id INTEGER PRIMARY KEY, "
                               "name TEXT UNIQUE, created_at DATETIME);"
                               "INSERT INTO chart_sessions (name) VALUES ('default_chart')");
                       }}),
    [](const ::testing::TestParamInfo<StartupFailure>& info) { return info.param.name; });

// Without a window system Qt ends the program before the window; by then nothing
// may have been made.
TEST_F(StartupTest, NoDisplayMakesNoDataFolder) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString((dir / "data").string()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Both variables are removed because the tests may run inside a desktop session, whose display
    // the program would otherwise find and use.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QUORVEL_BINARY, {});
    ASSERT_TRUE(process.waitForStarted(10000));
    ASSERT_TRUE(process.waitForFinished(30000)) << "the program did not end";
    // Accepts both a crash and a normal exit with another code, since Qt aborts the process when
    // it cannot load a platform; only a successful end is wrong.
    EXPECT_FALSE(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// The database's start-up beside the window system, run on a thread as main runs it.
class StartingChartTaskTest : public AppTest {
  protected:
    // The order matters. run() may be waiting for a window signal that will not come, so the task
    // is told to stop first, and the thread is waited for while the task still exists. Without the
    // stop, a test that ended early would hang here.
    ~StartingChartTaskTest() override {
        if (task) {
            task->stop();
        }
        if (work.valid()) {
            work.wait();
        }
    }
    void make_chart_file() {
        std::filesystem::create_directories(db_path().parent_path());
        test_support::make_small_chart_file(db_path());
    }
    // Fetches the chart's future before the thread starts, so the test holds it whatever run()
    // does first. The callback is optional; left out, it is an empty function.
    void start_task(StartingChartTask::LateFailure on_late_failure = {}) {
        task = std::make_unique<StartingChartTask>(Database::DEFAULT_BUSY_TIMEOUT_MS,
                                                   std::move(on_late_failure));
        chart = task->chart();
        // The async policy forces a thread of its own. With a deferred start run() would begin
        // only at work.get(), and a test waiting for the chart first would wait forever.
        work = std::async(std::launch::async, [this] { task->run(); });
    }
    std::unique_ptr<StartingChartTask> task;
    std::future<StartingChart> chart;
    // Holds the end of run(): get() waits for the thread and passes on an exception that left it.
    // It is emptied by get(), which is why the destructor asks valid() first.
    std::future<void> work;
};

// Before it is told that the window system is up, the task makes nothing; stopped
// then, it ends with nothing made.
TEST_F(StartingChartTaskTest, MakesNothingBeforeTheWindowSystemIsUp) {
    start_task();
    // No signal has been given and no file exists, so there is nothing to show; the wait gives a
    // task that does not hold back time to betray itself.
    EXPECT_EQ(chart.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(dir / "Quorvel"));
    task->stop();
    work.get();
    // Whoever waits for the chart gets an exception when the task is stopped, and is not left
    // waiting.
    EXPECT_THROW(chart.get(), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "Quorvel"));
}

// A complete file holding the chart is shown from a read, before the window
// system is up, and checked once the window is shown; the insert of
// "default_chart" still runs once the check passed, as the first write (it uses
// up one id value).
TEST_F(StartingChartTaskTest, ShowsAStoredChartAtOnceAndInsertsItOnceChecked) {
    make_chart_file();
    // Read before the task starts. sqlite_sequence keeps the highest id given out in an
    // AUTOINCREMENT table, so an id that was used up leaves a trace here even if no row came of
    // it.
    const std::int64_t last_id = [&] {
        SQLite::Database conn(db_path().string(), SQLite::OPEN_READONLY);
        return conn.execAndGet("SELECT seq FROM sqlite_sequence WHERE name = 'chart_sessions'")
            .getInt64();
    }();
    start_task();
    StartingChart start = chart.get();
    EXPECT_EQ(start.session_id, 1);
    ASSERT_TRUE(start.annotations.find("upper_tooth_3"));
    // The chart is already there but ready() is not: at this point the chart may be shown, and
    // writing has to wait for the check.
    EXPECT_EQ(task->ready().wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    task->window_shown();
    task->window_system_up();
    work.get();
    task->ready().get();
    // The insert of "default_chart" takes one id although the chart exists, and the new chart
    // takes the next. With a last id of 2, say, the insert uses 3 and "new" gets 4; a result of 3
    // would mean that the insert never ran.
    EXPECT_EQ(start.db->get_or_create_session("new"), last_id + 2);
}

// Waits for the condition, with time to spare on a slow machine.
bool eventually(const std::function<bool()>& condition) {
    // Measured on the steady clock, so a change of the system time neither shortens nor lengthens
    // the minute. The limit makes a condition that never comes true a failed assertion and not a
    // hanging run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Where a table's first page begins in the file. SQLite numbers its pages from 1, hence the
// subtraction: root page 5 with pages of 4096 bytes begins at byte 16384. The table has to exist.
std::int64_t root_page_offset(const std::filesystem::path& path, const char* table) {
    SQLite::Database conn(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(conn, "SELECT rootpage FROM sqlite_master WHERE name = ?");
    select.bind(1, table);
    select.executeStep();
    return (select.getColumn(0).getInt64() - 1) * conn.execAndGet("PRAGMA page_size").getInt64();
}

// The join counts only history entries that have their audit record, so a rise by one after a save
// shows that both were written.
std::int64_t history_rows(const std::filesystem::path& path) {
    SQLite::Database conn(path.string(), SQLite::OPEN_READONLY);
    return conn
        .execAndGet(
            "SELECT count(*) FROM chart_history h JOIN chart_history_audit a "
            "ON a.history_id = h.id")
        .getInt64();
}

// A save goes on while the whole file is checked: the check, held on a page that
// only it reads, pauses for the save and passes afterwards.
TEST_F(StartingChartTaskTest, ASaveIsNotHeldByTheWholeFilesCheck) {
    make_chart_file();
    const std::int64_t rows_before = history_rows(db_path());
    test_support::HeldReadVfs::install();
    // Atomic because the test thread sets it while the condition below may be evaluated on the
    // thread doing the held read. It stays null until the database is handed over, and until then
    // the condition is false.
    std::atomic<const CheckBehindWrites*> behind{nullptr};
    test_support::HeldReadVfs::hold(root_page_offset(db_path(), "chart_history"), [&] {
        const CheckBehindWrites* check = behind.load();
        return check != nullptr && check->pauses() > 0;
    });
    start_task();
    StartingChart start = chart.get();
    // Set before the window signals are given, so that the condition can see the pause once the
    // check is under way.
    behind = start.db->check_behind();
    ASSERT_NE(behind.load(), nullptr);
    task->window_shown();
    task->window_system_up();
    task->ready().get();
    // The save must not begin before the check is really stuck on its page; otherwise the check
    // might be over already and the test would prove nothing.
    ASSERT_TRUE(eventually(test_support::HeldReadVfs::held));
    EXPECT_EQ(task->checked().wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    AnnotationMap mine = start.annotations;
    Annotation painful;
    painful.item_type = "tooth";
    painful.status = "permanent";
    painful.painful = true;
    mine.put("lower_tooth_4", painful);
    const MergedSave saved =
        start.db->save_merged(start.session_id, start.annotations, mine, "Added lower tooth 4");
    EXPECT_FALSE(saved.history_failure);
    // Nobody else has changed the file since the chart was read, so merging leaves exactly what
    // this side wanted to store.
    EXPECT_EQ(saved.stored, mine);
    EXPECT_EQ(history_rows(db_path()), rows_before + 1);
    // Waits for the check to finish and throws if it found a fault, so a pause must not make it
    // report damage.
    task->checked().get();
    EXPECT_EQ(behind.load()->pauses(), 1);
    test_support::HeldReadVfs::clear();
}

// Damage in what a save does not write into is found by the whole file's check,
// after the writes went on: from then on every write is refused with the message
// a start on the file gives, and nothing more is written. The window stays.
TEST_F(StartingChartTaskTest, DamageFoundBehindTheWritesRefusesEveryLaterWrite) {
    make_chart_file();
    // An index on the history that is not among the things checked before writing is allowed:
    // ready() succeeds further down and only checked() fails.
    test_support::empty_index_root(db_path(), "chart_history_by_session");
    std::string told;
    start_task([&told](const std::string& reason) { told = reason; });
    StartingChart start = chart.get();
    task->window_shown();
    task->window_system_up();
    ASSERT_TRUE(start.annotations.find("upper_tooth_3"));
    task->ready().get();
    EXPECT_THROW(task->checked().get(), std::runtime_error);
    work.get();
    // The callback stays silent, since this fault is answered by refusing writes and not by ending
    // the program. Reading the text here is in order because work.get() has already waited for the
    // thread that might have set it.
    EXPECT_EQ(told, "");
    // Taken only now, because the writes made before the damage was found, such as the insert of
    // "default_chart", are allowed and may have changed the file.
    const std::string before = read_bytes(db_path());
    // Each way of writing is tried separately, with its name for the message, so that one method
    // without the refusal cannot hide behind the others.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"save_merged",
         [&] { start.db->save_merged(start.session_id, start.annotations, AnnotationMap{}, "x"); }},
        {"save_annotations",
         [&] { start.db->save_annotations(start.session_id, AnnotationMap{}); }},
        {"add_history_entry",
         [&] { start.db->add_history_entry(start.session_id, AnnotationMap{}, "x"); }},
        {"get_or_create_session", [&] { start.db->get_or_create_session("another"); }},
    };
    for (const auto& [name, write] : writes) {
        try {
            write();
            // Reached only if the write did not throw. The failure is recorded and the loop goes
            // on, so one run reports every method that still writes.
            ADD_FAILURE() << name << " wrote to a damaged file";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("Cannot use the database '" + db_path().string() + "'"),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find("the file is damaged"), std::string::npos) << what;
        }
    }
    // Lets go of the database before the bytes are read, so that anything written while closing
    // would show in the comparison.
    start.db.reset();
    EXPECT_EQ(read_bytes(db_path()), before);
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-journal"));
}

// Damage in what a save writes into is found before any write, as before the
// window is shown.
TEST_F(StartingChartTaskTest, DamageInTheSavesTablesStopsTheStartBeforeAnyWrite) {
    make_chart_file();
    test_support::empty_index_root(db_path(), "sqlite_autoindex_chart_annotations_1");
    // Taken before the task starts, unlike in the test above: here not even the insert of
    // "default_chart" may happen.
    const std::string before = read_bytes(db_path());
    std::string told;
    start_task([&told](const std::string& reason) { told = reason; });
    // The stored chart is still handed over, since it comes from a read; the damage is noticed
    // only by the check that follows.
    StartingChart start = chart.get();
    task->window_shown();
    task->window_system_up();
    // Waits for run() to end, after which the text set by the callback can be read without a lock.
    work.get();
    EXPECT_NE(told.find(db_path().string()), std::string::npos) << told;
    EXPECT_NE(told.find("damaged"), std::string::npos) << told;
    EXPECT_THROW(task->ready().get(), std::runtime_error);
    // The database object outlives the failed start, so it has to refuse writes by itself and not
    // rely on the window being closed.
    EXPECT_THROW(start.db->save_annotations(start.session_id, AnnotationMap{}), std::runtime_error);
    start.db.reset();
    EXPECT_EQ(read_bytes(db_path()), before);
}

// A file from before the change records: the chart is given before anything is
// written, the history is sealed behind it chart by chart with its progress told,
// and a save meanwhile seals its own chart first and chains on it. Afterwards
// every chart's history is intact.
TEST_F(StartingChartTaskTest, AnUnsealedFileIsShownAtOnceAndSealedBehind) {
    make_chart_file();
    {
        SQLite::Database conn(db_path().string(), SQLite::OPEN_READWRITE);
        // Copies the whole history to chart 2, so that there are two charts to seal: 12 entries
        // each, as the counts at the end show. Dropping the audit table afterwards leaves the file
        // without any change records.
        conn.exec(
            "INSERT INTO chart_history (session_id, edited_at, action_label, snapshot_json) "
            "SELECT 2, edited_at, 'other ' || id, snapshot_json FROM chart_history");
        conn.exec("DROP TABLE chart_history_audit");
    }
    std::promise<void> go_on;
    // Holds the sealing back at its first report until the test has made its save. Once the
    // promise is kept, every further wait on it returns at once.
    const std::shared_future<void> go = go_on.get_future().share();
    // The reports are added on the thread that seals and searched on the test thread, so both go
    // through this lock.
    std::mutex told_mutex;
    std::vector<std::pair<std::size_t, std::size_t>> told;
    const auto was_told = [&](std::pair<std::size_t, std::size_t> progress) {
        std::lock_guard<std::mutex> lock(told_mutex);
        return std::find(told.begin(), told.end(), progress) != told.end();
    };
    start_task();
    task->set_sealing_progress([&](std::size_t done, std::size_t total) {
        {
            std::lock_guard<std::mutex> lock(told_mutex);
            told.emplace_back(done, total);
        }
        // The wait lies outside the block that holds the lock. Waiting with the lock held would
        // block was_told(), and the test could never reach the line that lets the sealing go on.
        if (done == 0) {
            go.wait();
        }
    });
    StartingChart start = chart.get();
    ASSERT_TRUE(start.annotations.find("upper_tooth_3"));
    task->window_shown();
    task->window_system_up();
    task->ready().get();
    // Nothing done of two: the sealing has counted its charts and now stands still in the
    // callback, which is the moment the save has to meet.
    ASSERT_TRUE(eventually([&] { return was_told({0, 2}); }));
    EXPECT_EQ(start.db->unsealed_charts(), (std::vector<std::int64_t>{1, 2}));

    AnnotationMap mine = start.annotations;
    Annotation filled;
    filled.item_type = "tooth";
    filled.status = "permanent";
    filled.filled = true;
    mine.put("lower_tooth_2", filled);
    const MergedSave saved =
        start.db->save_merged(start.session_id, start.annotations, mine, "during the sealing");
    EXPECT_FALSE(saved.history_failure);
    const AnnotationMap stored = start.db->load_annotations(start.session_id);
    ASSERT_TRUE(stored.find("lower_tooth_2"));
    EXPECT_TRUE(stored.find("lower_tooth_2")->filled);
    // The save has sealed chart 1 itself, because its new record needs a chain to follow on; chart
    // 2 is still waiting for the sealing.
    EXPECT_EQ(start.db->unsealed_charts(), (std::vector<std::int64_t>{2}));

    go_on.set_value();
    task->checked().get();
    // The total still reaches two although the save did one of the charts, so the progress does
    // not stop short.
    EXPECT_TRUE(was_told({2, 2}));
    EXPECT_TRUE(start.db->unsealed_charts().empty());
    const auto records = start.db->get_history_audit(start.session_id);
    // Twelve old entries sealed afterwards and one from the save.
    ASSERT_EQ(records.size(), 13u);
    const std::vector<HistoryEntry> rows = start.db->get_history_entries(start.session_id);
    const AuditRecord& newest = records.at(rows.front().id);
    // The entries come newest first, so front() is the save and at(1) the last old entry. Number
    // 13 following on that entry's id shows that the save was chained to the old history and did
    // not begin a new one.
    EXPECT_EQ(newest.seq, 13);
    EXPECT_EQ(newest.previous_id, rows.at(1).id);
    EXPECT_NE(newest.signer.workstation, "");
    // An entry sealed afterwards has no known author, so its person stays empty, while the record
    // made by the save names the workstation it came from.
    EXPECT_EQ(records.at(rows.at(1).id).signer.person, "");
    EXPECT_EQ(start.db->get_history_audit(2).size(), 12u);
    for (const ChainCheck& check : start.db->verify_all_histories()) {
        EXPECT_FALSE(check.fault) << check.chart_name;
    }
}

// The progress shows in the status line while it says nothing else.
TEST_F(StartupTest, TheSealingsProgressShowsWhileTheStatusLineIsFree) {
    start();
    app->show_sealing_progress(3, 20);
    EXPECT_EQ(app->status_var(), "Recording the history's changes: 3 of 20");
    app->show_sealing_progress(4, 20);
    EXPECT_EQ(app->status_var(), "Recording the history's changes: 4 of 20");
    // Reaching the total brings back the usual ready text, so no finished count is left standing.
    app->show_sealing_progress(20, 20);
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
    app->set_status("U5: added (Milk). Auto-saved.");
    // A message about the user's own action takes precedence: a progress report that arrives later
    // must leave it in place.
    app->show_sealing_progress(5, 20);
    EXPECT_EQ(app->status_var(), "U5: added (Milk). Auto-saved.");
}

}  // namespace
}  // namespace quorvel::testing_support
