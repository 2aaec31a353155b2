// The periodontal window: opened from the chart, an exam typed at the chair by
// keyboard alone, stored value by value, out to its file and back.
#include <SQLiteCpp/Database.h>

#include <QAccessible>
#include <QAccessibleEvent>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/perio_window.h"
#include "app_fixture.h"
#include "exchange/perio_file.h"
#include "model/perio_entry.h"
#include "model/perio_figures.h"
#include "pdf_tools.h"

namespace quorvel::testing_support {
namespace {

using perio::Field;
using perio::Site;
using test_support::pdf_info;
using test_support::pdf_text;
using test_support::squeezed;

// Binary mode keeps the bytes as they are on disk, without line-end translation, so the text can
// be compared exactly with what the exporter makes. A file that can't be opened reads as no text
// at all, and the caller's comparison reports it.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the whole text is on disk
// before the import that follows. Any earlier content of the file is replaced.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The keys that name a differing value, for a failure's message.
std::string differences(const perio::Exam& a, const perio::Exam& b) {
    std::string text;
    // Each differing key gives one line with the value of the first exam, a slash and the value of
    // the second; a value that isn't there reads "none". Equal exams give no lines.
    for (const perio::ValueKey& key : perio::differing_keys(a, b)) {
        text += perio::key_text(key) + ": " + perio::value_text(a, key).value_or("none") + " / " +
                perio::value_text(b, key).value_or("none") + "\n";
    }
    return text;
}

// A whole sitting: 18 missing, 36 an implant, every other site probed or left
// empty, depths and margins over the whole range the keys can type (10 to 19
// by "+", margins above the junction by "-"), flags scattered, and mobility
// and furcation grades on the teeth that have them.
perio::Exam fixture_exam() {
    // All values come from the tooth's place t and the site's place s by arithmetic, so every run
    // has the same exam and a failure can be repeated. The differing remainders keep neighbouring
    // sites and teeth from being alike, so a value stored at the wrong place is likely to show up
    // as a difference.
    perio::Exam exam;
    for (int t = 0; t < perio::TEETH; ++t) {
        const int fdi = perio::TOOTH_CODES[static_cast<std::size_t>(t)];
        perio::Tooth& tooth = exam.tooth(fdi);
        // A missing tooth is left before any value is set, as the keyboard path doesn't visit it
        // and nothing could be typed for it.
        if (fdi == 18) {
            tooth.missing = true;
            continue;
        }
        tooth.implant = fdi == 36;
        // One tooth in four is mobile, and the grades go through 1 to 3: place 1 gets 1 % 3 + 1 =
        // 2, place 5 gets 3 and place 9 gets 1.
        tooth.mobility = (t % 4 == 1) ? t % 3 + 1 : 0;
        // The loop covers just the entrances that this tooth has, and the grades run from 0 to 3
        // by tooth and entrance.
        for (perio::Entrance entrance : perio::furcation_entrances(fdi)) {
            tooth.furcation[static_cast<std::size_t>(entrance)] =
                (t + static_cast<int>(entrance)) % 4;
        }
        for (int s = 0; s < perio::SITES_PER_TOOTH; ++s) {
            perio::SiteValues& site = tooth.sites[static_cast<std::size_t>(s)];
            // At places 3, 10, 17, 24 and 31 one site stays without depth, margin or flags. The
            // typing test needs that: it types flags only for a site with a depth.
            if (t % 7 == 3 && s == 4) {
                continue;  // not probed
            }
            // Every fifth tooth has one deep site, 10 or 15 mm, typed with "+". The rest lie
            // between 0 and 8: place 2, site 3 gives (14 + 9) % 9 = 5. A depth of 0 is a value
            // here and not the same as an unprobed site.
            site.pd = (t % 5 == 0 && s == 1) ? 10 + t % 10 : (t * 7 + s * 3) % 9;
            // Skipping the rest leaves the flags unset too, so this site has its depth and nothing
            // else.
            if (t % 6 == 2 && s == 5) {
                continue;  // a depth without its margin
            }
            // Places 4, 13, 22 and 31 have one margin of 11, typed with "+". The others run from
            // -2 to 3, so all three ways of typing a number occur for margins: place 1, site 0
            // gives 1 - 2 = -1.
            site.rec = (t % 9 == 4 && s == 0) ? 11 : (t + s) % 6 - 2;
            site.bop = (t + s) % 3 == 0;
            site.sup = (t * s) % 11 == 5;
            site.plq = (t + 2 * s) % 4 == 1;
        }
    }
    return exam;
}

// The fixture drives the window as a user would, by keys, and waits after them for the store. It
// can also open the file as a second program would, or lock it against writing.
class PerioWindowTest : public AppTest {
  protected:
    // A shortcut typed in the window, where its keyboard focus is.
    static void shortcut(QWidget* window, Qt::Key k,
                         Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        // A key reaches a window's shortcuts only while that window is active, and activation
        // arrives as an event, so the helper waits for it before typing.
        window->activateWindow();
        // A window whose own window is active counts as active itself.
        EXPECT_TRUE(QTest::qWaitFor([window] { return QApplication::activeWindow() == window; }));
        // The key goes to the widget that has the focus, as a real one would. When the focus is
        // nowhere or in another window, the window itself takes it, so the shortcut can't end up
        // in the wrong window.
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr && focus->window() == window ? focus : window, k,
                        modifiers);
    }

    PerioWindow* open_window() {
        // The key is typed in the main window, and the window it opens is then looked up by the
        // current chart. Switch charts before calling this, not after.
        shortcut(root.get(), Qt::Key_K);
        PerioWindow* window = app->perio_windows->find(app->current_session_id);
        EXPECT_NE(window, nullptr);
        if (window != nullptr) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        }
        return window;
    }

    // A key as the hygienist types it, and the store's turn that follows it.
    static void type(PerioWindow& window, Qt::Key k) {
        // The key goes to the view wherever the focus is. Waiting for the store after it makes the
        // next check see the value's final state, saved or refused, and not one still on its way.
        QTest::keyClick(window.view(), k);
        stored(window);
    }
    static void stored(PerioWindow& window) {
        // The store is put off to a later turn of the event loop. qWaitFor runs that loop, so the
        // save can happen while this waits; a plain sleep would hold it up.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.store_scheduled(); }));
    }
    void type_value(PerioWindow& window, const std::optional<int>& value) {
        // No value is typed as Space. From 10 on, "+" stands for the ten and one digit follows, so
        // 15 is "+" and "5"; below zero, "-" comes first, so -2 is "-" and "2". With a single
        // digit to type, the values must lie between -9 and 19. Qt numbers the digit keys in
        // sequence, which makes the addition to Key_0 work.
        if (!value) {
            type(window, Qt::Key_Space);
        } else if (*value >= 10) {
            type(window, Qt::Key_Plus);
            type(window, static_cast<Qt::Key>(Qt::Key_0 + *value - 10));
        } else if (*value < 0) {
            type(window, Qt::Key_Minus);
            type(window, static_cast<Qt::Key>(Qt::Key_0 - *value));
        } else {
            type(window, static_cast<Qt::Key>(Qt::Key_0 + *value));
        }
    }

    void new_exam(PerioWindow& window) {
        shortcut(&window, Qt::Key_N);
        ASSERT_TRUE(window.shown_exam());
        // The focus has to be in the view at once, or the first value typed after Ctrl+N would go
        // elsewhere.
        ASSERT_TRUE(window.view()->hasFocus());
    }

    // Enter opens the tooth's editor; Down steps to its next field, a digit
    // sets the field's grade, Esc closes it.
    void grade_tooth(PerioWindow& window, int fdi, const perio::Tooth& tooth) {
        // The grades are collected with their keys, so the loop below finds each field by its key
        // and not by counting Down presses. Grade 0 is typed as well as the others.
        std::vector<std::pair<perio::ValueKey, int>> grades = {
            {perio::ValueKey{fdi, Field::mobility, 0}, tooth.mobility}};
        for (perio::Entrance entrance : perio::furcation_entrances(fdi)) {
            grades.push_back({perio::ValueKey{fdi, Field::furcation, static_cast<int>(entrance)},
                              tooth.furcation[static_cast<std::size_t>(entrance)]});
        }
        type(window, Qt::Key_Return);
        // Enter acts on the tooth at the cursor, so the caller must have brought the cursor to
        // this tooth first.
        ASSERT_EQ(window.entry()->editor_tooth(), std::optional<int>(fdi));
        for (const auto& [key, grade] : grades) {
            for (int steps = 0; window.entry()->editor_field() != std::optional(key); ++steps) {
                // A tooth has far fewer fields than this limit. It ends the search when the editor
                // doesn't offer the field, which would otherwise go on for ever.
                ASSERT_LT(steps, 8) << "no field " << perio::key_text(key);
                type(window, Qt::Key_Down);
            }
            type(window, static_cast<Qt::Key>(Qt::Key_0 + grade));
        }
        type(window, Qt::Key_Escape);
        ASSERT_FALSE(window.entry()->editor_tooth());
    }

    // Another program on the same file.
    std::unique_ptr<Database> second_store() const {
        // A connection of its own sees what is committed to the file, not what the program under
        // test holds in memory. The caller owns it, and it closes when dropped.
        return std::make_unique<Database>(db_path().string());
    }

    void hold_write_lock() {
        locker = std::make_unique<SQLite::Database>(db_path().string(), SQLite::OPEN_READWRITE);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without a first write. Another
        // connection's save is then refused until this transaction ends.
        locker->exec("BEGIN IMMEDIATE");
    }
    // Closing the connection rolls back its open transaction and so frees the lock. Nothing was
    // written under it.
    void release_write_lock() { locker.reset(); }

    // Set while the lock is held and null otherwise. It goes with the fixture, so a test that ends
    // early doesn't leave the file locked.
    std::unique_ptr<SQLite::Database> locker;
};

TEST_F(PerioWindowTest, ViewMenuOpensOneWindowPerChartWithItsCommands) {
    start();
    // "View" > "Periodontal Chart…", with its key.
    QAction* opener = nullptr;
    for (QAction* top : root->menuBar()->actions()) {
        if (top->text() == "&View") {
            for (QAction* a : top->menu()->actions()) {
                if (a->text() == QString::fromUtf8("Periodontal Chart\u2026")) {
                    opener = a;
                }
            }
        }
    }
    ASSERT_NE(opener, nullptr);
    // The portable form of a shortcut reads the same on each platform and in each language, so it
    // can be compared with a fixed text.
    EXPECT_EQ(opener->shortcut().toString(QKeySequence::PortableText), "Ctrl+K");

    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Periodontal chart - " + iso("default_chart"));
    EXPECT_EQ(window->list()->count(), 0);
    EXPECT_FALSE(window->finish_button()->isEnabled());
    // No exam: no inputs to enter, nothing to propose or confirm.
    EXPECT_FALSE(window->age_box()->isEnabled());
    EXPECT_FALSE(window->confirm_button()->isEnabled());
    EXPECT_EQ(window->diagnosis_label()->text(), "No exam: nothing to propose.");
    // Asked again, the same window comes up.
    EXPECT_EQ(open_window(), window);

    // Each command is gathered with its shortcut in menu order, leaving out the separators.
    // Comparing the whole list catches a command that is missing, added or moved.
    std::vector<std::pair<std::string, std::string>> commands;
    for (QAction* top : window->menuBar()->actions()) {
        // This also holds the window to a single kind of menu: any other top entry ends the test.
        ASSERT_EQ(top->text(), "&File");
        for (QAction* a : top->menu()->actions()) {
            if (!a->isSeparator()) {
                commands.emplace_back(
                    a->text().toStdString(),
                    a->shortcut().toString(QKeySequence::PortableText).toStdString());
            }
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Export Exam\u2026", "Ctrl+E"},
        {"Import Exam\u2026", "Ctrl+I"},
        {"Print\u2026", "Ctrl+P"},
        {"Export PDF\u2026", "Ctrl+Shift+E"},
        {"Export Patient Summary\u2026", "Ctrl+Shift+S"},
        {"Compare Exams\u2026", "Ctrl+Shift+C"},
        {"Close", "Ctrl+W"},
    };
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(window->new_button()->text(), "New Exam");
    EXPECT_EQ(window->finish_button()->text(), "Finish Exam");

    // Another chart gets a window of its own.
    type_chart_name("second");
    // From here on the current chart is the second one, so open_window looks for that chart's
    // window and the first has to be found by its chart's name.
    app->use_chart();
    PerioWindow* other = open_window();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, window);
    EXPECT_EQ(other->windowTitle().toStdString(), "Periodontal chart - " + iso("second"));

    shortcut(window, Qt::Key_W);
    // The closed window may leave the list only in a later turn of the event loop, so this waits.
    // Both conditions are needed: the first chart's window is gone and the second's is still
    // there.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return app->perio_windows->find(app->current_session_id) != nullptr &&
               app->perio_windows->find(app->db->get_or_create_session("default_chart")) == nullptr;
    }));
}

TEST_F(PerioWindowTest, NewExamCarriesTheTeethOfTheNewestAndListsNewestFirst) {
    start();
    const std::int64_t chart = app->current_session_id;
    perio::Exam older;
    older.taken_at = "2020-01-05 10:00:00";
    older.examiner = "ben";
    // This tooth is missing only in the older exam. It must not turn up in the new one, which
    // takes its teeth from the newest exam alone.
    older.tooth(27).missing = true;
    perio::Exam newest;
    newest.taken_at = "2024-03-02 09:00:00";
    newest.examiner = "anna";
    newest.finished = true;
    newest.tooth(18).missing = true;
    newest.tooth(46).implant = true;
    // A depth and a mobility grade that must stay behind: they are findings of that day, unlike a
    // missing tooth or an implant.
    newest.tooth(16).sites[0].pd = 5;
    newest.tooth(16).mobility = 2;
    app->db->create_exam(chart, older);
    app->db->create_exam(chart, newest);

    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->list()->count(), 2);
    EXPECT_EQ(window->list()->item(0)->text().toStdString(), "2024-03-02 09:00:00, anna, finished");
    EXPECT_EQ(window->list()->item(1)->text().toStdString(),
              "2020-01-05 10:00:00, ben, not finished");
    // The newest is shown first; selecting a line shows its exam.
    ASSERT_TRUE(window->shown_exam());
    EXPECT_EQ(window->shown_exam()->taken_at, "2024-03-02 09:00:00");
    window->list()->setCurrentRow(1);
    EXPECT_EQ(window->shown_exam()->taken_at, "2020-01-05 10:00:00");
    EXPECT_TRUE(window->shown_exam()->tooth(27).missing);

    new_exam(*window);
    const perio::Exam& made = *window->shown_exam();
    // The time is that of the run, so only its form can be checked.
    EXPECT_TRUE(std::regex_match(
        made.taken_at, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << made.taken_at;
    EXPECT_EQ(made.examiner, app->db->person());
    EXPECT_FALSE(made.finished);
    // Only the missing teeth and implants come along, nothing probed.
    perio::Exam carried;
    carried.tooth(18).missing = true;
    carried.tooth(46).implant = true;
    EXPECT_EQ(made.teeth, carried.teeth) << differences(made, carried);
    // The carried teeth are read back from the store too, since the window could show them without
    // having saved them.
    EXPECT_EQ(app->db->load_exam(made.id).teeth, carried.teeth);
    ASSERT_EQ(window->list()->count(), 3);
    EXPECT_EQ(window->list()->currentRow(), 0);
    EXPECT_TRUE(window->finish_button()->isEnabled());
    // The cursor on the path's first stop: 18 is missing, so 17 DB.
    ASSERT_NE(window->entry(), nullptr);
    EXPECT_EQ(window->entry()->cursor(), perio::entry_path(made, perio::PathChoice{}).front());
    EXPECT_EQ(window->entry()->cursor().tooth, 17);
}

// Every value, flag and grade of a whole sitting, typed on the view alone, is
// in the store (read by this program and by another), in the export file and
// on the screen.
TEST_F(PerioWindowTest, AWholeExamTypedByKeyboardIsStoredExportedAndShown) {
    start();
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    new_exam(*window);
    // The typing below follows this exam, and at the end the same object is what the window, the
    // store and the file are compared with.
    const perio::Exam expected = fixture_exam();

    // 18 is the path's first tooth: M leaves it for 17.
    ASSERT_EQ(window->entry()->cursor().tooth, 18);
    type(*window, Qt::Key_M);
    ASSERT_EQ(window->entry()->cursor().tooth, 17);

    // Each tooth, when the cursor first reaches it: I for the implant, then its
    // own editor for mobility and furcations; then its sites along the path.
    std::set<int> reached;
    // The path is worked out from the expected exam, so it already leaves out the missing 18 and
    // matches the window's path only after M was typed. Checking the cursor at each stop makes a
    // wrong step fail where it happens, not as a pile of shifted values at the end.
    for (const perio::Stop& stop : perio::entry_path(expected, perio::PathChoice{})) {
        ASSERT_EQ(window->entry()->cursor(), stop) << stop.tooth;
        // The path comes to a tooth many times, for its sites and for depth and margin. insert
        // tells whether this is the first time, so the implant and the grades are entered once per
        // tooth.
        if (reached.insert(stop.tooth).second) {
            if (expected.tooth(stop.tooth).implant) {
                type(*window, Qt::Key_I);
                ASSERT_EQ(window->entry()->cursor(), stop);
            }
            grade_tooth(*window, stop.tooth, expected.tooth(stop.tooth));
            ASSERT_EQ(window->entry()->cursor(), stop);
        }
        const perio::SiteValues& site =
            expected.tooth(stop.tooth)
                .sites[static_cast<std::size_t>(perio::site_index(stop.site))];
        // The value typed moves the cursor on, and so does Space for an empty one, as the next
        // round's check of the cursor requires.
        type_value(*window, stop.field == Field::pd ? site.pd : site.rec);
        // The flags of the site just typed, once its depth is in.
        if (stop.field == Field::pd && site.pd) {
            if (site.bop) {
                type(*window, Qt::Key_B);
            }
            if (site.sup) {
                type(*window, Qt::Key_S);
            }
            if (site.plq) {
                type(*window, Qt::Key_P);
            }
        }
    }

    // Space presses a focused button, so the exam is finished without the mouse, like all the
    // typing before it.
    window->finish_button()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window->finish_button(), Qt::Key_Space);
    stored(*window);

    perio::Exam finished = expected;
    finished.finished = true;
    const std::int64_t id = window->shown_exam()->id;
    // With something still unsaved, the comparisons with the store below would fail for a reason
    // that has nothing to do with the keys.
    ASSERT_TRUE(window->unsaved().empty());
    EXPECT_EQ(window->shown_exam()->teeth, finished.teeth)
        << differences(*window->shown_exam(), finished);
    EXPECT_TRUE(window->shown_exam()->finished);

    const perio::Exam stored = app->db->load_exam(id);
    EXPECT_EQ(stored.teeth, finished.teeth) << differences(stored, finished);
    EXPECT_TRUE(stored.finished);
    const perio::Exam elsewhere = second_store()->load_exam(id);
    EXPECT_EQ(elsewhere.teeth, finished.teeth) << differences(elsewhere, finished);
    EXPECT_EQ(window->list()->item(0)->text().toStdString(),
              stored.taken_at + ", " + stored.examiner + ", finished");

    // The figures beside it are the exam's.
    std::vector<std::string> lines =
        perio::figure_lines(perio::figures(finished), ToothNumbering::fdi);
    std::string figures;
    // The lines are joined with a line break between them and none after the last, as the label
    // shows them.
    for (const std::string& line : lines) {
        figures += (figures.empty() ? "" : "\n") + line;
    }
    EXPECT_EQ(window->figures_label()->text().toStdString(), figures);

    const std::filesystem::path file = dir / "exam.json";
    script.save_path = file.string();
    shortcut(window, Qt::Key_E);
    const std::string text = read_text(file);
    // The export is compared with the stored exam's text, since the id, the time and the examiner
    // were given by the program. Reading the text back then shows that the file keeps all the
    // values.
    EXPECT_EQ(text, exam_file_text("default_chart", stored));
    const perio::Exam exported = read_exam_text(text);
    EXPECT_EQ(exported.teeth, finished.teeth) << differences(exported, finished);
    EXPECT_EQ(exported.taken_at, stored.taken_at);
    EXPECT_EQ(exported.examiner, stored.examiner);
    EXPECT_TRUE(exported.finished);
}

TEST_F(PerioWindowTest, ImportMakesANewExamOrRefusesWithTheImportBox) {
    start();
    const std::int64_t chart = app->current_session_id;
    perio::Exam kept;
    kept.taken_at = "2023-01-01 08:00:00";
    kept.examiner = "ben";
    kept.tooth(11).sites[1].pd = 2;
    // An exam already in the chart, with one depth, shows whether a refused or accepted import
    // touches anything beside its own exam.
    const std::int64_t kept_id = app->db->create_exam(chart, kept);
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);

    perio::Exam good;
    good.taken_at = "2019-06-30 14:15:16";
    good.examiner = "dr. ruiz";
    good.note = "recall";
    good.finished = true;
    good.tooth(26).sites[0] = perio::SiteValues{7, -2, true, false, true};
    good.tooth(26).furcation[static_cast<std::size_t>(perio::Entrance::M)] = 2;
    good.tooth(38).missing = true;
    const std::string good_text = exam_file_text("elsewhere", good);

    const std::filesystem::path file = dir / "in.json";
    script.open_path = file.string();
    // All imports read the same path, so what was last written to that file decides what is
    // imported.
    const auto import = [&] { shortcut(window, Qt::Key_I); };

    // Each refusal names what is at fault and makes no exam.
    std::string out_of_range = good_text;
    // Only one site of this exam is probed, so the first match is its depth. The 7 is the length
    // of the text replaced. The search relies on the exporter's spacing after the colon; if that
    // changes, replace throws for want of a match.
    out_of_range.replace(out_of_range.find("\"pd\": 7"), 7, "\"pd\": 25");
    const struct {
        const char* name;
        std::string text;
        const char* named;
    } refused[] = {
        {"not JSON", "{\"chart\": ", ""},
        {"depth out of range", out_of_range, "26"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The boxes of the case before must go, or the count of one below would fail in the second
        // round.
        script.shown.clear();
        write_text(file, c.text);
        import();
        ASSERT_EQ(script.boxes().size(), 1u);
        EXPECT_EQ(script.boxes().back().kind, "error");
        EXPECT_EQ(script.boxes().back().title, "Import failed");
        EXPECT_NE(script.boxes().back().text.find(c.named), std::string::npos)
            << script.boxes().back().text;
        // The store and the list are both checked, since an exam could be half made: stored but
        // not listed, or the other way round.
        EXPECT_EQ(app->db->list_exams(chart).size(), 1u);
        EXPECT_EQ(window->list()->count(), 1);
    }

    script.shown.clear();
    write_text(file, good_text);
    import();
    EXPECT_TRUE(script.boxes().empty());
    const std::vector<ExamLine> lines = app->db->list_exams(chart);
    ASSERT_EQ(lines.size(), 2u);
    // The import shows the exam it made, though its date lies before that of the exam already
    // there, so the shown exam's id leads to the new one.
    const perio::Exam made = app->db->load_exam(window->shown_exam()->id);
    EXPECT_NE(made.id, kept_id);
    // The time, examiner and note are those of the file, not of the moment and the person
    // importing.
    EXPECT_EQ(made.taken_at, good.taken_at);
    EXPECT_EQ(made.examiner, good.examiner);
    EXPECT_EQ(made.note, good.note);
    EXPECT_TRUE(made.finished);
    EXPECT_EQ(made.teeth, good.teeth) << differences(made, good);
    EXPECT_EQ(window->shown_exam()->teeth, good.teeth);
    // The other exam is as it was.
    EXPECT_EQ(app->db->load_exam(kept_id).teeth, kept.teeth);
    EXPECT_EQ(window->list()->count(), 2);
}

// Print and Export PDF give the exam shown on A4 landscape pages (the chart,
// then what it means), through the dialogs; a cancelled dialog writes nothing.
TEST_F(PerioWindowTest, PrintAndExportPdfGiveTheExamShownOnAPage) {
    start();
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    new_exam(*window);
    type(*window, Qt::Key_5);
    // The kind names the dialog a command must raise, and it also decides below which of the
    // script's two paths is filled in.
    const struct {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        Qt::Key key;
        const char* kind;
    } commands[] = {
        {"Export PDF", Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_E, "save"},
        {"Print", Qt::ControlModifier, Qt::Key_P, "print"},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = dir / (std::string(c.name) + ".pdf");
        script = Script();
        // Without a path the script answers a dialog as cancelled, so the first try must leave no
        // file and the second, with the path set, must make it.
        script.save_path.reset();
        script.print_path.reset();
        // Cancelled first.
        shortcut(window, c.key, c.modifiers);
        ASSERT_FALSE(script.shown.empty());
        EXPECT_EQ(script.shown.back().kind, c.kind);
        EXPECT_FALSE(std::filesystem::exists(file));

        (std::string(c.kind) == "save" ? script.save_path : script.print_path) = file.string();
        shortcut(window, c.key, c.modifiers);
        EXPECT_TRUE(script.boxes().empty());
        if (std::string(c.kind) == "print") {
            // The print dialog has to come up already set to landscape, since the pages are drawn
            // lying down.
            EXPECT_EQ(script.shown.back().text, "landscape");
        }
        const std::map<std::string, std::string> info = pdf_info(file);
        EXPECT_EQ(info.count("Pages") ? info.at("Pages") : "", "2");
        // A4 on its side, in points. Looking for the entry before reading it lets a PDF without a
        // page size fail the check and not throw.
        EXPECT_NE(
            info.count("Page size") ? info.at("Page size").find("842 x 595") : std::string::npos,
            std::string::npos);
        EXPECT_NE(squeezed(pdf_text(file)).find("Periodontal chart: default_chart"),
                  std::string::npos);
    }
}

TEST_F(PerioWindowTest, AFailedSaveStaysShownUnsavedIsSavedNextAndIsAskedAboutOnClosing) {
    start(100);
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    new_exam(*window);
    const std::int64_t id = window->shown_exam()->id;
    const perio::Stop first = window->entry()->cursor();
    // The stop is kept before anything is typed, because the first value moves the cursor away
    // from it.
    const perio::ValueKey first_key = perio::site_key(first.tooth, first.site, first.field);

    // The lock is taken after the exam was made, so creating it succeeds and the first typed value
    // is the one refused.
    hold_write_lock();
    type(*window, Qt::Key_4);
    // The value stays on screen, waiting, and the error box said why.
    EXPECT_EQ(perio::value_text(*window->shown_exam(), first_key), std::optional<std::string>("4"));
    ASSERT_EQ(window->unsaved().size(), 1u);
    EXPECT_EQ(window->unsaved().front().first, first_key);
    ASSERT_FALSE(script.boxes().empty());
    EXPECT_EQ(script.boxes().back().kind, "error");
    // This is SQLite's own message for a file that another connection holds, so the user is told
    // the true cause and not just that saving failed.
    EXPECT_NE(script.boxes().back().text.find("database is locked"), std::string::npos)
        << script.boxes().back().text;
    EXPECT_NE(window->status_label()->text().toStdString().find("Not saved"), std::string::npos);

    // Closing asks, and No keeps the window and the value.
    script.yes = false;
    script.shown.clear();
    window->close();
    ASSERT_FALSE(script.shown.empty());
    EXPECT_EQ(script.shown.back().kind, "yes_no");
    EXPECT_EQ(script.shown.back().title, "Unsaved changes");
    // The question opens with No chosen, so a hasty Enter keeps the window and the value.
    EXPECT_EQ(script.shown.back().initial, "no");
    EXPECT_TRUE(window->isVisible());
    // So does the program's closing question.
    script.shown.clear();
    // Closing the main window would take this one with it, so it has to ask the same question and
    // stay open on No.
    root->close();
    ASSERT_FALSE(script.shown.empty());
    EXPECT_EQ(script.shown.back().title, "Unsaved changes");
    EXPECT_TRUE(root->isVisible());

    // The next value stores the waiting one first, in order.
    release_write_lock();
    // Typing is what sets off the new try: the 4 is still waiting, and the 2 of the next stop goes
    // in after it.
    type(*window, Qt::Key_2);
    EXPECT_TRUE(window->unsaved().empty());
    EXPECT_EQ(window->status_label()->text().toStdString().find("Not saved"), std::string::npos);
    const perio::Exam stored = app->db->load_exam(id);
    EXPECT_EQ(perio::value_text(stored, first_key), std::optional<std::string>("4"));
    const std::vector<perio::ExamChange> changes = app->db->exam_changes(id);
    // The two changes are counted from the end, so changes recorded earlier for this exam don't
    // disturb the check. The waiting value must come before the new one, as it was typed first.
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[changes.size() - 2].key, first_key);
    EXPECT_EQ(changes.back().new_value, std::optional<std::string>("2"));

    // With nothing waiting, closing asks nothing.
    script.shown.clear();
    window->close();
    EXPECT_TRUE(script.shown.empty());
}

TEST_F(PerioWindowTest, TheWindowFollowsTheNumberingAndRemembersThePath) {
    start();
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    new_exam(*window);
    app->set_tooth_numbering(ToothNumbering::universal);
    // The move makes the window speak again, now in the new numbering. It goes to another site of
    // the same tooth, as the check of the cursor shows.
    type(*window, Qt::Key_Right);
    // 18 is 1 in the Universal numbering.
    ASSERT_EQ(window->entry()->cursor().tooth, 18);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // speech begins with the tooth's number and a space.
    EXPECT_EQ(window->last_spoken().rfind("1 ", 0), 0u) << window->last_spoken();
    EXPECT_NE(window->figures_label()->text().toStdString(), "");

    // The passes chosen go to the settings and come back in the next window.
    window->passes_box()->setCurrentIndex(1);
    // Setting the index from code doesn't emit activated, which Qt keeps for a choice made by the
    // user, so the test emits it itself.
    emit window->passes_box()->activated(1);
    // The settings are read from their file, to show that the choice was written at once and not
    // first when the program ends.
    EXPECT_EQ(read_path_choice(settings_path().string()).passes, perio::Passes::depths_only);
    // The program is ended and started again, so the next window can know the choice only from
    // what was kept on disk.
    stop();
    start();
    PerioWindow* again = open_window();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->passes_box()->currentIndex(), 1);
    ASSERT_NE(again->entry(), nullptr);
}

TEST_F(PerioWindowTest, AnotherWorkstationsValuesAreMergedPerSite) {
    start();
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    new_exam(*window);
    const std::int64_t id = window->shown_exam()->id;
    const perio::Stop first = window->entry()->cursor();
    type(*window, Qt::Key_3);

    const auto other = second_store();
    // The other workstation writes to a lower tooth while this window's value is at the start of
    // its path, so the two never touch the same site.
    const perio::ValueKey theirs = perio::site_key(46, Site::L, Field::pd);
    other->save_exam_value(id, theirs, std::string("6"));
    // This looks for outside changes right away, so the test needn't wait for the program to do so
    // in its own time.
    app->check_outside_changes();
    EXPECT_EQ(perio::value_text(*window->shown_exam(), theirs), std::optional<std::string>("6"));
    // The window's own value must outlast the reload: taking over the other's exam as a whole, or
    // keeping its own, would lose one of the two.
    EXPECT_EQ(perio::value_text(*window->shown_exam(),
                                perio::site_key(first.tooth, first.site, Field::pd)),
              std::optional<std::string>("3"));
}

// What a reader reads of the view after each key: the value set, then the
// site reached. (The events that tell it are heard only with a reader's bus,
// which the offscreen platform has not.)
TEST_F(PerioWindowTest, ScreenReadersReadEachSiteReachedAndEachValueSet) {
    start();
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    new_exam(*window);
    // Qt owns this interface and keeps it with the widget, so the test must not delete it.
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(window->view());
    ASSERT_NE(reader, nullptr);
    // The description is fetched anew at each call, so the same helper tells what a reader would
    // hear after the latest key.
    const auto said = [&] { return reader->text(QAccessible::Description).toStdString(); };

    type(*window, Qt::Key_5);
    EXPECT_EQ(said(), window->last_spoken());
    EXPECT_NE(said().find("5"), std::string::npos) << said();
    EXPECT_NE(said().find(window->entry()->site_speech(18, Site::B)), std::string::npos) << said();
    type(*window, Qt::Key_B);
    // B speaks of the flag it set on the site just probed, although the cursor already stands at
    // the next one.
    EXPECT_NE(said().find("bleeding"), std::string::npos) << said();
    type(*window, Qt::Key_Right);
    // A plain move sets no value, so the whole description is the site reached and nothing from
    // the keys before it.
    EXPECT_EQ(said(), window->entry()->site_speech(window->entry()->cursor().tooth,
                                                   window->entry()->cursor().site));
}

}  // namespace
}  // namespace quorvel::testing_support
