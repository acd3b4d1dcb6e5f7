/*
 * Test helpers that build images and FITS bytes by hand and check written files with outside
 * programs. Planes from mallocPlane are handed over to the FITSImage constructors. fitsHeader pads
 * cards into FITS blocks. runTool underlies the fitsverify and astropy checks, and both return an
 * empty string on success.
 */
#include "ImageTestSupport.h"

#include "QBTestSupport.h"
#include "image/FITSPlanePool.h"
#include "image/FitsDecoderProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>

#include <malloc.h>

QString fixture(const QString &name) {
    // QB_IMAGE_FIXTURES is a string literal joined to the slash at compile time.
    return QStringLiteral(QB_IMAGE_FIXTURES "/") + name;
}

std::vector<uint16_t> readRaw(const QString &name) {
    QFile file(fixture(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // An odd trailing byte is dropped; the bytes 34 12 give the sample 0x1234.
    std::vector<uint16_t> samples(size_t(bytes.size()) / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(uint8_t(bytes[qsizetype(2 * i)]) | (uint8_t(bytes[qsizetype(2 * i + 1)]) << 8));
    return samples;
}

uint16_t *mallocPlane(const std::vector<uint16_t> &samples) {
    // Room for at least one sample is allocated, so an empty vector still gives a plane to hand
    // over.
    auto *plane = static_cast<uint16_t *>(std::malloc(std::max<size_t>(1, samples.size()) * 2));
    std::memcpy(plane, samples.data(), samples.size() * 2);
    return plane;
}

std::shared_ptr<FITSImage> grayImage(int32_t width, int32_t height, const std::vector<uint16_t> &samples) {
    return FITSImage::initWithPixelsWidthHeightGray(width, height, mallocPlane(samples));
}

std::shared_ptr<FITSImage> colourImage(int32_t width, int32_t height, const std::vector<uint16_t> &red,
                                       const std::vector<uint16_t> &green,
                                       const std::vector<uint16_t> &blue) {
    return FITSImage::initWithPixelsWidthHeightRedGreenBlue(width, height, mallocPlane(red),
                                                            mallocPlane(green), mallocPlane(blue));
}

std::vector<uint16_t> planeOf(const uint16_t *plane, const FITSImage &image) {
    if (!plane)
        return {};
    // The plane must hold width times height samples of this image; null gives an empty vector.
    return std::vector<uint16_t>(plane, plane + image.pixelsWide() * image.pixelsHigh());
}

QByteArray fitsHeader(const QList<QByteArray> &cards) {
    QByteArray header;
    for (const QByteArray &card : cards + QList<QByteArray>{"END"})
        header += card.leftJustified(80, ' ');
    // Rounds up to whole 2880-byte blocks: 11 cards take 880 bytes, which are padded to 2880.
    return header.leftJustified((header.size() + 2879) / 2880 * 2880, ' ');
}

QByteArray overlongColumnTableHdu() {
    // "TTYPE1  = " plus 70 X characters fills exactly 80 columns, with no quotes. The single zero
    // data block covers NAXIS1 times NAXIS2, which is 4 bytes.
    return fitsHeader({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                       "NAXIS   =                    2", "NAXIS1  =                    4",
                       "NAXIS2  =                    1", "PCOUNT  =                    0",
                       "GCOUNT  =                    1", "TFIELDS =                    1",
                       "TTYPE1  = " + QByteArray(70, 'X'), "TFORM1  = 'J       '"}) +
           QByteArray(2880, '\0');
}

ToolRun runTool(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolRun run;
    // A program that does not start leaves exitCode at -1 and says so in output.
    if (!process.waitForStarted(10000)) {
        run.output = QStringLiteral("cannot start ") + program;
        return run;
    }
    process.waitForFinished(60000);
    run.output = QString::fromLocal8Bit(process.readAll());
    // A crash gives -1 rather than the exit code.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

QString fitsverifyProblems(const QString &path) {
    const ToolRun run = runTool(QStringLiteral("fitsverify"), {QStringLiteral("-q"), path});
    // Both a zero exit and the OK line are needed.
    if (run.exitCode == 0 && run.output.contains(QLatin1String("verification OK")))
        return QString();
    return run.output.isEmpty() ? QStringLiteral("fitsverify failed") : run.output;
}

QString astropyProblems(const QString &path, const FITSImage &image, const QStringList &cards) {
    QTemporaryDir dir;
    QFile raw(dir.filePath(QStringLiteral("planes.u16")));
    if (!raw.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the expected planes");
    // The count is 64-bit so that width times height cannot overflow.
    const int64_t n = int64_t(image.pixelsWide()) * image.pixelsHigh();
    // Writes the samples little-endian, with the planes in red, green, blue order.
    auto put = [&](const uint16_t *plane) {
        QByteArray bytes(qsizetype(2 * n), '\0');
        for (int64_t i = 0; i < n; ++i) {
            bytes[qsizetype(2 * i)] = char(plane[i] & 0xff);
            bytes[qsizetype(2 * i + 1)] = char(plane[i] >> 8);
        }
        raw.write(bytes);
    };
    const bool colour = !image.gray();
    if (colour) {
        put(image.red());
        put(image.green());
        put(image.blue());
    } else {
        put(image.gray());
    }
    raw.close();
    QStringList arguments{QStringLiteral(QB_SOURCE_DIR "/tools/fixtures/check_fits_file.py"),
                          path,
                          raw.fileName(),
                          QString::number(image.pixelsWide()),
                          QString::number(image.pixelsHigh()),
                          QString::number(colour ? 3 : 1)};
    // Cards go one per line in Latin-1, as an extra argument only when any are given.
    if (!cards.isEmpty()) {
        QFile list(dir.filePath(QStringLiteral("cards.txt")));
        if (!list.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write the card list");
        list.write(cards.join(u'\n').toLatin1());
        list.close();
        arguments << list.fileName();
    }
    // The temporary folder holding both files lives until this function returns, which is after
    // the run has ended.
    const ToolRun run = runTool(QStringLiteral(QB_PYTHON), arguments);
    return run.exitCode == 0 ? QString()
                             : (run.output.isEmpty() ? QStringLiteral("check failed") : run.output);
}

void giveBackImageMemory() {
    // malloc_trim comes after the pool and the decoder have freed their memory, so those pages can
    // go back to the system.
    FITSPlanePool::clear();
    FitsDecoderProcess::releaseKeptMemory();
    malloc_trim(0);
    purgeSanitizerAllocator();
}
