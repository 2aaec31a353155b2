#pragma once

// The periodontal window: one chart's exams, the one shown drawn and typed into
// at the chair, every value stored as it is typed.

#include <QGraphicsView>
#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/perio_meaning.h"
#include "model/numbering.h"
#include "model/perio.h"
#include "model/perio_entry.h"
#include "storage/exam_lines.h"

class QAction;
class QByteArray;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace quorvel {

class QuorvelApp;
class PerioScene;

// Menu texts and shortcuts of the periodontal window, in QKeySequence's
// portable text.
inline constexpr const char* NEW_EXAM_KEYS = "Ctrl+N";
inline constexpr const char* EXPORT_EXAM_KEYS = "Ctrl+E";
inline constexpr const char* IMPORT_EXAM_KEYS = "Ctrl+I";
inline constexpr const char* PRINT_EXAM_KEYS = "Ctrl+P";
inline constexpr const char* EXAM_PDF_KEYS = "Ctrl+Shift+E";
inline constexpr const char* CLOSE_EXAM_WINDOW_KEYS = "Ctrl+W";
inline constexpr const char* EXAM_SUMMARY_KEYS = "Ctrl+Shift+S";
inline constexpr const char* COMPARE_EXAMS_KEYS = "Ctrl+Shift+C";

// A key as exam entry reads it; none for a key entry does not use (a key with
// Ctrl or Alt held is a shortcut's).
std::optional<perio::KeyPress> entry_key(int qt_key, Qt::KeyboardModifiers modifiers);

// "2026-12-18 09:30:00, anna, finished": one line of the exam list.
std::string exam_line_text(const ExamLine& line);
// The same, with ", changed after" for a finished exam changed since.
std::string exam_line_text(const ExamLine& line, bool changed_after_finishing);

// The exam's view: keys and presses go to its window, nothing scrolls.
class PerioView : public QGraphicsView {
  public:
    explicit PerioView(QWidget* parent = nullptr);

    // True when the key was used; other keys go on as in any view.
    std::function<bool(QKeyEvent*)> on_key;
    std::function<void(QMouseEvent*)> on_press;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // Scales the chart down to a viewport too small for it, never up.
    void resizeEvent(QResizeEvent* event) override;
};

class PerioWindow : public QMainWindow {
  public:
    PerioWindow(QuorvelApp& app, std::int64_t session_id, std::string chart_name);
    ~PerioWindow() override;

    std::int64_t session_id() const { return session_id_; }
    const std::string& chart_name() const { return chart_name_; }

    // The commands, as the window's buttons and menu run them.
    void new_exam();
    void finish_exam();
    void export_exam();
    void import_exam();
    void print_exam();
    void export_pdf();
    // Shows the exam of the list's row.
    void select_row(int row);
    // Asks for the exam's note and stores it, on a finished exam too.
    void edit_note();
    // Reads the shown exam's changes into their list, newest first.
    void show_changes();
    // Shows, read-only, the exam as it stood right after the change of the
    // changes list's row; back_to_now shows it as it is again.
    void select_change(int row);
    void back_to_now();

    // What the shown exam means, kept as the exam changes: the proposal over
    // the chart's other exams, and what was decided (app/perio_meaning.h).
    const std::optional<DiagnosisShown>& diagnosis() const { return diagnosis_; }
    // Stores the proposal as the clinician's decision.
    void confirm_diagnosis();
    // Asks for another case, stage, extent or grade and the reason, and stores it.
    void set_diagnosis();
    // Opens "Compare Exams..." of this chart (app/perio_compare_window.cpp).
    void compare_exams();
    // Asks for a path and writes the shown exam's patient summary PDF there
    // (app/perio_pages.cpp).
    void export_summary();
    // The shown exam's second page for its PDF and print (app/perio_pages.cpp).
    PerioSecondPage second_page() const;
    // The inputs panel: each box's first (lowest) entry is "not entered".
    QSpinBox* age_box() const { return age_box_; }
    QSpinBox* bone_loss_box() const { return bone_loss_box_; }
    QSpinBox* teeth_lost_box() const { return teeth_lost_box_; }
    QComboBox* smoking_box() const { return smoking_box_; }
    QComboBox* diabetes_box() const { return diabetes_box_; }
    QDoubleSpinBox* hba1c_box() const { return hba1c_box_; }
    // Whether the missing tooth at the cursor, or the one just made missing,
    // was lost to periodontitis.
    QCheckBox* lost_box() const { return lost_box_; }
    // The proposal pane: what diagnosis() holds, in words.
    QLabel* diagnosis_label() const { return diagnosis_label_; }
    QPushButton* confirm_button() const { return confirm_button_; }
    QPushButton* set_diagnosis_button() const { return set_diagnosis_button_; }

    // The exam shown; none before the chart has one.
    const std::optional<perio::Exam>& shown_exam() const { return exam_; }
    // Values shown and not stored, in the order they were set.
    const std::vector<std::pair<perio::ValueKey, std::optional<std::string>>>& unsaved() const {
        return unsaved_;
    }
    const perio::Entry* entry() const { return entry_ ? &*entry_ : nullptr; }
    const std::vector<ExamLine>& exam_lines() const { return lines_; }
    // The shown exam's changes as last read, in the order made.
    const std::vector<perio::ExamChange>& changes() const { return changes_; }
    // The earlier state shown instead of the exam; none while it is shown as now.
    const std::optional<perio::Exam>& past_exam() const { return past_; }

    // Values set and not yet offered to the store: the event loop stores them
    // next. store_now stores them at once; a failure is thrown, and they wait on.
    bool store_scheduled() const { return store_scheduled_; }
    void store_now();

    // A key on the exam's view; true when entry used it.
    bool on_view_key(int qt_key, Qt::KeyboardModifiers modifiers);
    // A press on the view, in scene coordinates: the cursor goes to its site.
    void on_view_press(double x, double y);

    // Other workstations' changes: the list read again, and the exam shown
    // merged per site with what this one has not stored yet.
    void outside_exams_changed();
    void set_numbering(ToothNumbering numbering);
    void set_choice(perio::PathChoice choice);
    // Stores what waits to be stored; when that fails, asks whether to close
    // anyway. False keeps the window open.
    bool may_close();

    PerioView* view() const { return view_; }
    QListWidget* list() const { return list_; }
    QPushButton* new_button() const { return new_button_; }
    QPushButton* finish_button() const { return finish_button_; }
    QComboBox* order_box() const { return order_box_; }
    QComboBox* passes_box() const { return passes_box_; }
    QLabel* figures_label() const { return figures_; }
    QLabel* status_label() const { return status_; }
    QLabel* editor_label() const { return editor_; }
    QLabel* note_label() const { return note_; }
    QPushButton* note_button() const { return note_button_; }
    QPushButton* changes_button() const { return changes_button_; }
    QPushButton* compare_button() const { return compare_button_; }
    QListWidget* changes_list() const { return changes_list_; }
    QPushButton* now_button() const { return now_button_; }
    // The exam's drawing.
    PerioScene* scene() const { return scene_.get(); }
    // What a screen reader was told last.
    const std::string& last_spoken() const { return spoken_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void build();
    void build_menu();
    void refresh_list();
    // Shows the stored exam; the cursor on its path's first stop.
    void show_exam(std::int64_t exam_id);
    void show_loaded(perio::Exam exam);
    // Sets the values in the exam shown and draws them; they are stored, in
    // order, as soon as the event loop comes round.
    void set_values(const std::vector<std::pair<perio::ValueKey, std::optional<std::string>>>& set);
    void paint_now();
    void schedule_store();
    // Stores the values waiting, in order; throws on the first that fails,
    // leaving it and the rest waiting.
    void store_waiting();
    // Marks on the drawing and in the status line what waits to be stored.
    void show_waiting();
    void refresh_figures();
    void refresh_status();
    void refresh_buttons();
    void refresh_editor();
    void refresh_note();
    void refresh_title();
    void fill_changes();
    void build_meaning(QWidget* parent, QBoxLayout* column);
    // An input or decision of the exam from the panel or the pane, through
    // set_values; on a finished exam as the note is.
    void set_exam_values(
        const std::vector<std::pair<perio::ValueKey, std::optional<std::string>>>& set);
    void refresh_inputs();
    void refresh_lost_box();
    // Reads the chart's exams and the shown exam's changes again, for the
    // proposal's earlier exams and the decision's who and when.
    void load_meaning();
    // diagnosis_ recomputed and shown; the words to speak when the proposal
    // changed since the last time, else none.
    std::string refresh_diagnosis();
    void store_decision(const perio::Decision& decision);
    // The exam as drawn: the earlier state when one is shown.
    const perio::Exam& drawn() const { return past_ ? *past_ : *exam_; }
    void speak(const std::string& text);
    // Writes a PDF made in memory whole to the path; false, with the error box
    // shown, when it could not be made or written.
    bool write_pdf(const std::string& path, const QByteArray& pdf);
    void run(const std::function<void()>& command);
    bool may_leave_exam();

    QuorvelApp& app_;
    std::int64_t session_id_;
    std::string chart_name_;
    ToothNumbering numbering_;
    perio::PathChoice choice_;

    std::vector<ExamLine> lines_;
    // As this window shows it, and as it last read or stored it.
    std::optional<perio::Exam> exam_;
    perio::Exam stored_;
    std::optional<perio::Entry> entry_;
    std::vector<std::pair<perio::ValueKey, std::optional<std::string>>> unsaved_;
    std::string spoken_;
    std::vector<perio::ExamChange> changes_;
    std::optional<perio::Exam> past_;
    // By exam id: whether a finished exam was changed after finishing, asked
    // of the store once per exam while its list is filled.
    std::map<std::int64_t, bool> changed_after_;
    std::optional<DiagnosisShown> diagnosis_;
    // The chart's exams as last read (load_meaning), and the shown exam's
    // changes of its decision, stored by this window or read with them.
    std::vector<perio::Exam> chart_exams_;
    std::vector<perio::ExamChange> decision_changes_;
    // The tooth the lost box marks: the cursor's, or the one M just made missing
    // (the path skips missing teeth, so the cursor is rarely on one).
    int lost_tooth_ = 0;
    // What the last set_values changed of the proposal, to be spoken once.
    std::string proposal_news_;

    QListWidget* list_ = nullptr;
    QPushButton* new_button_ = nullptr;
    QPushButton* finish_button_ = nullptr;
    QComboBox* order_box_ = nullptr;
    QComboBox* passes_box_ = nullptr;
    PerioView* view_ = nullptr;
    QLabel* figures_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* editor_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* note_button_ = nullptr;
    QPushButton* changes_button_ = nullptr;
    QPushButton* compare_button_ = nullptr;
    QWidget* changes_panel_ = nullptr;
    QListWidget* changes_list_ = nullptr;
    QPushButton* now_button_ = nullptr;
    QWidget* inputs_panel_ = nullptr;
    QSpinBox* age_box_ = nullptr;
    QSpinBox* bone_loss_box_ = nullptr;
    QSpinBox* teeth_lost_box_ = nullptr;
    QComboBox* smoking_box_ = nullptr;
    QComboBox* diabetes_box_ = nullptr;
    QDoubleSpinBox* hba1c_box_ = nullptr;
    QCheckBox* lost_box_ = nullptr;
    QLabel* diagnosis_label_ = nullptr;
    QPushButton* confirm_button_ = nullptr;
    QPushButton* set_diagnosis_button_ = nullptr;
    std::unique_ptr<PerioScene> scene_;
    bool store_scheduled_ = false;
    bool marks_shown_ = false;
};

// The open periodontal windows of the program, one per chart.
class PerioWindows {
  public:
    explicit PerioWindows(QuorvelApp& app) : app_(app) {}
    ~PerioWindows();
    PerioWindows(const PerioWindows&) = delete;
    PerioWindows& operator=(const PerioWindows&) = delete;

    // The chart's window, opened or raised.
    PerioWindow* show(std::int64_t session_id, const std::string& chart_name);
    // The chart's window when it is open.
    PerioWindow* find(std::int64_t session_id) const;
    void outside_exams_changed(std::int64_t session_id);
    void set_numbering(ToothNumbering numbering);
    void set_choice(perio::PathChoice choice);
    // Every window's unsaved values stored, or let go by the user.
    bool may_close();

  private:
    QuorvelApp& app_;
    std::map<std::int64_t, QPointer<PerioWindow>> windows_;
};

// The path and passes kept in the settings; the defaults when none are kept.
perio::PathChoice read_path_choice(const std::string& settings_path);
void write_path_choice(const std::string& settings_path, perio::PathChoice choice);

}  // namespace quorvel
