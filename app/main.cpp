#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <exception>
#include <iostream>
#include <memory>

#include "app/quorvel_app.h"

int main(int argc, char** argv) {
    // The program takes no options, so Qt is shown none either (-stylesheet,
    // -reverse, -platform ...); the platform comes from QT_QPA_PLATFORM alone.
    // QApplication keeps references to both for its lifetime.
    static char fallback_name[] = "quorvel";
    static int qt_argc = 1;
    static char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    QApplication application(qt_argc, qt_argv);
    // Compiled in, so that a window started from the build tree shows it as well.
    QIcon icon;
    icon.addFile(":/icons/quorvel-48.png");
    icon.addFile(":/icons/quorvel-256.png");
    QApplication::setWindowIcon(icon);
    // Lets a desktop match the window to its menu entry.
    QGuiApplication::setDesktopFileName(QUORVEL_APP_ID);
    QMainWindow root;
    std::unique_ptr<quorvel::QuorvelApp> app;
    try {
        app = std::make_unique<quorvel::QuorvelApp>(&root);
    } catch (const std::exception& e) {
        std::cerr << "Quorvel could not start: " << e.what() << std::endl;
        return 1;
    }
    root.show();
    return application.exec();
}
