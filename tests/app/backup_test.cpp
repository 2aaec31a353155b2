/*
 * Checks the Back Up command end to end: a started app has its menu entry triggered, a script
 * answers the dialogs, and the outcome is read from the files left on disk. The scripted answers
 * (script.save_path, script.cancel_progress_at) have to be set before back_up() is called, since
 * the command asks for them while it runs. Success is judged by opening source and target as
 * separate databases and comparing their content, failure by the error box and by listing folders
 * for leftovers. Two tests without the fixture cover the offered file name and the real Qt
 * progress dialog.
 */
#include <SQLiteCpp/Database.h>
#include <unistd.h>
#include <QAction>
#include <QDate>
#include <QFontMetricsF>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/backup.h"
#include "app/widgets.h"
#include "app_fixture.h"
#include "model/perio.h"
#include "records.h"
#include "small_disk.h"
#include "storage/copy.h"

namespace quorvel::testing_support {
namespace {

using test_support::make_map;
using test_support::tooth;

// What a file holds of every chart: markings and the whole history, snapshots
// included.
using Charts = std::vector<std::tuple<std::string, AnnotationMap, std::vector<HistoryEntry>>>;

// Opens a connection of its own, so it sees what is stored and not what the app holds in memory.
// The charts come in the order of list_sessions(), on which same() relies. Each name was just
// listed, so the result of find_session() is dereferenced unchecked.
Charts charts_in(const std::filesystem::path& file) {
    Database db(file.string());
    Charts out;
    for (const std::string& name : db.list_sessions()) {
        const std::int64_t id = *db.find_session(name);
        out.emplace_back(name, db.load_annotations(id), db.get_history_entries(id));
    }
    return out;
}

// Compares position by position, so both lists must be in the same order. A history row counts as
// equal when its time, label and snapshot text agree; database ids are not part of Charts and a
// copy may number its charts differently.
bool same(const Charts& a, const Charts& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // The sizes were found equal above, so n is a valid index into both lists; the inner loop
    // relies on the row counts in the same way.
    for (std::size_t n = 0; n < a.size(); ++n) {
        const auto& [name_a, map_a, rows_a] = a[n];
        const auto& [name_b, map_b, rows_b] = b[n];
        if (name_a != name_b || !(map_a == map_b) || rows_a.size() != rows_b.size()) {
            return false;
        }
        for (std::size_t r = 0; r < rows_a.size(); ++r) {
            if (rows_a[r].edited_at != rows_b[r].edited_at ||
                rows_a[r].action_label != rows_b[r].action_label ||
                rows_a[r].snapshot_json != rows_b[r].snapshot_json) {
                return false;
            }
        }
    }
    return true;
}

class BackupTest : public AppTest {
  protected:
    // Finds the command by its visible text, which ends in the single character U+2026 and not in
    // three dots. The tests read their results as soon as this returns, so the whole backup has to
    // run within trigger(). If the command is missing the test is marked as failed but goes on.
    void back_up() {
        for (QAction* menu : root->menuBar()->actions()) {
            for (QAction* a : menu->menu()->actions()) {
                if (a->text() == QString::fromUtf8("Back Up\u2026")) {
                    a->trigger();
                    return;
                }
            }
        }
        ADD_FAILURE() << "no Back Up command";
    }

    // Two charts with history beside the default one, stored as another program
    // on the file would.
    void add_charts() {
        // A second connection beside the app's own, closed when the function returns. The names
        // carry an apostrophe, double quotes and a four-byte UTF-8 character, to catch any place
        // that quotes or cuts names wrongly.
        Database other(db_path().string());
        for (const char* name : {"Ann O'Neil", "Bo \"B\" \xF0\x9F\xA6\xB7"}) {
            const std::int64_t id = other.get_or_create_session(name);
            AnnotationMap map;
            for (const char* key : {"upper_tooth_1", "upper_tooth_2", "upper_tooth_3"}) {
                // The map is replaced and not added to, so each chart ends with upper_tooth_3
                // alone while its history keeps three rows of one marking each. Two charts with
                // three rows give the six rows that the progress count rests on.
                map = make_map({{key, tooth("crown", std::string(name) + " at " + key)}});
                other.save_annotations(id, map);
                other.add_history_entry(id, map, std::string("marked ") + key);
            }
        }
    }

    // A folder that was never made counts as empty, so a test need not care whether the backup got
    // as far as making it. The order matters: is_empty() throws on a missing path.
    static bool nothing_in(const std::filesystem::path& folder) {
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
    }
};

TEST_F(BackupTest, BacksUpEveryChartWithItsHistoryIntoTheNamedFile) {
    start();
    add_charts();
    const std::filesystem::path to = dir / "backups" / "monday.db";
    script.save_path = to.string();
    back_up();

    // The streamed text is evaluated only when the assertion fails, which is when there is a first
    // box to index.
    ASSERT_TRUE(script.boxes().empty()) << script.boxes()[0].text;
    EXPECT_EQ(app->status_var(), "Backed up 3 charts to " + iso(to.string()) + ".");
    ASSERT_GE(script.shown.size(), 2u);
    const Shown& save = script.shown[0];
    EXPECT_EQ(save.kind, "save");
    ASSERT_EQ(script.save_names.size(), 1u);
    EXPECT_EQ(script.save_names[0],
              "default_chart " + QDate::currentDate().toString("yyyy-MM-dd").toStdString() + ".db");
    EXPECT_EQ(save.initial, "db");
    EXPECT_EQ(script.shown[1].kind, "progress");
    // Once at the start and once for each of the six history rows.
    EXPECT_EQ(script.progress_updates, 7);

    EXPECT_TRUE(same(charts_in(db_path()), charts_in(to)));
    // Three rows show that the first chart is one of the added ones and that its history came
    // along. Without this, two equally empty histories would also pass the comparison above.
    EXPECT_EQ(std::get<2>(charts_in(to)[0]).size(), 3u);
    // Only the backup in its folder, and the copy's own check passes on it.
    EXPECT_EQ(
        std::vector<std::filesystem::path>(std::filesystem::directory_iterator(to.parent_path()),
                                           std::filesystem::directory_iterator()),
        std::vector<std::filesystem::path>{to});
    EXPECT_TRUE(copy_charts(to.string(), (dir / "again.db").string()).ok());

    // The program goes on: a marking is saved as before.
    click("upper_tooth_6");
    EXPECT_EQ(app->status_var(), "U6: added (Permanent). Auto-saved.");
    // Read through a fresh connection, so the marking must have reached the file and not just the
    // app's memory.
    EXPECT_EQ(Database(db_path().string()).load_annotations(app->current_session_id).size(), 1u);
}

// The charts' periodontal exams go with them, every change as it was signed.
TEST_F(BackupTest, BacksUpTheExamsWithTheirChanges) {
    start();
    add_charts();
    {
        // The inner scope closes this connection before the backup starts.
        Database other(db_path().string());
        perio::Exam exam;
        exam.taken_at = "2024-05-06 07:08:09";
        exam.examiner = "Ann";
        exam.tooth(16).sites[0].pd = 5;
        const std::int64_t id = other.create_exam(*other.find_session("Ann O'Neil"), exam);
        // The exam is finished before the rec value is changed, so the second change meets an exam
        // that is already finished. Swapping the two lines would lose that case.
        other.save_exam_value(id, {0, perio::Field::finished, 0}, "1");
        other.save_exam_value(id, {16, perio::Field::rec, 0}, "2");
    }
    const std::filesystem::path to = dir / "monday.db";
    script.save_path = to.string();
    back_up();

    ASSERT_TRUE(script.boxes().empty()) << script.boxes()[0].text;
    // Flattens the exams of one chart to text: a head line for each exam, then a line for each
    // change. A missing value is written as "-", which keeps it distinct from an empty one, so a
    // copy that turned one into the other would be noticed.
    const auto exams = [](const std::filesystem::path& file) {
        Database db(file.string());
        std::vector<std::string> out;
        for (const ExamLine& line : db.list_exams(*db.find_session("Ann O'Neil"))) {
            out.push_back(line.taken_at + " " + line.examiner + (line.finished ? " finished" : ""));
            for (const perio::ExamChange& c : db.exam_changes(line.id)) {
                out.push_back(perio::key_text(c.key) + " " + c.old_value.value_or("-") + " " +
                              c.new_value.value_or("-") + " " + c.changed_at + " " + c.person +
                              (c.to_finished ? " after" : ""));
            }
        }
        return out;
    };
    const std::vector<std::string> backed_up = exams(to);
    EXPECT_EQ(backed_up, exams(db_path()));
    // Guards the index below, and keeps two empty lists from passing as equal.
    ASSERT_FALSE(backed_up.empty());
    EXPECT_EQ(backed_up[0], "2024-05-06 07:08:09 Ann finished");
    // Beyond equal rows, the history checks must give the same verdict on the copy as on the
    // source.
    EXPECT_EQ(describe_checks(Database(to.string()).verify_all_histories()),
              describe_checks(Database(db_path().string()).verify_all_histories()));
}

// A history altered outside the program is backed up as it is, as evidence, and
// the user is told which.
TEST_F(BackupTest, AChartWhoseHistoryIsNotIntactIsBackedUpAndNamed) {
    start();
    add_charts();
    {
        // Goes past the Database class, so the row changes without any of the bookkeeping that
        // class might do. The scope closes the connection before the backup.
        SQLite::Database raw(db_path().string(), SQLite::OPEN_READWRITE);
        // Alters the row with the lowest id of that one chart. The doubled apostrophe is how SQL
        // writes a single one inside a string.
        raw.exec(
            "UPDATE chart_history SET action_label = 'forged' WHERE id = (SELECT MIN(h.id) FROM "
            "chart_history h JOIN chart_sessions s ON s.id = h.session_id WHERE s.session_name "
            "= 'Ann O''Neil')");
    }
    const std::filesystem::path to = dir / "monday.db";
    script.save_path = to.string();
    back_up();

    // An altered history does not make the backup fail: the status line reports all three charts,
    // and the warning comes in addition.
    EXPECT_EQ(app->status_var(), "Backed up 3 charts to " + iso(to.string()) + ".");
    const std::vector<Shown> boxes = script.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, "warning");
    EXPECT_EQ(boxes[0].title, "Back Up");
    EXPECT_NE(boxes[0].text.find("\u201cAnn O'Neil\u201d was altered outside the program"),
              std::string::npos)
        << boxes[0].text;
    // Only the altered chart may be named; the intact one must not appear.
    EXPECT_EQ(boxes[0].text.find("Bo \"B\""), std::string::npos) << boxes[0].text;
    // The forged label must be in the copy too, so the backup neither repairs nor drops the row.
    EXPECT_TRUE(same(charts_in(db_path()), charts_in(to)));
}

TEST_F(BackupTest, ACancelLeavesNoFileAndTheStatusLineAsItWas) {
    start();
    add_charts();
    const std::filesystem::path folder = dir / "backups";
    script.save_path = (folder / "cancelled.db").string();
    // Cancels at the first update, the one sent at the start before any history row is counted.
    script.cancel_progress_at = 1;
    back_up();

    EXPECT_EQ(script.progress_updates, 1);
    EXPECT_TRUE(nothing_in(folder));
    EXPECT_TRUE(script.boxes().empty());
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");

    // Cancelled at the save dialog: nothing at all.
    script.save_path.reset();
    back_up();
    // The save dialog is the last thing shown, so neither a progress dialog nor a box came after
    // it.
    EXPECT_EQ(script.shown.back().kind, "save");
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
}

// The file dialog asked before an existing file was chosen: the verified copy
// takes its place at once, and a journal of the old file goes with it.
TEST_F(BackupTest, OntoAnExistingFileTheVerifiedCopyReplacesIt) {
    start();
    add_charts();
    const std::filesystem::path folder = dir / "backups";
    std::filesystem::create_directory(folder);
    const std::filesystem::path to = folder / "monday.db";
    { Database(to.string()).get_or_create_session("someone"); }
    // SQLite looks for a rollback journal under the database's name plus "-journal". Left beside
    // the new file, the old one could be taken for its own. The temporary stream is closed at the
    // end of this statement, so the text is on disk before the backup runs.
    std::ofstream(to.string() + "-journal") << "a journal of the old file";
    const std::string before = test_support::read_bytes(to);

    // A cancel leaves it as it was, and nothing beside it.
    script.save_path = to.string();
    // The second update follows the first history row, so this cancel comes with the copying under
    // way, unlike a cancel at the very start.
    script.cancel_progress_at = 2;
    back_up();
    EXPECT_TRUE(script.boxes().empty());
    EXPECT_EQ(test_support::read_bytes(to), before);
    // The two entries are the old database and its journal; a half-made copy would be a third.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              2);

    // Updates are counted from 1, so 0 matches none and the run goes through.
    script.cancel_progress_at = 0;
    back_up();
    ASSERT_TRUE(script.boxes().empty()) << script.boxes()[0].text;
    EXPECT_EQ(script.shown.size(), 4u);  // each time the file dialog, then the progress only
    EXPECT_EQ(app->status_var(), "Backed up 3 charts to " + iso(to.string()) + ".");
    EXPECT_TRUE(same(charts_in(to), charts_in(db_path())));
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(folder),
                                                 std::filesystem::directory_iterator()),
              std::vector<std::filesystem::path>{to});
}

// A path too long for the status line is cut in the middle there, and whole in
// its tooltip.
TEST_F(BackupTest, TheStatusLineShowsALongPathCutInTheMiddleAndWholeInItsTooltip) {
    start();
    std::filesystem::path folder = dir;
    // Each name has 27 characters, 28 with its separator, so the six levels add 168 characters to
    // the path, far more than one line of the label holds.
    for (int n = 0; n < 6; ++n) {
        folder /= "a-folder-with-a-long-name-" + std::to_string(n);
    }
    std::filesystem::create_directories(folder);
    script.save_path = (folder / "backup.db").string();
    back_up();
    ASSERT_TRUE(script.boxes().empty()) << script.boxes()[0].text;
    // Only the default chart exists here because add_charts() is not called, hence the count of 1.
    const std::string status = "Backed up 1 charts to " + iso(*script.save_path) + ".";
    EXPECT_EQ(app->status_var(), status);
    EXPECT_EQ(app->status_label->toolTip().toStdString(), status);
    auto* label = dynamic_cast<BlankWrappedLabel*>(app->status_label);
    ASSERT_NE(label, nullptr);
    const QStringList lines = label->lines();
    const QFontMetricsF metrics(label->font());
    // Measured with the label's own font, so the limit holds whatever font the machine supplies.
    for (const QString& line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), 280) << line.toStdString();
    }
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "Backed up 1 charts to");
    EXPECT_TRUE(lines[1].contains(QChar(0x2026))) << lines[1].toStdString();
    // U+2068 and U+2069 open and close a directional isolate around the path. Both have to survive
    // the cut, or the direction of the path could affect the text after it. The start of the path
    // and its file name stay readable on either side of the ellipsis.
    EXPECT_TRUE(lines[1].startsWith(QString::fromUtf8("\u2068") +
                                    QString::fromStdString(dir.string().substr(0, 4))));
    EXPECT_TRUE(lines[1].endsWith(QString::fromUtf8("backup.db\u2069.")));

    // A text that fits has no tooltip.
    click("upper_tooth_6");
    EXPECT_TRUE(app->status_label->toolTip().isEmpty());
}

// Separators, reserved characters and control characters each become one underscore, so
// "tab\there\x01" gives "tab_here_". Dots at either end and the direction override U+202E are
// dropped instead. A name with nothing left falls back to "chart", while letters of other scripts
// stay as they are.
TEST(OfferedFileName, IsTheChartsNameMadeSafeAndTheDate) {
    const QDate day(2026, 12, 17);
    const struct {
        const char* name;
        const char* offered;
    } cases[] = {
        {"Ann O'Neil", "Ann O'Neil 2026-12-17.pdf"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j 2026-12-17.pdf"},
        {"tab\there\x01", "tab_here_ 2026-12-17.pdf"},
        {"..hidden.", "hidden 2026-12-17.pdf"},
        {"\u202Efdp.exe", "fdp.exe 2026-12-17.pdf"},
        {"  \u00A0 ", "chart 2026-12-17.pdf"},
        {"...", "chart 2026-12-17.pdf"},
        {"\u05D3\u05E0\u05D4", "\u05D3\u05E0\u05D4 2026-12-17.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(offered_file_name(c.name, day, "pdf"), c.offered) << c.name;
    }
    // At most 120 bytes of the name, never half a character.
    std::string long_name;
    for (int n = 0; n < 100; ++n) {
        long_name += "\u00e9";  // two bytes
    }
    // The single byte in front puts the limit inside a character: 1 + 59 × 2 = 119 bytes fit, and
    // a 60th "é" would end at 121. The cut must therefore fall back to 119 and not stop at 120.
    long_name = "x" + long_name;
    const std::string offered = offered_file_name(long_name, day, "db");
    EXPECT_EQ(offered, long_name.substr(0, 119) + " 2026-12-17.db");
}

// Each refusal or failure ends in the error box with its reason, and leaves
// every file as it was and no new one.
TEST_F(BackupTest, AFailureOrARefusedFileGivesTheErrorBoxAndNoFile) {
    start();
    add_charts();
    // A plain file stands where the target's parent folder would have to be, so no folder can be
    // made or opened there.
    const std::filesystem::path not_a_folder = dir / "not-a-folder";
    std::ofstream(not_a_folder) << "a file";
    const std::filesystem::path locked = dir / "locked";
    std::filesystem::create_directory(locked);
    // Without write permission no file can be created inside, while read and execute still let
    // nothing_in() list the folder at the end.
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Never chosen as a target; its content is compared at the end to show that the failures
    // touched no bystander.
    const std::filesystem::path other = dir / "other.db";
    { Database(other.string()).get_or_create_session("someone"); }

    struct Case {
        std::filesystem::path to;
        std::string reason;
    };
    std::vector<Case> cases = {
        {not_a_folder / "backup.db", "not-a-folder"},
        {db_path(), "the database this program works on"},
    };
    if (::geteuid() != 0) {  // root writes wherever it likes
        cases.push_back({locked / "backup.db", "locked"});
    }
    // A file begun and then refused by the disk.
    const std::filesystem::path full = dir / "full";
    // The small disk may fail to mount, and then its case and its check at the end are both left
    // out.
    const test_support::SmallDisk disk(full, "size=256k,mode=0700");
    if (disk.mounted()) {
        test_support::take_every_block(full);
        cases.push_back({full / "backup.db", "full"});
    }
    // Taken before the loop, so the comparison at the end covers all the failed runs together.
    const Charts own = charts_in(db_path());
    const Charts others = charts_in(other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to.string());
        // Forgets the dialogs of the case before, so that exactly one box can be expected for each
        // case.
        script.shown.clear();
        script.save_path = c.to.string();
        back_up();
        ASSERT_EQ(script.boxes().size(), 1u);
        EXPECT_EQ(script.boxes()[0].kind, "error");
        EXPECT_EQ(script.boxes()[0].title, "Back up failed");
        EXPECT_NE(script.boxes()[0].text.find(c.reason), std::string::npos)
            << script.boxes()[0].text;
        EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
    }
    EXPECT_TRUE(nothing_in(locked));
    if (disk.mounted()) {
        // The one file allowed here is the filler that used up the space; the backup that was
        // begun must have been removed.
        EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(full),
                                                     std::filesystem::directory_iterator()),
                  std::vector<std::filesystem::path>{full / "blocks"});
    }
    EXPECT_EQ(
        std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir / "Quorvel"),
                                           std::filesystem::directory_iterator())
            .size(),
        1u);
    EXPECT_TRUE(same(charts_in(db_path()), own));
    EXPECT_TRUE(same(charts_in(other), others));
}

// The Qt progress dialog: Cancel is seen by the update, dropping the update
// closes the dialog, and an update outliving its window only says "stop".
TEST(QtProgressDialogTest, TellsACancelAndClosesWhenDropped) {
    // Uses the real Qt dialogs and not the script. The update returns true for "go on" and false
    // for "stop".
    QWidget window;
    Dialogs::ProgressUpdate update = qt_dialogs().show_progress(&window, "Back Up", "Copying");
    EXPECT_TRUE(update(0, 10));
    const QList<QProgressDialog*> shown = window.findChildren<QProgressDialog*>();
    ASSERT_EQ(shown.size(), 1);
    // By default a QProgressDialog resets and hides itself on reaching its maximum. A cancel that
    // comes after this must still be reported by the next update.
    EXPECT_TRUE(update(10, 10));
    shown[0]->cancel();
    EXPECT_FALSE(update(10, 10));
    // Dropping the callable must take the dialog with it at once: no events are processed before
    // the next line looks for it.
    update = nullptr;
    EXPECT_TRUE(window.findChildren<QProgressDialog*>().isEmpty());

    auto gone = std::make_unique<QWidget>();
    update = qt_dialogs().show_progress(gone.get(), "Back Up", "Copying");
    // Deleting the window also deletes its child dialog, so the update left over must notice this
    // and not touch it.
    gone.reset();
    EXPECT_FALSE(update(1, 10));
}

}  // namespace
}  // namespace quorvel::testing_support
