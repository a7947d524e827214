// The desktop program: one window from which a local port is exposed.
#include <QApplication>

#include "cmd/tarvello-gui/window.hpp"
#include "multiplexer/buffers.hpp"

int main(int argc, char** argv) {
    multiplexer::keepFreedMemory();
    QApplication app(argc, argv);
    tarvello::gui::MainWindow window;
    window.show();
    return app.exec();
}
