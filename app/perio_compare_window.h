#pragma once

// "Compare Exams...": two to six exams of one chart drawn side by side, the
// exams to compare checked in a list, and a cursor that reads one site's
// values across them.

#include <QGraphicsView>
#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/perio_window.h"
#include "canvas/perio_compare_scene.h"
#include "model/numbering.h"
#include "model/perio.h"

class QLabel;
class QListWidget;
class QListWidgetItem;

namespace quorvel {

class PerioWindow;
class QuorvelApp;

// The exams checked when the window opens: the newest two.
inline constexpr int COMPARED_BY_DEFAULT = 2;

// "2026-12-18 09:30:00, anna": an exam's line in the list of exams to compare.
std::string compared_exam_line(const perio::Exam& exam);
// "16 distobuccal, CAL up 3 mm": a flagged site in the flagged sites' list.
std::string flagged_site_line(const perio::SiteComparison& site, ToothNumbering numbering);

// A site of the comparison the cursor can stand on.
struct CompareStop {
    int tooth = 0;  // FDI code
    perio::Site site = perio::Site::DB;
    bool operator==(const CompareStop& o) const { return tooth == o.tooth && site == o.site; }
    bool operator!=(const CompareStop& o) const { return !(*this == o); }
};

// The site under a point of the drawing, in scene coordinates; none between
// the sites' columns.
std::optional<CompareStop> compare_hit_test(double x, double y, int exams);

// The comparison's view: keys and presses go to its window, the cursor's
// mark is drawn over the scene.
// Keys and presses go to its window as on the exam's view; it scrolls, as
// six exams are taller than most screens.
class PerioCompareView : public PerioView {
  public:
    explicit PerioCompareView(QWidget* parent = nullptr);

    // The mark's rectangle in scene coordinates; none hides it.
    void set_mark(std::optional<QRectF> mark);
    const std::optional<QRectF>& mark() const { return mark_; }
    // Scales the drawing to the view's width when it is narrower, never up.
    void fit();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

  private:
    std::optional<QRectF> mark_;
};

class PerioCompareWindow : public QMainWindow {
  public:
    // Reads the chart's exams; the caller has made sure it has two or more.
    PerioCompareWindow(QuorvelApp& app, PerioWindow& owner, std::int64_t session_id,
                       const std::string& chart_name, ToothNumbering numbering);
    ~PerioCompareWindow() override;

    // Reads the chart's exams again, keeping the checks of those still there
    // (the newest two when fewer than two remain checked).
    void reload();
    // The exams listed, newest first as the list shows them.
    const std::vector<perio::Exam>& exams() const { return exams_; }
    // Checks or unchecks the list's row; false, with the reason said, when
    // that would leave fewer than two or more than six checked.
    bool set_checked(int row, bool checked);
    // Checks exactly these rows and draws them once; false, changing nothing,
    // for fewer than two or more than six rows or a row not listed.
    bool check_rows(std::vector<int> rows);
    std::vector<int> checked_rows() const;

    void set_numbering(ToothNumbering numbering);

    // The cursor's site; it moves by the arrow keys, a click, or the list of
    // flagged sites, and each move is spoken.
    const CompareStop& cursor() const { return cursor_; }
    void put_cursor(CompareStop stop);
    // An arrow key on the view; true when it moved the cursor.
    bool on_view_key(int qt_key, Qt::KeyboardModifiers modifiers);
    void on_view_press(double x, double y);

    QListWidget* exam_list() const { return exam_list_; }
    QListWidget* flagged_list() const { return flagged_list_; }
    PerioCompareView* view() const { return view_; }
    QLabel* status_label() const { return status_; }
    // The drawing of the exams checked.
    const PerioCompareScene& scene() const { return *scene_; }
    // What a screen reader was told last.
    const std::string& last_spoken() const { return spoken_; }

  private:
    void build();
    void fill_list(const std::vector<std::int64_t>& checked_ids);
    // Draws the exams checked, in time order, and lists their flagged sites.
    void rebuild();
    void refresh_mark();
    const ComparedExam& compared(std::size_t index);
    void speak(const std::string& text);
    void run(const std::function<void()>& command);

    QuorvelApp& app_;
    std::int64_t session_id_;
    ToothNumbering numbering_;
    std::vector<perio::Exam> exams_;  // newest first
    // By exam id, made when the exam is first checked: its changes are read
    // for who decided only then.
    std::map<std::int64_t, ComparedExam> compared_;
    CompareStop cursor_;
    std::string spoken_;

    QListWidget* exam_list_ = nullptr;
    QListWidget* flagged_list_ = nullptr;
    PerioCompareView* view_ = nullptr;
    QLabel* status_ = nullptr;
    std::unique_ptr<QGraphicsScene> drawing_;
    std::unique_ptr<PerioCompareScene> scene_;
};

// The chart's comparison window when it is open.
PerioCompareWindow* find_compare_window(const PerioWindow& owner);

}  // namespace quorvel
