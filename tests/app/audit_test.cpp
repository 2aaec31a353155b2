// Who saved each change and whether the history is as recorded: the history
// lines' tooltips, Help > Verify History, and the printed chart's last change.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QHelpEvent>
#include <QToolTip>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/history_list.h"
#include "app_fixture.h"
#include "pdf_tools.h"
#include "storage/audit.h"

namespace quorvel::testing_support {
namespace {

using test_support::pdf_text;
using test_support::squeezed;

const char* const NOT_RECORDED = "Not recorded: saved by another program";
const char* const SEALED = "Saved before changes were recorded";

std::string signed_by_us() {
    const AuditSigner us = local_signer();
    return "Saved by " + us.person + " on " + us.workstation;
}

class AuditTest : public AppTest {
  protected:
    // One statement on the chart file, as a program that knows only the three
    // chart tables (or someone with the file) would write it.
    void sql(const std::string& statement) {
        SQLite::Database file(db_path().string(), SQLite::OPEN_READWRITE);
        file.exec(statement);
    }

    void mark(const std::string& key) {
        script.notes.push_back(std::string());
        click(key);
    }

    // A history row written without an audit record.
    void add_row_by_script(std::int64_t session_id, const std::string& label) {
        sql("INSERT INTO chart_history (session_id, action_label, snapshot_json) VALUES (" +
            std::to_string(session_id) + ", '" + label + "', '{}')");
    }

    // The list of a new history window, which goes with the main window.
    QAbstractItemView* open_history() {
        return app->show_history_window()->findChild<QAbstractItemView*>();
    }

    std::vector<HistoryEntry> history() {
        return app->db->get_history_entries(app->current_session_id);
    }

    using Texts = std::vector<std::string>;
    Texts tooltips(QAbstractItemView* list) {
        Texts out;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            out.push_back(
                list->model()->index(row, 0).data(Qt::ToolTipRole).toString().toStdString());
        }
        return out;
    }

    // Verify History with the box's choice; the box it ends in.
    Shown verify(std::optional<bool> all_charts) {
        script.choice = all_charts;
        const std::size_t before = script.shown.size();
        app->guarded([this] { app->verify_history(); });
        EXPECT_GE(script.shown.size(), before + 1);
        EXPECT_EQ(script.shown[before].kind, "choice");
        EXPECT_EQ(script.shown[before].title, "Verify History");
        EXPECT_EQ(script.shown[before].initial, "All charts");
        return script.shown.back();
    }
};

// A row sealed when the records began, one this program saved, and one a script
// wrote: each line says so, and the lines read as they always did.
TEST_F(AuditTest, EachHistoryLineTellsWhoSavedIt) {
    start();
    mark("upper_tooth_5");
    stop();
    // As a file from before the records: its rows are sealed when it is next opened.
    sql("DROP TABLE chart_history_audit");
    start();
    mark("upper_tooth_6");
    add_row_by_script(app->current_session_id, "by a script");

    QAbstractItemView* list = open_history();
    const std::vector<HistoryEntry> rows = history();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(tooltips(list), (Texts{NOT_RECORDED, signed_by_us(), SEALED}));
    // What a screen reader reads of the line beside its text.
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->tableInterface(), nullptr);
    QAccessibleInterface* cell = view->tableInterface()->cellAt(1, 0);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->text(QAccessible::Description).toStdString(), signed_by_us());
    // As the pointer resting on the line shows it.
    const QPoint at = list->visualRect(list->model()->index(1, 0)).center();
    QHelpEvent rest(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &rest);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(), signed_by_us());
    QToolTip::hideText();
    EXPECT_EQ(list->model()->index(1, 0).data().toString().toStdString(),
              rows[1].edited_at + "  |  U6: added (Permanent)  |  2 marked item(s)");
    EXPECT_EQ(list->model()->index(0, 0).data().toString().toStdString(),
              rows[0].edited_at + "  |  by a script  |  0 marked item(s)");
}

TEST_F(AuditTest, LinesAddedWhileTheWindowIsOpenAreReadForTheirTooltips) {
    start();
    mark("upper_tooth_5");
    QAbstractItemView* list = open_history();
    // The records are read once a tooltip is asked for.
    ASSERT_EQ(tooltips(list), Texts{signed_by_us()});

    add_row_by_script(app->current_session_id, "by a script");
    {
        Database other(db_path().string());
        other.add_history_entry(app->current_session_id, AnnotationMap(), "by another program");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount() == 3; }));
    EXPECT_EQ(tooltips(list), (Texts{signed_by_us(), NOT_RECORDED, signed_by_us()}));
}

TEST_F(AuditTest, AFailedReadOfTheRecordsGivesNoTooltipAndTheErrorBoxAfterIt) {
    start();
    mark("upper_tooth_5");
    QAbstractItemView* list = open_history();
    sql("DROP TABLE chart_history_audit");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tooltips(list), Texts{""});
    // Not from inside the tooltip's event.
    EXPECT_TRUE(script.boxes().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !script.boxes().empty(); }));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(script.boxes().back().kind, "error");
    EXPECT_NE(script.boxes().back().text.find("chart_history_audit"), std::string::npos)
        << script.boxes().back().text;
}

TEST(HistoryLineTooltip, NamesPersonWorkstationAndAddressWhenRecorded) {
    const AuditSigner on_server{"alice", "front-desk", "192.0.2.7"};
    const AuditSigner on_file{"bob", "surgery-2", ""};
    const AuditSigner by_script{"carol", "", "192.0.2.9"};
    const AuditSigner sealed{"", "", ""};
    const struct {
        const AuditSigner* signer;
        const char* text;
    } cases[] = {
        {&on_server, "Saved by alice on front-desk from 192.0.2.7"},
        {&on_file, "Saved by bob on surgery-2"},
        {&by_script, "Saved by carol from 192.0.2.9"},
        {&sealed, SEALED},
        {nullptr, NOT_RECORDED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(history_line_tooltip(c.signer), c.text);
    }
}

TEST_F(AuditTest, TheLineOfAnEmptyHistoryHasNoTooltip) {
    start();
    QAbstractItemView* list = open_history();
    EXPECT_EQ(tooltips(list), Texts{""});
}

const std::string IN_DEFAULT =
    "The history of the chart \u201cdefault_chart\u201d was altered outside the program: ";
const std::string IN_SMITH =
    "The history of the chart \u201cSmith\u201d was altered outside the program: ";

struct VerifyCase {
    const char* name;
    std::string outside;  // SQL run on the file before the check; may be empty
    bool all_charts;
    const char* kind;
    std::string text;  // {time} stands for the time of row `time_of`
    int time_of;
};

const VerifyCase VERIFY_CASES[] = {
    {"IntactThisChart", "", false, "info", "The history of 1 chart is intact (2 changes).", 0},
    {"IntactEveryChart", "", true, "info", "The history of 2 charts is intact (3 changes).", 0},
    {"LabelChanged", "UPDATE chart_history SET action_label = 'U5: removed' WHERE id = 1", false,
     "warning", IN_DEFAULT + "the change saved at {time} (U5: removed) is not the one recorded.",
     1},
    {"OtherChartAlteredThisChartChecked",
     "UPDATE chart_history SET snapshot_json = '{}' WHERE id = 3", false, "info",
     "The history of 1 chart is intact (2 changes).", 0},
    {"OtherChartAlteredEveryChartChecked",
     "UPDATE chart_history SET snapshot_json = '{}' WHERE id = 3", true, "warning",
     IN_SMITH + "the change saved at {time} (L10: added (Permanent)) is not the one recorded.", 3},
    {"RowRemoved", "DELETE FROM chart_history WHERE id = 1", false, "warning",
     IN_DEFAULT + "a change saved before {time} (U6: added (Permanent)) was removed.", 2},
    {"LastRowRemoved", "DELETE FROM chart_history WHERE id = 2", false, "warning",
     IN_DEFAULT + "its last recorded change was removed.", 0},
    {"RowAddedByAScript",
     "INSERT INTO chart_history (id, session_id, action_label, snapshot_json) "
     "VALUES (4, 1, NULL, '{}')",
     false, "warning", IN_DEFAULT + "the change saved at {time} was added outside the program.", 4},
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyHistoryTest : public AuditTest, public ::testing::WithParamInterface<VerifyCase> {};

// Two charts: "default_chart", the current one, with rows 1 (U5) and 2 (U6), and
// "Smith" with row 3 (L10); then the case's change from outside.
TEST_P(VerifyHistoryTest, SaysWhetherTheCurrentOrEveryChartIsAsRecorded) {
    const VerifyCase& c = GetParam();
    start();
    mark("upper_tooth_5");
    mark("upper_tooth_6");
    type_chart_name("Smith");
    app->use_chart();
    mark("lower_tooth_10");
    type_chart_name(DEFAULT_CHART);
    app->use_chart();
    if (!c.outside.empty()) {
        sql(c.outside);
    }
    std::string expected = c.text;
    if (c.time_of != 0) {
        SQLite::Database file(db_path().string(), SQLite::OPEN_READONLY);
        SQLite::Statement row(file, "SELECT edited_at FROM chart_history WHERE id = ?");
        row.bind(1, c.time_of);
        ASSERT_TRUE(row.executeStep());
        expected.replace(expected.find("{time}"), 6, row.getColumn(0).getString());
    }
    const std::string status = app->status_var();
    const Shown box = verify(c.all_charts);
    EXPECT_EQ(box.kind, c.kind);
    EXPECT_EQ(box.title, "Verify History");
    EXPECT_EQ(box.text, expected);
    EXPECT_EQ(app->status_var(), status);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyHistoryTest, ::testing::ValuesIn(VERIFY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditTest, VerifyHistoryCancelledChecksNothingAndAFailureEndsInTheErrorBox) {
    start();
    mark("upper_tooth_5");
    script.choice = std::nullopt;
    app->guarded([this] { app->verify_history(); });
    ASSERT_EQ(script.shown.size(), 2u);
    EXPECT_EQ(script.shown.back().kind, "choice");

    // The records can no longer be read.
    sql("DROP TABLE chart_history_audit");
    ::testing::internal::CaptureStderr();
    const Shown box = verify(false);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(box.kind, "error");
    EXPECT_EQ(box.title, "Error");
}

TEST_F(AuditTest, ThePrintedChartNamesItsLastChange) {
    start();
    mark("upper_tooth_5");
    const std::string by_us = history().front().edited_at + " UTC by " + local_signer().person;
    const auto exported = [this](const char* name) {
        script.save_path = (dir / name).string();
        app->guarded([this] { app->export_pdf(); });
        return squeezed(pdf_text(*script.save_path, 2));
    };
    EXPECT_NE(exported("signed.pdf").find("Last change: " + by_us + " Page 2 of 2"),
              std::string::npos);

    add_row_by_script(app->current_session_id, "by a script");
    const std::string by_script =
        "Last change: " + history().front().edited_at + " UTC Page 2 of 2";
    EXPECT_NE(exported("script.pdf").find(by_script), std::string::npos);

    type_chart_name("new chart");
    app->use_chart();
    EXPECT_EQ(exported("none.pdf").find("Last change"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing_support
