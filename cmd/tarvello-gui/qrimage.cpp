/*
 * Turns a text into a QR picture, stores it as a PNG and shows it in a widget. generateQRImage()
 * chains the steps: renderQR() draws the image, writeQRFile() saves it, and ImageView loads it
 * back from that path. A failure gives a null image, an empty path or a null pointer in turn, so
 * callers must check the result.
 */
#include "cmd/tarvello-gui/qrimage.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QPainter>
#include <qrcodegen/qrcodegen.hpp>

namespace tarvello::gui {

ImageView::ImageView(const QString& path, QWidget* parent) : QWidget(parent), path_(path), image_(path) {
    setMinimumSize(200, 200);
}

void ImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    // A 200x200 image in a 300x400 widget becomes 300x300, drawn 50 pixels from the top.
    QSize size = image_.size().scaled(this->size(), Qt::KeepAspectRatio);  // contain
    QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.drawImage(target, image_);
}

QImage renderQR(const QString& text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::optional<QrCode> qr;
    try {
        QByteArray utf8 = text.toUtf8();
        auto segs = QrSegment::makeSegments(utf8.constData());
        qr.emplace(QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
    } catch (const std::exception&) {
        return {};
    }
    const int quiet = 4;
    const int n = qr->getSize() + 2 * quiet;
    QImage image(200, 200, QImage::Format_Indexed8);
    image.setColorCount(2);
    image.setColor(0, qRgb(255, 255, 255));
    image.setColor(1, qRgb(0, 0, 0));
    for (int y = 0; y < 200; ++y) {
        uchar* line = image.scanLine(y);
        // Maps a pixel to a module. With 21 modules n is 29, so rows 0 to 27 fall in the margin
        // and row 28 is module 0. The largest code needs 185 cells, so each still gets a pixel.
        const int my = y * n / 200 - quiet;
        for (int x = 0; x < 200; ++x) {
            const int mx = x * n / 200 - quiet;
            bool dark = mx >= 0 && my >= 0 && mx < qr->getSize() && my < qr->getSize() && qr->getModule(mx, my);
            line[x] = dark ? 1 : 0;
        }
    }
    return image;
}

QString writeQRFile(const QString& text, const QString& dir) {
    QImage image = renderQR(text);
    if (image.isNull()) return {};
    // A fresh private file, renamed over the fixed name: whatever another
    // user planted at that name is replaced, never followed or written through.
    QByteArray tmpl = QFile::encodeName(QDir(dir).filePath("tarvello_qr.XXXXXX"));
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return {};
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlink(tmpl.constData());
        return {};
    }
    // Flushing here makes write errors show before the rename.
    bool written = image.save(&file, "PNG") && file.flush();
    file.close();
    const QString target = QDir(dir).filePath(kQRFileName);
    if (!written || ::rename(tmpl.constData(), QFile::encodeName(target).constData()) != 0) {
        ::unlink(tmpl.constData());
        return {};
    }
    return target;
}

QWidget* generateQRImage(const QString& text) {
    QString path = writeQRFile(text, QDir::tempPath());
    if (path.isEmpty()) return nullptr;
    // Has no parent, so the caller must take ownership.
    auto* view = new ImageView(path);
    if (view->image().isNull()) {
        delete view;
        return nullptr;
    }
    return view;
}

}  // namespace tarvello::gui
