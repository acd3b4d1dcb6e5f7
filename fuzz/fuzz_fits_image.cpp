// Feeds arbitrary bytes to the FITS image reader through a file, then exercises what a frame goes
// through after loading (statistics, stretch, debayer, blur, save). Any crash, leak of bounds or
// undefined behaviour is a bug; a clean refusal (nullptr) is the expected answer to bad input.
// Fuzz links: image

#include "image/FITSImage.h"

#include <QLoggingCategory>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {
QString inputPath;
QString outputPath;
int inputFd = -1;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/fuzz_fits_image-XXXXXX";
    // Refusals are expected by the thousand; logging them would only slow the run down.
    QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.*=false"));
    inputFd = ::mkstemp(name);
    if (inputFd < 0)
        std::abort();
    inputPath = QString::fromLocal8Bit(name);
    outputPath = inputPath + QStringLiteral("-out.fits");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (::ftruncate(inputFd, 0) != 0 || ::pwrite(inputFd, data, size, 0) != ssize_t(size))
        return 0;
    const auto image = FITSImage::initWithPath(inputPath);
    if (!image || !image->hasPlanes())
        return 0;
    if (image->width() * image->height() > 1 << 20)
        return 0;
    image->setBlack(image->autoBlack());
    image->setWhite(image->autoWhite());
    image->image();
    image->median();
    image->setMaskType(int32_t(size % 2));
    image->setBayerOffsetX(image->bayerOffsetX() == -1 ? 0 : image->bayerOffsetX());
    image->setBayerOffsetY(image->bayerOffsetY() == -1 ? 1 : image->bayerOffsetY());
    image->debayer();
    image->blur(1);
    image->saveToReplace(outputPath, true);
    return 0;
}
