#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <regex>

#include "app_fixture.h"

namespace quorvel::testing_support {
namespace {

using HistoryTest = AppTest;

struct HistoryWindow {
    QWidget* window;
    QListWidget* list;
    QPushButton* preview;
    QPushButton* restore;
    QPushButton* close;

    QStringList lines() const {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) {
            out << list->item(i)->text();
        }
        return out;
    }
    void select(int row) { list->item(row)->setSelected(true); }
};

HistoryWindow open_history(QuorvelApp& app) {
    HistoryWindow h{};
    h.window = app.show_history_window();
    h.list = h.window->findChild<QListWidget*>();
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
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \|  )");
    for (const QString& line : lines) {
        const std::string s = line.toStdString();
        EXPECT_TRUE(std::regex_search(s, stamp)) << s;
        out << QString::fromStdString(std::regex_replace(s, stamp, "T  |  "));
    }
    return out;
}

TEST_F(HistoryTest, ListsEditsNewestFirstAndIsNotRefreshed) {
    start();
    click("upper_tooth_5");
    click("upper_tooth_6");
    click("upper_tooth_5", Qt::RightButton);

    HistoryWindow h = open_history(*app);
    EXPECT_EQ(h.window->windowTitle(), "History - default_chart");
    EXPECT_EQ(h.window->size(), QSize(900, 480));
    EXPECT_FALSE(h.window->isModal());
    EXPECT_EQ(masked(h.lines()), (QStringList{"T  |  U5: removed  |  1 marked item(s)",
                                              "T  |  U6: added (Permanent)  |  2 marked item(s)",
                                              "T  |  U5: added (Permanent)  |  1 marked item(s)"}));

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
    EXPECT_EQ(h.list->count(), 3);

    HistoryWindow again = open_history(*app);
    ASSERT_EQ(again.list->count(), 4);
    EXPECT_EQ(masked(again.lines()).front(), "T  |  Restored from history  |  2 marked item(s)");
    h.close->click();
    QApplication::processEvents();
}

TEST_F(HistoryTest, NeverSavedChartShowsADisabledLineAndButtonsDoNothing) {
    start();
    type_chart_name(" ");
    HistoryWindow h = open_history(*app);
    EXPECT_EQ(h.window->windowTitle(), "History - ");
    EXPECT_EQ(h.lines(), QStringList{"No history entries yet."});
    EXPECT_FALSE(h.list->isEnabled());
    bool heading = false;
    for (auto* l : h.window->findChildren<QLabel*>()) {
        heading = heading || l->text() == "Edit history for chart: ";
    }
    EXPECT_TRUE(heading);
    h.list->item(0)->setSelected(true);
    h.preview->click();
    h.restore->click();
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
    EXPECT_TRUE(app->db->get_history_entries(app->current_session_id).empty());
    EXPECT_TRUE(script.boxes().empty());
}

TEST_F(HistoryTest, NullLabelAndUnreadableSnapshots) {
    start();
    {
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
                insert.bind(2);
            }
            insert.bind(3, row.snapshot);
            insert.exec();
            insert.reset();
        }
    }
    HistoryWindow h = open_history(*app);
    EXPECT_EQ(masked(h.lines()), (QStringList{"T  |  broken  |  0 marked item(s)",
                                              "T  |  Edited chart  |  0 marked item(s)",
                                              "T  |  Edited chart  |  1 marked item(s)"}));
    click("upper_tooth_5");
    h.select(0);  // not JSON: restoring it empties the chart
    h.restore->click();
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_TRUE(app->db->load_annotations(app->current_session_id).empty());
}

TEST_F(HistoryTest, PreviewIsNotSavedUntilTheNextEdit) {
    start();
    click("upper_tooth_5");
    click("upper_tooth_6");
    HistoryWindow h = open_history(*app);
    h.select(1);  // only U5
    h.preview->click();
    EXPECT_EQ(app->annotations.keys(), std::vector<std::string>{"upper_tooth_5"});
    EXPECT_EQ(app->status_var(), "Previewed selected history snapshot.");
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).size(), 2u);
    EXPECT_EQ(app->db->get_history_entries(app->current_session_id).size(), 2u);

    app->load_annotations();
    EXPECT_EQ(app->annotations.size(), 2u);

    h.preview->click();
    click("upper_tooth_9");
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).keys(),
              (std::vector<std::string>{"upper_tooth_5", "upper_tooth_9"}));
}

TEST_F(HistoryTest, ActionsApplyToTheChartCurrentAtThePress) {
    start();
    click("upper_tooth_5");
    HistoryWindow h = open_history(*app);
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
