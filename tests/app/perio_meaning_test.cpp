// What an exam means, through the periodontal window: every hand-worked case
// of the proposal shown in the pane and in the exported exam, the inputs
// entered on the panel as values are, and the diagnosis confirmed or set,
// signed, shown beside the proposal, heard from another workstation and
// carried by a file as imported.
#include <SQLiteCpp/Database.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "../model/perio_proposal_cases.h"
#include "app/dialogs.h"
#include "app/perio_window.h"
#include "app_fixture.h"
#include "exchange/perio_file.h"

namespace quorvel::testing_support {
namespace {

namespace cases = perio::proposal_cases;
using perio::Field;

const perio::ValueKey DECISION_KEY{0, Field::decision, 0};

std::vector<std::string> split_lines(const QString& text) {
    std::vector<std::string> lines;
    for (const QString& line : text.split('\n')) {
        lines.push_back(line.toStdString());
    }
    return lines;
}

std::vector<std::string> pane_lines(const PerioWindow& window) {
    return split_lines(window.diagnosis_label()->text());
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        all += "\n  " + line;
    }
    return all;
}

// Each of `want` among `have`, in this order.
void expect_in_order(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    auto from = have.begin();
    for (const std::string& line : want) {
        const auto at = std::find(from, have.end(), line);
        if (at == have.end()) {
            ADD_FAILURE() << "no line \"" << line << "\" (in order) among:" << joined(have);
            return;
        }
        from = at + 1;
    }
}

std::string bullet(const std::string& reason) {
    return "\u2022 " + reason;
}

// The diagnosis in one line as the pane writes it: "Periodontitis, stage III,
// localised, grade B".
std::string diagnosis_text(const std::string& case_text, const char* stage, const char* extent,
                           const char* grade) {
    std::string text = case_text;
    text += stage ? std::string(", stage ") + stage : "";
    text += extent ? std::string(", ") + extent : "";
    text += grade ? std::string(", grade ") + grade : "";
    return text;
}

perio::Decision decision(const char* case_text, const char* stage, const char* extent,
                         const char* grade, const char* reason) {
    perio::Decision d;
    d.case_text = case_text;
    d.stage = cases::text_or_none(stage);
    d.extent = cases::text_or_none(extent);
    d.grade = cases::text_or_none(grade);
    d.reason = reason;
    return d;
}

// Stage III at 17 and 37 with bone loss 40 % at 40: "Periodontitis, stage III,
// localised, grade B".
perio::Exam stage_three_exam() {
    perio::Exam exam = cases::healthy_mouth();
    cases::stage_three(exam);
    exam.inputs.age = 40;
    exam.inputs.bone_loss_pct = 40;
    return exam;
}
const char* const STAGE_THREE = "Periodontitis, stage III, localised, grade B";

class PerioMeaningTest : public AppTest {
  protected:
    PerioWindow* open_window() {
        PerioWindow* window = app->show_perio_window();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }

    static void stored(PerioWindow& window) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.store_scheduled(); }));
    }

    static void show(PerioWindow& window, std::int64_t exam_id) {
        for (std::size_t row = 0; row < window.exam_lines().size(); ++row) {
            if (window.exam_lines()[row].id == exam_id) {
                window.list()->setCurrentRow(static_cast<int>(row));
            }
        }
        ASSERT_TRUE(window.shown_exam());
        ASSERT_EQ(window.shown_exam()->id, exam_id);
    }

    // A number typed into a spin box and Enter, as a person enters it.
    static void type_into(QAbstractSpinBox* box, const std::string& text) {
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, QString::fromStdString(text));
        QTest::keyClick(box, Qt::Key_Return);
    }

    // The inputs entered on the panel; the age typed by keys, the rest chosen.
    static void enter_inputs(PerioWindow& window, const perio::Inputs& inputs) {
        if (inputs.age) {
            type_into(window.age_box(), std::to_string(*inputs.age));
        }
        if (inputs.bone_loss_pct) {
            window.bone_loss_box()->setValue(static_cast<int>(std::lround(*inputs.bone_loss_pct)));
        }
        if (inputs.teeth_lost) {
            window.teeth_lost_box()->setValue(*inputs.teeth_lost);
        }
        if (inputs.smoking) {
            window.smoking_box()->setCurrentIndex(static_cast<int>(*inputs.smoking) + 1);
        }
        if (inputs.diabetes) {
            window.diabetes_box()->setCurrentIndex(*inputs.diabetes ? 2 : 1);
        }
        if (inputs.hba1c) {
            window.hba1c_box()->setValue(*inputs.hba1c);
        }
        stored(window);
    }

    void hold_write_lock() {
        locker = std::make_unique<SQLite::Database>(db_path().string(), SQLite::OPEN_READWRITE);
        locker->exec("BEGIN IMMEDIATE");
    }
    void release_write_lock() { locker.reset(); }

    std::unique_ptr<SQLite::Database> locker;
};

// Each case an exam can hold, as a chart of its own: the case's exam and its
// earlier ones in the store, the inputs stored with the exam or entered on the
// panel, the window's pane giving the hand-worked answer, and so does the file
// Export Exam... writes.
TEST_F(PerioMeaningTest, EveryHandWorkedCaseThroughTheWindowAndTheExportedExam) {
    start();
    bool by_panel = false;
    int chart_number = 0;
    for (const std::vector<cases::Case>& table : cases::all_tables()) {
        for (const cases::Case& c : table) {
            if (!cases::held_as_values(c.inputs)) {
                continue;
            }
            SCOPED_TRACE(c.name);
            // Every other case's inputs entered on the panel; marked teeth are
            // marked on the tooth, so those stay with the exam.
            by_panel = !by_panel && c.inputs.teeth_lost_marked.empty();
            const std::string chart_name = "case " + std::to_string(++chart_number);
            const std::int64_t chart = app->db->get_or_create_session(chart_name);
            perio::Exam exam = cases::case_exam(c);
            if (!by_panel) {
                exam.inputs = c.inputs;
            }
            const std::int64_t id = app->db->create_exam(chart, exam);
            for (const perio::Exam& before : cases::case_earlier(c)) {
                app->db->create_exam(chart, before);
            }
            PerioWindow* window = app->perio_windows->show(chart, chart_name);
            ASSERT_NE(window, nullptr);
            show(*window, id);
            if (by_panel) {
                enter_inputs(*window, c.inputs);
                EXPECT_EQ(perio::exam_inputs(app->db->load_exam(id)), c.inputs);
            }

            std::vector<std::string> reasons;
            for (const std::string& line : c.lines) {
                reasons.push_back(bullet(line));
            }
            const std::string line = diagnosis_text(c.case_text, c.stage, c.extent, c.grade);
            const std::optional<DiagnosisShown>& shown = window->diagnosis();
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->proposal.case_text, c.case_text);
            EXPECT_EQ(shown->proposal.stage, cases::text_or_none(c.stage));
            EXPECT_EQ(shown->proposal.extent, cases::text_or_none(c.extent));
            EXPECT_EQ(shown->proposal.grade, cases::text_or_none(c.grade));
            EXPECT_FALSE(shown->decision);
            const std::vector<std::string> pane = pane_lines(*window);
            EXPECT_EQ(pane.front(), "Proposed: " + line);
            expect_in_order(pane, reasons);

            const std::filesystem::path file = dir / (chart_name + ".json");
            script.save_path = file.string();
            window->export_exam();
            const nlohmann::json json = nlohmann::json::parse(test_support::read_bytes(file));
            const nlohmann::json& proposal = json.at("diagnosis").at("proposal");
            EXPECT_EQ(proposal.at("case"), c.case_text);
            const auto text_or_null = [](const char* text) {
                return text ? nlohmann::json(text) : nlohmann::json();
            };
            EXPECT_EQ(proposal.at("stage"), text_or_null(c.stage));
            EXPECT_EQ(proposal.at("extent"), text_or_null(c.extent));
            EXPECT_EQ(proposal.at("grade"), text_or_null(c.grade));
            expect_in_order(proposal.at("reasons").get<std::vector<std::string>>(), c.lines);
            EXPECT_TRUE(json.at("diagnosis").at("decision").is_null());
            const nlohmann::json& inputs = json.at("inputs");
            EXPECT_EQ(inputs.at("age"),
                      c.inputs.age ? nlohmann::json(*c.inputs.age) : nlohmann::json());
            EXPECT_EQ(inputs.at("smoking"),
                      c.inputs.smoking
                          ? nlohmann::json(std::string(perio::smoking_code(*c.inputs.smoking)))
                          : nlohmann::json());
            window->close();
        }
    }
    EXPECT_GT(chart_number, 0);
}

// Confirmed, then set otherwise through the dialog: stored as the decision's
// value, signed in the exam's chain, shown with who and when and with the
// program's proposal beside it when they differ, the same in the next program,
// and on a finished exam as a note is.
TEST_F(PerioMeaningTest, TheDiagnosisConfirmedOrSetIsSignedAndShownBesideTheProposal) {
    start();
    const std::int64_t chart = app->current_session_id;
    const std::int64_t id = app->db->create_exam(chart, stage_three_exam());
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(pane_lines(*window).front(), std::string("Proposed: ") + STAGE_THREE);
    EXPECT_EQ(window->confirm_button()->text(), "Confirm Diagnosis");
    EXPECT_EQ(window->set_diagnosis_button()->text(), QString::fromUtf8("Set Diagnosis\u2026"));

    window->confirm_button()->click();
    stored(*window);
    const perio::Decision confirmed =
        decision("Periodontitis", "III", "localised", "B", "As proposed");
    EXPECT_EQ(app->db->load_exam(id).decision, perio::decision_text(confirmed));
    std::vector<perio::ExamChange> changes = app->db->exam_changes(id);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().key, DECISION_KEY);
    EXPECT_EQ(changes.back().person, app->db->person());
    const std::string confirmed_at = changes.back().changed_at;
    const std::vector<std::string> same = {
        std::string("Diagnosis: ") + STAGE_THREE,
        "Decided by " + app->db->person() + " at " + confirmed_at + " UTC", "Reason: As proposed",
        "The program proposed the same:"};
    expect_in_order(pane_lines(*window), same);
    // What a screen reader reads of the pane.
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(window->diagnosis_label());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->text(QAccessible::Name), window->diagnosis_label()->text());

    // The dialog starts from the proposal; cancelled, nothing is stored.
    std::vector<perio::Proposal> asked;
    std::optional<perio::Decision> answer;
    app->dialogs.ask_diagnosis = [&](QWidget*, const perio::Proposal& proposal) {
        asked.push_back(proposal);
        return answer;
    };
    window->set_diagnosis_button()->click();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front(), window->diagnosis()->proposal);
    EXPECT_EQ(app->db->exam_changes(id).size(), changes.size());

    // Set otherwise on the finished exam: allowed, and marked as after finishing.
    window->finish_button()->click();
    stored(*window);
    answer = decision("Periodontitis", "IV", "generalised", "C", "bone loss seen on the new film");
    window->set_diagnosis_button()->click();
    stored(*window);
    EXPECT_EQ(app->db->load_exam(id).decision, perio::decision_text(*answer));
    changes = app->db->exam_changes(id);
    EXPECT_EQ(changes.back().key, DECISION_KEY);
    EXPECT_TRUE(changes.back().to_finished);
    EXPECT_NE(window->list()->item(0)->text().toStdString().find(", changed after"),
              std::string::npos);
    const std::vector<std::string> differing = {
        "Diagnosis: Periodontitis, stage IV, generalised, grade C",
        "Decided by " + app->db->person() + " at " + changes.back().changed_at + " UTC",
        "Reason: bone loss seen on the new film",
        std::string("Proposed by the program: ") + STAGE_THREE, bullet(cases::STAGE_THREE_LINE)};
    expect_in_order(pane_lines(*window), differing);
    // The change in words among the exam's changes.
    window->changes_button()->click();
    ASSERT_GT(window->changes_list()->count(), 0);
    EXPECT_NE(window->changes_list()->item(0)->text().toStdString().find(
                  std::string("diagnosis, ") + STAGE_THREE +
                  " (\"As proposed\") -> Periodontitis, stage IV, generalised, grade C (\"bone "
                  "loss seen on the new film\"), after finishing"),
              std::string::npos)
        << window->changes_list()->item(0)->text().toStdString();

    // The chart's chain holds the decision: it checks, and a decision altered
    // in the file behind the program's back is found.
    EXPECT_FALSE(app->db->verify_history(chart).fault);
    const std::vector<std::string> shown_before = pane_lines(*window);
    stop();
    start();
    PerioWindow* again = open_window();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(pane_lines(*again), shown_before);
    stop();
    {
        SQLite::Database file(db_path().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement alter(
            file, "UPDATE perio_values SET value = ? WHERE exam_id = ? AND field = ?");
        alter.bind(1, perio::decision_text(confirmed));
        alter.bind(2, id);
        alter.bind(3, std::string(perio::field_code(Field::decision)));
        ASSERT_EQ(alter.exec(), 1);
    }
    start();
    const ChainCheck check = app->db->verify_history(chart);
    ASSERT_TRUE(check.fault);
    ASSERT_TRUE(check.fault->exam);
    EXPECT_EQ(check.fault->exam->kind, ExamFault::Kind::ValueAltered);
    EXPECT_EQ(check.fault->exam->key_text, perio::key_text(DECISION_KEY));
}

// Another workstation's decision, and another exam of the chart, reach the
// pane without a key pressed here.
TEST_F(PerioMeaningTest, AnotherWorkstationsDecisionAndEarlierExamAreShown) {
    start();
    const std::int64_t chart = app->current_session_id;
    perio::Exam exam = cases::healthy_mouth();
    cases::stage_three(exam);
    const std::int64_t id = app->db->create_exam(chart, exam);
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->diagnosis()->proposal.grade, std::optional<std::string>("B"));

    Database other(db_path().string());
    other.save_exam_value(
        id, DECISION_KEY,
        perio::decision_text(decision("Gingivitis, generalised", nullptr, nullptr, nullptr,
                                      "attachment loss from brushing trauma")));
    app->check_outside_changes();
    ASSERT_TRUE(window->diagnosis()->decision);
    EXPECT_EQ(window->diagnosis()->decision->decided.case_text, "Gingivitis, generalised");
    EXPECT_EQ(window->diagnosis()->decision->by, other.person());
    EXPECT_FALSE(window->diagnosis()->decision->imported);
    expect_in_order(
        pane_lines(*window),
        {"Diagnosis: Gingivitis, generalised", "Reason: attachment loss from brushing trauma",
         "Proposed by the program: Periodontitis, stage III, localised, grade B"});

    // An exam of 2020 with no loss: 5 mm in 6.4 years, 3.9 mm in five, grade C.
    other.create_exam(chart, cases::healthy_mouth("2020-01-01 10:00:00"));
    app->check_outside_changes();
    EXPECT_EQ(window->shown_exam()->id, id);
    EXPECT_EQ(window->diagnosis()->proposal.grade, std::optional<std::string>("C"));
    EXPECT_NE(window->diagnosis_label()->text().toStdString().find(
                  "Proposed by the program: Periodontitis, stage III, localised, grade C"),
              std::string::npos);
}

// Each input through the panel is a value of the exam: stored, in order, the
// proposal following it and said once; a failed save keeps it shown and
// waiting; a missing tooth marked lost to periodontitis.
TEST_F(PerioMeaningTest, TheInputsPanelStoresEachInputAsTheKeysDo) {
    start(100);
    const std::int64_t chart = app->current_session_id;
    perio::Exam exam = cases::healthy_mouth();
    cases::stage_one(exam);
    const std::int64_t id = app->db->create_exam(chart, exam);
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->age_box()->text(), "not entered");
    EXPECT_EQ(window->smoking_box()->currentText(), "not entered");
    EXPECT_EQ(window->hba1c_box()->text(), "not entered");
    for (QWidget* box : std::initializer_list<QWidget*>{
             window->age_box(), window->bone_loss_box(), window->teeth_lost_box(),
             window->smoking_box(), window->diabetes_box(), window->hba1c_box()}) {
        EXPECT_FALSE(box->accessibleName().isEmpty());
        EXPECT_NE(box->focusPolicy() & Qt::TabFocus, 0);
    }

    const struct {
        const char* name;
        std::function<void()> enter;
        Field field;
        std::optional<std::string> value;
        const char* stage;  // what the proposal then says
        const char* grade;
    } steps[] = {
        {"age typed", [&] { type_into(window->age_box(), "52"); }, Field::age, "52", "I", "B"},
        // 40 / 52 = 0.77 a year: still B; more than 33 %: stage III.
        {"bone loss", [&] { window->bone_loss_box()->setValue(40); }, Field::bone_loss_pct, "40",
         "III", "B"},
        {"teeth lost", [&] { window->teeth_lost_box()->setValue(5); }, Field::teeth_lost, "5", "IV",
         "B"},
        {"smoking", [&] { window->smoking_box()->setCurrentIndex(3); }, Field::smoking,
         "10_or_more", "IV", "C"},
        {"diabetes", [&] { window->diabetes_box()->setCurrentIndex(2); }, Field::diabetes, "1",
         "IV", "C"},
        {"HbA1c", [&] { window->hba1c_box()->setValue(7.5); }, Field::hba1c, "7.5", "IV", "C"},
        // Back to not entered: no count, no marked tooth, stage III by bone loss.
        {"teeth lost not entered", [&] { window->teeth_lost_box()->setValue(-1); },
         Field::teeth_lost, std::nullopt, "III", "C"},
        // Stage I by its CAL; no rate of progression, but 10 or more a day: C.
        {"bone loss not entered", [&] { window->bone_loss_box()->setValue(-1); },
         Field::bone_loss_pct, std::nullopt, "I", "C"},
    };
    std::optional<std::string> stage_before = window->diagnosis()->proposal.stage;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string spoken_before = window->last_spoken();
        step.enter();
        stored(*window);
        const perio::ValueKey key{0, step.field, 0};
        EXPECT_EQ(perio::value_text(app->db->load_exam(id), key), step.value);
        EXPECT_EQ(app->db->exam_changes(id).back().key, key);
        EXPECT_EQ(window->diagnosis()->proposal.stage, cases::text_or_none(step.stage));
        EXPECT_EQ(window->diagnosis()->proposal.grade, cases::text_or_none(step.grade));
        // A changed proposal is said once; an unchanged one is not said again.
        if (window->diagnosis()->proposal.stage != stage_before) {
            EXPECT_EQ(window->last_spoken().rfind(
                          "Proposal now Periodontitis, stage " + std::string(step.stage), 0),
                      0u)
                << window->last_spoken();
        }
        stage_before = window->diagnosis()->proposal.stage;
    }

    // M on 18 moves the cursor on; the box is then 18's, and 18 marked lost
    // makes it stage III.
    ASSERT_EQ(window->entry()->cursor().tooth, 18);
    EXPECT_FALSE(window->lost_box()->isEnabled());
    QTest::keyClick(window->view(), Qt::Key_M);
    stored(*window);
    EXPECT_NE(window->entry()->cursor().tooth, 18);
    EXPECT_TRUE(window->lost_box()->isEnabled());
    EXPECT_EQ(window->lost_box()->text(), "18 lost to periodontitis");
    window->lost_box()->click();
    stored(*window);
    const perio::ValueKey lost_18{18, Field::lost_to_perio, 0};
    EXPECT_EQ(perio::value_text(app->db->load_exam(id), lost_18), std::optional<std::string>("1"));
    expect_in_order(window->diagnosis()->proposal.reasons,
                    {"Stage III: 1 tooth lost to periodontitis (18)"});

    // A failed save keeps the input shown and waiting, and the next stores it first.
    hold_write_lock();
    script.shown.clear();
    window->smoking_box()->setCurrentIndex(1);
    stored(*window);
    const perio::ValueKey smoking{0, Field::smoking, 0};
    ASSERT_EQ(window->unsaved().size(), 1u);
    EXPECT_EQ(window->unsaved().front().first, smoking);
    EXPECT_EQ(window->smoking_box()->currentText(), "none");
    ASSERT_FALSE(script.boxes().empty());
    EXPECT_EQ(script.boxes().back().kind, "error");
    EXPECT_NE(window->status_label()->text().toStdString().find("Not saved"), std::string::npos);
    release_write_lock();
    window->age_box()->setValue(53);
    stored(*window);
    EXPECT_TRUE(window->unsaved().empty());
    const std::vector<perio::ExamChange> changes = app->db->exam_changes(id);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[changes.size() - 2].key, smoking);
    EXPECT_EQ(changes[changes.size() - 2].new_value, std::optional<std::string>("none"));
    EXPECT_EQ(changes.back().new_value, std::optional<std::string>("53"));

    // Another workstation's input is shown on the panel.
    Database other(db_path().string());
    other.save_exam_value(id, perio::ValueKey{0, Field::age, 0}, std::string("61"));
    app->check_outside_changes();
    EXPECT_EQ(window->age_box()->value(), 61);
}

// A reader hears a new proposal once, with the key that made it.
TEST_F(PerioMeaningTest, AProposalChangedByAKeyIsSaidOnceWithTheKey) {
    start();
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    window->new_exam();
    const auto key = [&](Qt::Key k) {
        QTest::keyClick(window->view(), k);
        stored(*window);
        return window->last_spoken();
    };
    // Nothing probed, then 0 of 1 site bleeding: health all along.
    EXPECT_EQ(key(Qt::Key_2).find("Proposal now"), std::string::npos) << window->last_spoken();
    EXPECT_EQ(window->diagnosis()->proposal.case_text, "Gingival health");
    // 1 of 1.
    const std::string said = key(Qt::Key_B);
    EXPECT_NE(said.find("bleeding"), std::string::npos) << said;
    EXPECT_NE(said.find("Proposal now Gingivitis, generalised."), std::string::npos) << said;
    // 1 of 2: the same case, not said again.
    EXPECT_EQ(key(Qt::Key_3).find("Proposal now"), std::string::npos) << window->last_spoken();
    EXPECT_EQ(window->diagnosis()->proposal.case_text, "Gingivitis, generalised");
}

// An imported exam's inputs are the file's, its proposal computed afresh, and
// its decision shown as the file's record of one until a decision is made here.
TEST_F(PerioMeaningTest, AnImportedDecisionIsShownAsImported) {
    start();
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    perio::Exam exam = stage_three_exam();
    exam.examiner = "dr. ruiz";
    perio::Decision theirs = decision("Periodontitis", "II", "localised", "A", "seen elsewhere");
    theirs.by = "dr. ruiz";
    theirs.at = "2025-05-05 10:00:00";
    nlohmann::ordered_json file = nlohmann::ordered_json::parse(
        exam_file_text("elsewhere", exam, perio::propose(exam, exam.inputs, {}), theirs));
    // A proposal in the file is not believed.
    file["diagnosis"]["proposal"]["stage"] = "I";
    file["diagnosis"]["proposal"]["reasons"] = {"made up"};
    const std::filesystem::path path = dir / "in.json";
    test_support::write_bytes(path, file.dump(2));
    script.open_path = path.string();
    window->import_exam();
    ASSERT_TRUE(script.boxes().empty()) << script.boxes().front().text;

    const perio::Exam made = app->db->load_exam(window->shown_exam()->id);
    EXPECT_EQ(made.inputs, exam.inputs);
    EXPECT_FALSE(made.decision);
    EXPECT_EQ(made.imported_decision, perio::imported_decision_text(theirs));
    ASSERT_TRUE(window->diagnosis()->decision);
    EXPECT_TRUE(window->diagnosis()->decision->imported);
    expect_in_order(
        pane_lines(*window),
        {"Imported diagnosis: Periodontitis, stage II, localised, grade A",
         "Decided by dr. ruiz at 2025-05-05 10:00:00 UTC (imported)", "Reason: seen elsewhere",
         std::string("Proposed by the program: ") + STAGE_THREE, bullet(cases::STAGE_THREE_LINE)});

    // Decided here, the decision is this practice's, and exported as such.
    window->confirm_button()->click();
    stored(*window);
    EXPECT_EQ(pane_lines(*window).front(), std::string("Diagnosis: ") + STAGE_THREE);
    const std::filesystem::path out = dir / "out.json";
    script.save_path = out.string();
    window->export_exam();
    const nlohmann::json exported = nlohmann::json::parse(test_support::read_bytes(out));
    const nlohmann::json& decided = exported.at("diagnosis").at("decision");
    EXPECT_EQ(decided.at("stage"), "III");
    EXPECT_EQ(decided.at("reason"), "As proposed");
    EXPECT_EQ(decided.at("by"), app->db->person());
}

// The program's own dialog: it starts from the proposal, takes no answer
// without a reason, and gives a stage, extent and grade for periodontitis alone.
TEST(DiagnosisDialog, StartsFromTheProposalAndNeedsAReason) {
    perio::Proposal proposal;
    proposal.case_text = "Periodontitis";
    proposal.stage = "III";
    proposal.extent = "generalised";
    proposal.grade = "C";
    const auto widget = [](QDialog& dialog, const char* name) -> QWidget* {
        for (QWidget* w : dialog.findChildren<QWidget*>()) {
            if (w->accessibleName() == name) {
                return w;
            }
        }
        ADD_FAILURE() << "no " << name;
        return nullptr;
    };
    const auto combo = [&](QDialog& dialog, const char* name) {
        return qobject_cast<QComboBox*>(widget(dialog, name));
    };
    const auto ok = [](QDialog& dialog) {
        return dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    };
    const auto reason = [&](QDialog& dialog, const char* text) {
        QTest::keyClicks(widget(dialog, "Reason"), text);
    };
    const struct {
        const char* name;
        std::function<void(QDialog&)> answer;
        std::optional<perio::Decision> decided;
    } cases[] = {
        {"cancelled", [](QDialog& dialog) { dialog.reject(); }, std::nullopt},
        {"as proposed, with a reason",
         [&](QDialog& dialog) {
             reason(dialog, "recall in three months");
             ok(dialog)->click();
         },
         decision("Periodontitis", "III", "generalised", "C", "recall in three months")},
        {"another stage",
         [&](QDialog& dialog) {
             combo(dialog, "Stage")->setCurrentIndex(3);
             reason(dialog, " mobility 2 at 16 ");
             ok(dialog)->click();
         },
         decision("Periodontitis", "IV", "generalised", "C", "mobility 2 at 16")},
        {"gingivitis has no stage",
         [&](QDialog& dialog) {
             combo(dialog, "Case")->setCurrentIndex(2);
             EXPECT_FALSE(combo(dialog, "Stage")->isEnabled());
             EXPECT_FALSE(combo(dialog, "Grade")->isEnabled());
             reason(dialog, "no attachment loss on the film");
             ok(dialog)->click();
         },
         decision("Gingivitis, generalised", nullptr, nullptr, nullptr,
                  "no attachment loss on the film")},
    };
    const Dialogs qt = qt_dialogs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool seen = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                return;  // not up yet
            }
            poll.stop();
            seen = true;
            EXPECT_EQ(combo(*dialog, "Case")->currentText(), "Periodontitis");
            EXPECT_EQ(combo(*dialog, "Stage")->currentText(), "III");
            EXPECT_EQ(combo(*dialog, "Extent")->currentText(), "generalised");
            EXPECT_EQ(combo(*dialog, "Grade")->currentText(), "C");
            EXPECT_FALSE(ok(*dialog)->isEnabled());
            reason(*dialog, "  ");
            EXPECT_FALSE(ok(*dialog)->isEnabled()) << "blanks are no reason";
            QTest::keyClick(widget(*dialog, "Reason"), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(widget(*dialog, "Reason"), Qt::Key_Delete);
            c.answer(*dialog);
        });
        poll.start(10);
        const std::optional<perio::Decision> got = qt.ask_diagnosis(nullptr, proposal);
        EXPECT_TRUE(seen);
        EXPECT_EQ(got, c.decided);
    }
}

}  // namespace
}  // namespace quorvel::testing_support
