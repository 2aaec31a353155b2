// Chart names that a careless program would cut, mangle or run as SQL go through
// the real commands unchanged: stored, listed, shown in titles and exported.
#include <QAbstractItemView>
#include <QDialog>
#include <QItemSelectionModel>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "app_fixture.h"

namespace quorvel::testing_support {
namespace {

std::string long_name() {
    std::string name;
    for (int i = 0; i < 25000; ++i) {
        name += "ab\u00e9\u4e2d";  // 4 characters
    }
    return name;  // 100,000 characters
}

struct HostileName {
    const char* what;
    std::string name;
};

void PrintTo(const HostileName& h, std::ostream* os) {
    *os << h.what;
}

class HostileNamesTest : public AppTest, public ::testing::WithParamInterface<HostileName> {};

TEST_P(HostileNamesTest, AreStoredListedShownAndExportedVerbatim) {
    const std::string& name = GetParam().name;
    start();
    type_chart_name(name);
    ASSERT_EQ(app->session_name_var(), name) << "the entry cut or changed the name";
    app->use_chart();
    EXPECT_EQ(app->status_var(), "Using chart: " + iso(name) + ". Auto-save is ON.");
    click("upper_tooth_8");

    // Stored as the name of a chart of its own, and nothing else happened to the file.
    const std::vector<std::string> names = app->db->list_sessions();
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(app->db->sqlite().tableExists("chart_sessions"));
    EXPECT_EQ(app->db->load_annotations(app->db->get_or_create_session(name)).keys(),
              std::vector<std::string>{"upper_tooth_8"});

    // Listed in the chooser, and loaded from there.
    type_chart_name("default_chart");
    app->use_chart();
    QDialog* chooser = app->choose_chart();
    auto* list = chooser->findChild<QAbstractItemView*>();
    const QModelIndexList found = list->model()->match(list->model()->index(0, 0), Qt::DisplayRole,
                                                       QString::fromStdString(name), 1,
                                                       Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_EQ(found.size(), 1);
    list->selectionModel()->select(found[0], QItemSelectionModel::Select);
    for (auto* b : chooser->findChildren<QPushButton*>()) {
        if (b->text() == "Load") {
            b->click();
        }
    }
    EXPECT_EQ(app->session_name_var(), name);
    EXPECT_EQ(app->status_var(), "Loaded chart: " + iso(name) + ". Auto-save is ON.");
    EXPECT_TRUE(app->annotations.contains("upper_tooth_8"));

    // Shown in the history window's title.
    QWidget* history = app->show_history_window();
    EXPECT_EQ(history->windowTitle().toStdString(), "History - " + iso(name));
    history->close();

    // Exported as it is, and imported back into the same chart.
    script.save_path = (dir / "chart.json").string();
    app->export_json();
    const nlohmann::json file = nlohmann::json::parse(test_support::read_bytes(*script.save_path));
    EXPECT_EQ(file.at("chart_name").get<std::string>(), name);
    script.open_path = script.save_path;
    app->import_json();
    EXPECT_EQ(app->status_var(), "Imported 1 item(s) into chart '" + iso(name) + "'.");
    EXPECT_EQ(app->db->list_sessions().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileNamesTest,
    ::testing::Values(HostileName{"Quotes", R"(O'Brien "Bob" `x` \ \\)"},
                      HostileName{"Semicolons", "a; b;; c;"},
                      HostileName{"SqlKeywords", "'); DROP TABLE chart_sessions; --"},
                      HostileName{"ControlCharacters",
                                  "a\x01b\x1b[31mred\x7f"
                                  "c\td"},
                      HostileName{"HundredThousandCharacters", long_name()},
                      HostileName{"BeyondTheBasicPlane", "\U0001F600 \U0001D11E \U0002070E"},
                      // Would turn the rest of the status line around, unless isolated.
                      HostileName{"RightToLeftOverride", "\u202Eevil"},
                      HostileName{"RightToLeftText", "\u05D3\u05E0\u05D4 12"}),
    [](const ::testing::TestParamInfo<HostileName>& info) { return info.param.what; });

}  // namespace
}  // namespace quorvel::testing_support
