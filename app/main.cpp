#include <QApplication>
#include <QMainWindow>
#include <exception>
#include <iostream>
#include <memory>

#include "app/quorvel_app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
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
