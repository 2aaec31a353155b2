// The floor of start-up: a window that shows what the program's window shows at
// start (the menu bar, the control panel's widgets with their texts and fonts,
// and the chart's shapes and texts in the chart's fonts) built directly, with no
// database, no model and no chart logic: what any program showing that window
// must pay for.
//
// Built with QUORVEL_SERVER_FLOOR (as server_window), it is the floor of a start
// on a server: linked with the PostgreSQL client libraries the program loads
// there, it connects to the server of QUORVEL_DATABASE and reads the rows of the
// chart the program opens on, beside the window's making, before it shows.
#include <QApplication>
#include <QBrush>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QPen>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>

#ifdef QUORVEL_SERVER_FLOOR
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <vector>
#endif

namespace {

// Builds a fixed Qt window by hand and gives it to the event loop: main puts the menu bar on top,
// a column of widgets at the left and a graphics view with a filled scene at the right. Each
// helper returns or fills one of these parts, and Qt's parent ownership frees the widgets and the
// scene with the window. No signal is connected here, so the controls do only what Qt makes them
// do by themselves. In the server variant a second thread reads the rows while the main thread
// builds the widgets, and main joins the two before the window is shown.
QFont arial(int point_size, bool bold) {
    QFont font("Arial", point_size);
    font.setBold(bold);
    return font;
}

// Measures in the widget's own font, so fixed widths follow the font in use. With digits 8 pixels
// wide, the name field's 26 digits plus 8 give 216 pixels.
int digits_wide(const QWidget* widget, int chars) {
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * chars;
}

// The text is a borrowed pointer: the callers pass string literals, and the radio button keeps its
// own copy.
struct Choice {
    const char* text;
    QColor colour;
};

void add_menus(QMainWindow& window) {
    QMenu* file = window.menuBar()->addMenu("&File");
    file->addAction(QString::fromUtf8("Export PDF\u2026"))
        ->setShortcut(QKeySequence("Ctrl+Shift+E"));
    file->addAction(QString::fromUtf8("Print\u2026"))->setShortcut(QKeySequence("Ctrl+P"));
    file->addSeparator();
    file->addAction("Quit")->setShortcut(QKeySequence("Ctrl+Q"));
    QMenu* help = window.menuBar()->addMenu("&Help");
    help->addAction("Keyboard");
    help->addAction("About Quorvel");
}

// Colour swatch and radio button, one row per choice, in a titled frame.
QGroupBox* choice_group(QWidget* parent, const char* title, std::initializer_list<Choice> choices) {
    auto* group = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(2);
    // Each radio button sits in its own row widget, so Qt's automatic exclusion among siblings
    // would not link them. The button group does, and it is freed with the frame.
    auto* buttons = new QButtonGroup(group);
    bool first = true;
    for (const Choice& choice : choices) {
        auto* row = new QWidget(group);
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->setSpacing(6);
        auto* swatch = new QLabel(row);
        // Two digits wide and one text line high, with 2 pixels more each way for the frame's line
        // on both sides.
        swatch->setFixedSize(digits_wide(swatch, 2) + 2, QFontMetrics(swatch->font()).height() + 2);
        swatch->setFrameStyle(QFrame::Box | QFrame::Plain);
        QPalette palette = swatch->palette();
        palette.setColor(QPalette::Window, choice.colour);
        swatch->setPalette(palette);
        // A label does not fill its background by default, so without this the palette's colour
        // would not show.
        swatch->setAutoFillBackground(true);
        row_layout->addWidget(swatch);
        auto* radio = new QRadioButton(choice.text, row);
        // Only the first choice of the list starts checked; the flag is dropped straight after.
        radio->setChecked(first);
        first = false;
        buttons->addButton(radio);
        row_layout->addWidget(radio);
        row_layout->addStretch(1);
        layout->addWidget(row);
    }
    return group;
}

// The layout stacks widgets in the order they are added, so the order of the statements below is
// the order on screen. The two lambdas add to that same layout as they are called.
QWidget* control_panel(QWidget* parent) {
    auto* panel = new QWidget(parent);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(6);
    const auto heading = [&](const char* text) {
        auto* label = new QLabel(text, panel);
        label->setFont(arial(12, true));
        layout->addWidget(label);
    };
    const auto button = [&](const char* text) {
        auto* b = new QPushButton(text, panel);
        b->setFixedWidth(digits_wide(b, 24) + 12);
        layout->addWidget(b, 0, Qt::AlignLeft);
    };

    heading("Chart name");
    auto* name = new QLineEdit("default_chart", panel);
    name->setFixedWidth(digits_wide(name, 26) + 8);
    layout->addWidget(name, 0, Qt::AlignLeft);
    button("Use / Create Chart");
    button("Load Existing Chart");

    heading("What are you marking?");
    auto* modes = new QButtonGroup(panel);
    for (const char* mode : {"Tooth", "Gum space"}) {
        auto* radio = new QRadioButton(mode, panel);
        modes->addButton(radio);
        layout->addWidget(radio);
    }
    // "Tooth" was added first, so it is the one that starts chosen.
    modes->buttons().front()->setChecked(true);

    QGroupBox* teeth = choice_group(panel, "Tooth options",
                                    {{"Permanent", QColor(255, 255, 255)},
                                     {"Milk", QColor(135, 206, 235)},
                                     {"Wisdom", QColor(255, 187, 255)},
                                     {"Empty", QColor(255, 99, 71)},
                                     {"Not Yet Erupted", QColor(255, 246, 143)},
                                     {"Fake Tooth", QColor(255, 165, 0)}});
    // These go into the frame's layout but not into its button group, so several can be ticked at
    // once beside the one chosen radio button.
    for (const char* condition : {"Wobbly tooth", "Filled", "Cavity", "Painful / Sensitive"}) {
        teeth->layout()->addWidget(new QCheckBox(condition, teeth));
    }
    layout->addWidget(teeth);
    QGroupBox* spaces = choice_group(panel, "Gum space options",
                                     {{"Fulfilled", QColor(144, 238, 144)},
                                      {"Tooth", QColor(224, 255, 255)},
                                      {"Empty", QColor(255, 99, 71)}});
    // Gum spaces are not being marked at start.
    for (QWidget* child : spaces->findChildren<QRadioButton*>()) {
        // The search goes down through the row widgets, where the radio buttons sit. Swatches and
        // the frame itself stay enabled.
        child->setEnabled(false);
    }
    layout->addWidget(spaces);

    heading("Actions");
    for (const char* action :
         {"Load", "View History", "Import JSON", "Clear Current Chart", "Export JSON"}) {
        button(action);
    }
    auto* status = new QLabel("Ready. Auto-save is ON.", panel);
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    // Word wrap needs a bounded width: a longer message then grows downwards and does not widen
    // the panel.
    status->setFixedWidth(280);
    QPalette palette = status->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    status->setPalette(palette);
    layout->addWidget(status);
    // Takes up the spare height, so the widgets above stay together at the top.
    layout->addStretch(1);
    return panel;
}

// 32 ovals and 32 rectangles on two arches, each with its label in the chart's
// item font, and the chart's captions.
void draw_chart(QGraphicsScene& scene) {
    const struct {
        const char* text;
        double x, y;
        int point_size;
        bool bold;
        QColor colour;
    } captions[] = {
        {"Left", 120, 430, 14, true, Qt::white},
        {"Right", 1120, 430, 14, true, Qt::white},
        {"Upper jaw", 80, 40, 16, true, Qt::white},
        {"Lower jaw", 80, 515, 16, true, Qt::white},
        {"Rectangles = gum spaces, Ovals = teeth", 80, 72, 10, false, QColor(204, 204, 204)},
    };
    for (const auto& c : captions) {
        auto* item = scene.addSimpleText(c.text, arial(c.point_size, c.bold));
        item->setBrush(c.colour);
        // A caption's y is the middle of its text, not its top: at y 430, a text 20 high starts at
        // 420.
        item->setPos(c.x, c.y - item->boundingRect().height() / 2);
        // Qt keeps the drawn item as a pixmap and reuses it on later repaints while its look and
        // transform stay the same.
        item->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    }
    const QPen outline(Qt::black, 2);
    const QBrush unmarked(QColor(217, 217, 217));
    const QFont item_font = arial(9, true);
    const double pi = std::acos(-1.0);
    for (int upper = 1; upper >= 0; --upper) {
        // The arches have their own centre lines, and the sign bends them apart: scene y grows
        // downwards, so -1 lifts the upper arch and 1 lowers the other.
        const double cy = upper ? 330 : 530;
        const double sign = upper ? -1 : 1;
        for (int n = 1; n <= 16; ++n) {
            // Each item takes the middle of its sixteenth of the half circle, so none lies on the
            // ends: n = 1 is at about 5.6 degrees, n = 16 at about 174.4.
            const double angle = pi * (n - 0.5) / 16;
            for (int space = 0; space <= 1; ++space) {
                const double r = space ? 330 : 250;
                // The arch is an ellipse, wider than high, running left to right. For the upper
                // oval n = 1, x is 620 - 0.995 * 350, about 272, and y is 330 - 0.098 * 200, about
                // 310. Gum spaces use the larger radius and so lie outside the teeth.
                const double x = 620 - std::cos(angle) * r * 1.4;
                const double y = cy + sign * std::sin(angle) * r * 0.8;
                const QRectF box(x - 22, y - 18, 44, 36);
                if (space) {
                    scene.addRect(box, outline, unmarked);
                } else {
                    scene.addEllipse(box, outline, unmarked)
                        ->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
                }
                // For n = 3 in the upper arch, the oval reads "U3" and the rectangle "UG3".
                const QString label =
                    QString(upper ? "U" : "L") + (space ? "G" : "") + QString::number(n);
                auto* text = scene.addSimpleText(label, item_font);
                // A text's position is its origin, so its own centre is subtracted to bring the
                // two centres together.
                text->setPos(box.center() - text->boundingRect().center());
            }
        }
    }
}

#ifdef QUORVEL_SERVER_FLOOR
// The open connection and the starting chart's rows as texts, kept while the
// window lives, as the program keeps both.
struct StartingChart {
    // Held by pointer, so the connection keeps its address when the struct is moved out of the
    // reading thread.
    std::unique_ptr<pqxx::connection> conn;
    std::vector<std::string> texts;
};

StartingChart read_starting_chart() {
    const char* conninfo = std::getenv("QUORVEL_DATABASE");
    StartingChart chart;
    // An unset variable gives a null pointer, which must not reach the string parameter.
    chart.conn = std::make_unique<pqxx::connection>(conninfo != nullptr ? conninfo : "");
    // Runs the single query without the extra BEGIN and COMMIT exchanges.
    pqxx::nontransaction tx(*chart.conn);
    // The comparisons turn the number flags into booleans, and the "C" collation sorts keys by
    // byte value whatever the database's locale.
    const pqxx::result rows = tx.exec(
        "SELECT a.item_key, a.item_type, a.status, a.wobbly <> 0, a.filled <> 0, "
        "a.cavity <> 0, a.painful <> 0, a.note FROM chart_annotations a "
        "JOIN chart_sessions s ON s.id = a.session_id "
        "WHERE s.session_name = 'default_chart' ORDER BY a.item_key COLLATE \"C\"");
    for (const pqxx::row& row : rows) {
        for (const pqxx::field& field : row) {
            // The size is passed along, so the text's length need not be searched for.
            chart.texts.emplace_back(field.c_str(), field.size());
        }
    }
    return chart;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORVEL_SERVER_FLOOR
    // The launch policy forces a thread at once, so the wait for the server overlaps with Qt's own
    // start. An exception in that thread is kept in the future until get() is called.
    std::future<StartingChart> reading = std::async(std::launch::async, read_starting_chart);
#endif
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Panel window");
    window.resize(1600, 980);
    add_menus(window);

    auto* frame = new QWidget(&window);
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(control_panel(frame), 0);
    auto* view = new QGraphicsView(frame);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view->setBackgroundBrush(QColor(51, 51, 51));
    view->setRenderHint(QPainter::Antialiasing);
    auto* scene = new QGraphicsScene(view);
    // Without an index Qt does no tree upkeep as items are added; it looks through the item list
    // instead.
    scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    scene->setSceneRect(0, 0, 1280, 940);
    draw_chart(*scene);
    view->setScene(scene);
    // The stretch of 1 against the panel's 0 gives extra width to the chart.
    layout->addWidget(view, 1);
    window.setCentralWidget(frame);
#ifdef QUORVEL_SERVER_FLOOR
    // Declared outside the try block so that the connection and texts last until the event loop
    // has ended.
    StartingChart chart;
    try {
        // Waits for the thread if it is still reading, and rethrows its connection or query error
        // here. The program then ends with status 1 and no window shown.
        chart = reading.get();
    } catch (const std::exception& e) {
        std::cerr << "server_window: " << e.what() << std::endl;
        return 1;
    }
#endif
    window.show();
    return application.exec();
}
