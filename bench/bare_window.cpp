// The floor of start-up: a main window of the program's size holding an empty
// canvas of the same background, and nothing else.
#include <QApplication>
#include <QColor>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Bare window");
    window.resize(1600, 980);
    auto* view = new QGraphicsView(&window);
    view->setScene(new QGraphicsScene(view));
    view->setBackgroundBrush(QColor(51, 51, 51));
    window.setCentralWidget(view);
    window.show();
    return application.exec();
}
