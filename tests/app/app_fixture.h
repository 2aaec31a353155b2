#pragma once

#include <gtest/gtest.h>

#include <QAbstractGraphicsShapeItem>
#include <QApplication>
#include <QCheckBox>
#include <QGraphicsScene>
#include <QLineEdit>
#include <QMainWindow>
#include <QPageLayout>
#include <QPen>
#include <QPrinter>
#include <QRadioButton>
#include <QTest>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/quorvel_app.h"
#include "canvas/chart_scene.h"
#include "canvas/layout.h"
#include "model/items.h"
#include "temp_dir.h"

namespace quorvel::testing_support {

// A user's text as the status line and window titles quote it: isolated between
// FSI and PDI.
inline std::string iso(const std::string& text) {
    return "\u2068" + text + "\u2069";
}

// One dialog the program opened, as the scripted dialogs saw it.
struct Shown {
    std::string kind;  // "text", "yes_no", "choice", "warning", "info", "error", "save", "open",
                       // "print", "progress"
    std::string title;
    std::string text;
    std::string initial;  // of a yes/no question: its default answer, "yes" or "no"; of a
                          // question with a choice, the choice
};

// Answers for the program's dialogs; every call is recorded in `shown`.
struct Script {
    std::deque<std::optional<std::string>> notes;  // empty: cancel
    bool yes = true;
    std::optional<std::string> save_path;
    std::optional<std::string> password;  // none: cancel
    std::optional<std::string> open_path;
    // The print dialog sends the pages to this PDF file; none: cancel.
    std::optional<std::string> print_path;
    // The check box of a question with a choice; none: cancel.
    std::optional<bool> choice = false;
    // The progress update that answers "cancel", counted from 1; 0: none does.
    int cancel_progress_at = 0;
    int progress_updates = 0;
    // The file name each save dialog started with.
    std::vector<std::string> save_names;
    std::vector<Shown> shown;

    Dialogs dialogs() {
        Dialogs d;
        d.ask_text = [this](QWidget*, const std::string& title, const std::string& prompt,
                            const std::string& initial) -> std::optional<std::string> {
            shown.push_back({"text", title, prompt, initial});
            if (notes.empty()) {
                return std::nullopt;
            }
            auto answer = notes.front();
            notes.pop_front();
            return answer;
        };
        d.ask_password = [this](QWidget*, const std::string& title, const std::string& prompt) {
            shown.push_back({"password", title, prompt, ""});
            return password;
        };
        d.ask_yes_no = [this](QWidget*, const std::string& title, const std::string& text,
                              DefaultAnswer default_answer) {
            shown.push_back(
                {"yes_no", title, text, default_answer == DefaultAnswer::no ? "no" : "yes"});
            return yes;
        };
        d.ask_with_choice = [this](QWidget*, const std::string& title, const std::string& text,
                                   const std::string& choice_text) {
            shown.push_back({"choice", title, text, choice_text});
            return choice;
        };
        const auto box = [this](const char* kind) {
            return [this, kind](QWidget*, const std::string& title, const std::string& text) {
                shown.push_back({kind, title, text, ""});
            };
        };
        d.show_warning = box("warning");
        d.show_info = box("info");
        d.show_error = box("error");
        d.ask_save_file = [this](QWidget*, const std::string& title, const std::string& suffix,
                                 const std::string& filter, const std::string& pattern,
                                 const std::string& name) {
            shown.push_back({"save", title, filter + " (" + pattern + ")", suffix});
            save_names.push_back(name);
            return save_path;
        };
        d.ask_open_file = [this](QWidget*, const std::string& title, const std::string& filter,
                                 const std::string& pattern) {
            shown.push_back({"open", title, filter + " (" + pattern + ")", ""});
            return open_path;
        };
        d.ask_print = [this](QWidget*, QPrinter& printer) {
            const bool landscape = printer.pageLayout().orientation() == QPageLayout::Landscape;
            shown.push_back({"print", "", landscape ? "landscape" : "portrait", ""});
            if (!print_path) {
                return false;
            }
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(QString::fromStdString(*print_path));
            return true;
        };
        d.show_progress = [this](QWidget*, const std::string& title,
                                 const std::string& text) -> Dialogs::ProgressUpdate {
            shown.push_back({"progress", title, text, ""});
            return [this](std::uint64_t, std::uint64_t) {
                return ++progress_updates != cancel_progress_at;
            };
        };
        return d;
    }

    // Titles and texts of the message boxes only.
    std::vector<Shown> boxes() const {
        std::vector<Shown> out;
        for (const Shown& s : shown) {
            if (s.kind == "warning" || s.kind == "info" || s.kind == "error") {
                out.push_back(s);
            }
        }
        return out;
    }
};

// A temporary data directory per test, named by LOCALAPPDATA, and the application on it.
class AppTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("LOCALAPPDATA", dir.c_str(), 1); }

    void TearDown() override { stop(); }

    void start(int busy_timeout_ms = Database::DEFAULT_BUSY_TIMEOUT_MS) {
        root = std::make_unique<QMainWindow>();
        AppOptions options;
        options.busy_timeout_ms = busy_timeout_ms;
        options.dialogs = script.dialogs();
        // Never the user's own settings.
        options.settings_path = settings_path().string();
        app = std::make_unique<QuorvelApp>(root.get(), std::move(options));
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
    }

    void stop() {
        app.reset();
        root.reset();
    }

    std::filesystem::path db_path() const { return dir / "Quorvel" / "quorvel.db"; }
    std::filesystem::path settings_path() const { return dir / "settings.ini"; }

    static Point center_of(const std::string& key) { return item_center(*parse_item_key(key)); }

    // Presses on the canvas widget itself, so the view's coordinates are exercised.
    void click(const std::string& key, Qt::MouseButton button = Qt::LeftButton) {
        const Point p = center_of(key);
        click_at(p.x, p.y, button);
    }
    void click_at(double x, double y, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseClick(app->canvas->viewport(), button, Qt::NoModifier,
                          QPoint(static_cast<int>(x), static_cast<int>(y)));
    }

    void type_chart_name(const std::string& name) {
        app->session_name_entry->setText(QString::fromStdString(name));
    }

    // The canvas with the keyboard, by a click on empty canvas.
    void focus_canvas() {
        root->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
        click_at(620, 430);
        ASSERT_TRUE(app->canvas->hasFocus());
    }
    // A key pressed where the keyboard focus is.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr) << "nothing has the keyboard";
        QTest::keyClick(focus, k, modifiers);
    }

    // Shapes drawn with the hover's gold 4-pixel outline.
    int gold_outlines() const {
        int count = 0;
        for (QGraphicsItem* item : app->canvas->scene()->items()) {
            auto* shape = dynamic_cast<QAbstractGraphicsShapeItem*>(item);
            if (shape && shape->pen().color() == QColor(255, 215, 0) &&
                shape->pen().widthF() == 4) {
                ++count;
            }
        }
        return count;
    }

    test_support::TempDir temp_dir;
    const std::filesystem::path dir = temp_dir.path();
    Script script;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<QuorvelApp> app;
};

}  // namespace quorvel::testing_support
