#include <unistd.h>
#include <QAction>
#include <QDate>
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
#include "app_fixture.h"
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

Charts charts_in(const std::filesystem::path& file) {
    Database db(file.string());
    Charts out;
    for (const std::string& name : db.list_sessions()) {
        const std::int64_t id = *db.find_session(name);
        out.emplace_back(name, db.load_annotations(id), db.get_history_entries(id));
    }
    return out;
}

bool same(const Charts& a, const Charts& b) {
    if (a.size() != b.size()) {
        return false;
    }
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
        Database other(db_path().string());
        for (const char* name : {"Ann O'Neil", "Bo \"B\" \xF0\x9F\xA6\xB7"}) {
            const std::int64_t id = other.get_or_create_session(name);
            AnnotationMap map;
            for (const char* key : {"upper_tooth_1", "upper_tooth_2", "upper_tooth_3"}) {
                map = make_map({{key, tooth("crown", std::string(name) + " at " + key)}});
                other.save_annotations(id, map);
                other.add_history_entry(id, map, std::string("marked ") + key);
            }
        }
    }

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

    ASSERT_TRUE(script.boxes().empty()) << script.boxes()[0].text;
    EXPECT_EQ(app->status_var(), "Backed up 3 charts to " + to.string() + ".");
    ASSERT_GE(script.shown.size(), 2u);
    const Shown& save = script.shown[0];
    EXPECT_EQ(save.kind, "save");
    ASSERT_EQ(script.save_names.size(), 1u);
    EXPECT_EQ(
        script.save_names[0],
        "quorvel-backup-" + QDate::currentDate().toString("yyyy-MM-dd").toStdString() + ".db");
    EXPECT_EQ(save.initial, "db");
    EXPECT_EQ(script.shown[1].kind, "progress");
    // Once at the start and once for each of the six history rows.
    EXPECT_EQ(script.progress_updates, 7);

    EXPECT_TRUE(same(charts_in(db_path()), charts_in(to)));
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
    EXPECT_EQ(Database(db_path().string()).load_annotations(app->current_session_id).size(), 1u);
}

TEST_F(BackupTest, ACancelLeavesNoFileAndTheStatusLineAsItWas) {
    start();
    add_charts();
    const std::filesystem::path folder = dir / "backups";
    script.save_path = (folder / "cancelled.db").string();
    script.cancel_progress_at = 1;
    back_up();

    EXPECT_EQ(script.progress_updates, 1);
    EXPECT_TRUE(nothing_in(folder));
    EXPECT_TRUE(script.boxes().empty());
    EXPECT_EQ(app->status_var(), READY_TEXT);

    // Cancelled at the save dialog: nothing at all.
    script.save_path.reset();
    back_up();
    EXPECT_EQ(script.shown.back().kind, "save");
    EXPECT_EQ(app->status_var(), READY_TEXT);
}

// Each refusal or failure ends in the error box with its reason, and leaves
// every file as it was and no new one.
TEST_F(BackupTest, AFailureOrARefusedFileGivesTheErrorBoxAndNoFile) {
    start();
    add_charts();
    const std::filesystem::path not_a_folder = dir / "not-a-folder";
    std::ofstream(not_a_folder) << "a file";
    const std::filesystem::path locked = dir / "locked";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const std::filesystem::path other = dir / "other.db";
    { Database(other.string()).get_or_create_session("someone"); }

    struct Case {
        std::filesystem::path to;
        std::string reason;
    };
    std::vector<Case> cases = {
        {not_a_folder / "backup.db", "not-a-folder"},
        {db_path(), "the database this program works on"},
        {other, "exists already"},
    };
    if (::geteuid() != 0) {  // root writes wherever it likes
        cases.push_back({locked / "backup.db", "locked"});
    }
    // A file begun and then refused by the disk.
    const std::filesystem::path full = dir / "full";
    const test_support::SmallDisk disk(full, "size=256k,mode=0700");
    if (disk.mounted()) {
        test_support::take_every_block(full);
        cases.push_back({full / "backup.db", "full"});
    }
    const Charts own = charts_in(db_path());
    const Charts others = charts_in(other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to.string());
        script.shown.clear();
        script.save_path = c.to.string();
        back_up();
        ASSERT_EQ(script.boxes().size(), 1u);
        EXPECT_EQ(script.boxes()[0].kind, "error");
        EXPECT_EQ(script.boxes()[0].title, "Back up failed");
        EXPECT_NE(script.boxes()[0].text.find(c.reason), std::string::npos)
            << script.boxes()[0].text;
        EXPECT_EQ(app->status_var(), READY_TEXT);
    }
    EXPECT_TRUE(nothing_in(locked));
    if (disk.mounted()) {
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
    QWidget window;
    Dialogs::ProgressUpdate update = qt_dialogs().show_progress(&window, "Back Up", "Copying");
    EXPECT_TRUE(update(0, 10));
    const QList<QProgressDialog*> shown = window.findChildren<QProgressDialog*>();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(update(10, 10));
    shown[0]->cancel();
    EXPECT_FALSE(update(10, 10));
    update = nullptr;
    EXPECT_TRUE(window.findChildren<QProgressDialog*>().isEmpty());

    auto gone = std::make_unique<QWidget>();
    update = qt_dialogs().show_progress(gone.get(), "Back Up", "Copying");
    gone.reset();
    EXPECT_FALSE(update(1, 10));
}

}  // namespace
}  // namespace quorvel::testing_support
