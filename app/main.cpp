#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/quorvel_app.h"

namespace {

// Starts the work on a thread of its own. Its future, like any of std::async's,
// waits for the work when it goes, so no thread runs on into exit. Without a
// thread the future is empty, and the caller does the work where it needs it.
template <typename Work>
auto start_beside(Work work) -> std::future<decltype(work())> {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        return {};
    }
}

// Compiled in, so that a window started from the build tree shows it as well.
std::vector<QImage> read_window_icons() {
    std::vector<QImage> images;
    for (const char* file : {":/icons/quorvel-48.png", ":/icons/quorvel-256.png"}) {
        QImage image(QString::fromLatin1(file));
        if (!image.isNull()) {
            images.push_back(std::move(image));
        }
    }
    return images;
}

const char* const HELP =
    "Usage: quorvel [--help | --version]\n"
    "\n"
    "Opens a window with a dental chart: 32 teeth and 32 gum spaces, each with a\n"
    "status, conditions and a note, saved at once with a snapshot in the chart's\n"
    "history.\n"
    "\n"
    "The charts are in $LOCALAPPDATA/Quorvel/quorvel.db (~/Quorvel/quorvel.db when\n"
    "LOCALAPPDATA is not set), or on a PostgreSQL server when QUORVEL_DATABASE\n"
    "holds a connection string.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "See quorvel(1) and quorvel-copy(1).\n";

// --help and --version are answered before anything else: no window system,
// no database. Every other argument is left alone, as before.
bool answered_option(int argc, char** argv) {
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        if (arg == "--") {
            return false;
        }
        if (arg == "--help") {
            std::cout << HELP << std::flush;
            return true;
        }
        if (arg == "--version") {
            std::cout << "quorvel " QUORVEL_VERSION "\n" << std::flush;
            return true;
        }
    }
    return false;
}

// Calls `then` once, after the watched widget's first paint.
class FirstPaint : public QObject {
  public:
    explicit FirstPaint(std::function<void()> then) : then_(std::move(then)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && then_) {
            QTimer::singleShot(0, std::move(then_));
            then_ = nullptr;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> then_;
};

}  // namespace

int main(int argc, char** argv) {
    if (answered_option(argc, argv)) {
        return 0;
    }
    // Work that needs no window runs beside the window system's start-up, which
    // takes as long as both: fontconfig's reading of its configuration (Qt asks
    // for it with the first text), and the database with the chart to show.
    std::future<FcBool> fonts = start_beside([] { return FcInit(); });
    // Damage found in what a save writes into, once the window is up, ends the
    // program as a failed start does; nothing has been written, as every write
    // waits for that check. Damage found later by the whole file's check refuses
    // every write from then on, each with the message a start would give.
    quorvel::StartingChartTask database(
        quorvel::Database::DEFAULT_BUSY_TIMEOUT_MS, [](const std::string& reason) {
            std::cerr << "Quorvel could not start: " << reason << std::endl;
            std::_Exit(1);
        });
    std::future<quorvel::StartingChart> starting = database.chart();
    std::future<void> database_work = start_beside([&database] { database.run(); });
    // Before the future above waits for the work: at exit a check under way ends.
    struct StopAtExit {
        quorvel::StartingChartTask& task;
        ~StopAtExit() { task.stop(); }
    } stop_at_exit{database};

    // The program takes no other options, so Qt is shown none either (-stylesheet,
    // -reverse, -platform ...); the platform comes from QT_QPA_PLATFORM alone.
    // QApplication keeps references to both for its lifetime.
    static char fallback_name[] = "quorvel";
    static int qt_argc = 1;
    static char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    QApplication application(qt_argc, qt_argv);
    // Only now may the data folder and file be made: without a window system Qt
    // has ended the program above.
    database.window_system_up();
    // Before the first text, or Qt would read the configuration a second time.
    if (fonts.valid()) {
        fonts.wait();
    }
    // Decoded on another thread while the window is built, which waits on fonts
    // meanwhile; images, unlike pixmaps, may be made off the window's thread.
    std::future<std::vector<QImage>> icon_images = start_beside(read_window_icons);
    // Lets a desktop match the window to its menu entry.
    QGuiApplication::setDesktopFileName(QUORVEL_APP_ID);
    QMainWindow root;
    std::unique_ptr<quorvel::QuorvelApp> app;
    try {
        quorvel::AppOptions options;
        if (database_work.valid()) {
            options.starting_chart = [&starting] { return starting.get(); };
        }
        app = std::make_unique<quorvel::QuorvelApp>(&root, std::move(options));
    } catch (const std::exception& e) {
        std::cerr << "Quorvel could not start: " << e.what() << std::endl;
        // On a server the user also sees why: the practice's records are not here.
        if (!quorvel::charts_kept_locally()) {
            quorvel::qt_dialogs().show_error(nullptr, "Quorvel could not start", e.what());
        }
        return 1;
    }
    // From the task's thread to the window's; cleared before the window goes.
    database.set_sealing_progress([&root, shown = app.get()](std::size_t done, std::size_t total) {
        QMetaObject::invokeMethod(
            &root, [shown, done, total] { shown->show_sealing_progress(done, total); },
            Qt::QueuedConnection);
    });
    struct ClearProgress {
        quorvel::StartingChartTask& task;
        ~ClearProgress() { task.set_sealing_progress({}); }
    } clear_progress{database};
    QIcon icon;
    for (QImage& image : icon_images.valid() ? icon_images.get() : read_window_icons()) {
        icon.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    QApplication::setWindowIcon(icon);
    const auto fit_to_screen = [&root, &app] {
        if (const QScreen* screen = root.screen()) {
            app->fit_to_screen(screen->availableGeometry());
        }
    };
    fit_to_screen();
    root.show();
    // Again once shown, with the frame the window manager gave the window if it
    // has by then.
    QTimer::singleShot(0, fit_to_screen);
    // Once the window has been painted, the work that reads the whole file (the
    // check, an older file's sealing) may take the processor and the disk; a window
    // that is never painted lets it begin a second later.
    FirstPaint first_paint([&database] { database.window_shown(); });
    root.installEventFilter(&first_paint);
    QTimer::singleShot(1000, [&database] { database.window_shown(); });
    return application.exec();
}
