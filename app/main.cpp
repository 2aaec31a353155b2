#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <exception>
#include <iostream>
#include <memory>

#include "app/quorvel_app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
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
