/*
 * Paints dental charts into a PDF with paint_chart_document, then reads the file back both as text
 * and as a rendered image and compares the two with the chart's own tables. The expected fills,
 * labels and rows come from the functions the program itself uses, such as item_fill_color,
 * item_text and marked_item_rows, so these tests check that paper agrees with them. Page 1 holds
 * the chart, the table of marked items starts on page 2, and the changes, if given, follow on
 * later pages. A test has to write the document before the helpers can look at it, and a second
 * write in the same test replaces the first file.
 */
#include <gtest/gtest.h>

#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QPdfWriter>
#include <QPen>
#include <QTimeZone>
#include <memory>
#include <string>
#include <vector>

#include "canvas/chart_document.h"
#include "canvas/chart_look.h"
#include "canvas/chart_scene.h"
#include "canvas/item_text.h"
#include "canvas/layout.h"
#include "model/items.h"
#include "model/statuses.h"
#include "pdf_tools.h"
#include "records.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::commonest_colour;
using test_support::make_map;
using test_support::PageImage;
using test_support::pdf_text;
using test_support::Pixel;
using test_support::render_page;
using test_support::space;
using test_support::squeezed;
using test_support::tooth;

// Two hours ahead of UTC: the pages give every time in UTC.
const QDateTime PRINTED_AT(QDate(2024, 5, 6), QTime(16, 30), QTimeZone(2 * 3600));
// At 100 dots per inch a point is about 1.4 pixels, so an inset of 2 points still clears nearly 3
// pixels.
constexpr int DPI = 100;
const Pixel WHITE{255, 255, 255};

// Turns a colour of the chart's table into the type the rendered page is read in, so that the two
// can be compared directly.
Pixel pixel(Rgb c) {
    return {c.r, c.g, c.b};
}

// Every item marked, the statuses and the condition flags taken in turn.
AnnotationMap fully_marked_chart() {
    AnnotationMap map;
    // One counter runs over teeth and gum spaces together, so the status a tooth gets depends on
    // its place among all items, not among the teeth.
    int n = 0;
    for (const ItemRef& item : all_items()) {
        const std::string key = item_key(item);
        if (item.kind == ItemKind::tooth) {
            // The flags depend on different divisors, so they occur in many combinations. A tooth
            // at n = 0 gets all four and a note; one at n = 15 gets the first and third (15
            // divides by 3 and 5, not by 4 or 7) and, being odd, no note.
            map.put(key, tooth(TOOTH_STATUSES[n % TOOTH_STATUSES.size()],
                               {n % 3 == 0, n % 4 == 0, n % 5 == 0, n % 7 == 0},
                               n % 2 == 0 ? "note " + key : ""));
        } else {
            map.put(key, space(SPACE_STATUSES[n % SPACE_STATUSES.size()]));
        }
        ++n;
    }
    return map;
}

// A row as the raw text of the PDF reads it: the cells one after the other.
std::string row_text(const MarkedItemRow& row) {
    std::string text;
    for (const std::string* cell :
         {&row.label, &row.fdi, &row.status, &row.conditions, &row.note}) {
        // An empty cell leaves no trace in the PDF's text, so it must not add a separator here
        // either. Without conditions or a note, the row ends at its status.
        if (!cell->empty()) {
            text += (text.empty() ? "" : " ") + *cell;
        }
    }
    return squeezed(text);
}

// Gives each test a directory and one PDF path of its own. The helpers share that path, so they
// see the document of the latest write.
class ChartDocumentTest : public ::testing::Test {
  protected:
    // Writes the document for the chart; returns its page count.
    int write(const AnnotationMap& annotations, const std::string& name = "  Jane Doe  ",
              const LastChange* last_change = nullptr, ChartView view = ChartView::standard) {
        auto writer = std::make_unique<QPdfWriter>(QString::fromStdString(pdf.string()));
        // The null argument is the place of the changes since an earlier time. The test of those
        // changes calls paint_chart_document itself for that reason.
        const int pages = paint_chart_document(*writer, name, annotations, PRINTED_AT,
                                               ToothNumbering::fdi, nullptr, last_change, view);
        // The writer is destroyed before the method returns, so that the file is finished and
        // closed when the tests open it.
        writer.reset();
        return pages;
    }

    // The commonest colour inside an item's outline on page 1.
    Pixel fill_on_paper(const PageImage& page, const ItemGeometry& g) const {
        // The geometry is in chart units. It is mapped to points on the page first, and page.px
        // then turns points into pixels of the rendered image.
        const QRectF box =
            chart_to_page_points().mapRect(QRectF(QPointF(g.x1, g.y1), QPointF(g.x2, g.y2)));
        // The inset keeps the outline out of the count. Corners outside an oval and the letters of
        // the text stay in, but an oval fills about 79 percent of its box, so the fill is still
        // the commonest colour.
        const QRectF inside = box.adjusted(2, 2, -2, -2);
        return commonest_colour(page, page.px(inside.left()), page.px(inside.top()),
                                page.px(inside.right()), page.px(inside.bottom()));
    }

    // Compares page 1 with the fills expected for the chart. It looks for the items at the default
    // places of build_item_geometry, so the test that also prints the dentist's view has a loop of
    // its own.
    void expect_fills(const AnnotationMap& annotations) {
        const PageImage page = render_page(pdf, 1, DPI, dir.path());
        for (const auto& [key, g] : build_item_geometry()) {
            EXPECT_EQ(fill_on_paper(page, g), pixel(item_fill_color(annotations.find(key)))) << key;
        }
        // White paper between the arches, where the canvas is gray20.
        const QPointF between = chart_to_page_points().map(QPointF(620, 430));
        EXPECT_EQ(page.at(page.px(between.x()), page.px(between.y())), WHITE);
    }

    // Checks that every page carries its number, the total and the heading. The name is expected
    // trimmed, so this fits documents written with the default name or the same one.
    void expect_numbered(int pages) {
        for (int n = 1; n <= pages; ++n) {
            const std::string text = pdf_text(pdf, n);
            EXPECT_NE(text.find("Page " + std::to_string(n) + " of " + std::to_string(pages)),
                      std::string::npos)
                << "page " << n;
            EXPECT_NE(text.find("Chart: Jane Doe"), std::string::npos) << "page " << n;
        }
    }

    // Members are initialized in the order they are declared, and pdf is built from dir, so dir
    // has to stay first.
    test_support::TempDir dir;
    const std::filesystem::path pdf = dir / "chart.pdf";
};

TEST(MarkedItemRows, TextsOfEachColumnInDrawingOrder) {
    // The entries are deliberately out of drawing order, and there are eight of them for seven
    // expected rows: an arch ends at position 16, so upper_tooth_17 names no item and yields no
    // row.
    const AnnotationMap map = make_map({
        {"lower_space_4", space("tooth", "  under the bridge \n")},
        {"upper_tooth_1", tooth("not_yet_erupted", {true, true, true, true}, "x")},
        {"upper_tooth_9", tooth("broken", std::array<bool, 4>{false, true, true, false})},
        {"upper_space_16", space("empty")},
        {"upper_tooth_17", tooth("milk")},
        // Marked milk: the milk tooth's code, or a word where none grows.
        {"upper_tooth_13", tooth("milk")},
        {"upper_tooth_14", tooth("milk")},
        {"lower_space_13", space("tooth")},
    });
    const std::vector<MarkedItemRow> rows = marked_item_rows(map);
    // Upper positions 1 to 8 are FDI 18 down to 11, and 9 to 16 are 21 up to 28, so U13 is 25. A
    // milk code has a first digit higher by four, 25 giving 65, and exists up to the fifth tooth
    // from the middle, which is why 26 has none. The row of a tooth marked milk leads with the
    // milk code; other rows put it in brackets.
    const struct {
        const char* label;
        const char* fdi;
        const char* status;
        const char* conditions;
        const char* note;
    } expected[] = {
        {"U1", "18 Upper right third molar", "Not Yet Erupted",
         "Wobbly, Filled, Cavity, Painful / Sensitive", "x"},
        {"U9", "21 Upper left central incisor (milk 61)", "Broken", "Filled, Cavity", ""},
        {"U13", "65 Upper left primary second molar (permanent 25)", "Milk", "", ""},
        {"U14", "26 Upper left first molar (no milk tooth at this position)", "Milk", "", ""},
        {"UG16", "Gum space above 28 Upper left third molar", "Empty", "", ""},
        {"LG4", "Gum space below 45 Lower right second premolar (milk 85)", "Tooth", "",
         "under the bridge"},
        {"LG13", "Gum space below 35 Lower left second premolar (milk 75)", "Tooth", "", ""},
    };
    // The sizes must agree before the loop, which uses the index of a row to read the expected
    // array.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t n = 0; n < rows.size(); ++n) {
        EXPECT_EQ(rows[n].label, expected[n].label);
        EXPECT_EQ(rows[n].fdi, expected[n].fdi) << expected[n].label;
        EXPECT_EQ(rows[n].status, expected[n].status) << expected[n].label;
        EXPECT_EQ(rows[n].conditions, expected[n].conditions) << expected[n].label;
        EXPECT_EQ(rows[n].note, expected[n].note) << expected[n].label;
    }
    // In another numbering, the milk code is that numbering's.
    const std::vector<MarkedItemRow> universal =
        marked_item_rows(make_map({{"upper_tooth_13", tooth("milk")}}), ToothNumbering::universal);
    // Position 13 is FDI 25 but 13 in this numbering, so both codes in the text differ from the
    // FDI row above, and a code left over from FDI would show.
    ASSERT_EQ(universal.size(), 1u);
    EXPECT_EQ(universal[0].fdi, "J Upper left primary second molar (permanent 13)");
}

// Even with nothing marked there are two pages, because the table page is kept and says that it
// has no items.
TEST_F(ChartDocumentTest, EmptyChartIsTheChartPageAndNoMarkedItems) {
    ASSERT_EQ(write({}), 2);
    const auto info = test_support::pdf_info(pdf);
    EXPECT_EQ(info.at("Pages"), "2");
    EXPECT_NE(info.at("Page size").find("842 x 595 pts (A4)"), std::string::npos)
        << info.at("Page size");

    const std::string first = squeezed(pdf_text(pdf, 1));
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // page begins with the heading. The print time of 16:30 at two hours ahead of UTC has to
    // appear as 14:30.
    EXPECT_EQ(first.rfind("Chart: Jane Doe Printed 2024-05-06 14:30 UTC", 0), 0u) << first;
    for (const ChartCaption& caption : CHART_CAPTIONS) {
        EXPECT_NE(first.find(caption.text), std::string::npos) << caption.text;
    }
    for (const auto& [key, g] : build_item_geometry()) {
        // The spaces around the label keep U1 from being found inside U10.
        EXPECT_NE(first.find(" " + g.label + " "), std::string::npos) << g.label;
    }
    EXPECT_NE(squeezed(pdf_text(pdf, 2)).find("Marked items No marked items."), std::string::npos);
    expect_numbered(2);
    expect_fills({});
}

TEST_F(ChartDocumentTest, FullyMarkedChartDrawsEveryFillAndListsEveryRowInOrder) {
    const AnnotationMap map = fully_marked_chart();
    const int pages = write(map);
    // At least three pages means that the table itself runs over more than one, so the search for
    // the rows below also covers a page break.
    ASSERT_GE(pages, 3);
    expect_numbered(pages);
    expect_fills(map);

    // Page 1 shows the texts of the items as the canvas does.
    const std::string chart = squeezed(pdf_text(pdf, 1));
    for (const auto& [key, g] : build_item_geometry()) {
        // On the chart an item's text may have two lines. Squeezing makes the line break a space
        // on both sides of the comparison, so "U3\nP + F/C" is looked for as "U3 P + F/C".
        EXPECT_NE(chart.find(squeezed(item_text(g.label, map.find(key)))), std::string::npos)
            << key;
    }
    // The table, from page 2 on.
    std::string table;
    for (int n = 2; n <= pages; ++n) {
        // The line break keeps the last word of one page from running into the first word of the
        // next.
        table += pdf_text(pdf, n) + "\n";
    }
    table = squeezed(table);
    std::size_t at = 0;
    for (const MarkedItemRow& row : marked_item_rows(map)) {
        // Each search starts just behind the start of the row found before, so a row out of order
        // is missed and fails. A row split between pages would fail too, since the page number and
        // the next heading would stand inside its text.
        const std::size_t found = table.find(row_text(row), at);
        ASSERT_NE(found, std::string::npos) << row_text(row) << " after " << at;
        at = found + 1;
    }
}

TEST_F(ChartDocumentTest, TheDentistsViewPrintsTheLowerArchMirroredAndTheSidesSwapped) {
    // A broken tooth has the same fill as an unmarked one. By colour it is therefore
    // lower_space_2, marked empty, that shows whether the lower arch was mirrored.
    const AnnotationMap map = make_map({
        {"lower_tooth_1", tooth("broken")},
        {"lower_space_2", space("empty")},
        {"upper_tooth_1", tooth("milk")},
    });
    for (const ChartView view : {ChartView::standard, ChartView::dentist}) {
        SCOPED_TRACE(view == ChartView::dentist ? "dentist" : "standard");
        ASSERT_EQ(write(map, "  Jane Doe  ", nullptr, view), 2);
        const PageImage page = render_page(pdf, 1, DPI, dir.path());
        for (const auto& [key, g] : build_item_geometry(view)) {
            EXPECT_EQ(fill_on_paper(page, g), pixel(item_fill_color(map.find(key)))) << key;
        }
        // The side captions on one line, read left to right.
        const std::string first = squeezed(pdf_text(pdf, 1));
        const std::size_t left = first.find("Left");
        const std::size_t right = first.find("Right");
        ASSERT_NE(left, std::string::npos);
        ASSERT_NE(right, std::string::npos);
        // The text of the page follows the line from left to right, so the order of the two words
        // tells which side each caption is on. In the standard view Left comes first.
        EXPECT_EQ(right < left, view == ChartView::dentist) << first;
    }
    // The list keeps its order and texts.
    const std::string list = squeezed(pdf_text(pdf, 2));
    // The space after the label keeps U1 apart from U10 and the labels that follow it.
    EXPECT_LT(list.find("U1 "), list.find("L1 ")) << list;
    EXPECT_LT(list.find("L1 "), list.find("LG2 ")) << list;
}

TEST_F(ChartDocumentTest, LongNotesRunOverThreeTablePagesWithoutLosingAWord) {
    // Each note's words are its own ("n3w17"), so every one can be looked for.
    std::vector<std::vector<std::string>> notes;
    AnnotationMap map;
    int n = 0;
    for (const auto& [key, g] : build_item_geometry()) {
        // The first twelve teeth in drawing order get a note; gum spaces are passed over without
        // counting.
        if (g.item_type != TOOTH || n >= 12) {
            continue;
        }
        // The ninth note is longer than a page: its row is split over three.
        const int words = n == 8 ? 420 : 30;
        // The words are kept one by one for the search, and joined with spaces as the note that is
        // printed.
        std::vector<std::string> note;
        std::string text;
        for (int w = 0; w < words; ++w) {
            note.push_back("n" + std::to_string(n) + "w" + std::to_string(w));
            text += note.back() + " ";
        }
        notes.push_back(note);
        map.put(key, tooth("permanent", text));
        ++n;
    }
    // The chart page and three pages of table, which 11 notes of 30 words and one of 420 have to
    // fill.
    ASSERT_EQ(write(map), 4);
    expect_numbered(4);
    expect_fills(map);

    std::string table;
    for (int page = 2; page <= 4; ++page) {
        const std::string text = squeezed(pdf_text(pdf, page));
        EXPECT_NE(text.find(" n"), std::string::npos) << "no notes on page " << page;
        // A space on both sides lets the first and last word of a page be found by the same search
        // as the others.
        table += " " + text + " ";
    }
    for (const auto& note : notes) {
        // The search starts from the top for each note, so the order of words is checked within a
        // note but not between notes.
        std::size_t at = 0;
        for (const std::string& word : note) {
            const std::size_t found = table.find(" " + word + " ", at);
            ASSERT_NE(found, std::string::npos) << word;
            // A second match would mean that a word was printed both at the foot of one page and
            // at the head of the next.
            EXPECT_EQ(table.find(" " + word + " ", found + 1), std::string::npos) << word;
            // The search goes on from the start of the match, not its end, because neighbouring
            // words share the space between them: in " n3w1 n3w2 " the space that ends the first
            // also begins the second.
            at = found;
        }
    }
}

TEST_F(ChartDocumentTest, ChangesRunOnPagesOfTheirOwnAfterTheItems) {
    ChangesSince changes{"2026-03-01 09:30:00", {}};
    for (const auto& [key, g] : build_item_geometry()) {
        // The lines are printed as given, so the same wording can serve for gum spaces. The label
        // at the front makes each line different.
        changes.lines.push_back(g.label + ": added (Permanent)");
    }
    auto writer = std::make_unique<QPdfWriter>(QString::fromStdString(pdf.string()));
    const int pages = paint_chart_document(*writer, "  Jane Doe  ", AnnotationMap(), PRINTED_AT,
                                           ToothNumbering::fdi, &changes);
    writer.reset();
    // 64 lines do not fit one page: the chart, the empty table, then the changes.
    ASSERT_GE(pages, 4);
    expect_numbered(pages);
    std::string all;
    for (int page = 3; page <= pages; ++page) {
        const std::string text = squeezed(pdf_text(pdf, page));
        // The heading of the changes has to be repeated on each page they reach, not just on the
        // first.
        EXPECT_NE(text.find("Changes since 2026-03-01 09:30:00 UTC"), std::string::npos) << page;
        all += text + " ";
    }
    std::size_t at = 0;
    for (const std::string& line : changes.lines) {
        // The search goes on from the previous match. As no two lines are alike, it need not step
        // past that match to find the next one.
        at = all.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " missing or out of order";
    }
    EXPECT_EQ(squeezed(pdf_text(pdf, 2)).find("Changes since"), std::string::npos);
}

TEST_F(ChartDocumentTest, LastChangeFollowsTheListOnItsLastPage) {
    const AnnotationMap three = make_map({{"upper_tooth_1", tooth("permanent", "first")},
                                          {"upper_tooth_2", tooth("milk")},
                                          {"lower_tooth_5", tooth("broken", "last")}});
    const LastChange by_alice{"2026-04-01 08:15:02", "alice"};
    const LastChange unknown{"2026-04-01 08:15:02", ""};
    // Rows come in drawing order, so this is the row of lower_tooth_5, the last thing in the table
    // before the line about the change.
    const MarkedItemRow last_row = marked_item_rows(three).back();
    struct Case {
        const char* name;
        AnnotationMap map;
        const LastChange* change;
        std::string list_end;  // the page's text ends with it
    };
    // An empty person drops the "by" part and keeps the time, while a null change drops the whole
    // line. In all four cases the page number comes last.
    const std::vector<Case> cases = {
        {"no items",
         {},
         &by_alice,
         "No marked items. Last change: 2026-04-01 08:15:02 UTC by alice Page 2 of 2"},
        {"items", three, &by_alice,
         row_text(last_row) + " Last change: 2026-04-01 08:15:02 UTC by alice Page 2 of 2"},
        {"person not recorded", three, &unknown,
         row_text(last_row) + " Last change: 2026-04-01 08:15:02 UTC Page 2 of 2"},
        {"no history", three, nullptr, row_text(last_row) + " Page 2 of 2"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(write(c.map, "  Jane Doe  ", c.change), 2) << c.name;
        const std::string text = squeezed(pdf_text(pdf, 2));
        // Compares the end of the page's text. The smaller of the two sizes is taken because a
        // text shorter than the expected end would otherwise give a start beyond it, and substr
        // would throw; now the whole text is compared and printed.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.list_end.size())), c.list_end)
            << c.name << ": " << text;
        EXPECT_EQ(squeezed(pdf_text(pdf, 1)).find("Last change"), std::string::npos) << c.name;
    }
}

TEST_F(ChartDocumentTest, LastChangeOfAListFillingItsPageGetsAPageOfItsOwn) {
    // One note of n lines, n growing until the line below it no longer fits; a
    // page holds more than 20.
    const LastChange change{"2026-04-01 08:15:02", "alice"};
    // Starts with a note of 20 lines, line0 to line19, which still leaves room on the page. The
    // loop below adds one line at a time.
    std::string note = "line0";
    for (int n = 1; n < 20; ++n) {
        note += "\nline" + std::to_string(n);
    }
    for (int n = 20; n < 200; ++n) {
        note += "\nline" + std::to_string(n);
        const AnnotationMap map = make_map({{"upper_tooth_1", tooth("permanent", note)}});
        const int without = write(map);
        // This second write leaves the document with the last change in the file, which the checks
        // below read. Swapping the two calls would make them read the other one.
        const int with = write(map, "  Jane Doe  ", &change);
        ASSERT_LE(with, without + 1);
        // Equal counts mean that the line still fitted below the list, so the note has to grow
        // further.
        if (with == without) {
            continue;
        }
        expect_numbered(with);
        EXPECT_NE(squeezed(pdf_text(pdf, with - 1)).find(" line" + std::to_string(n) + " Page"),
                  std::string::npos);
        // The last page must hold the change and none of the note, while the page before it ends
        // with the newest line of the note, directly followed by the page number.
        const std::string own = squeezed(pdf_text(pdf, with));
        EXPECT_EQ(own.find("line"), std::string::npos) << own;
        EXPECT_NE(own.find("Last change: 2026-04-01 08:15:02 UTC by alice"), std::string::npos)
            << own;
        return;
    }
    // Reached if none of the 180 lengths tried pushed the line to a new page, in which case
    // nothing above was checked.
    ADD_FAILURE() << "the list never filled its page";
}

TEST_F(ChartDocumentTest, HeadingTrimsTheNameAndKeepsItOnOneLine) {
    ASSERT_EQ(write({}, "\u3000 Smith\nJones \t"), 2);
    // The text is left unsqueezed here, so a line break surviving inside the name would show. The
    // ideographic space at the front and the tab at the end have to go, and the break in the
    // middle becomes a space.
    const std::string text = pdf_text(pdf, 1);
    EXPECT_EQ(text.rfind("Chart: Smith Jones", 0), 0u) << text;
}

// The printed chart takes the canvas's look from the same table; the canvas must
// draw what that table says, or paper and screen would drift apart.
TEST(ChartLook, TheCanvasDrawsTheSharedCaptionsOutlinesAndItemFont) {
    QGraphicsScene scene;
    draw_chart(scene, {}, std::nullopt);
    // Ascending order is bottom to top. The captions are drawn first, so the index into the table
    // is also the index into this list.
    const QList<QGraphicsItem*> items = scene.items(Qt::AscendingOrder);
    int texts = 0;
    for (std::size_t n = 0; n < CHART_CAPTIONS.size(); ++n) {
        const ChartCaption& c = CHART_CAPTIONS[n];
        const auto* item = dynamic_cast<QGraphicsSimpleTextItem*>(items[static_cast<int>(n)]);
        ASSERT_NE(item, nullptr) << c.text;
        EXPECT_EQ(item->text(), QString(c.text));
        // A caption's x is its left edge but its y is its vertical middle, so the two are compared
        // with different points of the box.
        EXPECT_NEAR(item->sceneBoundingRect().left(), c.x, 1e-6) << c.text;
        EXPECT_NEAR(item->sceneBoundingRect().center().y(), c.y, 1e-6) << c.text;
        EXPECT_EQ(item->font().family(), QString("Arial")) << c.text;
        EXPECT_EQ(item->font().pointSize(), c.point_size) << c.text;
        EXPECT_EQ(item->font().bold(), c.bold) << c.text;
        EXPECT_EQ(item->brush().color(),
                  QColor(c.screen_color.r, c.screen_color.g, c.screen_color.b))
            << c.text;
    }
    for (QGraphicsItem* item : items) {
        // A simple text item is a shape item too, so captions pass the cast. They carry no item
        // key, and that is what keeps them out of the outline check.
        if (auto* shape = dynamic_cast<QAbstractGraphicsShapeItem*>(item);
            shape != nullptr && item->data(ITEM_KEY_DATA).isValid()) {
            EXPECT_EQ(shape->pen().widthF(), ITEM_OUTLINE_WIDTH);
            EXPECT_EQ(shape->pen().color(),
                      QColor(ITEM_OUTLINE_COLOR.r, ITEM_OUTLINE_COLOR.g, ITEM_OUTLINE_COLOR.b));
        } else if (item->type() == ItemText::Type) {
            ++texts;
            EXPECT_EQ(ItemText::font().family(), QString("Arial"));
            EXPECT_EQ(ItemText::font().pointSize(), ITEM_TEXT_POINT_SIZE);
            EXPECT_TRUE(ItemText::font().bold());
            EXPECT_EQ(ItemText::color(),
                      QColor(ITEM_TEXT_COLOR.r, ITEM_TEXT_COLOR.g, ITEM_TEXT_COLOR.b));
        }
    }
    // One text for each of 32 teeth and 32 gum spaces. The count also proves that the branch with
    // the font checks was reached.
    EXPECT_EQ(texts, 64);
}

}  // namespace
}  // namespace quorvel
