#pragma once
// Frames, pointer events and the fixture the image window's tests share.

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QKClickableImageView.h"
#include "image/FITSImage.h"
#include "ui_QBImageController.h"

#include <QCoreApplication>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWidget>
#include <bzlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

// A gray frame of `background` with a round Gaussian star of peak `amplitude` above it centred on
// pixel (column, row); row 0 is the top row, as the camera reads it out.
inline std::shared_ptr<FITSImage> starFrame(int width, int height, int column, int row, double sigma = 1.5,
                                            double amplitude = 20000, double background = 1000) {
    auto *plane = static_cast<uint16_t *>(std::malloc(size_t(width) * size_t(height) * sizeof(uint16_t)));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const double d2 = double(c - column) * (c - column) + double(r - row) * (r - row);
            plane[size_t(r) * width + c] =
                uint16_t(std::lround(background + amplitude * std::exp(-d2 / (2 * sigma * sigma))));
        }
    return FITSImage::initWithPixelsWidthHeightGray(width, height, plane);
}

// Writes `frame` as a FITS file compressed with bzip2 to `path` and keeps only the first half of
// its bytes, as a copy broken off half-way leaves it.
inline void writeHalfCopiedBzip2(const std::shared_ptr<FITSImage> &frame, const QString &path) {
    const QString plain = path + QStringLiteral(".whole.fits");
    ASSERT_TRUE(frame->saveToReplace(plain, true).ok());
    QFile whole(plain);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    QByteArray fits = whole.readAll();
    whole.remove();
    QByteArray zipped(fits.size() + fits.size() / 100 + 600, Qt::Uninitialized);
    unsigned int size = unsigned(zipped.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(zipped.data(), &size, fits.data(), unsigned(fits.size()), 9, 0, 0),
              BZ_OK);
    QFile cut(path);
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    ASSERT_EQ(cut.write(zipped.constData(), size / 2), qint64(size / 2));
}

inline void sendMouse(QWidget *widget, QEvent::Type type, QPointF position, Qt::MouseButton button,
                      Qt::MouseButtons buttons) {
    QMouseEvent event(type, position, widget->mapToGlobal(position), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

inline void click(QWidget *widget, QPointF position) {
    sendMouse(widget, QEvent::MouseButtonPress, position, Qt::LeftButton, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseButtonRelease, position, Qt::LeftButton, Qt::NoButton);
}

// The image window, initialized with a private settings store and a status line, at a fixed zoom.
class ImageWindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        standardDefaults().setStoreFile(dir.filePath(QStringLiteral("settings.ini")));
        window.statusController = &status;
        window.initialize();
        window.zoomToFit = false;
    }
    void TearDown() override { standardDefaults().setStoreFile(QString()); }

    QKClickableImageView *imageView() { return window.ui->imageView; }

    QTemporaryDir dir;
    QKStatusController status;
    QBImageController window;
};
