/*
 * Drives the history window of the running application through its real widgets and compares three
 * views of a chart: the lines the list shows, the annotations in memory and what the database
 * holds. Each test builds a history by clicking items or writing entries directly, opens the
 * window and presses Preview or Restore on a selected line. A preview changes only memory, while a
 * restore also stores the state and adds a history entry of its own. Entries read newest first, so
 * row numbers shift by one with each save; the expected rows below depend on that.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QFontMetrics>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <regex>

#include "app_fixture.h"
#include "model/items.h"
#include "storage/snapshot.h"

namespace quorvel::testing_support {
namespace {

using HistoryTest = AppTest;

// Plain pointers into the open window's widgets, filled by open_history and not owned here, so
// they must not be used once the window is gone. The readers ask the list's model anew at each
// call, so one instance also sees lines added after it was made.
struct HistoryWindow {
    QWidget* window;
    QAbstractItemView* list;
    QPushButton* preview;
    QPushButton* restore;
    QPushButton* close;

    int count() const { return list->model()->rowCount(); }
    QString line(int row) const { return list->model()->index(row, 0).data().toString(); }
    QStringList lines() const {
        QStringList out;
        for (int i = 0; i < count(); ++i) {
            out << line(i);
        }
        return out;
    }
    // The lines as assistive technology reads them.
    QStringList spoken_lines() const {
        // A missing interface is recorded as a failure and gives an empty list instead of a null
        // dereference, so the caller's comparison runs on.
        QStringList out;
        QAccessibleInterface* view = QAccessible::queryAccessibleInterface(list);
        QAccessibleTableInterface* table = view ? view->tableInterface() : nullptr;
        if (table == nullptr) {
            ADD_FAILURE() << "the list has no accessible table";
            return out;
        }
        for (int i = 0; i < table->rowCount(); ++i) {
            out << table->cellAt(i, 0)->text(QAccessible::Name);
        }
        return out;
    }
    void select(int row) {
        // Goes through the selection model, with no mouse event, so the row need not be scrolled
        // into view. ClearAndSelect drops the earlier choice, leaving one line for the buttons to
        // act on.
        list->selectionModel()->select(list->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect);
    }
};

HistoryWindow open_history(QuorvelApp& app) {
    // Value-initialised so that every pointer starts null: a button whose text matches none of the
    // names below stays null and the check at the end reports it.
    HistoryWindow h{};
    h.window = app.show_history_window();
    h.list = h.window->findChild<QAbstractItemView*>();
    for (auto* b : h.window->findChildren<QPushButton*>()) {
        if (b->text() == "Preview Selected")
            h.preview = b;
        if (b->text() == "Restore Selected")
            h.restore = b;
        if (b->text() == "Close")
            h.close = b;
    }
    EXPECT_TRUE(h.list && h.preview && h.restore && h.close);
    return h;
}

// "{edited_at}  |  {label}  |  {count} marked item(s)" with the time masked.
QStringList masked(const QStringList& lines) {
    QStringList out;
    // Anchored at the start and including the separator, so only the leading time is replaced and
    // a label's own text is left as it is. A line without such a time fails the check and is
    // passed on unchanged.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \|  )");
    for (const QString& line : lines) {
        const std::string s = line.toStdString();
        EXPECT_TRUE(std::regex_search(s, stamp)) << s;
        out << QString::fromStdString(std::regex_replace(s, stamp, "T  |  "));
    }
    return out;
}

// An open window lists this program's own saves, restores included, as they are
// stored, keeping the selected line on its entry.
TEST_F(HistoryTest, ListsEditsNewestFirstAndOwnSavesAsTheyAreStored) {
    start();
    click("upper_tooth_5");
    click("upper_tooth_6");
    click("upper_tooth_5", Qt::RightButton);

    HistoryWindow h = open_history(*app);
    EXPECT_EQ(h.window->windowTitle().toStdString(), "History - " + iso("default_chart"));
    EXPECT_EQ(h.window->size(), QSize(900, 480));
    EXPECT_FALSE(h.window->isModal());
    // The count is that of the chart after each edit: one item, then two, then one again once U5
    // is removed.
    EXPECT_EQ(masked(h.lines()), (QStringList{"T  |  U5: removed  |  1 marked item(s)",
                                              "T  |  U6: added (Permanent)  |  2 marked item(s)",
                                              "T  |  U5: added (Permanent)  |  1 marked item(s)"}));

    EXPECT_EQ(h.spoken_lines(), h.lines());

    // Row 1 is the state after U6 was added, the only one of the three with both items, so the
    // result can't come from a neighbouring line.
    h.select(1);
    h.restore->click();
    EXPECT_EQ(app->annotations.keys(),
              (std::vector<std::string>{"upper_tooth_5", "upper_tooth_6"}));
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).size(), 2u);
    EXPECT_EQ(app->status_var(), "Restored selected history snapshot.");
    ASSERT_FALSE(script.boxes().empty());
    EXPECT_EQ(script.boxes().back().kind, "info");
    EXPECT_EQ(script.boxes().back().title, "History restored");
    EXPECT_EQ(script.boxes().back().text, "That history version is now the current chart.");
    // The restore is itself a save: its line goes on top, and the chosen entry moves from row 1 to
    // row 2 with the selection following it.
    ASSERT_EQ(h.count(), 4);
    EXPECT_EQ(masked(h.lines()).front(), "T  |  Restored from history  |  2 marked item(s)");
    EXPECT_TRUE(h.list->isEnabled());
    ASSERT_EQ(h.list->selectionModel()->selectedIndexes().size(), 1);
    EXPECT_EQ(h.list->selectionModel()->selectedIndexes().front().row(), 2);

    click("upper_tooth_7");
    ASSERT_EQ(h.count(), 5);
    EXPECT_EQ(masked(h.lines()).front(), "T  |  U7: added (Permanent)  |  3 marked item(s)");

    // A window opened afresh must agree with the one that was kept up to date while open.
    HistoryWindow again = open_history(*app);
    EXPECT_EQ(again.lines(), h.lines());
    h.close->click();
    QApplication::processEvents();
}

// The lines of a long history are counted after the window opens, newest first:
// each reads as its own entry, and the buttons act on the selected line's entry.
TEST_F(HistoryTest, LongHistoryReadsEveryLineAndActsOnItsEntry) {
    start();
    constexpr int ENTRIES = 300;
    // Builds entry n's chart from n alone, so expected contents can be recomputed instead of kept:
    // the first n % 9 items are marked, which gives 4 for entry 49 and 7 for entry 7. Neighbouring
    // entries differ in count, so a line paired with the wrong entry shows.
    const auto map_of = [](int n) {
        AnnotationMap map;
        for (int k = 0; k < n % 9; ++k) {
            const ItemRef& item = all_items()[static_cast<std::size_t>(k)];
            Annotation a;
            a.item_type = item_type_name(item.kind);
            a.status = item.kind == ItemKind::tooth ? "milk" : "tooth";
            map.put(item_key(item), a);
        }
        return map;
    };
    // One transaction around all the inserts, so they share a single commit.
    app->db->sqlite().exec("BEGIN");
    for (int n = 0; n < ENTRIES; ++n) {
        app->db->add_history_entry(app->current_session_id, map_of(n), "edit " + std::to_string(n));
    }
    app->db->sqlite().exec("COMMIT");
    HistoryWindow h = open_history(*app);
    // Fewer lines than entries right after opening shows that the rest arrive later; the wait
    // below runs the event loop until they do.
    ASSERT_LT(h.count(), ENTRIES);
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.count() == ENTRIES; }));
    QStringList expected;
    for (int n = ENTRIES - 1; n >= 0; --n) {
        expected << QString("T  |  edit %1  |  %2 marked item(s)").arg(n).arg(n % 9);
    }
    EXPECT_EQ(masked(h.spoken_lines()), expected);
    EXPECT_EQ(masked(h.lines()), expected);

    // Newest first, entry n stands at row 299 - n: entry 49 at row 250 and entry 7 at row 292. The
    // preview adds no line, so the second row still holds.
    h.select(ENTRIES - 1 - 49);
    h.preview->click();
    EXPECT_EQ(snapshot_text(app->annotations), snapshot_text(map_of(49)));
    h.select(ENTRIES - 1 - 7);
    h.restore->click();
    EXPECT_EQ(snapshot_text(app->db->load_annotations(app->current_session_id)),
              snapshot_text(map_of(7)));
}

TEST_F(HistoryTest, ALineWiderThanTheListIsNotCutShort) {
    start();
    const std::string wide_label = std::string(90, 'W') + " " + std::string(90, 'm');
    // The wide line sits between two short ones, so a width taken from the first or last line
    // alone would be too small.
    for (const std::string& label : {std::string("short"), wide_label, std::string("short")}) {
        app->db->add_history_entry(app->current_session_id, AnnotationMap(), label);
    }
    HistoryWindow h = open_history(*app);
    QApplication::processEvents();
    const int width = QFontMetrics(h.list->font()).horizontalAdvance(h.line(1));
    // Without this the line would fit anyway and the checks below would prove nothing.
    ASSERT_GT(width, h.list->viewport()->width());
    EXPECT_GE(h.list->visualRect(h.list->model()->index(1, 0)).width(), width);
    // The furthest scroll position plus the visible width is how far the user can reach, which
    // must cover the whole text.
    EXPECT_GE(h.list->horizontalScrollBar()->maximum() + h.list->viewport()->width(), width);
}

TEST_F(HistoryTest, NeverSavedChartShowsADisabledLineAndButtonsDoNothing) {
    start();
    type_chart_name(" ");
    HistoryWindow h = open_history(*app);
    EXPECT_EQ(h.window->windowTitle().toStdString(), "History - " + iso(""));
    EXPECT_EQ(h.lines(), QStringList{"No history entries yet."});
    EXPECT_FALSE(h.list->isEnabled());
    bool heading = false;
    for (auto* l : h.window->findChildren<QLabel*>()) {
        heading = heading || l->text() == "Edit history for chart: ";
    }
    EXPECT_TRUE(heading);
    // The placeholder line has no entry behind it, so both presses must leave the status, the
    // history and the message boxes untouched.
    h.select(0);
    h.preview->click();
    h.restore->click();
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
    EXPECT_TRUE(app->db->get_history_entries(app->current_session_id).empty());
    EXPECT_TRUE(script.boxes().empty());

    // The first save's line takes the place of the empty history's.
    click("upper_tooth_3");
    EXPECT_TRUE(h.list->isEnabled());
    EXPECT_EQ(masked(h.lines()), QStringList{"T  |  U3: added (Permanent)  |  1 marked item(s)"});
}

TEST_F(HistoryTest, NullLabelAndUnreadableSnapshots) {
    start();
    {
        // A second connection writes rows directly, with contents the program's own edits don't
        // produce here. The block closes it before the window reads the table.
        SQLite::Database raw(db_path().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(raw,
                                 "INSERT INTO chart_history (session_id, action_label, "
                                 "snapshot_json) VALUES (?, ?, ?)");
        const struct {
            const char* label;
            const char* snapshot;
        } rows[] = {{nullptr, R"({"upper_tooth_1": {"item_type": "tooth", "status": "milk"}})"},
                    {"", "[]"},
                    {"broken", "not json"}};
        for (const auto& row : rows) {
            insert.bind(1, app->current_session_id);
            if (row.label) {
                insert.bind(2, row.label);
            } else {
                // Binds NULL explicitly, since reset() keeps earlier bindings and a skipped one
                // would carry over the previous row's label.
                insert.bind(2);
            }
            insert.bind(3, row.snapshot);
            insert.exec();
            insert.reset();
        }
    }
    HistoryWindow h = open_history(*app);
    // The reverse of the insertion order. A null and an empty label both read "Edited chart", and
    // a snapshot that is no JSON object counts as zero items.
    EXPECT_EQ(masked(h.lines()), (QStringList{"T  |  broken  |  0 marked item(s)",
                                              "T  |  Edited chart  |  0 marked item(s)",
                                              "T  |  Edited chart  |  1 marked item(s)"}));
    // Puts an item on the chart and in storage first, so that finding both empty afterwards is the
    // restore's doing.
    click("upper_tooth_5");
    h.select(1);  // not JSON (the click's line came on top): restoring it empties the chart
    h.restore->click();
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_TRUE(app->db->load_annotations(app->current_session_id).empty());
}

// A preview says so over the canvas, with its time, until "Load" or the next edit.
TEST_F(HistoryTest, PreviewIsNotSavedUntilTheNextEdit) {
    start();
    click("upper_tooth_5");
    click("upper_tooth_6");
    HistoryWindow h = open_history(*app);
    EXPECT_FALSE(app->preview_banner->isVisible());
    h.select(1);  // only U5
    h.preview->click();
    EXPECT_EQ(app->annotations.keys(), std::vector<std::string>{"upper_tooth_5"});
    EXPECT_EQ(app->status_var(), "Previewed selected history snapshot.");
    // Memory now holds one item, yet storage keeps both and no history entry was added.
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).size(), 2u);
    EXPECT_EQ(app->db->get_history_entries(app->current_session_id).size(), 2u);
    const std::string time = app->db->get_history_entries(app->current_session_id)[1].edited_at;
    ASSERT_TRUE(app->preview_banner->isVisible());
    EXPECT_EQ(app->preview_banner->text().toStdString(),
              "History preview: the chart as saved at " + time +
                  " UTC, not stored. \"Load\" returns to the stored chart; the next edit saves "
                  "what is shown.");
    // Over the canvas, whole, and the pointer's clicks go through it to the chart.
    EXPECT_EQ(app->preview_banner->parentWidget(), app->canvas->viewport());
    EXPECT_TRUE(app->canvas->viewport()->rect().contains(app->preview_banner->geometry()));
    EXPECT_TRUE(app->preview_banner->testAttribute(Qt::WA_TransparentForMouseEvents));

    app->load_annotations();
    EXPECT_EQ(app->annotations.size(), 2u);
    EXPECT_FALSE(app->preview_banner->isVisible());

    // Row 1 is still selected, as loading added no line. The click then builds on the previewed
    // chart: U5 plus U9 is stored, and U6, absent from the preview, is gone from storage.
    h.preview->click();
    EXPECT_TRUE(app->preview_banner->isVisible());
    click("upper_tooth_9");
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).keys(),
              (std::vector<std::string>{"upper_tooth_5", "upper_tooth_9"}));
    EXPECT_FALSE(app->preview_banner->isVisible());

    // A restore shows the state as stored: no preview.
    h.select(0);
    h.restore->click();
    EXPECT_FALSE(app->preview_banner->isVisible());
}

TEST_F(HistoryTest, ActionsApplyToTheChartCurrentAtThePress) {
    start();
    click("upper_tooth_5");
    HistoryWindow h = open_history(*app);
    // The window was opened for the first chart and still offers its U5 line after the switch.
    // Restoring writes to the chart now in use, whose history then holds just the restore's own
    // entry; the first chart would have had two.
    type_chart_name("other");
    app->use_chart();
    h.select(0);
    h.restore->click();
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).keys(),
              std::vector<std::string>{"upper_tooth_5"});
    EXPECT_EQ(app->db->get_history_entries(app->current_session_id).size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing_support
