/*
 * Drives the chooser dialog and the name entry's completer by simulated key presses and compares
 * the names they offer with those in the database. Tests that need charts store them with
 * add_charts() before open(), then type into the field and read the list back through Chooser. The
 * list is read as it stands after the keys, so filtering has to be finished when keyClicks()
 * returns. The last test leaves the dialog out and works on the main window, where focus changes
 * decide when the stored names are read.
 */
#include <SQLiteCpp/Transaction.h>

#include <QCompleter>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "app_fixture.h"
#include "model/search_text.h"

namespace quorvel::testing_support {
namespace {

// Holds plain pointers into the dialog and owns nothing; field and list are children of the dialog
// and die with it.
struct Chooser {
    QDialog* dialog;
    QLineEdit* field;
    QListWidget* list;

    // Takes the rows from top to bottom, so comparing the result checks the order too. A row that
    // is merely hidden would still be counted.
    QStringList names() const {
        QStringList out;
        for (int row = 0; row < list->count(); ++row) {
            out << list->item(row)->text();
        }
        return out;
    }
    QStringList selected() const {
        QStringList out;
        for (QListWidgetItem* item : list->selectedItems()) {
            out << item->text();
        }
        return out;
    }
};

class ChooserTest : public AppTest {
  protected:
    void add_charts(const std::vector<std::string>& names) {
        // One transaction makes ten thousand names a single commit. If a call throws before
        // commit(), the destructor rolls back and no name stays stored.
        SQLite::Transaction transaction(app->db->sqlite());
        for (const std::string& name : names) {
            app->db->get_or_create_session(name);
        }
        transaction.commit();
    }

    Chooser open() {
        Chooser c{app->choose_chart(), nullptr, nullptr};
        c.field = c.dialog->findChild<QLineEdit*>();
        c.list = c.dialog->findChild<QListWidget*>();
        EXPECT_TRUE(c.field && c.list);
        // Focus and keyboard checks mean little until the window system has made the dialog
        // active, so each caller gets it in that state.
        EXPECT_TRUE(QTest::qWaitForWindowActive(c.dialog));
        return c;
    }
};

TEST_F(ChooserTest, TheFieldLiesBetweenHeadingAndListAndHasTheKeyboard) {
    start();
    const Chooser c = open();
    auto* heading = c.dialog->findChild<QLabel*>();
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Select a saved chart");
    EXPECT_LT(heading->geometry().bottom(), c.field->geometry().top());
    EXPECT_LT(c.field->geometry().bottom(), c.list->geometry().top());
    // The field is the one to have the keys once the chooser is the active window.
    EXPECT_EQ(c.dialog->focusWidget(), c.field);
    EXPECT_TRUE(c.selected().isEmpty());
    EXPECT_EQ(c.dialog->findChildren<QPushButton*>().size(), 1);
}

TEST_F(ChooserTest, TypingNarrowsWithCaseAndAccentsIgnoredInTheListsOrder) {
    start();
    // The accented u comes both as one code point (U+00FC) and as u followed by the combining
    // U+0308; typing "muller" must find both. "Schmuller" matches in the middle of the name, while
    // "Mueller" must stay out because ue is not an accented u.
    add_charts({"M\u00fcller, Anna", "Mueller", "MULLER Jo", "Smith", "Mu\u0308llerov\u00e1",
                "Schmuller"});
    const Chooser c = open();
    const QStringList all = c.names();
    QTest::keyClicks(c.field, "muller");
    QStringList expected;
    // The expected names are filtered from the full list read before typing, which carries its
    // order over. Six added names and default_chart make seven; three are left out, so four
    // remain.
    for (const QString& name : all) {
        if (name != "Mueller" && name != "Smith" && name != "default_chart") {
            expected << name;
        }
    }
    EXPECT_EQ(c.names(), expected);
    EXPECT_EQ(c.names().size(), 4);

    QTest::keyClicks(c.field, ", a");
    EXPECT_EQ(c.names(), QStringList{QString::fromUtf8("M\u00fcller, Anna")});
    c.field->clear();
    EXPECT_EQ(c.names(), all);
    QTest::keyClicks(c.field, "nobody");
    EXPECT_TRUE(c.names().isEmpty());
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
}

TEST_F(ChooserTest, ArrowsMoveTheSelectionAndEnterLoadsIt) {
    start();
    add_charts({"Alpha", "Alpine", "Beta"});
    click("upper_tooth_5");  // into default_chart, so a load shows
    const Chooser c = open();
    QTest::keyClicks(c.field, "al");
    ASSERT_EQ(c.names(), (QStringList{"Alpha", "Alpine"}));
    // With two names left and none selected, Enter does nothing.
    const std::string status = app->status_var();
    QTest::keyClick(c.field, Qt::Key_Return);
    EXPECT_TRUE(c.dialog->isVisible());
    EXPECT_EQ(app->status_var(), status);

    QTest::keyClick(c.field, Qt::Key_Down);
    EXPECT_EQ(c.selected(), QStringList{"Alpha"});
    QTest::keyClick(c.field, Qt::Key_Down);
    EXPECT_EQ(c.selected(), QStringList{"Alpine"});
    QTest::keyClick(c.field, Qt::Key_Up);
    EXPECT_EQ(c.selected(), QStringList{"Alpha"});
    // The field is the one to have the keys once the chooser is the active window.
    EXPECT_EQ(c.dialog->focusWidget(), c.field);
    // Narrowing keeps a selected name still listed, and drops one no longer listed.
    QTest::keyClicks(c.field, "p");
    EXPECT_EQ(c.selected(), QStringList{"Alpha"});
    // The field now holds "alpi", so Alpha leaves the list and its selection goes with it.
    // Backspace brings the row back unselected, which is why Down is needed again before Enter.
    QTest::keyClicks(c.field, "i");
    EXPECT_EQ(c.names(), QStringList{"Alpine"});
    EXPECT_TRUE(c.selected().isEmpty());
    QTest::keyClick(c.field, Qt::Key_Backspace);
    EXPECT_TRUE(c.selected().isEmpty());
    QTest::keyClick(c.field, Qt::Key_Down);

    // Key_Enter is the key of the numeric pad; the Return key is used in the other places.
    QTest::keyClick(c.field, Qt::Key_Enter);
    EXPECT_EQ(app->status_var(), "Loaded chart: " + iso("Alpha") + ". Auto-save is ON.");
    EXPECT_EQ(app->session_name_var(), "Alpha");
    EXPECT_EQ(app->current_session_id, app->db->get_or_create_session("Alpha"));
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_TRUE(c.dialog->isHidden());
}

TEST_F(ChooserTest, EnterLoadsTheOnlyNameLeft) {
    start();
    add_charts({"Alpha", "Beta"});
    const Chooser c = open();
    QTest::keyClicks(c.field, "ETA");
    QTest::keyClick(c.field, Qt::Key_Return);
    EXPECT_EQ(app->status_var(), "Loaded chart: " + iso("Beta") + ". Auto-save is ON.");
}

TEST_F(ChooserTest, TenThousandNamesNarrowToTheOnesContainingTheText) {
    start();
    std::vector<std::string> names;
    for (int n = 0; n < 10'000; ++n) {
        names.push_back((n % 7 == 0 ? "Sch\u00f6n " : "Patient ") + std::to_string(n));
    }
    add_charts(names);
    const Chooser c = open();
    EXPECT_EQ(c.list->count(), 10'001);
    QTest::keyClicks(c.field, "SCHON 12");
    QStringList expected;
    for (const std::string& name : app->db->list_sessions()) {
        // Names have one blank before the number, so " 12" means a number that begins with 12. 126
        // is divisible by 7 and gives a match, while 12 itself is not and is stored as "Patient
        // 12".
        if (name.rfind("Sch", 0) == 0 && name.find(" 12") != std::string::npos) {
            expected << QString::fromStdString(name);
        }
    }
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(c.names(), expected);
}

TEST_F(ChooserTest, TheNameEntryCompletesStoredNamesReadWhenTypingStarts) {
    start();
    add_charts({"Alpha", "alpine", "Beta"});
    auto* completer = app->session_name_entry->completer();
    ASSERT_NE(completer, nullptr);
    // Nothing is read while the window is built.
    EXPECT_EQ(completer->model()->rowCount(), 0);
    root->activateWindow();
    app->session_name_entry->setFocus();
    app->session_name_entry->clear();
    QTest::keyClicks(app->session_name_entry, "al");
    EXPECT_EQ(completer->completionCount(), 2);
    EXPECT_EQ(completer->currentCompletion(), "Alpha");

    // A chart made since is offered once the entry takes the keyboard again.
    add_charts({"Alto"});
    // Calling setFocus() on a widget that already has the focus sends no focus event, so the focus
    // goes to the canvas first.
    app->canvas->setFocus();
    app->session_name_entry->setFocus();
    QTest::keyClick(app->session_name_entry, Qt::Key_Backspace);
    QTest::keyClicks(app->session_name_entry, "l");
    EXPECT_EQ(completer->completionCount(), 3);
}

}  // namespace
}  // namespace quorvel::testing_support
