#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QResource>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "app/quorvel_app.h"

namespace {

// Joins on every way out of main, so that no thread is left running into exit.
class JoinedThread {
  public:
    template <typename F>
    explicit JoinedThread(F work) {
        try {
            thread_ = std::thread(std::move(work));
        } catch (const std::system_error&) {
            // Without a thread the work is done where it is first needed.
        }
    }
    ~JoinedThread() { join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

// Compiled in, so that a window started from the build tree shows it as well; as
// plain pixels, so that nothing is decoded before the window shows.
QIcon window_icon() {
    QIcon icon;
    for (const int size : {48, 256}) {
        const QByteArray pixels =
            QResource(QStringLiteral(":/icons/quorvel-%1.rgba").arg(size)).uncompressedData();
        if (pixels.size() == size * size * 4) {
            // The pixels stay with `pixels` only until the pixmap has copied them.
            const QImage image(reinterpret_cast<const uchar*>(pixels.constData()), size, size,
                               QImage::Format_RGBA8888);
            icon.addPixmap(QPixmap::fromImage(image));
        }
    }
    return icon;
}

}  // namespace

int main(int argc, char** argv) {
    // Work that needs no window runs beside the window system's start-up, which
    // takes as long as both: fontconfig's reading of its configuration (Qt asks
    // for it with the first text), and the database with the chart to show.
    JoinedThread fonts([] { FcInit(); });
    std::shared_ptr<std::future<quorvel::StartingChart>> starting;
    try {
        starting = std::make_shared<std::future<quorvel::StartingChart>>(
            std::async(std::launch::async, [] {
                return quorvel::open_starting_chart(quorvel::Database::DEFAULT_BUSY_TIMEOUT_MS);
            }));
    } catch (const std::system_error&) {
        starting.reset();
    }

    // The program takes no options, so Qt is shown none either (-stylesheet,
    // -reverse, -platform ...); the platform comes from QT_QPA_PLATFORM alone.
    // QApplication keeps references to both for its lifetime.
    static char fallback_name[] = "quorvel";
    static int qt_argc = 1;
    static char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    QApplication application(qt_argc, qt_argv);
    // Before the first text, or Qt would read the configuration a second time.
    fonts.join();
    QApplication::setWindowIcon(window_icon());
    // Lets a desktop match the window to its menu entry.
    QGuiApplication::setDesktopFileName(QUORVEL_APP_ID);
    QMainWindow root;
    std::unique_ptr<quorvel::QuorvelApp> app;
    try {
        quorvel::AppOptions options;
        if (starting) {
            options.starting_chart = [starting] { return starting->get(); };
        }
        app = std::make_unique<quorvel::QuorvelApp>(&root, std::move(options));
    } catch (const std::exception& e) {
        std::cerr << "Quorvel could not start: " << e.what() << std::endl;
        return 1;
    }
    root.show();
    return application.exec();
}
