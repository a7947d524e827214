// The desktop program: one window from which a local port is exposed.
#include <QApplication>

#include "cmd/tarvello-gui/window.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tarvello::gui::MainWindow window;
    window.show();
    return app.exec();
}
