#pragma once

// One periodontal exam drawn on a QGraphicsScene, at perio_layout's places.

#include <QColor>
#include <QFont>
#include <QRectF>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "canvas/perio_layout.h"
#include "model/numbering.h"
#include "model/perio.h"
#include "model/perio_entry.h"
#include "model/statuses.h"

class QGraphicsLineItem;
class QGraphicsPathItem;
class QGraphicsRectItem;
class QGraphicsScene;
class QGraphicsSimpleTextItem;

namespace quorvel {

// Qt's forms of the drawings' plain colours and places, and their font: sized
// in pixels, so that a page painting a scene at its own resolution scales it.
QColor qcolor(const Rgb& rgb);
QRectF qrect(const PerioRect& r);
QFont pixel_font(int px, bool bold);

// How an exam looks, on screen and on paper.
inline constexpr Rgb PERIO_BACKGROUND = {255, 255, 255};
inline constexpr Rgb PERIO_TEXT_COLOR = {0, 0, 0};
// A depth of 4 mm or more, and of 6 mm or more; both are bold, and the deeper
// one's cell is filled as well, so they do not differ by a hue alone.
inline constexpr Rgb PERIO_DEEP_COLOR = {204, 102, 0};
inline constexpr Rgb PERIO_VERY_DEEP_COLOR = {200, 0, 0};
inline constexpr Rgb PERIO_VERY_DEEP_FILL = {255, 214, 214};
inline constexpr int PERIO_DEEP_MM = 4;
inline constexpr int PERIO_VERY_DEEP_MM = 6;
inline constexpr Rgb PERIO_MISSING_FILL = {224, 224, 224};
inline constexpr Rgb PERIO_MISSING_TEXT = {150, 150, 150};
inline constexpr Rgb PERIO_MISSING_CROSS = {110, 110, 110};
inline constexpr Rgb PERIO_JUNCTION_COLOR = {110, 110, 110};
inline constexpr Rgb PERIO_MARGIN_COLOR = {0, 90, 200};
inline constexpr Rgb PERIO_FLOOR_COLOR = {200, 0, 0};
inline constexpr Rgb PERIO_BLEEDING_COLOR = {220, 0, 0};
inline constexpr Rgb PERIO_SUPPURATION_COLOR = {240, 200, 0};
inline constexpr Rgb PERIO_PLAQUE_COLOR = {60, 60, 150};
inline constexpr const char* PERIO_IMPLANT_TEXT = "IMP";

// The row's drawings that follow its values.
enum class PerioTrace { margin, floor, bleeding, suppuration, plaque };

// Owns the items of one exam's drawing for the scene's life: made once, then
// changed in place, so that a value typed redraws only its site, its tooth and
// its row's traces. The scene must hold nothing else and must not be cleared
// while this object lives.
//
// A value not yet stored is set in italics over a dotted underline; the cursor
// is the chart's gold outline round one cell, and is not drawn on an exam shown
// read-only (finished, or a past state of it).
class PerioScene {
  public:
    explicit PerioScene(QGraphicsScene& scene);
    PerioScene(const PerioScene&) = delete;
    PerioScene& operator=(const PerioScene&) = delete;

    // Draws the whole exam.
    void show(const perio::Exam& exam);
    // Redraws what the keys of the exam change: their sites and teeth, and the
    // traces of their rows. A key of the note changes nothing drawn.
    void update_values(const perio::Exam& exam, const std::vector<perio::ValueKey>& changed);
    void set_cursor(std::optional<perio::Stop> stop);
    void set_unsaved(const std::vector<perio::ValueKey>& keys);
    void set_numbering(ToothNumbering numbering);
    // Read-only besides a finished exam, which always is.
    void set_read_only(bool read_only);

    const perio::Exam& exam() const { return exam_; }
    bool cursor_shown() const;

    // The items, for those that look at what is drawn.
    QGraphicsSimpleTextItem& value_item(int fdi, perio::Site site, PerioLine line) const;
    QGraphicsRectItem& value_fill(int fdi, perio::Site site) const;  // behind the depth
    QGraphicsSimpleTextItem& code_item(int fdi) const;
    // "IMP", "Mob 2" or both; the furcation grades on the tooth's facial and
    // oral side ("B2"; "M1 D2", "L1"), none shown for a grade of 0.
    QGraphicsSimpleTextItem& grade_item(int fdi) const;
    QGraphicsSimpleTextItem& furcation_item(int fdi, bool facial) const;
    QGraphicsPathItem& missing_cross(int fdi) const;
    QGraphicsRectItem& missing_fill(int fdi) const;
    QGraphicsPathItem& trace(PerioRow row, PerioTrace trace) const;
    QGraphicsRectItem& cursor_item() const { return *cursor_; }
    QGraphicsPathItem& unsaved_marks() const { return *unsaved_marks_; }

  private:
    struct SiteItems {
        std::array<QGraphicsSimpleTextItem*, 3> texts{};  // by PerioLine
        QGraphicsRectItem* fill = nullptr;
    };
    struct ToothItems {
        QGraphicsSimpleTextItem* code = nullptr;
        QGraphicsSimpleTextItem* grades = nullptr;
        std::array<QGraphicsSimpleTextItem*, 2> furcation{};  // facial, oral
        QGraphicsRectItem* missing_fill = nullptr;
        QGraphicsPathItem* cross = nullptr;
        std::array<SiteItems, perio::SITES_PER_TOOTH> sites;
    };

    void build_frame();
    void draw_site(int fdi, perio::Site site);
    void draw_tooth(int fdi);
    void draw_code(int fdi);
    void draw_row(PerioRow row);
    void draw_cursor();
    bool unsaved(int fdi, perio::Field field, int part) const;
    ToothItems& items(int fdi);
    const ToothItems& items(int fdi) const;

    QGraphicsScene& scene_;
    perio::Exam exam_;
    ToothNumbering numbering_ = ToothNumbering::fdi;
    bool read_only_ = false;
    std::optional<perio::Stop> cursor_stop_;
    std::set<perio::ValueKey> unsaved_;
    std::array<ToothItems, perio::TEETH> teeth_;  // by tooth_index
    std::array<std::array<QGraphicsPathItem*, 5>, 4> traces_{};
    QGraphicsRectItem* cursor_ = nullptr;
    QGraphicsPathItem* unsaved_marks_ = nullptr;
    QFont number_font_, code_font_, small_font_;
};

}  // namespace quorvel
