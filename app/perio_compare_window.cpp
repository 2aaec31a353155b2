// "Compare Exams...": exams of one chart side by side.
#include "app/perio_compare_window.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QColor>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/perio_meaning.h"
#include "app/perio_window.h"
#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "canvas/chart_look.h"
#include "canvas/perio_compare_layout.h"
#include "canvas/perio_layout.h"
#include "canvas/perio_scene.h"
#include "model/perio_compare.h"

namespace quorvel {

namespace {

// Sixteen teeth with three sites each give 48 stops. row_stops writes into an array of this size
// without a bounds check, so a row must not yield more.
constexpr int STOPS_PER_ROW = 16 * 3;
// Each row of the flagged list carries its tooth and site index under these roles, so that
// selecting it gives back a stop without parsing the text.
constexpr int TOOTH_ROLE = Qt::UserRole;
constexpr int SITE_ROLE = Qt::UserRole + 1;

// A row's sites from left to right, as the cursor walks them.
std::array<CompareStop, STOPS_PER_ROW> row_stops(PerioRow row) {
    std::array<CompareStop, STOPS_PER_ROW> stops{};
    std::size_t i = 0;
    for (const int fdi : perio_row_teeth(row)) {
        for (const perio::Site site : perio_row_sites(fdi, row)) {
            stops[i++] = CompareStop{fdi, site};
        }
    }
    return stops;
}

// Gives 0 to 47 for a stop in the row, and 48 for one that is not, so the caller has to pass the
// row the stop belongs to.
int stop_index(const CompareStop& stop, PerioRow row) {
    const auto stops = row_stops(row);
    return static_cast<int>(std::find(stops.begin(), stops.end(), stop) - stops.begin());
}

std::string window_title(const std::string& chart_name) {
    return "Compare exams - " + isolated(chart_name);
}

}  // namespace

std::string compared_exam_line(const perio::Exam& exam) {
    return exam.taken_at + ", " + (exam.examiner.empty() ? "unknown examiner" : exam.examiner);
}

std::string flagged_site_line(const perio::SiteComparison& site, ToothNumbering numbering) {
    return permanent_code_text(site.tooth, numbering) + " " +
           perio::site_words(site.site, site.tooth) + ", CAL up " +
           std::to_string(site.cal_change.value_or(0)) + " mm";
}

// The number of exams is needed because the blocks and columns are laid out for it. A row whose
// block misses the point is skipped without testing its 48 columns.
std::optional<CompareStop> compare_hit_test(double x, double y, int exams) {
    for (const PerioRow row : ALL_PERIO_ROWS) {
        if (!compare_block(row, exams).contains(x, y)) {
            continue;
        }
        for (const CompareStop& stop : row_stops(row)) {
            if (compare_site_column(stop.tooth, stop.site, exams).contains(x, y)) {
                return stop;
            }
        }
    }
    return std::nullopt;
}

// ---- The view -----------------------------------------------------------------

PerioCompareView::PerioCompareView(QWidget* parent) : PerioView(parent) {
    // Fitted to the width; six exams are taller than most screens.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAccessibleName("Comparison of exams");
}

void PerioCompareView::set_mark(std::optional<QRectF> mark) {
    // Only where the mark was and is: the drawing under it stays as it is.
    const auto repaint = [this](const std::optional<QRectF>& r) {
        if (r) {
            // The scene rectangle becomes viewport pixels here. The 4 pixels around it take in the
            // outline, as half of a pen's stroke falls outside the rectangle it draws.
            viewport()->update(mapFromScene(*r).boundingRect().adjusted(-4, -4, 4, 4));
        }
    };
    repaint(mark_);
    mark_ = mark;
    if (mark_) {
        ensureVisible(*mark_, 0, 20);
    }
    // The new place is mapped only now because ensureVisible may have scrolled, which changes
    // where the rectangle lies in the viewport.
    repaint(mark_);
}

void PerioCompareView::fit() {
    // The scroll bar's width is left out whether it shows or not, so that its
    // coming and going does not change the scale.
    const double width = this->width() - verticalScrollBar()->sizeHint().width();
    // A view half as wide as the drawing scales it to 0.5, and one twice as wide leaves it at 1.
    // The height plays no part, since the view scrolls that way.
    const double scale = std::min(1.0, width / compare_width());
    // This replaces the former transform instead of multiplying it, so repeated calls do not add
    // up.
    setTransform(QTransform::fromScale(scale, scale));
}

void PerioCompareView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    fit();
}

// Runs after the scene's items are painted and in scene coordinates, so the mark lies on top and
// scrolls and scales with the drawing.
void PerioCompareView::drawForeground(QPainter* painter, const QRectF& rect) {
    QGraphicsView::drawForeground(painter, rect);
    if (!mark_) {
        return;
    }
    // The exam's cursor's gold, just outside the column so that a flag's teal
    // inside it still shows.
    painter->save();
    painter->setPen(
        QPen(QColor(HOVER_OUTLINE_COLOR.r, HOVER_OUTLINE_COLOR.g, HOVER_OUTLINE_COLOR.b),
             HOVER_OUTLINE_WIDTH / 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(*mark_);
    painter->restore();
}

// ---- The window -----------------------------------------------------------------

PerioCompareWindow::PerioCompareWindow(QuorvelApp& app, PerioWindow& owner, std::int64_t session_id,
                                       const std::string& chart_name, ToothNumbering numbering)
    : QMainWindow(&owner, Qt::Window), app_(app), session_id_(session_id), numbering_(numbering) {
    // Closing destroys the window. The owner then no longer has it among its children, and the
    // next comparison builds a new one.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(q(window_title(chart_name)));
    // The order matters: build makes the widgets that reload fills, and reload makes the scene
    // that the cursor's first place is read from.
    build();
    reload();
    // The first site that lost attachment, where the eye goes first.
    cursor_ = row_stops(PerioRow::upper_facial)[0];
    if (!scene_->comparison().flagged.empty()) {
        const perio::SiteComparison& first =
            scene_->comparison().sites[scene_->comparison().flagged.front()];
        cursor_ = CompareStop{first.tooth, first.site};
    }
    refresh_mark();
}

// The view is a child widget, destroyed by the base class after this class's members are gone. Its
// callbacks capture this window and its scene is one of those members, so both are detached while
// everything still exists.
PerioCompareWindow::~PerioCompareWindow() {
    view_->on_key = nullptr;
    view_->on_press = nullptr;
    view_->setScene(nullptr);
}

void PerioCompareWindow::run(const std::function<void()>& command) {
    app_.guarded(command);
}

void PerioCompareWindow::build() {
    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);

    auto* side = new QVBoxLayout;
    side->setSpacing(6);
    auto* exams_heading = new QLabel("Exams", central);
    exams_heading->setFont(heading_font());
    side->addWidget(exams_heading);
    exam_list_ = new QListWidget(central);
    exam_list_->setUniformItemSizes(true);
    exam_list_->setMinimumWidth(chars_wide(exam_list_, 30));
    exam_list_->setAccessibleName("Exams to compare");
    exams_heading->setBuddy(exam_list_);
    side->addWidget(exam_list_, 1);
    // The box has already flipped when this signal arrives. Left that way, set_checked would find
    // the state it was asked for and return early, without checking the limits or redrawing.
    QObject::connect(exam_list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        run([this, item] {
            const bool checked = item->checkState() == Qt::Checked;
            {
                // Back as it was: set_checked decides.
                const QSignalBlocker blocker(exam_list_);
                // Unblocked, this call would emit itemChanged and enter the handler again.
                item->setCheckState(checked ? Qt::Unchecked : Qt::Checked);
            }
            set_checked(exam_list_->row(item), checked);
        });
    });

    auto* flagged_heading =
        new QLabel(q("CAL up " + std::to_string(perio::CAL_RISE_FLAGGED) + " mm or more"), central);
    flagged_heading->setFont(heading_font());
    side->addWidget(flagged_heading);
    flagged_list_ = new QListWidget(central);
    flagged_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    flagged_list_->setUniformItemSizes(true);
    flagged_list_->setAccessibleName("Sites whose CAL rose by " +
                                     QString::number(perio::CAL_RISE_FLAGGED) + " mm or more");
    flagged_heading->setBuddy(flagged_list_);
    side->addWidget(flagged_list_, 1);
    QObject::connect(
        flagged_list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
            // The current item is null when the list has no current row.
            if (item == nullptr) {
                return;
            }
            const int tooth = item->data(TOOTH_ROLE).toInt();
            const int site = item->data(SITE_ROLE).toInt();
            run([this, tooth, site] {
                // The stored number comes from perio::site_index and is used here as the site's
                // place in ALL_SITES, so the two must agree.
                put_cursor(CompareStop{tooth, perio::ALL_SITES[static_cast<std::size_t>(site)]});
            });
        });
    row->addLayout(side);

    auto* middle = new QVBoxLayout;
    view_ = new PerioCompareView(central);
    view_->setBackgroundBrush(QColor(PERIO_BACKGROUND.r, PERIO_BACKGROUND.g, PERIO_BACKGROUND.b));
    view_->on_key = [this](QKeyEvent* event) {
        // Stays false unless on_view_key returns a result, so a key whose command was cut short
        // counts as unused. The capture by reference relies on run calling the command before it
        // returns.
        bool used = false;
        run([&] { used = on_view_key(event->key(), event->modifiers()); });
        return used;
    };
    view_->on_press = [this](QMouseEvent* event) {
        // The event's position is in viewport pixels, while the hit test works in scene
        // coordinates; the mapping takes out scroll and scale.
        const QPointF p = view_->mapToScene(event->position().toPoint());
        run([this, p] { on_view_press(p.x(), p.y()); });
    };
    middle->addWidget(view_, 1);
    status_ = new QLabel(central);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    middle->addWidget(status_);
    row->addLayout(middle, 1);

    // Closed by the same keys as the exam's window.
    auto* close_keys = new QShortcut(QKeySequence(QString::fromUtf8(CLOSE_EXAM_WINDOW_KEYS)), this);
    QObject::connect(close_keys, &QShortcut::activated, this, &QWidget::close);

    setCentralWidget(central);
    // Room for the newest two without a scroll bar; more exams scroll.
    resize(static_cast<int>(compare_width()) + chars_wide(exam_list_, 30) + 60,
           std::clamp(static_cast<int>(compare_height(COMPARED_BY_DEFAULT)) + 90, 600, 900));
}

void PerioCompareWindow::reload() {
    // Checks are remembered by exam id because rows shift: after a newer exam is added, the one in
    // row 0 moves to row 1. The ids must be collected before exams_ is replaced, as the rows index
    // the old vector. On the first call the list is empty and nothing is remembered.
    std::vector<std::int64_t> checked;
    for (const int row : checked_rows()) {
        checked.push_back(exams_[static_cast<std::size_t>(row)].id);
    }
    exams_ = load_chart_exams(*app_.db, session_id_);
    // What was decided may have changed since.
    compared_.clear();
    fill_list(checked);
    rebuild();
}

void PerioCompareWindow::fill_list(const std::vector<std::int64_t>& checked_ids) {
    std::vector<bool> checks(exams_.size(), false);
    int count = 0;
    for (std::size_t i = 0; i < exams_.size(); ++i) {
        checks[i] =
            std::find(checked_ids.begin(), checked_ids.end(), exams_[i].id) != checked_ids.end();
        count += checks[i] ? 1 : 0;
    }
    // A single survivor is dropped as well, not topped up. If two exams were checked and one of
    // them is gone, the count is 1 and the newest two are checked instead. The first fill, with no
    // ids at all, takes the same path.
    if (count < perio::COMPARED_MIN) {
        std::fill(checks.begin(), checks.end(), false);
        for (std::size_t i = 0; i < exams_.size() && i < COMPARED_BY_DEFAULT; ++i) {
            checks[i] = true;
        }
    }
    // Filling the list sets check states, and an unblocked signal would run set_checked on a list
    // only partly filled. The caller redraws once afterwards.
    const QSignalBlocker blocker(exam_list_);
    exam_list_->clear();
    for (std::size_t i = 0; i < exams_.size(); ++i) {
        auto* item = new QListWidgetItem(q(compared_exam_line(exams_[i])), exam_list_);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(checks[i] ? Qt::Checked : Qt::Unchecked);
    }
}

std::vector<int> PerioCompareWindow::checked_rows() const {
    std::vector<int> rows;
    for (int r = 0; r < exam_list_->count(); ++r) {
        if (exam_list_->item(r)->checkState() == Qt::Checked) {
            rows.push_back(r);
        }
    }
    return rows;
}

bool PerioCompareWindow::set_checked(int row, bool checked) {
    QListWidgetItem* item = exam_list_->item(row);
    // A row outside the list gives a null item and false. A row already in the wanted state gives
    // true without a redraw.
    if (item == nullptr || (item->checkState() == Qt::Checked) == checked) {
        return item != nullptr;
    }
    // The count as it would be after the change, tested before the list is touched. With six
    // checked, one more gives 7 and is refused; with two checked, unchecking one gives 1 and is
    // refused too.
    const int count = static_cast<int>(checked_rows().size()) + (checked ? 1 : -1);
    if (count > perio::COMPARED_MAX || count < perio::COMPARED_MIN) {
        const std::string refusal =
            count > perio::COMPARED_MAX
                ? "At most " + std::to_string(perio::COMPARED_MAX) +
                      " exams are compared at once: uncheck one before checking another."
                : "At least " + std::to_string(perio::COMPARED_MIN) +
                      " exams are compared: check another before unchecking this one.";
        // The refusal stays in the status line until the next rebuild writes its own text there.
        status_->setText(q(refusal));
        speak(refusal);
        return false;
    }
    {
        const QSignalBlocker blocker(exam_list_);
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
    rebuild();
    speak(std::string(checked ? "Added " : "Removed ") +
          compared_exam_line(exams_[static_cast<std::size_t>(row)]) + ". Comparing " +
          std::to_string(count) + " exams.");
    return true;
}

bool PerioCompareWindow::check_rows(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    // Duplicates go before the rows are counted, so {0, 0} is one row and is refused. No check is
    // altered until the whole request has passed.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const auto listed = [this](int r) { return r >= 0 && r < exam_list_->count(); };
    if (static_cast<int>(rows.size()) < perio::COMPARED_MIN ||
        static_cast<int>(rows.size()) > perio::COMPARED_MAX ||
        !std::all_of(rows.begin(), rows.end(), listed)) {
        return false;
    }
    {
        const QSignalBlocker blocker(exam_list_);
        for (int r = 0; r < exam_list_->count(); ++r) {
            const bool checked = std::find(rows.begin(), rows.end(), r) != rows.end();
            exam_list_->item(r)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        }
    }
    rebuild();
    return true;
}

// An exam's diagnosis is worked out once and kept until reload empties the map. The proposal draws
// on the chart's other exams, so an entry must not outlive the exams_ it was made from. The
// reference stays valid while other entries are added, since a std::map does not move its
// elements.
const ComparedExam& PerioCompareWindow::compared(std::size_t index) {
    const perio::Exam& exam = exams_[index];
    auto it = compared_.find(exam.id);
    if (it == compared_.end()) {
        const DiagnosisShown shown = diagnosis_shown(exam, exams_, app_.db->exam_changes(exam.id));
        it = compared_.emplace(exam.id, ComparedExam{exam, diagnosis_to_show(shown)}).first;
    }
    return it->second;
}

void PerioCompareWindow::rebuild() {
    std::vector<ComparedExam> chosen;
    for (const int row : checked_rows()) {
        // Copies the cached entry, so the scene gets its own exams and the cache stays whole.
        chosen.push_back(compared(static_cast<std::size_t>(row)));
    }
    // The old drawing goes only once the view shows the new one.
    auto drawing = std::make_unique<QGraphicsScene>();
    // Built before anything is replaced: if this throws, the view, scene_ and drawing_ still hold
    // the former comparison.
    auto scene = std::make_unique<PerioCompareScene>(*drawing, std::move(chosen), numbering_);
    view_->setScene(drawing.get());
    // The old scene object was built on the old drawing, so it is released first and the drawing
    // after it.
    scene_ = std::move(scene);
    drawing_ = std::move(drawing);
    view_->fit();

    const perio::Comparison& comparison = scene_->comparison();
    {
        // Clearing and refilling can change the current row. Unblocked, that would move the cursor
        // and speak a site nobody chose.
        const QSignalBlocker blocker(flagged_list_);
        flagged_list_->clear();
        // `flagged` holds positions in comparison.sites, not the sites themselves.
        for (const std::size_t r : comparison.flagged) {
            const perio::SiteComparison& site = comparison.sites[r];
            auto* item = new QListWidgetItem(q(flagged_site_line(site, numbering_)), flagged_list_);
            item->setData(TOOTH_ROLE, site.tooth);
            item->setData(SITE_ROLE, perio::site_index(site.site));
        }
    }
    status_->setText(q("Comparing " + std::to_string(scene_->exam_count()) +
                       " exams, the oldest first. " + std::to_string(comparison.flagged.size()) +
                       " site(s) with CAL up " + std::to_string(perio::CAL_RISE_FLAGGED) +
                       " mm or more are outlined in teal. The arrow keys move across the sites."));
    // The cursor keeps its site, but its column's rectangle depends on how many exams are drawn,
    // so the mark has to be worked out again.
    refresh_mark();
}

void PerioCompareWindow::set_numbering(ToothNumbering numbering) {
    if (numbering == numbering_) {
        return;
    }
    numbering_ = numbering;
    // The tooth codes are part of the drawing and of the flagged list's texts, so both are made
    // anew. The cached diagnoses do not depend on the numbering and are kept.
    rebuild();
}

void PerioCompareWindow::refresh_mark() {
    // Tooth 0 is a cursor not placed yet, as during the first rebuild, which the constructor runs
    // before choosing a site.
    if (!scene_ || cursor_.tooth == 0) {
        view_->set_mark(std::nullopt);
        return;
    }
    const PerioRect column = compare_site_column(cursor_.tooth, cursor_.site, scene_->exam_count());
    view_->set_mark(QRectF(column.x, column.y, column.w, column.h).adjusted(-1, -1, 1, 1));
}

// Arrow keys, presses and the flagged list all end here, so the mark and the spoken text cannot
// differ.
void PerioCompareWindow::put_cursor(CompareStop stop) {
    cursor_ = stop;
    refresh_mark();
    speak(scene_->site_text(stop.tooth, stop.site));
}

bool PerioCompareWindow::on_view_key(int qt_key, Qt::KeyboardModifiers modifiers) {
    // Combinations with Ctrl, Alt or Meta are reported as unused and leave the cursor where it is.
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        return false;
    }
    const PerioRow row = perio_row_of(cursor_.tooth, cursor_.site);
    // The place in the row is kept when the row changes. Index 10, the fourth tooth's middle stop,
    // leads to index 10 of the row above or below.
    const int index = stop_index(cursor_, row);
    int r = perio_row_index(row);
    int i = index;
    switch (qt_key) {
        case Qt::Key_Left:
            // Movement stops at the ends and does not wrap: Left at 0 stays at 0, and Right at 47
            // stays at 47.
            i = std::max(0, index - 1);
            break;
        case Qt::Key_Right:
            i = std::min(STOPS_PER_ROW - 1, index + 1);
            break;
        case Qt::Key_Up:
            r = std::max(0, r - 1);
            break;
        case Qt::Key_Down:
            r = std::min(static_cast<int>(ALL_PERIO_ROWS.size()) - 1, r + 1);
            break;
        default:
            return false;
    }
    // At an end the site is read again, so that the reader hears where it is.
    put_cursor(row_stops(ALL_PERIO_ROWS[static_cast<std::size_t>(r)])[static_cast<std::size_t>(i)]);
    return true;
}

void PerioCompareWindow::on_view_press(double x, double y) {
    // A press between the columns leaves the cursor alone and speaks nothing.
    if (const std::optional<CompareStop> stop = compare_hit_test(x, y, scene_->exam_count())) {
        put_cursor(*stop);
    }
}

void PerioCompareWindow::speak(const std::string& text) {
    spoken_ = text;
    // As the exam's view tells it: the view's new description, at once.
    view_->setAccessibleDescription(q(text));
    // Sent on every call, even when the text equals the last one, as when an arrow key is pressed
    // at the end of a row.
    QAccessibleEvent event(view_, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

PerioCompareWindow* find_compare_window(const PerioWindow& owner) {
    // The comparison window is created with the owner as its parent, so it is one of these
    // children. With no pointer kept elsewhere, nothing needs resetting when the window deletes
    // itself.
    for (QObject* child : owner.children()) {
        if (auto* window = dynamic_cast<PerioCompareWindow*>(child)) {
            return window;
        }
    }
    return nullptr;
}

void PerioWindow::compare_exams() {
    // What was typed a moment ago is compared too; a failed save stays marked
    // in this window and the stored values are compared.
    if (!unsaved().empty()) {
        try {
            store_now();
        } catch (const std::exception&) {
        }
    }
    PerioCompareWindow* window = find_compare_window(*this);
    // An open window is reused and keeps its checks.
    if (window != nullptr) {
        window->reload();
    } else {
        // Counted before the window is made, because its constructor relies on the chart having at
        // least two exams.
        const std::size_t exams = app_.db->list_exams(session_id_).size();
        if (exams < static_cast<std::size_t>(perio::COMPARED_MIN)) {
            app_.dialogs.show_info(
                this, "Compare exams",
                "Comparing needs at least " + std::to_string(perio::COMPARED_MIN) +
                    " exams of the chart; it has " + std::to_string(exams) + ".");
            return;
        }
        // Not deleted here: it belongs to its parent and destroys itself when closed.
        window = new PerioCompareWindow(app_, *this, session_id_, chart_name_,
                                        app_.current_tooth_numbering());
    }
    window->show();
    window->raise();
    window->activateWindow();
    // With the focus on the view, the arrow keys work at once.
    window->view()->setFocus(Qt::OtherFocusReason);
}

}  // namespace quorvel
