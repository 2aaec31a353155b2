// The periodontal window: the chart's exams in a list, the one shown drawn with
// its figures, keys at the chair going through entry to the store one value at
// a time.
#include "app/perio_window.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QAction>
#include <QByteArray>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFormLayout>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QPushButton>
#include <QResizeEvent>
#include <QSettings>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/backup.h"
#include "app/perio_changes.h"
#include "app/perio_compare_window.h"
#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "canvas/perio_document.h"
#include "canvas/perio_layout.h"
#include "canvas/perio_scene.h"
#include "exchange/chart_file.h"
#include "exchange/perio_file.h"
#include "model/perio_figures.h"
#include "model/text.h"
#include "storage/app_dir.h"

namespace quorvel {

namespace {

// read_path_choice and write_path_choice share these two names. Changing one makes the choice
// already saved under the old name read as the default.
const char* const PATH_ORDER_KEY = "perio_path_order";
const char* const PASSES_KEY = "perio_passes";

// The order here is the order of the entries in the Path and Passes boxes, and a box's row is used
// as the index into its array. The settings hold the codes and not the row, so reordering an array
// does not change the meaning of a saved choice.
constexpr perio::PathOrder ORDERS[] = {perio::PathOrder::s_curve, perio::PathOrder::facial_first};
constexpr perio::Passes PASSES[] = {perio::Passes::depths_then_margins_per_side,
                                    perio::Passes::depths_only,
                                    perio::Passes::depths_pass_then_margins_pass};

// Tooth 0 marks a value of the exam as a whole. A tooth's own value carries its number instead, as
// the lost_to_perio key built in build_meaning does.
const perio::ValueKey FINISHED_KEY{0, perio::Field::finished, 0};
const perio::ValueKey NOTE_KEY{0, perio::Field::note, 0};
const perio::ValueKey AGE_KEY{0, perio::Field::age, 0};
const perio::ValueKey BONE_LOSS_KEY{0, perio::Field::bone_loss_pct, 0};
const perio::ValueKey TEETH_LOST_KEY{0, perio::Field::teeth_lost, 0};
const perio::ValueKey SMOKING_KEY{0, perio::Field::smoking, 0};
const perio::ValueKey DIABETES_KEY{0, perio::Field::diabetes, 0};
const perio::ValueKey HBA1C_KEY{0, perio::Field::hba1c, 0};
const perio::ValueKey DECISION_KEY{0, perio::Field::decision, 0};

// The smoking and diabetes boxes' entries after their first, "not entered".
constexpr perio::Smoking SMOKINGS[] = {perio::Smoking::none, perio::Smoking::under_10,
                                       perio::Smoking::ten_or_more};
// The spin boxes show this at their lowest value and the drop-down boxes at row 0. Both are stored
// as an absent value, not as a zero.
const char* const NOT_ENTERED = "not entered";
// The HbA1c box's lowest value, shown as "not entered": one step under the
// least an exam holds, 3.0 %.
constexpr double HBA1C_NONE = 2.9;
// Compared after rounding to tenths: the box at 2.9 gives 29, under 30, and stores nothing, while
// 3.0 gives 30 and is stored as "3".
constexpr long HBA1C_LEAST_TENTHS = 30;

const char* const AS_PROPOSED = "As proposed";

// HbA1c as the exam holds it: tenths of a %, "7" for 7.0.
std::string tenths_text(long tenths) {
    // Whole-number arithmetic, so no stray decimals: 72 gives "7" and ".2", 70 gives "7" alone.
    // The spelling matters because set_exam_values compares texts, and another spelling of the
    // same number would count as a change.
    return std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
}

// A failed save of an exam's value, told as the chart's failed save is: what
// went wrong, and that the value waits on screen.
struct ExamValueNotSaved : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every part is padded to a fixed width and runs from year to second, so comparing two of these
// texts compares the times. UTC keeps that true across clock changes and between workstations in
// different zones.
std::string now_utc() {
    return QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

std::string window_title(const std::string& chart_name) {
    return "Periodontal chart - " + isolated(chart_name);
}

}  // namespace

// Translates a Qt key into one that entry understands. An empty result means the key is not for
// the exam: on_view_key then returns false and the view handles it in its ordinary way.
std::optional<perio::KeyPress> entry_key(int qt_key, Qt::KeyboardModifiers modifiers) {
    using perio::Key;
    // Shift gives "+" on many keyboards, and the keypad's keys are digits too.
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        // A held Ctrl, Alt or Meta makes the press a shortcut, so Ctrl+S must not record
        // suppuration at the site.
        return std::nullopt;
    }
    // Qt numbers the digit keys consecutively, so the difference from Key_0 is the digit itself:
    // Key_7 gives 7.
    if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) {
        return perio::KeyPress{Key::digit, qt_key - Qt::Key_0};
    }
    switch (qt_key) {
        case Qt::Key_Plus:
            return perio::KeyPress{Key::plus};
        case Qt::Key_Minus:
            return perio::KeyPress{Key::minus};
        case Qt::Key_B:
            return perio::KeyPress{Key::bleeding};
        case Qt::Key_S:
            return perio::KeyPress{Key::suppuration};
        case Qt::Key_P:
            return perio::KeyPress{Key::plaque};
        case Qt::Key_Space:
            return perio::KeyPress{Key::space};
        case Qt::Key_Backspace:
            return perio::KeyPress{Key::backspace};
        case Qt::Key_Left:
            return perio::KeyPress{Key::left};
        case Qt::Key_Right:
            return perio::KeyPress{Key::right};
        case Qt::Key_Up:
            return perio::KeyPress{Key::up};
        case Qt::Key_Down:
            return perio::KeyPress{Key::down};
        case Qt::Key_M:
            return perio::KeyPress{Key::missing};
        case Qt::Key_I:
            return perio::KeyPress{Key::implant};
        // Qt reports the main keyboard's key as Return and the keypad's as Enter. Both do the same
        // here.
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return perio::KeyPress{Key::enter};
        case Qt::Key_Escape:
            return perio::KeyPress{Key::escape};
        default:
            return std::nullopt;
    }
}

std::string exam_line_text(const ExamLine& line) {
    return exam_line_text(line, false);
}

// The last part appears only for a finished exam, since a change to an open one is ordinary work.
// With no examiner, a finished exam altered later reads: the time, "unknown examiner", "finished",
// "changed after".
std::string exam_line_text(const ExamLine& line, bool changed_after_finishing) {
    return line.taken_at + ", " + (line.examiner.empty() ? "unknown examiner" : line.examiner) +
           ", " + (line.finished ? "finished" : "not finished") +
           (line.finished && changed_after_finishing ? ", changed after" : "");
}

// The two settings are read independently, so one that cannot be understood falls back to its
// default without losing the other.
perio::PathChoice read_path_choice(const std::string& settings_path) {
    const std::unique_ptr<QSettings> settings = open_settings(settings_path);
    perio::PathChoice choice;
    // A value the program never wrote reads as the default.
    if (const auto order =
            perio::path_order_from_code(settings->value(PATH_ORDER_KEY).toString().toStdString())) {
        choice.order = *order;
    }
    if (const auto passes =
            perio::passes_from_code(settings->value(PASSES_KEY).toString().toStdString())) {
        choice.passes = *passes;
    }
    return choice;
}

// Stores codes rather than numbers of the enums, which read_path_choice turns back. sync() writes
// the file before returning, so a window opened next reads the new choice.
void write_path_choice(const std::string& settings_path, perio::PathChoice choice) {
    const std::unique_ptr<QSettings> settings = open_settings(settings_path);
    settings->setValue(PATH_ORDER_KEY, q(perio::path_order_code(choice.order)));
    settings->setValue(PASSES_KEY, q(perio::passes_code(choice.passes)));
    settings->sync();
}

// ---- The view -----------------------------------------------------------------

PerioView::PerioView(QWidget* parent) : QGraphicsView(parent) {
    // Without a frame and aligned to the top left, the drawing starts at the viewport's corner and
    // the space left over falls to the right and below.
    setFrameShape(QFrame::NoFrame);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setRenderHint(QPainter::Antialiasing);
    // Strong focus lets the view take the keyboard by Tab as well as by click. Without focus no
    // key would reach keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName("Periodontal exam");
}

// The callback answers whether it used the key. A key it did not use goes on to QGraphicsView,
// where the arrows scroll, so a finished exam can still be scrolled by keyboard.
void PerioView::keyPressEvent(QKeyEvent* event) {
    if (on_key && on_key(event)) {
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

// Focus is taken before the button is looked at, so a press with any button brings the keyboard
// back to the exam. Only the left one is handed to on_press.
void PerioView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (on_press && event->button() == Qt::LeftButton) {
        on_press(event);
        event->accept();
        return;
    }
    QGraphicsView::mousePressEvent(event);
}

// Fits the whole chart into the viewport by the tighter of the two directions, and never enlarges
// it. A viewport half as wide as the chart but of its full height gives min(1, 0.5, 1), a scale of
// 0.5.
void PerioView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    const QSize size = viewport()->size();
    const double scale =
        std::min({1.0, size.width() / PERIO_CHART_W, size.height() / PERIO_CHART_H});
    // setTransform replaces the previous scale. Calling scale() here would multiply the factors at
    // each resize.
    setTransform(QTransform::fromScale(scale, scale));
}

// ---- The window -----------------------------------------------------------------

PerioWindow::PerioWindow(QuorvelApp& app, std::int64_t session_id, std::string chart_name)
    : QMainWindow(app.root, Qt::Window),
      app_(app),
      session_id_(session_id),
      chart_name_(std::move(chart_name)),
      numbering_(app.current_tooth_numbering()),
      choice_(read_path_choice(app.settings_file())) {
    // Closing destroys the window together with the values still waiting in unsaved_, which is why
    // closeEvent asks before it accepts.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(q(window_title(chart_name_)));
    // The widgets must exist before the first refresh, since the refresh methods use them without
    // checking. refresh_list then fills lines_, which decides whether there is an exam to show.
    build();
    build_menu();
    refresh_list();
    // The newest exam, where the last sitting left off.
    if (!lines_.empty()) {
        // Relies on list_exams giving the newest exam first, as new_exam does too. Showing it
        // refreshes everything, so only the branch without an exam calls the refreshes itself.
        show_exam(lines_.front().id);
    } else {
        refresh_buttons();
        refresh_figures();
        refresh_lost_box();
        refresh_diagnosis();
    }
}

// The view is a child widget and is destroyed after this body and the members are gone. Its
// callbacks hold this window, so they are taken away first, or a late key or press would reach a
// window already half destroyed.
PerioWindow::~PerioWindow() {
    if (view_ != nullptr) {
        view_->on_key = nullptr;
        view_->on_press = nullptr;
    }
}

// The widgets' handlers do their work through this one guard rather than directly. Qt does not
// support an exception leaving a slot, and a command throws when a value cannot be saved.
void PerioWindow::run(const std::function<void()>& command) {
    app_.guarded(command);
}

// Lays out the columns: the exams with their buttons and path, the drawing with its lines of text,
// the figures with inputs and diagnosis, and the hidden changes. The widgets belong to the window
// through their parents, so the member pointers must not be deleted.
void PerioWindow::build() {
    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);

    auto* side = new QVBoxLayout;
    side->setSpacing(6);
    auto* exams_heading = new QLabel("Exams", central);
    exams_heading->setFont(heading_font());
    side->addWidget(exams_heading);
    list_ = new QListWidget(central);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    list_->setMinimumWidth(chars_wide(list_, 30));
    side->addWidget(list_, 1);
    // This signal also comes when code moves the row, not only when the user does. Code that
    // rebuilds the list or sets its row must therefore block signals, as refresh_list does.
    QObject::connect(list_, &QListWidget::currentRowChanged, this,
                     [this](int r) { run([this, r] { select_row(r); }); });

    new_button_ = new QPushButton("New Exam", central);
    // The window's shortcut, not the button's: that would take the keyboard to
    // the button and click it only a moment later.
    const QKeySequence new_keys(QString::fromUtf8(NEW_EXAM_KEYS));
    auto* new_shortcut = new QShortcut(new_keys, this);
    // The shortcut presses the button rather than calling new_exam, so both ways go through the
    // one clicked handler and its guard.
    QObject::connect(new_shortcut, &QShortcut::activated, new_button_, &QPushButton::click);
    new_button_->setToolTip("New Exam (" + new_keys.toString(QKeySequence::NativeText) + ")");
    QObject::connect(new_button_, &QPushButton::clicked, this,
                     [this] { run([this] { new_exam(); }); });
    finish_button_ = new QPushButton("Finish Exam", central);
    QObject::connect(finish_button_, &QPushButton::clicked, this,
                     [this] { run([this] { finish_exam(); }); });
    note_button_ = new QPushButton("Note\u2026", central);
    QObject::connect(note_button_, &QPushButton::clicked, this,
                     [this] { run([this] { edit_note(); }); });
    changes_button_ = new QPushButton("Changes\u2026", central);
    QObject::connect(changes_button_, &QPushButton::clicked, this,
                     [this] { run([this] { show_changes(); }); });
    side->addWidget(new_button_);
    side->addWidget(finish_button_);
    side->addWidget(note_button_);
    compare_button_ = new QPushButton("Compare Exams\u2026", central);
    QObject::connect(compare_button_, &QPushButton::clicked, this,
                     [this] { run([this] { compare_exams(); }); });
    side->addWidget(changes_button_);
    side->addWidget(compare_button_);

    auto* path_label = new QLabel("Path", central);
    order_box_ = new QComboBox(central);
    for (perio::PathOrder order : ORDERS) {
        order_box_->addItem(q(perio::path_order_text(order)));
        if (order == choice_.order) {
            order_box_->setCurrentIndex(order_box_->count() - 1);
        }
    }
    path_label->setBuddy(order_box_);
    auto* passes_label = new QLabel("Passes", central);
    passes_box_ = new QComboBox(central);
    for (perio::Passes passes : PASSES) {
        passes_box_->addItem(q(perio::passes_text(passes)));
        if (passes == choice_.passes) {
            passes_box_->setCurrentIndex(passes_box_->count() - 1);
        }
    }
    passes_label->setBuddy(passes_box_);
    // Shared by both boxes: either one changing saves the two choices together. The new choice
    // comes back to this window through set_choice, with all the other open windows, so choice_ is
    // not set here.
    const auto chosen = [this] {
        run([this] {
            perio::PathChoice choice;
            // A box without a current entry reports -1, which would index before the array. It is
            // taken as the first entry.
            choice.order = ORDERS[std::max(0, order_box_->currentIndex())];
            choice.passes = PASSES[std::max(0, passes_box_->currentIndex())];
            write_path_choice(app_.settings_file(), choice);
            // Every open window goes the same way, as the numbering does.
            app_.perio_windows->set_choice(choice);
        });
    };
    // activated is sent only for a choice by the user, so filling the boxes above and setting them
    // in set_choice do not write the settings again.
    QObject::connect(order_box_, &QComboBox::activated, this, chosen);
    QObject::connect(passes_box_, &QComboBox::activated, this, chosen);
    side->addWidget(path_label);
    side->addWidget(order_box_);
    side->addWidget(passes_label);
    side->addWidget(passes_box_);
    row->addLayout(side);

    auto* middle = new QVBoxLayout;
    view_ = new PerioView(central);
    auto* drawing = new QGraphicsScene(view_);
    drawing->setSceneRect(0, 0, PERIO_CHART_W, PERIO_CHART_H);
    view_->setScene(drawing);
    view_->setBackgroundBrush(QColor(PERIO_BACKGROUND.r, PERIO_BACKGROUND.g, PERIO_BACKGROUND.b));
    // Draws into the QGraphicsScene that the view owns. As a member it is destroyed before the
    // window's child widgets, so the scene it refers to outlives it.
    scene_ = std::make_unique<PerioScene>(*drawing);
    // A command gives no result, so the answer comes back through a local captured by reference.
    // The command must therefore have run by the time run() returns. It cannot be put off to a
    // later turn of the loop.
    view_->on_key = [this](QKeyEvent* event) {
        bool used = false;
        run([&] { used = on_view_key(event->key(), event->modifiers()); });
        return used;
    };
    view_->on_press = [this](QMouseEvent* event) {
        // mapToScene undoes the scale set in resizeEvent, so the hit test works in the chart's own
        // coordinates whatever the size of the window.
        const QPointF p = view_->mapToScene(event->position().toPoint());
        run([this, p] { on_view_press(p.x(), p.y()); });
    };
    middle->addWidget(view_, 1);
    editor_ = new QLabel(central);
    editor_->setTextFormat(Qt::PlainText);
    editor_->hide();
    middle->addWidget(editor_);
    note_ = new QLabel(central);
    // The note is typed freely, and a label left to detect its format could read tags in it as
    // rich text.
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    middle->addWidget(note_);
    status_ = new QLabel(central);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    middle->addWidget(status_);
    row->addLayout(middle, 1);

    auto* right = new QVBoxLayout;
    figures_ = new QLabel(central);
    figures_->setTextFormat(Qt::PlainText);
    figures_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    figures_->setMinimumWidth(chars_wide(figures_, 22));
    right->addWidget(figures_);
    build_meaning(central, right);
    row->addLayout(right);

    // Hidden until asked for: the changes are read then, not on each key.
    changes_panel_ = new QWidget(central);
    auto* changes = new QVBoxLayout(changes_panel_);
    changes->setContentsMargins(0, 0, 0, 0);
    changes->setSpacing(6);
    auto* changes_heading = new QLabel("Changes", changes_panel_);
    changes_heading->setFont(heading_font());
    changes->addWidget(changes_heading);
    changes_list_ = new QListWidget(changes_panel_);
    changes_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    changes_list_->setUniformItemSizes(true);
    changes_list_->setMinimumWidth(chars_wide(changes_list_, 48));
    changes_list_->setAccessibleName("Changes of the exam");
    changes_heading->setBuddy(changes_list_);
    changes->addWidget(changes_list_, 1);
    // As with the exams, a row set by code sends this too, so fill_changes, back_to_now and
    // show_loaded block it.
    QObject::connect(changes_list_, &QListWidget::currentRowChanged, this,
                     [this](int r) { run([this, r] { select_change(r); }); });
    now_button_ = new QPushButton("Back to Now", changes_panel_);
    now_button_->setEnabled(false);
    QObject::connect(now_button_, &QPushButton::clicked, this,
                     [this] { run([this] { back_to_now(); }); });
    changes->addWidget(now_button_);
    changes_panel_->hide();
    row->addWidget(changes_panel_);

    setCentralWidget(central);
    resize(1760, 900);
}

// Builds the inputs and the diagnosis. Each box turns its state into a key and a text and hands
// them to set_exam_values, which drops what has not changed. An empty optional takes the value
// away, which is different from storing 0.
void PerioWindow::build_meaning(QWidget* parent, QBoxLayout* column) {
    inputs_panel_ = new QWidget(parent);
    auto* form = new QFormLayout(inputs_panel_);
    form->setContentsMargins(0, 0, 0, 0);
    auto* heading = new QLabel("Inputs", inputs_panel_);
    heading->setFont(heading_font());
    form->addRow(heading);
    // The buddy makes the label's underlined letter move the focus to the box. The accessible name
    // is set apart from the label because the label is shortened to fit the column.
    const auto add_row = [&](const char* label, const char* name, QWidget* box) {
        auto* text = new QLabel(QString::fromUtf8(label), inputs_panel_);
        text->setBuddy(box);
        box->setAccessibleName(QString::fromUtf8(name));
        form->addRow(text, box);
    };
    // A value stored once typed or stepped, not at each digit.
    const auto spin = [&](const char* label, const char* name, int max, const char* suffix,
                          const perio::ValueKey& key) {
        auto* box = new QSpinBox(inputs_panel_);
        // Qt shows the special text at the lowest value, so -1 stands for "not entered" and 0
        // remains a real answer, such as no teeth lost.
        box->setRange(-1, max);
        box->setSpecialValueText(NOT_ENTERED);
        box->setSuffix(QString::fromUtf8(suffix));
        box->setKeyboardTracking(false);
        add_row(label, name, box);
        // The lambda outlives this call, so it holds its own copy of key, which is only a
        // reference parameter here.
        QObject::connect(box, &QSpinBox::valueChanged, this, [this, key](int value) {
            run([this, key, value] {
                set_exam_values(
                    {{key, value < 0 ? std::nullopt
                                     : std::optional<std::string>(std::to_string(value))}});
            });
        });
        return box;
    };
    age_box_ = spin("&Age", "Age in years", 130, " years", AGE_KEY);
    bone_loss_box_ = spin("&Bone loss", "Radiographic bone loss at the worst tooth, % of the root",
                          100, " % of the root", BONE_LOSS_KEY);
    teeth_lost_box_ =
        spin("&Teeth lost", "Teeth lost to periodontitis", perio::TEETH, "", TEETH_LOST_KEY);

    smoking_box_ = new QComboBox(inputs_panel_);
    smoking_box_->addItem(NOT_ENTERED);
    for (const perio::Smoking smoking : SMOKINGS) {
        smoking_box_->addItem(q(smoking_words(smoking)));
    }
    add_row("&Smoking", "Smoking", smoking_box_);
    // Row 0 is "not entered", so the array is one behind the rows: row 2 stores the code of
    // SMOKINGS[1], under_10.
    QObject::connect(smoking_box_, &QComboBox::currentIndexChanged, this, [this](int index) {
        run([this, index] {
            set_exam_values(
                {{SMOKING_KEY, index <= 0 ? std::nullopt
                                          : std::optional<std::string>(
                                                perio::smoking_code(SMOKINGS[index - 1]))}});
        });
    });

    diabetes_box_ = new QComboBox(inputs_panel_);
    // The rows are decoded by position below: 0 stores nothing, 1 stores "0" and 2 stores "1".
    // Reordering them changes what is stored, and refresh_inputs must follow the same order.
    diabetes_box_->addItems({NOT_ENTERED, "none", "diabetes"});
    add_row("&Diabetes", "Diabetes", diabetes_box_);
    QObject::connect(diabetes_box_, &QComboBox::currentIndexChanged, this, [this](int index) {
        run([this, index] {
            set_exam_values(
                {{DIABETES_KEY,
                  index <= 0 ? std::nullopt : std::optional<std::string>(index == 2 ? "1" : "0")}});
        });
    });
    hba1c_box_ = new QDoubleSpinBox(inputs_panel_);
    hba1c_box_->setDecimals(1);
    hba1c_box_->setRange(HBA1C_NONE, 20.0);
    hba1c_box_->setSingleStep(0.1);
    hba1c_box_->setSpecialValueText(NOT_ENTERED);
    hba1c_box_->setSuffix(" %");
    hba1c_box_->setKeyboardTracking(false);
    add_row("&HbA1c, last", "Last HbA1c in %", hba1c_box_);
    QObject::connect(hba1c_box_, &QDoubleSpinBox::valueChanged, this, [this](double value) {
        run([this, value] {
            // Rounded and not cut off, because a decimal such as 2.9 has no exact double and its
            // product with 10 may fall just under the whole number.
            const long tenths = std::lround(value * 10);
            set_exam_values({{HBA1C_KEY, tenths < HBA1C_LEAST_TENTHS
                                             ? std::nullopt
                                             : std::optional<std::string>(tenths_text(tenths))}});
        });
    });

    lost_box_ = new QCheckBox("Lost to periodontitis", inputs_panel_);
    form->addRow(lost_box_);
    QObject::connect(lost_box_, &QCheckBox::toggled, this, [this](bool lost) {
        run([this, lost] {
            // The box speaks for the tooth in lost_tooth_, and 0 means there is none. Unlike the
            // inputs above, clearing it stores "0" rather than taking the value away.
            if (lost_tooth_ != 0) {
                set_exam_values({{perio::ValueKey{lost_tooth_, perio::Field::lost_to_perio, 0},
                                  std::string(lost ? "1" : "0")}});
            }
        });
    });
    column->addWidget(inputs_panel_);

    auto* pane_heading = new QLabel("Diagnosis", parent);
    pane_heading->setFont(heading_font());
    column->addWidget(pane_heading);
    diagnosis_label_ = new QLabel(parent);
    diagnosis_label_->setTextFormat(Qt::PlainText);
    diagnosis_label_->setWordWrap(true);
    diagnosis_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    diagnosis_label_->setMaximumWidth(chars_wide(diagnosis_label_, 44));
    // Reached by Tab, so that a reader can be taken to it.
    diagnosis_label_->setFocusPolicy(Qt::TabFocus);
    diagnosis_label_->setTextInteractionFlags(Qt::TextSelectableByKeyboard |
                                              Qt::TextSelectableByMouse);
    // No accessible name of its own: its name is its text, so a reader reads
    // the whole pane.
    pane_heading->setBuddy(diagnosis_label_);
    column->addWidget(diagnosis_label_, 1);
    confirm_button_ = new QPushButton("Confirm Diagnosis", parent);
    QObject::connect(confirm_button_, &QPushButton::clicked, this,
                     [this] { run([this] { confirm_diagnosis(); }); });
    set_diagnosis_button_ = new QPushButton("Set Diagnosis\u2026", parent);
    QObject::connect(set_diagnosis_button_, &QPushButton::clicked, this,
                     [this] { run([this] { set_diagnosis(); }); });
    column->addWidget(confirm_button_);
    column->addWidget(set_diagnosis_button_);
}

// The menu's entries stay enabled whatever is shown, so the print and export commands check for an
// exam themselves.
void PerioWindow::build_menu() {
    QMenu* file = menuBar()->addMenu("&File");
    const auto add = [this, file](const char* text, const char* keys,
                                  std::function<void()> command) {
        QAction* action = file->addAction(QString::fromUtf8(text));
        action->setShortcut(QKeySequence(QString::fromUtf8(keys)));
        QObject::connect(action, &QAction::triggered, this,
                         [this, command = std::move(command)] { run(command); });
    };
    add("Export Exam\u2026", EXPORT_EXAM_KEYS, [this] { export_exam(); });
    add("Import Exam\u2026", IMPORT_EXAM_KEYS, [this] { import_exam(); });
    file->addSeparator();
    add("Print\u2026", PRINT_EXAM_KEYS, [this] { print_exam(); });
    add("Export PDF\u2026", EXAM_PDF_KEYS, [this] { export_pdf(); });
    add("Export Patient Summary\u2026", EXAM_SUMMARY_KEYS, [this] { export_summary(); });
    file->addSeparator();
    add("Compare Exams\u2026", COMPARE_EXAMS_KEYS, [this] { compare_exams(); });
    file->addSeparator();
    // Through close(), so that the unsaved values are asked about.
    add("Close", CLOSE_EXAM_WINDOW_KEYS, [this] { close(); });
}

// Reads the chart's exams again and puts the highlight back on the exam shown. It only moves the
// highlight and never loads an exam, so it is also the way to undo a row change that was refused.
void PerioWindow::refresh_list() {
    lines_ = app_.db->list_exams(session_id_);
    // Clearing the list and setting its row would otherwise call select_row in the middle of the
    // rebuild.
    const QSignalBlocker blocker(list_);
    list_->clear();
    QStringList texts;
    for (const ExamLine& line : lines_) {
        bool changed_after = false;
        // Whether a finished exam was changed is asked of the database once and then kept in
        // changed_after_. Edits made here set the entry to true themselves, and news from outside
        // empties the map. A new way to change a finished exam must do the same, or the list goes
        // on showing the old answer.
        if (line.finished) {
            const auto known = changed_after_.find(line.id);
            changed_after =
                known != changed_after_.end()
                    ? known->second
                    : (changed_after_[line.id] = app_.db->exam_changed_after_finishing(line.id));
        }
        texts.append(q(exam_line_text(line, changed_after)));
    }
    list_->addItems(texts);
    if (exam_) {
        for (std::size_t r = 0; r < lines_.size(); ++r) {
            if (lines_[r].id == exam_->id) {
                list_->setCurrentRow(static_cast<int>(r));
            }
        }
    }
}

// Also called with -1 when the list has no current row, which is ignored.
void PerioWindow::select_row(int row) {
    if (row < 0 || row >= static_cast<int>(lines_.size())) {
        return;
    }
    const std::int64_t id = lines_[static_cast<std::size_t>(row)].id;
    // Loading the same exam again would throw away its values that are not yet stored.
    if (exam_ && exam_->id == id) {
        return;
    }
    // The list has already moved its highlight to the new row. When the user stays, the refresh
    // puts it back on the exam still shown.
    if (!may_leave_exam()) {
        refresh_list();
        return;
    }
    show_exam(id);
}

// Tries to save first and asks only if that fails. True means the caller may replace the exam,
// either because everything is stored or because the user accepts the loss. The values are dropped
// later, in show_loaded.
bool PerioWindow::may_leave_exam() {
    if (unsaved_.empty()) {
        return true;
    }
    // The failure is not passed on, because the question that follows tells of it.
    try {
        store_waiting();
        return true;
    } catch (const std::exception&) {
    }
    return app_.dialogs.ask_yes_no(
        this, "Unsaved changes",
        "The last values of the exam could not be saved and will be lost. Continue anyway?",
        DefaultAnswer::no);
}

void PerioWindow::show_exam(std::int64_t exam_id) {
    show_loaded(app_.db->load_exam(exam_id));
}

// Replaces everything the window holds about an exam. Callers must have asked may_leave_exam
// first, since the waiting values are cleared without a question.
void PerioWindow::show_loaded(perio::Exam exam) {
    // stored_ is the exam as the database holds it and exam_ the exam as shown. They differ by the
    // values in unsaved_, and outside_exams_changed needs both to merge another workstation's
    // changes.
    stored_ = exam;
    exam_ = std::move(exam);
    unsaved_.clear();
    // Another exam's changes are its own to ask for.
    past_.reset();
    changes_.clear();
    {
        const QSignalBlocker blocker(changes_list_);
        changes_list_->clear();
    }
    changes_panel_->hide();
    refresh_title();
    // A new entry for each exam, so that neither the cursor nor a tooth left open in the last exam
    // carries over.
    entry_.emplace(*exam_, choice_, numbering_);
    scene_->set_numbering(numbering_);
    scene_->set_read_only(exam_->finished);
    scene_->show(*exam_);
    scene_->set_unsaved({});
    marks_shown_ = false;
    scene_->set_cursor(entry_->cursor());
    refresh_list();
    refresh_figures();
    refresh_status();
    refresh_buttons();
    refresh_editor();
    refresh_note();
    // Must come before refresh_diagnosis, which works from the chart's exams and the decisions
    // read here. Clearing diagnosis_ next leaves no earlier proposal to compare with, so the
    // difference between two exams is not taken for a changed proposal.
    load_meaning();
    diagnosis_.reset();
    // Set before refresh_inputs, which ends by refreshing the box for this tooth.
    lost_tooth_ = entry_->cursor().tooth;
    refresh_inputs();
    refresh_diagnosis();
}

// Follows three states: no exam, an exam as it is now, and an earlier state of it, in which
// nothing may be edited. Call it after each change of exam_, past_ or the finished mark.
void PerioWindow::refresh_buttons() {
    // Inputs and the diagnosis are often settled after the probing: on a
    // finished exam too, as its note is.
    const bool own_values = exam_ && !past_;
    inputs_panel_->setEnabled(own_values);
    confirm_button_->setEnabled(own_values);
    set_diagnosis_button_->setEnabled(own_values);
    finish_button_->setEnabled(exam_ && !exam_->finished && !past_);
    note_button_->setEnabled(exam_ && !past_);
    // Stays enabled while an earlier state is shown, because show_changes goes back to now by
    // itself.
    changes_button_->setEnabled(exam_.has_value());
    now_button_->setEnabled(past_.has_value());
}

void PerioWindow::refresh_note() {
    if (!exam_) {
        note_->clear();
        return;
    }
    const std::string& note = drawn().note;
    note_->setText(q(note.empty() ? std::string("No note.") : "Note: " + note));
}

// An earlier state adds the time of its change to the title. select_change must therefore set
// past_ before calling this, and back_to_now must reset it first.
void PerioWindow::refresh_title() {
    std::string title = window_title(chart_name_);
    if (past_ && !changes_.empty()) {
        const int row = changes_list_->currentRow();
        const std::size_t index = changes_.size() - 1 - static_cast<std::size_t>(row);
        title += " - as of " + changes_[index].changed_at;
    }
    setWindowTitle(q(title));
}

// Allowed on a finished exam, which then counts as changed after finishing. Only an earlier state
// refuses it.
void PerioWindow::edit_note() {
    if (!exam_ || past_) {
        return;
    }
    const std::optional<std::string> answer = app_.dialogs.ask_text(
        this, "Exam note", "Enter note for the exam (leave blank for no note):", exam_->note);
    // The prompt's loop may have shown another exam, or none.
    if (!answer || !exam_ || past_) {
        return;
    }
    // Trimmed before the comparison, so that added blanks alone do not make a change. An answer of
    // only blanks stores an empty note, which refresh_note shows as "No note."
    const std::string note = trim(*answer);
    if (note == exam_->note) {
        return;
    }
    const bool finished = exam_->finished;
    set_values({{NOTE_KEY, note}});
    // Stored at once and not on the next turn of the loop, because the changes panel below reads
    // from the database and must find this change. If saving fails, the exception skips the rest
    // and "Note saved." is not said.
    store_now();
    if (finished) {
        // refresh_list trusts the kept answer, so without this line it would go on showing the
        // exam as unchanged.
        changed_after_[exam_->id] = true;
        refresh_list();
    }
    refresh_note();
    if (changes_panel_->isVisible()) {
        show_changes();
    }
    speak("Note saved.");
}

// Reads the changes anew at each call, so pressing the button again brings in those stored since.
void PerioWindow::show_changes() {
    if (!exam_) {
        return;
    }
    // Done before the rereading: with past_ still set, fill_changes would restore the old row
    // number, and newer changes added at the top would have moved another change into that row.
    if (past_) {
        back_to_now();
    }
    changes_ = app_.db->exam_changes(exam_->id);
    fill_changes();
    changes_panel_->show();
    changes_list_->setFocus(Qt::OtherFocusReason);
}

// Shows the newest change first, though changes_ runs from the oldest. Also used when the
// numbering changes, as the texts name teeth. The selected row is kept only while an earlier state
// is shown, since only then does it mean something.
void PerioWindow::fill_changes() {
    const QSignalBlocker blocker(changes_list_);
    const int row = changes_list_->currentRow();
    changes_list_->clear();
    QStringList texts;
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
        texts.append(q(exam_change_text(*it, numbering_)));
    }
    changes_list_->addItems(texts);
    if (past_) {
        changes_list_->setCurrentRow(row);
    }
}

void PerioWindow::select_change(int row) {
    if (!exam_ || row < 0 || row >= static_cast<int>(changes_.size())) {
        return;
    }
    // The list runs opposite to changes_. With 5 changes, row 0 is index 4, the newest, and row 1
    // is index 3.
    const std::size_t index = changes_.size() - 1 - static_cast<std::size_t>(row);
    // The earlier state is a separate copy. exam_ and unsaved_ stay as they are, so values still
    // waiting can be stored while the past is on screen.
    past_ = exam_as_of(*exam_, changes_, index);
    scene_->set_read_only(true);
    scene_->show(*past_);
    // Waiting values belong to the exam as it is now, so their marks are taken off. marks_shown_
    // must say the same as the scene, because show_waiting decides by it whether there are marks
    // to clear.
    scene_->set_unsaved({});
    marks_shown_ = false;
    refresh_title();
    refresh_figures();
    refresh_status();
    refresh_buttons();
    refresh_note();
    editor_->hide();
    speak("The exam as it stood after the change of " + changes_[index].changed_at + ".");
}

void PerioWindow::back_to_now() {
    if (!past_) {
        return;
    }
    // Reset before the calls below: while past_ is set, show_waiting marks nothing and the status
    // and title describe the earlier state.
    past_.reset();
    {
        const QSignalBlocker blocker(changes_list_);
        changes_list_->setCurrentRow(-1);
    }
    scene_->show(*exam_);
    scene_->set_read_only(exam_->finished);
    scene_->set_cursor(entry_->cursor());
    // Puts the marks back on values still not stored. It also refreshes the status line, which is
    // why that is not called here by itself.
    show_waiting();
    refresh_title();
    refresh_figures();
    refresh_buttons();
    refresh_editor();
    refresh_note();
    view_->setFocus(Qt::OtherFocusReason);
    speak("The exam as it is now.");
}

void PerioWindow::refresh_figures() {
    if (!exam_) {
        figures_->setText("No exam yet: \"New Exam\" starts one.");
        return;
    }
    QStringList lines;
    for (const std::string& line : perio::figure_lines(perio::figures(drawn()), numbering_)) {
        lines.append(q(line));
    }
    figures_->setText(lines.join('\n'));
}

void PerioWindow::refresh_status() {
    if (!exam_) {
        status_->clear();
        return;
    }
    if (past_) {
        // While past_ is set, a row is selected: select_change takes it from there, fill_changes
        // restores it, and past_ is reset before the selection is cleared. This must stay so, as
        // row -1 would wrap round to an index of changes_.size(), one past the end.
        const int row = changes_list_->currentRow();
        const perio::ExamChange& change =
            changes_[changes_.size() - 1 - static_cast<std::size_t>(row)];
        status_->setText(q("Shown as it stood after the change of " + change.changed_at + " by " +
                           change.person +
                           ", read-only. \"Back to Now\" shows the exam as it is now."));
        return;
    }
    std::string text = "Exam of " + exam_->taken_at + " by " + exam_->examiner +
                       (exam_->finished ? ", finished." : ".") +
                       " REC: the margin below the junction in mm, negative above it.";
    if (!unsaved_.empty()) {
        text = "Not saved: " + std::to_string(unsaved_.size()) +
               " value(s) of the exam are shown but not stored. " + text;
    }
    status_->setText(q(text));
}

// Describes the tooth whose editor is open in entry, and hides the line when there is none. It
// reads exam_, so it must be called after the values have been applied.
void PerioWindow::refresh_editor() {
    const std::optional<int> tooth = entry_ ? entry_->editor_tooth() : std::nullopt;
    if (!tooth || !exam_) {
        editor_->hide();
        return;
    }
    const perio::Tooth& t = exam_->tooth(*tooth);
    std::string text = "Tooth " + permanent_code_text(*tooth, numbering_) + ": mobility " +
                       std::to_string(t.mobility);
    // Goes through the entrances this tooth has, so a tooth without any adds nothing. The
    // entrance's enum value is its index in the furcation array.
    for (perio::Entrance entrance : perio::furcation_entrances(*tooth)) {
        text += ", furcation " + std::string(perio::entrance_code(entrance)) + " " +
                std::to_string(t.furcation[static_cast<std::size_t>(entrance)]);
    }
    text += t.missing ? ", missing" : "";
    text += t.implant ? ", implant" : "";
    if (const std::optional<perio::ValueKey> field = entry_->editor_field()) {
        text += "; editing " + perio::key_text(*field);
    }
    text += ". Esc closes the tooth.";
    editor_->setText(q(text));
    editor_->show();
}

// An empty text returns at once, so a step with nothing to say leaves the last message standing.
void PerioWindow::speak(const std::string& text) {
    if (text.empty()) {
        return;
    }
    spoken_ = text;
    // Told as the view's new description, at once, even when the same words
    // come again (a site reached twice).
    view_->setAccessibleDescription(q(text));
    QAccessibleEvent event(view_, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

// The exam is created in the database and then loaded back through show_exam, so it has its id and
// stored_ matches what was saved. Leaving the current exam is settled first, before anything is
// created.
void PerioWindow::new_exam() {
    if (!may_leave_exam()) {
        return;
    }
    perio::Exam exam;
    exam.taken_at = now_utc();
    exam.examiner = app_.db->person();
    // The teeth as the last sitting found them.
    if (!lines_.empty()) {
        const perio::Exam newest = app_.db->load_exam(lines_.front().id);
        // Only the missing and implant marks are taken over. Measurements start empty, so that an
        // old figure cannot pass for a new one.
        for (std::size_t t = 0; t < exam.teeth.size(); ++t) {
            exam.teeth[t].missing = newest.teeth[t].missing;
            exam.teeth[t].implant = newest.teeth[t].implant;
        }
    }
    const std::int64_t id = app_.db->create_exam(session_id_, exam);
    show_exam(id);
    view_->setFocus(Qt::OtherFocusReason);
    speak("New exam. " + entry_->site_speech(entry_->cursor().tooth, entry_->cursor().site));
}

void PerioWindow::finish_exam() {
    if (!exam_ || exam_->finished) {
        return;
    }
    // Finishing is a value like any other and takes the same way to the store. If saving fails it
    // stays in unsaved_, and the exception leaves the list as it was.
    set_values({{FINISHED_KEY, std::string("1")}});
    scene_->set_read_only(true);
    // Stored before the list says so.
    store_now();
    refresh_list();
    refresh_buttons();
    speak("Exam finished.");
}

// Returns whether the key was used. False lets the view treat it in its own way, which is what
// happens on a finished exam, in an earlier state, and for a key that entry does not handle.
bool PerioWindow::on_view_key(int qt_key, Qt::KeyboardModifiers modifiers) {
    if (!exam_ || !entry_ || exam_->finished || past_) {
        return false;
    }
    const std::optional<perio::KeyPress> key = entry_key(qt_key, modifiers);
    if (!key) {
        return false;
    }
    // Kept to tell whether the press moved the cursor, since a key may move it, set values, do
    // both or do neither.
    const perio::Stop before = entry_->cursor();
    const perio::KeyOutcome outcome = entry_->press(*key);
    if (!outcome.handled) {
        return false;
    }
    // Applied before the cursor and the lost box are refreshed, because both are to show the exam
    // with the new values.
    if (!outcome.set.empty()) {
        set_values(outcome.set);
    }
    if (entry_->cursor() != before || !outcome.set.empty()) {
        scene_->set_cursor(entry_->cursor());
        lost_tooth_ = entry_->cursor().tooth;
        // Marking a tooth missing may move the cursor on. The box for a tooth lost to
        // periodontitis stays with the tooth just marked, so that it can be ticked next.
        for (const auto& [key, value] : outcome.set) {
            if (key.field == perio::Field::missing && value == "1") {
                lost_tooth_ = key.tooth;
            }
        }
        refresh_lost_box();
    }
    refresh_editor();
    std::string spoken = outcome.spoken;
    // set_values left a changed proposal here, and it is joined to the key's own words so that
    // both are told in one message. It is cleared afterwards, or the next key would repeat it.
    if (!outcome.set.empty() && !proposal_news_.empty()) {
        spoken += (spoken.empty() ? "" : " ") + proposal_news_;
    }
    proposal_news_.clear();
    speak(spoken);
    return true;
}

// Works on a finished exam too, because placing the cursor changes no value and lets the site be
// read aloud. An earlier state refuses it, as the cursor belongs to the exam as it is now.
void PerioWindow::on_view_press(double x, double y) {
    if (!exam_ || !entry_ || past_) {
        return;
    }
    const std::optional<PerioHit> hit = perio_hit_test(x, y);
    if (!hit) {
        return;
    }
    entry_->put_cursor(hit->tooth, hit->site, hit->field);
    scene_->set_cursor(entry_->cursor());
    lost_tooth_ = entry_->cursor().tooth;
    refresh_lost_box();
    speak(entry_->site_speech(entry_->cursor().tooth, entry_->cursor().site));
}

// The way for edits into the exam, whether from keys, boxes, the note or finishing. The order is
// apply, redraw, propose, paint and only then schedule the store, so the screen never waits for
// the disk. Callers must make sure that there is an exam and that no earlier state is shown.
void PerioWindow::set_values(
    const std::vector<std::pair<perio::ValueKey, std::optional<std::string>>>& set) {
    std::vector<perio::ValueKey> changed;
    for (const auto& [key, value] : set) {
        perio::apply_value(*exam_, key, value);
        // Added at the end even when the same key is already waiting, so that the store receives
        // the values in the order they were set and the last one wins.
        unsaved_.emplace_back(key, value);
        changed.push_back(key);
    }
    entry_->exam_changed(*exam_);
    scene_->update_values(*exam_, changed);
    refresh_figures();
    // Kept for the caller to speak: on_view_key joins it to the key's words, and set_exam_values
    // says it alone.
    proposal_news_ = refresh_diagnosis();
    paint_now();
    schedule_store();
}

void PerioWindow::paint_now() {
    // The scene's changes reach the view, and the window paints them, before
    // the store is asked: the hygienist sees the value without waiting for
    // the disk.
    QCoreApplication::sendPostedEvents(view_->scene(), QEvent::MetaCall);
    // The order of the two calls matters. The first delivers the scene's queued notice of its
    // changes, upon which the view asks for a repaint, and this one carries that repaint out.
    QCoreApplication::sendPostedEvents(this, QEvent::UpdateRequest);
}

// At most one store is scheduled at a time, so values set before the loop comes round are saved
// together. The window is the timer's context, so the timer does not fire after the window is
// destroyed.
void PerioWindow::schedule_store() {
    if (store_scheduled_) {
        return;
    }
    store_scheduled_ = true;
    // Stored as soon as the loop comes round.
    QTimer::singleShot(0, this, [this] {
        // Cleared before storing, so that after a failure the next value can schedule another
        // attempt. Nothing is retried by itself before then.
        store_scheduled_ = false;
        run([this] { store_now(); });
    });
}

// Refreshes the marks whether saving succeeds or fails, since some values may have been stored
// before the one that failed. The exception then goes on, so that callers do not report success.
void PerioWindow::store_now() {
    try {
        store_waiting();
    } catch (...) {
        show_waiting();
        throw;
    }
    show_waiting();
}

// The scene is touched only when something waits or when old marks must come off, which spares it
// the work after an ordinary save. The status line is refreshed each time.
void PerioWindow::show_waiting() {
    // An earlier state shown has nothing waiting; back to now marks it.
    if (!past_ && (!unsaved_.empty() || marks_shown_)) {
        std::vector<perio::ValueKey> waiting;
        for (const auto& [key, value] : unsaved_) {
            waiting.push_back(key);
        }
        scene_->set_unsaved(waiting);
        marks_shown_ = !waiting.empty();
    }
    refresh_status();
}

// Saves from the front, one value at a time, and removes each only once it is stored. A failure
// leaves that value and all behind it in their order, and the next call starts with the same one.
void PerioWindow::store_waiting() {
    while (!unsaved_.empty()) {
        const auto& [key, value] = unsaved_.front();
        try {
            perio::ExamChange change = app_.db->save_exam_value(exam_->id, key, value);
            // The returned change tells who decided and when. Keeping it here lets the diagnosis
            // show both without reading the changes again.
            if (key.field == perio::Field::decision) {
                decision_changes_.push_back(std::move(change));
            }
        } catch (const std::exception& e) {
            throw ExamValueNotSaved(std::string(e.what()) + "\n\nThe value of " +
                                    perio::key_text(key) +
                                    " is shown but not saved. It will be saved with the next "
                                    "value that is typed.");
        }
        // stored_ follows each single save, so it stays right even if the next one fails. This
        // must come before the erase, as key and value refer into the element being removed.
        perio::apply_value(stored_, key, value);
        unsaved_.erase(unsaved_.begin());
    }
}

// Takes in what another workstation stored without losing what was typed here. unsaved_ is left
// alone, so waiting values are still saved afterwards.
void PerioWindow::outside_exams_changed() {
    if (exam_) {
        const perio::Exam theirs = app_.db->load_exam(exam_->id);
        // A three-way merge: stored_, the last state known to both sides, lets it tell a value
        // changed here from one changed there. stored_ may therefore be replaced only after this
        // line.
        perio::Exam merged = perio::merge(stored_, *exam_, theirs);
        stored_ = theirs;
        // Compared before exam_ is overwritten, so that only the values that really changed are
        // redrawn.
        const std::vector<perio::ValueKey> changed = perio::differing_keys(*exam_, merged);
        exam_ = std::move(merged);
        entry_->exam_changed(*exam_);
        // An earlier state shown stays as it was; back to now shows the merge.
        if (!changed.empty() && !past_) {
            scene_->update_values(*exam_, changed);
            scene_->set_read_only(exam_->finished);
            scene_->set_cursor(entry_->cursor());
            refresh_figures();
            refresh_buttons();
            refresh_status();
            refresh_note();
        }
        // Another exam of the chart, or this one's decision, may have changed.
        load_meaning();
        refresh_inputs();
        refresh_diagnosis();
    }
    // Another workstation may have changed a finished exam.
    changed_after_.clear();
    refresh_list();
}

// Changes only how teeth are named on screen. Keys and stored values keep their numbers, so
// nothing is saved. The texts that name teeth are made again, also in an open compare window.
void PerioWindow::set_numbering(ToothNumbering numbering) {
    numbering_ = numbering;
    if (entry_) {
        entry_->set_numbering(numbering);
    }
    scene_->set_numbering(numbering);
    refresh_figures();
    refresh_editor();
    refresh_lost_box();
    fill_changes();
    if (PerioCompareWindow* compare = find_compare_window(*this)) {
        compare->set_numbering(numbering);
    }
}

// Called for every open window after a choice in any one of them, so the boxes here must follow as
// well as the entry. The settings are already written by then.
void PerioWindow::set_choice(perio::PathChoice choice) {
    choice_ = choice;
    const QSignalBlocker order_blocker(order_box_);
    const QSignalBlocker passes_blocker(passes_box_);
    order_box_->setCurrentIndex(static_cast<int>(
        std::find(std::begin(ORDERS), std::end(ORDERS), choice.order) - std::begin(ORDERS)));
    passes_box_->setCurrentIndex(static_cast<int>(
        std::find(std::begin(PASSES), std::end(PASSES), choice.passes) - std::begin(PASSES)));
    if (entry_) {
        entry_->set_choice(choice);
        scene_->set_cursor(entry_->cursor());
    }
}

// Like may_leave_exam, it saves first and asks only on failure. It is reached both when this
// window closes and when PerioWindows asks all of them.
bool PerioWindow::may_close() {
    if (unsaved_.empty()) {
        return true;
    }
    try {
        store_waiting();
        return true;
    } catch (const std::exception&) {
    }
    // Some values may have been stored before the failure, so the marks and the count are brought
    // up to date before the question, and they are right if the window stays.
    show_waiting();
    return app_.dialogs.ask_yes_no(
        this, "Unsaved changes",
        "The last values of the exam could not be saved and will be lost. Close anyway?",
        DefaultAnswer::no);
}

void PerioWindow::closeEvent(QCloseEvent* event) {
    bool allow = true;
    app_.guarded([&] { allow = may_close(); });
    if (!allow) {
        // Ignoring the event keeps the window and its waiting values. Accepting it destroys the
        // window, because of WA_DeleteOnClose.
        event->ignore();
        return;
    }
    event->accept();
}

// ---- Out of the program -----------------------------------------------------------

void PerioWindow::export_exam() {
    // Exports exam_, the exam as it is now with values not yet stored, even while an earlier state
    // is on screen.
    if (!exam_) {
        return;
    }
    const std::optional<std::string> path =
        app_.dialogs.ask_save_file(this, "Export exam as JSON", "json", "JSON files", "*.json",
                                   offered_file_name(chart_name_, QDate::currentDate(), "json"));
    if (!path || path->empty()) {
        return;
    }
    // The clinician's decision, or else the record of one the exam came with.
    std::optional<perio::Decision> decision = perio::exam_decision(*exam_, decision_changes_);
    // Used only when there is no decision of the practice's own, so an imported one never
    // displaces it.
    if (!decision && exam_->imported_decision) {
        decision = perio::imported_decision_from_text(*exam_->imported_decision);
    }
    // Takes the proposal already worked out for the pane, so the file agrees with the screen, and
    // works it out only if there is none.
    const perio::Proposal proposal =
        diagnosis_ ? diagnosis_->proposal : propose_in_chart(*exam_, chart_exams_);
    // The writer returns an error text on failure and nothing on success, so a value here means
    // that the file was not written.
    if (const std::optional<std::string> error =
            write_chart_file(*path, exam_file_text(chart_name_, *exam_, proposal, decision))) {
        app_.dialogs.show_error(this, "Export failed", *error);
        return;
    }
    status_->setText(q("Exported the exam to " + isolated(*path) + "."));
}

void PerioWindow::import_exam() {
    const std::optional<std::string> path =
        app_.dialogs.ask_open_file(this, "Import exam from JSON", "JSON files", "*.json");
    if (!path || path->empty()) {
        return;
    }
    perio::Exam exam;
    try {
        exam = read_exam_file(*path);
    } catch (const ExamFileError& e) {
        app_.dialogs.show_error(this, "Import failed", e.what());
        return;
    }
    // Asked only after the file has been read, so a file that cannot be used neither raises the
    // question nor costs any waiting values.
    if (!may_leave_exam()) {
        return;
    }
    // The file's id means nothing in this database. The import always becomes a new exam, and
    // create_exam returns the id it is then shown by.
    exam.id = 0;
    // What the file says was decided is its record, not this practice's decision.
    exam.decision.reset();
    const std::int64_t id = app_.db->create_exam(session_id_, exam);
    show_exam(id);
    // Set after show_exam, which refreshes the status line and would overwrite this message.
    status_->setText(q("Imported the exam of " + exam.taken_at + " as a new exam."));
}

void PerioWindow::print_exam() {
    if (!exam_) {
        return;
    }
    QPrinter printer(QPrinter::HighResolution);
    // What the document sets anyway, so that the dialog shows it.
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Landscape);
    printer.setDocName(q(chart_name_));
    printer.setCreator(APP_NAME);
    if (!app_.dialogs.ask_print(this, printer)) {
        return;
    }
    // Prints the exam as it is now, not an earlier state on screen, and shows an error when the
    // printing reports failure.
    if (!print_perio_document(printer, chart_name_, *exam_, second_page(), numbering_)) {
        app_.dialogs.show_error(this, "Print failed", "The exam could not be printed.");
        return;
    }
    status_->setText("Printed the exam.");
}

void PerioWindow::export_pdf() {
    if (!exam_) {
        return;
    }
    const std::optional<std::string> path =
        app_.dialogs.ask_save_file(this, "Export exam as PDF", "pdf", "PDF files", "*.pdf",
                                   offered_file_name(chart_name_, QDate::currentDate(), "pdf"));
    if (!path || path->empty()) {
        return;
    }
    if (write_pdf(*path, perio_pdf(chart_name_, *exam_, second_page(), numbering_))) {
        status_->setText(q("Exported PDF to " + isolated(*path) + "."));
    }
}

// Shared by the exam's PDF and the patient summary. It shows its own errors and returns true only
// once the file is written, so callers just add their message of success.
bool PerioWindow::write_pdf(const std::string& path, const QByteArray& pdf) {
    if (pdf.isEmpty()) {
        app_.dialogs.show_error(this, "Export failed", "The PDF document could not be made.");
        return false;
    }
    // Made in memory, then written whole or not at all, as the chart's PDF is.
    if (const std::optional<std::string> error = write_chart_file(path, pdf.toStdString())) {
        app_.dialogs.show_error(this, "Export failed", *error);
        return false;
    }
    return true;
}

// ---- The windows ------------------------------------------------------------------

PerioWindows::~PerioWindows() {
    for (auto& [id, window] : windows_) {
        delete window.data();
    }
}

// Null both for a chart never opened and for one whose window has closed, as entries are not
// erased. The map therefore needs pointers that become null when their window is destroyed.
PerioWindow* PerioWindows::find(std::int64_t session_id) const {
    const auto it = windows_.find(session_id);
    return it == windows_.end() ? nullptr : it->second.data();
}

// Keeps one window per chart: a second call brings the open one to the front, and chart_name then
// has no effect. After a close, the new window takes over the old entry.
PerioWindow* PerioWindows::show(std::int64_t session_id, const std::string& chart_name) {
    PerioWindow* window = find(session_id);
    if (window == nullptr) {
        window = new PerioWindow(app_, session_id, chart_name);
        windows_[session_id] = window;
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void PerioWindows::outside_exams_changed(std::int64_t session_id) {
    if (PerioWindow* window = find(session_id)) {
        window->outside_exams_changed();
    }
}

void PerioWindows::set_numbering(ToothNumbering numbering) {
    for (auto& [id, window] : windows_) {
        if (window) {
            window->set_numbering(numbering);
        }
    }
}

void PerioWindows::set_choice(perio::PathChoice choice) {
    for (auto& [id, window] : windows_) {
        if (window) {
            window->set_choice(choice);
        }
    }
}

// Stops at the first window that refuses, so the user is not asked about the rest. Windows asked
// before it may already have stored their values, which stay stored.
bool PerioWindows::may_close() {
    for (auto& [id, window] : windows_) {
        if (window && !window->may_close()) {
            return false;
        }
    }
    return true;
}

PerioWindow* QuorvelApp::show_perio_window() {
    return perio_windows->show(current_session_id, current_chart_name);
}

// The way in for the input boxes and the diagnosis. Unlike the keys at the chair it accepts a
// finished exam, but not an earlier state.
void PerioWindow::set_exam_values(
    const std::vector<std::pair<perio::ValueKey, std::optional<std::string>>>& set) {
    if (!exam_ || past_) {
        return;
    }
    std::vector<std::pair<perio::ValueKey, std::optional<std::string>>> changed;
    for (const auto& [key, value] : set) {
        // Compares the texts, with an absent value equal only to an absent one. Without this, a
        // box reporting the value it already had would store a change that changed nothing.
        if (perio::value_text(*exam_, key) != value) {
            changed.emplace_back(key, value);
        }
    }
    if (changed.empty()) {
        return;
    }
    const bool finished = exam_->finished;
    set_values(changed);
    if (finished) {
        changed_after_[exam_->id] = true;
        refresh_list();
    }
    refresh_inputs();
    std::string news;
    // Takes the news out and leaves proposal_news_ empty, so that a later key does not say it
    // again.
    std::swap(news, proposal_news_);
    speak(news);
}

void PerioWindow::refresh_inputs() {
    if (!exam_) {
        return;
    }
    const perio::Inputs& inputs = exam_->inputs;
    // Setting a box from code sends the same signal as the user does, which would write the shown
    // value back into the exam. A bone loss of 33.4 is shown as 33, and without the blockers
    // merely showing the exam would store 33.
    const QSignalBlocker age(age_box_), bone(bone_loss_box_), lost(teeth_lost_box_),
        smoking(smoking_box_), diabetes(diabetes_box_), hba1c(hba1c_box_);
    age_box_->setValue(inputs.age.value_or(-1));
    bone_loss_box_->setValue(
        inputs.bone_loss_pct ? static_cast<int>(std::lround(*inputs.bone_loss_pct)) : -1);
    teeth_lost_box_->setValue(inputs.teeth_lost.value_or(-1));
    // The reverse of the handler in build_meaning: the place in SMOKINGS plus one, as row 0 is
    // "not entered". ten_or_more, at place 2, gives row 3.
    smoking_box_->setCurrentIndex(
        inputs.smoking ? static_cast<int>(
                             std::find(std::begin(SMOKINGS), std::end(SMOKINGS), *inputs.smoking) -
                             std::begin(SMOKINGS)) +
                             1
                       : 0);
    diabetes_box_->setCurrentIndex(inputs.diabetes ? (*inputs.diabetes ? 2 : 1) : 0);
    hba1c_box_->setValue(inputs.hba1c.value_or(HBA1C_NONE));
    refresh_lost_box();
}

// Signals are blocked because setChecked would send toggled and store the mark for whichever tooth
// is being shown.
void PerioWindow::refresh_lost_box() {
    const QSignalBlocker blocker(lost_box_);
    if (!exam_ || !perio::tooth_index(lost_tooth_)) {
        lost_box_->setChecked(false);
        lost_box_->setEnabled(false);
        return;
    }
    // The tooth is held by its FDI number whatever numbering the window uses. Only the label is
    // translated.
    const int fdi = lost_tooth_;
    const perio::Tooth& tooth = exam_->tooth(fdi);
    const bool marked =
        perio::value_text(*exam_, perio::ValueKey{fdi, perio::Field::lost_to_perio, 0}) == "1";
    lost_box_->setText(q(permanent_code_text(fdi, numbering_) + " lost to periodontitis"));
    lost_box_->setAccessibleName(lost_box_->text());
    lost_box_->setChecked(marked);
    // Only a tooth no longer there was lost; a mark left on one is undone here.
    lost_box_->setEnabled(tooth.missing || tooth.implant || marked);
}

// Reads from the database what the diagnosis needs beyond the exam itself, so that
// refresh_diagnosis can run at each key without reading it again. Call it when another exam is
// shown or when the chart has changed outside.
void PerioWindow::load_meaning() {
    chart_exams_.clear();
    decision_changes_.clear();
    if (!exam_) {
        return;
    }
    chart_exams_ = load_chart_exams(*app_.db, session_id_);
    for (perio::ExamChange& change : app_.db->exam_changes(exam_->id)) {
        if (change.key == DECISION_KEY) {
            decision_changes_.push_back(std::move(change));
        }
    }
}

// Works the diagnosis out again and fills the pane. Returns a sentence to speak when the proposal
// has changed, otherwise an empty text. Callers that only redraw ignore the result.
std::string PerioWindow::refresh_diagnosis() {
    if (!exam_) {
        diagnosis_.reset();
        diagnosis_label_->setText("No exam: nothing to propose.");
        return {};
    }
    // Copied before diagnosis_ is replaced, to be compared with the new proposal below.
    const std::optional<perio::Proposal> before =
        diagnosis_ ? std::optional<perio::Proposal>(diagnosis_->proposal) : std::nullopt;
    diagnosis_ = diagnosis_shown(*exam_, chart_exams_, decision_changes_);
    std::vector<std::string> lines = perio_diagnosis_lines(*diagnosis_);
    // A file's record of a decision is not this practice's.
    const std::string decided = "Diagnosis: ";
    // rfind with position 0 tests only the start of the line, so "Diagnosis: " at the front
    // becomes "Imported diagnosis: " and a line that begins otherwise is left as it is.
    if (diagnosis_->decision && diagnosis_->decision->imported && !lines.empty() &&
        lines.front().rfind(decided, 0) == 0) {
        lines.front().replace(0, decided.size(), "Imported diagnosis: ");
    }
    QStringList texts;
    for (const std::string& line : lines) {
        texts.append(q(line));
    }
    diagnosis_label_->setText(texts.join('\n'));
    // Said when what is proposed changes, not each time a count in its reasons does.
    const perio::Proposal& now = diagnosis_->proposal;
    // Without an earlier proposal, as when an exam has just been shown, there is no change to tell
    // of.
    if (!before || (before->case_text == now.case_text && before->stage == now.stage &&
                    before->extent == now.extent && before->grade == now.grade)) {
        return {};
    }
    return "Proposal now " + perio_diagnosis_line(diagnosis_->proposal) + ".";
}

// Shared by confirming and setting. A decision equal to the one already held is dropped by
// set_exam_values and makes no new change.
void PerioWindow::store_decision(const perio::Decision& decision) {
    set_exam_values({{DECISION_KEY, perio::decision_text(decision)}});
    // Stored now, so that who and when show at once.
    store_now();
    // Refreshed a second time because set_values did so before the save. Only now does
    // decision_changes_ hold the new entry with its person and time.
    refresh_diagnosis();
    speak("Diagnosis saved: " + perio_diagnosis_line(decided_diagnosis(decision)) + ".");
}

// Copies the proposal's parts into a decision of its own, so what was confirmed stays as it was
// when later values change the proposal.
void PerioWindow::confirm_diagnosis() {
    if (!exam_ || past_ || !diagnosis_) {
        return;
    }
    const perio::Proposal& proposal = diagnosis_->proposal;
    perio::Decision decision;
    decision.case_text = proposal.case_text;
    decision.stage = proposal.stage;
    decision.extent = proposal.extent;
    decision.grade = proposal.grade;
    decision.reason = AS_PROPOSED;
    store_decision(decision);
}

void PerioWindow::set_diagnosis() {
    // The diagnosis dialog is an optional callback. Calling it while unset would throw, so the
    // button then does nothing.
    if (!exam_ || past_ || !diagnosis_ || !app_.dialogs.ask_diagnosis) {
        return;
    }
    std::optional<perio::Decision> decision =
        app_.dialogs.ask_diagnosis(this, diagnosis_->proposal);
    // The dialog's loop may have shown another exam, or none.
    if (!decision || !exam_ || past_) {
        return;
    }
    // Who decided and when come from the change that the store records, so whatever the dialog
    // left in these two is not kept.
    decision->by.clear();
    decision->at.clear();
    store_decision(*decision);
}

}  // namespace quorvel
