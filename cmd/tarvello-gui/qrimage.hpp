// The QR picture of a public URL, written to the shared temporary directory
// and shown by an image widget that loads it from the file.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

namespace tarvello::gui {

inline constexpr const char* kQRFileName = "tarvello_qr.png";

// Shows a picture file scaled to fit with its aspect ratio kept.
class ImageView : public QWidget {
public:
    ImageView(const QString& path, QWidget* parent = nullptr);
    const QImage& image() const { return image_; }
    QString path() const { return path_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString path_;
    QImage image_;
};

// The 200 × 200 two-colour picture (level M, best mask, smallest version,
// quiet zone of 4 modules); a null image when the text does not fit.
QImage renderQR(const QString& text);

// Writes the picture to a fresh file in `dir` and renames it over
// "tarvello_qr.png"; returns the path, or an empty string on failure.
QString writeQRFile(const QString& text, const QString& dir);

// The widget for the window, or nullptr when no picture could be made.
QWidget* generateQRImage(const QString& text);

}  // namespace tarvello::gui
