#pragma once

#include <QDateTime>
#include <QTransform>
#include <string>
#include <vector>

#include "canvas/layout.h"
#include "model/annotation.h"
#include "model/numbering.h"

class QPagedPaintDevice;

namespace quorvel {

inline constexpr const char* NO_MARKED_ITEMS_TEXT = "No marked items.";
// After the permanent code of a tooth marked milk where no milk tooth grows.
inline constexpr const char* NO_MILK_TOOTH_TEXT = "no milk tooth at this position";

// One line of the printed table of marked items.
struct MarkedItemRow {
    std::string label;  // "U4"
    // "14 Upper right first premolar (milk 54)", in the numbering; for a tooth
    // marked milk its milk code, "54 Upper right primary first molar (permanent 14)",
    // or "26 Upper left first molar (no milk tooth at this position)".
    std::string fdi;
    std::string status;      // display name
    std::string conditions;  // "Filled, Cavity"
    std::string note;        // trimmed
};

// The marked items in drawing order. Keys that have no place on the chart are left
// out, as the chart does not draw them either.
std::vector<MarkedItemRow> marked_item_rows(const AnnotationMap& annotations,
                                            ToothNumbering numbering = ToothNumbering::fdi);

// What differs from a saved state, printed on pages of their own after the table.
struct ChangesSince {
    std::string since;               // the saved state's time, "YYYY-MM-DD HH:MM:SS"
    std::vector<std::string> lines;  // one per differing item, or "No differences."
};

// The chart's newest saved change, for the line below the table of marked items.
struct LastChange {
    std::string at;      // the stored time, "YYYY-MM-DD HH:MM:SS"
    std::string person;  // empty when not recorded
};

// "Last change: {at} UTC by {person}", or without " by …" when no person was
// recorded. Every time on the pages is in UTC and says so, as the stored ones are.
std::string last_change_text(const LastChange& change);

// Paints the chart document on the device, whose page layout it sets to A4
// landscape, so that a PDF file and a printer get the same pages. Page 1: a heading
// with the trimmed chart name and the time of printing (in UTC), and the chart as the canvas
// draws it in the view but on white paper (no hover outline). Then the table of marked items
// on as many pages as it needs, its tooth codes in the numbering; then, when given,
// the changes under "Changes since {since}". When given, the chart's last change
// is named right below the table, on its last page. Every page is numbered "Page n of m".
// Returns the number of pages, or 0 when the device could not be painted on.
int paint_chart_document(QPagedPaintDevice& device, const std::string& chart_name,
                         const AnnotationMap& annotations, const QDateTime& printed_at,
                         ToothNumbering numbering = ToothNumbering::fdi,
                         const ChangesSince* changes = nullptr,
                         const LastChange* last_change = nullptr,
                         ChartView view = ChartView::standard);

// Where the chart lies on page 1: canvas pixels to points from the page's top-left
// corner, for a device that keeps the document's margins (a PDF writer does).
QTransform chart_to_page_points();

}  // namespace quorvel
