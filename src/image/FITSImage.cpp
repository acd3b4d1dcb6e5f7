#include "image/FITSImage.h"

#include "image/FITSPlanePool.h"

#include "Common/QKText.h"
#include "image/FITSImageLog.h"
#include "image/FitsDecoderProcess.h"
#include "image/FitsFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <fitsio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

Q_LOGGING_CATEGORY(qbImage, "quillbarrow.image")

namespace {

FITSPlane allocatePlane(int64_t pixels) {
    if (pixels <= 0 || pixels > FITSImage::maxPixels)
        return nullptr;
    return FITSPlane(FITSPlanePool::take(pixels));
}

// The number at the start of `text` (blanks skipped, "+" allowed, reading stops at the first
// character that cannot continue a number); 0 when there is none or it is not finite. Independent
// of the C locale, so "1.5" reads the same in every language.
double leadingDouble(QStringView text) {
    QByteArray bytes = text.toLatin1();
    const char *begin = bytes.constData();
    const char *end = begin + bytes.size();
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    if (begin < end && *begin == '+')
        ++begin;
    double value = 0;
    const auto result = std::from_chars(begin, end, value, std::chars_format::general);
    if (result.ec != std::errc() || !std::isfinite(value))
        return 0;
    return value;
}

// The integer at the start of `text` (blanks skipped, optional sign, digits); nullopt without digits.
std::optional<int64_t> leadingInteger(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i].isDigit() && text[i].unicode() < 128; ++i) {
        any = true;
        if (value < 1'000'000'000)
            value = value * 10 + (text[i].unicode() - '0');
    }
    if (!any)
        return std::nullopt;
    return negative ? -value : value;
}

// Splits a trailing "[n]" off a path: (file part, n). nullopt when the path has no such suffix.
std::optional<std::pair<QString, int32_t>> hduSuffix(const QString &path) {
    if (!path.endsWith(u']'))
        return std::nullopt;
    const qsizetype open = path.lastIndexOf(u'[');
    if (open < 0)
        return std::nullopt;
    const QStringView inside = QStringView(path).mid(open + 1, path.size() - open - 2);
    if (inside.isEmpty() || inside.size() > 6)
        return std::nullopt;
    for (QChar c : inside)
        if (!c.isDigit() || c.unicode() >= 128)
            return std::nullopt;
    return std::make_pair(path.left(open), int32_t(inside.toInt()));
}

} // namespace

// ---- construction -------------------------------------------------------------------------------

FITSImage::FITSImage() = default;
FITSImage::~FITSImage() {
    // Every plane an image holds has pixelCount() samples; the next frame of this size takes them.
    const int64_t n = pixelCount();
    for (FITSPlane *plane : {&_gray, &_red, &_green, &_blue})
        FITSPlanePool::give(plane->release(), n);
}

std::shared_ptr<FITSImage> FITSImage::init() {
    return std::make_shared<FITSImage>();
}

int32_t FITSImage::normalizedBayerOffset(int64_t offset) {
    if (offset == -1)
        return -1;
    return int32_t(((offset % 2) + 2) % 2);
}

std::shared_ptr<FITSImage> FITSImage::initWithPixelsWidthHeightGray(int32_t width, int32_t height,
                                                                    uint16_t *gray) {
    FITSPlane plane(gray);
    auto image = init();
    if (width <= 0 || height <= 0 || int64_t(width) * height > maxPixels || !plane) {
        if (plane || width != 0 || height != 0)
            qCWarning(qbImage) << "Refused a gray plane of" << width << "x" << height;
        return image;
    }
    image->_width = width;
    image->_height = height;
    image->_gray = std::move(plane);
    image->histogram();
    return image;
}

std::shared_ptr<FITSImage> FITSImage::initWithPixelsWidthHeightRedGreenBlue(int32_t width, int32_t height,
                                                                            uint16_t *red, uint16_t *green,
                                                                            uint16_t *blue) {
    FITSPlane r(red), g(green), b(blue);
    auto image = init();
    if (width <= 0 || height <= 0 || int64_t(width) * height > maxPixels || !r || !g || !b) {
        qCWarning(qbImage) << "Refused colour planes of" << width << "x" << height;
        return image;
    }
    image->_width = width;
    image->_height = height;
    image->setColourPlanes(std::move(r), std::move(g), std::move(b));
    image->histogram();
    return image;
}

namespace {
std::shared_ptr<FITSImage> imageFromBitmap(const QImage &bitmap) {
    const int32_t width = bitmap.width();
    const int32_t height = bitmap.height();
    const int64_t n = int64_t(width) * height;
    if (n <= 0)
        return nullptr;
    FITSPlane red = allocatePlane(n), green = allocatePlane(n), blue = allocatePlane(n);
    if (!red || !green || !blue)
        return nullptr;
    // Channels of more than 8 bits are kept at 16 bits; 8-bit channels become value x 256.
    const bool deep = bitmap.depth() > 32 || bitmap.format() == QImage::Format_Grayscale16;
    if (deep) {
        const QImage rgb = bitmap.convertToFormat(QImage::Format_RGBX64);
        for (int32_t y = 0; y < height; ++y) {
            const auto *row = reinterpret_cast<const QRgba64 *>(rgb.constScanLine(y));
            for (int32_t x = 0; x < width; ++x) {
                const int64_t i = int64_t(y) * width + x;
                red.get()[i] = row[x].red();
                green.get()[i] = row[x].green();
                blue.get()[i] = row[x].blue();
            }
        }
    } else {
        const QImage rgb = bitmap.convertToFormat(QImage::Format_RGB888);
        for (int32_t y = 0; y < height; ++y) {
            const uchar *row = rgb.constScanLine(y);
            for (int32_t x = 0; x < width; ++x) {
                const int64_t i = int64_t(y) * width + x;
                red.get()[i] = uint16_t(row[3 * x] << 8);
                green.get()[i] = uint16_t(row[3 * x + 1] << 8);
                blue.get()[i] = uint16_t(row[3 * x + 2] << 8);
            }
        }
    }
    return FITSImage::initWithPixelsWidthHeightRedGreenBlue(width, height, red.release(), green.release(),
                                                            blue.release());
}
} // namespace

std::shared_ptr<FITSImage> FITSImage::initWithData(const QByteArray &data) {
    const QImage bitmap = QImage::fromData(data);
    if (auto image = imageFromBitmap(bitmap))
        return image;
    return init();
}

std::shared_ptr<FITSImage> FITSImage::initWithURL(const QUrl &url) {
    if (!url.isLocalFile())
        return nullptr;
    const QImage bitmap(url.toLocalFile());
    return imageFromBitmap(bitmap);
}

std::shared_ptr<FITSImage>
FITSImage::initWithImagesAverage(const std::vector<std::shared_ptr<FITSImage>> &images, bool average) {
    if (images.empty() || !images.front())
        return nullptr;
    const int32_t width = images.front()->_width;
    const int32_t height = images.front()->_height;
    std::vector<const uint16_t *> planes;
    for (const auto &image : images) {
        if (image && image->_gray && image->_width == width && image->_height == height)
            planes.push_back(image->_gray.get());
        else
            qCWarning(qbImage) << "Stacking skips an image of another size or without a gray plane";
    }
    const int64_t n = int64_t(width) * height;
    FITSPlane out = planes.empty() ? nullptr : allocatePlane(n);
    if (!out) {
        auto image = init();
        return image;
    }
    const double count = double(planes.size());
    for (int64_t i = 0; i < n; ++i) {
        double sum = 0;
        for (const uint16_t *plane : planes)
            sum += plane[i];
        out.get()[i] = average ? uint16_t(sum / count) : uint16_t(sum > 65535 ? 65535 : sum);
    }
    return initWithPixelsWidthHeightGray(width, height, out.release());
}

void FITSImage::setColourPlanes(FITSPlane red, FITSPlane green, FITSPlane blue) {
    _red = std::move(red);
    _green = std::move(green);
    _blue = std::move(blue);
}

void FITSImage::clearColourPlanes() {
    _red.reset();
    _green.reset();
    _blue.reset();
}

// ---- reading ------------------------------------------------------------------------------------

// Reads one image HDU into a new image. Any failure after the open (header, sizes, pixels) gives no
// image, so no caller ever sees a half-read plane.
class FITSImageReader {
public:
    // A refusal is one sentence, logged, and also given in `why` when that is not null.
    static std::shared_ptr<FITSImage> read(const QString &storedPath, const QString &filePath, int32_t hdu,
                                           QString *why);
};

namespace {
// Stretches `planes` planes of `n` samples each to 0 ... 65535 over the range of all planes
// together; NaN, infinite and undefined pixels take no part in the range and become 0.
// `range`, when not null, holds the least and greatest finite sample, known already.
template <typename T>
void stretchToUShort(const T *values, int64_t n, int planes, const std::array<uint16_t *, 3> &out,
                     const double *range = nullptr) {
    const size_t total = size_t(n) * planes;
    double lo = range ? range[0] : std::numeric_limits<double>::infinity();
    double hi = range ? range[1] : -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < total && !range; ++i) {
        const double v = values[i];
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // Halving keeps hi - lo finite for ranges near the double limits.
    const bool halve = std::isfinite(lo) && !std::isfinite(hi - lo);
    const double base = halve ? lo / 2 : lo;
    const double span = halve ? hi / 2 - lo / 2 : hi - lo;
    const double factor = span / 65535;
    for (int k = 0; k < planes; ++k) {
        const T *src = values + size_t(n) * k;
        uint16_t *dst = out[size_t(k)];
        for (int64_t i = 0; i < n; ++i) {
            const double v = src[i];
            if (!std::isfinite(v) || !(span > 0)) {
                dst[i] = 0;
            } else if (v >= hi) {
                dst[i] = 65535;
            } else {
                const double scaled = ((halve ? v / 2 : v) - base) / factor;
                dst[i] = scaled <= 0 ? 0 : scaled >= 65535 ? 65535 : uint16_t(scaled);
            }
        }
    }
}
} // namespace

std::shared_ptr<FITSImage> FITSImageReader::read(const QString &storedPath, const QString &filePath,
                                                 int32_t hdu, QString *why) {
    // The sentence the log gets is the one the caller shows: an observer sees why a file was
    // refused where it was refused, not only in the log.
    const auto refuse = [why](const QString &sentence, QtMsgType type = QtInfoMsg) {
        if (type == QtWarningMsg)
            qCWarning(qbImage).noquote() << sentence;
        else
            qCInfo(qbImage).noquote() << sentence;
        if (why)
            *why = sentence;
        return std::shared_ptr<FITSImage>();
    };
    auto image = FITSImage::init();
    image->_path = storedPath;

    // A gzip or bzip2 file is unzipped once, here, keeping only what its image needs; CFITSIO and
    // the compressed-image decoder read that copy as a plain file. Left to them, each unzipped the
    // whole file into its own memory (a RICE image followed by a 300 MB extension: the decoder ran
    // out of its memory limit, after this process spent most of a minute growing its own copy; a
    // bzip2 file of 866 bytes claiming a 1 GB image took 31 s and 1 GB before "Image too large").
    // The load's share of the memory room (the copy and the planes and work made of it) is held
    // until the load ends, with the copy: declared first, it goes last.
    struct Unzipped {
        int fd = -1;
        FitsFile::MemoryShare share;
        ~Unzipped() {
            if (fd >= 0)
                ::close(fd);
        }
    } unzipped;
    QString openPath = filePath;
    QString listCut;   // where the unzipped copy ends the HDU list early, and why
    QString unchecked; // a checksum over the image that the copy could not read, and why
    if (FitsFile::isZipped(filePath)) {
        FitsFile::Unzipped copy =
            FitsFile::unzipForImage(filePath, hdu > 0 ? hdu + 1 : 0, FITSImage::maxPixels);
        if (copy.fd < 0)
            return refuse(QStringLiteral("Cannot open %1: %2").arg(filePath, copy.refusal));
        unzipped.fd = copy.fd;
        unzipped.share = std::move(copy.share);
        listCut = copy.listCut;
        unchecked = copy.unchecked;
        openPath = QStringLiteral("/proc/self/fd/%1").arg(unzipped.fd);
    }
    FitsFile file;
    if (!file.openDisk(openPath))
        return refuse(QStringLiteral("Cannot open %1: %2").arg(filePath, file.error().message));
    if (hdu > 0 && !file.moveToHdu(hdu + 1))
        return refuse(
            QStringLiteral("Cannot find HDU %1 of %2: %3").arg(hdu).arg(filePath, file.error().message));

    // A tile-compressed file (fpack's ".fits.fz") keeps an empty primary HDU and the image in the
    // first extension: asked for the file's image, that is the one read.
    // A refused move is never tried again (CFITSIO keeps what it saw of the refused header); its
    // error is what the HDU table below reports.
    bool firstExtension = false;
    std::optional<FitsError> extensionRefused;
    if (hdu == 0) {
        const std::optional<FitsFile::ImageParams> primary = file.imageParams();
        if (primary && primary->naxis == 0) {
            if (file.moveToHdu(2))
                firstExtension = file.isCompressedImage();
            else
                extensionRefused = file.error();
            file.clearError();
            if (!firstExtension)
                file.moveToHdu(1);
        }
        file.clearError();
    }
    // A compressed image named by its HDU number gets its own header too, not the table's.
    QStringList cards;
    if (firstExtension || (hdu > 0 && file.isCompressedImage())) {
        if (const std::optional<QStringList> header = file.compressedImageHeader())
            cards = *header;
    } else {
        const int records = file.headerRecordCount();
        for (int i = 1; i <= records; ++i) {
            std::optional<QString> card = file.readRecord(i);
            if (!card)
                break;
            cards.append(*card);
        }
    }
    for (const QString &card : std::as_const(cards)) {
        const QStringView rest = card.size() > 9 ? QStringView(card).mid(9) : QStringView();
        if (card.startsWith(QLatin1String("BAYOFFX")) || card.startsWith(QLatin1String("XBAYROFF"))) {
            if (auto value = leadingInteger(rest))
                image->_bayerOffsetX = FITSImage::normalizedBayerOffset(*value);
        } else if (card.startsWith(QLatin1String("BAYOFFY")) || card.startsWith(QLatin1String("YBAYROFF"))) {
            if (auto value = leadingInteger(rest))
                image->_bayerOffsetY = FITSImage::normalizedBayerOffset(*value);
        }
        image->_header.append(card);
    }
    if (!file.ok())
        return refuse(QStringLiteral("Cannot read the header of %1: %2").arg(filePath, file.error().message));

    const std::optional<FitsFile::ImageParams> params = file.imageParams();
    if (!params)
        return refuse(QStringLiteral("No image in %1: %2").arg(filePath, file.error().message));
    const int64_t w = params->axes[0], h = params->axes[1];
    int planes = 0;
    if (params->naxis == 2)
        planes = 1;
    else if (params->naxis == 3 && params->axes[2] >= 3)
        planes = 3;
    // Sizes are checked in 64 bits before anything is allocated: an axis must fit the image's
    // 32-bit width and height, and the pixels the cap and the bytes the file really holds.
    if (w < 0 || h < 0 || w > std::numeric_limits<int32_t>::max() || h > std::numeric_limits<int32_t>::max())
        return refuse(QStringLiteral("Image axes out of range in %1").arg(filePath));
    image->_width = int32_t(w);
    image->_height = int32_t(h);
    image->_depth = params->naxis == 3 ? 3.0 * params->bitpix : params->bitpix;
    const int64_t n = w * h;
    if (planes > 0 && n > 0) {
        if (n > FITSImage::maxPixels)
            return refuse(QStringLiteral("Image too large in %1: %2 x %3")
                              .arg(filePath, QString::number(w), QString::number(h)));
        if (!file.isCompressedImage()) {
            int64_t head = 0, start = 0, end = 0;
            const int64_t bytes = n * planes * (std::abs(params->bitpix) / 8);
            if (!file.hduAddress(&head, &start, &end) || start + bytes > file.logicalFileSize())
                return refuse(QStringLiteral("Image data truncated in %1").arg(filePath));
        }
        std::array<FITSPlane, 3> out;
        for (int k = 0; k < planes; ++k) {
            out[k] = allocatePlane(n);
            if (!out[k])
                return refuse(QStringLiteral("Out of memory for a plane of %1 pixels").arg(n), QtWarningMsg);
        }
        const bool narrow = std::abs(params->bitpix) <= 16;
        // A tile-compressed image is decoded by the decoder program (FitsDecoderProcess), never by
        // CFITSIO in this process; its samples come back in shared memory.
        std::unique_ptr<FitsDecoderProcess::Samples> decoded;
        const bool compressed = file.isCompressedImage();
        if (compressed) {
            FitsDecoderProcess::Request request;
            request.path = filePath;
            request.fileDescriptor = unzipped.fd;
            request.hdu = file.hduNumber();
            // Floating-point samples at their own width, 4 bytes: the shared memory the decoder
            // writes is the image's own size, not twice it.
            request.samples = narrow                  ? FitsTileDecoder::Samples::UShort
                              : params->bitpix == -32 ? FitsTileDecoder::Samples::Float
                                                      : FitsTileDecoder::Samples::Double;
            request.planes = planes;
            request.width = w;
            request.height = h;
            uint16_t *targets[3] = {out[0].get(), out[1].get(), out[2].get()};
            if (narrow)
                request.planesOut = targets;
            FitsDecoderProcess::Outcome outcome = FitsDecoderProcess::decode(request);
            if (!outcome.decoded)
                return refuse(
                    QStringLiteral("Cannot read the pixels of %1: %2").arg(filePath, outcome.refusal));
            decoded = std::move(outcome.samples);
        }
        if (narrow) {
            // A compressed image's samples were written into its planes by the decoder program.
            for (int k = 0; k < planes && !compressed; ++k) {
                const int64_t first[3] = {1, 1, k + 1};
                file.readPixelsUShort(first, n, out[k].get(), true);
            }
        } else {
            // 32-bit, 64-bit and floating-point samples are stretched to 0 ... 65535 over the range
            // of all planes together. NaN, infinite and undefined (BLANK) pixels take no part in the
            // range and become 0. A decoded image's samples are used where the decoder left them.
            std::vector<double> read;
            if (!decoded) {
                try {
                    read.resize(size_t(n) * planes);
                } catch (const std::bad_alloc &) {
                    return refuse(QStringLiteral("Out of memory for %1 samples").arg(n * planes),
                                  QtWarningMsg);
                }
                for (int k = 0; k < planes; ++k) {
                    const int64_t first[3] = {1, 1, k + 1};
                    file.readPixelsDouble(first, n, read.data() + size_t(n) * k,
                                          std::numeric_limits<double>::quiet_NaN());
                }
            }
            std::array<uint16_t *, 3> targets{out[0].get(), out[1].get(), out[2].get()};
            // A decoded image's range was found while it decoded.
            const double known[2] = {decoded ? decoded->low : 0, decoded ? decoded->high : 0};
            const double *range = decoded ? known : nullptr;
            if (decoded && decoded->bytes() == size_t(n) * planes * sizeof(float))
                stretchToUShort(decoded->floats(), n, planes, targets, range);
            else
                stretchToUShort(decoded ? decoded->doubles() : read.data(), n, planes, targets, range);
        }
        if (!file.ok())
            return refuse(
                QStringLiteral("Cannot read the pixels of %1: %2").arg(filePath, file.error().message));
        if (planes == 1)
            image->_gray = std::move(out[0]);
        else
            image->setColourPlanes(std::move(out[0]), std::move(out[1]), std::move(out[2]));
    }

    // The HDU table: one entry for a file opened at a chosen HDU; otherwise every HDU of the file.
    // A damaged later HDU ends the table there; the image read above stays valid.
    image->_hduTypes = {FITSImage::ImageHdu};
    if (hdu == 0) {
        // The HDUs are counted by moving through them: the move checks each header first, and
        // stops at the end of the file or at a malformed header. A compressed image read from the
        // first extension is the table's first entry.
        for (int i = firstExtension ? 3 : 2; !extensionRefused; ++i) {
            const std::optional<int> type = file.moveToHdu(i);
            if (!type)
                break;
            image->_hduTypes.push_back(*type);
        }
        const FitsError stop = extensionRefused ? *extensionRefused : file.error();
        if (stop.status == FitsFile::MalformedHeader)
            qCInfo(qbImage).noquote() << "The HDU list of" << filePath << "stops at a" << stop.message;
        else if (!listCut.isEmpty())
            qCInfo(qbImage).noquote() << "The HDU list of" << filePath << "stops" << listCut;
        file.clearError();
    }
    if (!unchecked.isEmpty())
        qCInfo(qbImage).noquote()
            << QStringLiteral("The image of %1 is shown, but %2").arg(filePath, unchecked);
    file.close();
    image->histogram();
    return image;
}

FITSImage::AbandonedWhen::AbandonedWhen(const std::atomic<bool> &abandoned)
    : _previous(FitsFile::abandonReadsWhen(&abandoned)) {}

FITSImage::AbandonedWhen::~AbandonedWhen() {
    FitsFile::abandonReadsWhen(_previous);
}

std::shared_ptr<FITSImage> FITSImage::initWithPath(const QString &path, QString *why) {
    return initWithPathHdu(path, 0, why);
}

std::shared_ptr<FITSImage> FITSImage::initWithPathHdu(const QString &path, int32_t hdu, QString *why) {
    // A trailing "[n]" names the HDU, unless the whole text is the name of an existing file.
    if (auto suffix = hduSuffix(path); suffix && !QFileInfo(path).isFile())
        return FITSImageReader::read(path, suffix->first, suffix->second, why);
    if (hdu < 0) {
        if (why)
            *why = QStringLiteral("Cannot find HDU %1 of %2: HDUs are numbered from 0").arg(hdu).arg(path);
        return nullptr;
    }
    return FITSImageReader::read(path, path, hdu, why);
}

// ---- properties and header ----------------------------------------------------------------------

QString FITSImage::path() const {
    std::lock_guard lock(_attrLock);
    return _path;
}

QStringList FITSImage::header() const {
    std::lock_guard lock(_attrLock);
    return _header;
}

QRectF FITSImage::frame() const {
    std::lock_guard lock(_attrLock);
    return _frame;
}

void FITSImage::setFrame(const QRectF &frame) {
    std::lock_guard lock(_attrLock);
    _frame = frame;
}

void FITSImage::setHeader(const QStringList &cards) {
    std::lock_guard lock(_attrLock);
    _header = cards;
}

void FITSImage::clearHeader() {
    std::lock_guard lock(_attrLock);
    _header.clear();
}

void FITSImage::appendHeaderCard(const QString &card) {
    std::lock_guard lock(_attrLock);
    _header.append(card);
}

void FITSImage::appendHeaderCards(const QStringList &cards) {
    std::lock_guard lock(_attrLock);
    _header.append(cards);
}

std::optional<QString> FITSImage::headerCard(const QString &keyword) const {
    std::lock_guard lock(_attrLock);
    for (const QString &card : _header)
        if (card.startsWith(keyword))
            return card;
    return std::nullopt;
}

double FITSImage::headerValue(const QString &key) const {
    const std::optional<QString> card = headerCard(key);
    if (!card || card->size() <= 10)
        return 0;
    return leadingDouble(QStringView(*card).mid(10));
}

double FITSImage::exposure() const {
    return headerValue(QStringLiteral("EXPOSURE"));
}

double FITSImage::pixelWidth() const {
    const double value = headerValue(QStringLiteral("XPIXSZ"));
    return value != 0 ? value : headerValue(QStringLiteral("PIXSIZE1"));
}

double FITSImage::pixelHeight() const {
    const double value = headerValue(QStringLiteral("YPIXSZ"));
    return value != 0 ? value : headerValue(QStringLiteral("PIXSIZE2"));
}

double FITSImage::horiznotalBinning() const {
    return headerValue(QStringLiteral("XBINNING"));
}
double FITSImage::verticalBinning() const {
    return headerValue(QStringLiteral("YBINNING"));
}
double FITSImage::focalLength() const {
    return headerValue(QStringLiteral("FOCALLEN"));
}
double FITSImage::aperture() const {
    return headerValue(QStringLiteral("APERTURE"));
}

double FITSImage::criticalFocusZone() const {
    const double m = std::min(pixelWidth() * horiznotalBinning(), pixelHeight() * verticalBinning());
    const double focal = focalLength();
    const double apert = aperture();
    if (focal == 0 || apert == 0 || m == 0)
        return 0;
    return m * focal / apert;
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

// The name the file is written to: `path` itself, or with replace off the first free name.
std::optional<QString> targetName(const QString &path, bool replace) {
    if (replace)
        return path;
    return FITSImage::firstFreeName(path);
}

// Moves the finished temporary file to its name. With `replace` an existing file is replaced in one
// step; without, an existing file is never overwritten (another writer may have taken the name).
bool moveIntoPlace(const QString &temporary, const QString &target, bool replace, QString *error) {
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(target);
    if (replace) {
        if (::rename(from.constData(), to.constData()) == 0)
            return true;
    } else {
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without RENAME_NOREPLACE: a hard link fails on an existing name as well.
            if (::link(from.constData(), to.constData()) == 0) {
                ::unlink(from.constData());
                return true;
            }
        }
    }
    *error = QStringLiteral("Cannot rename %1 to %2: %3")
                 .arg(temporary, target, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

} // namespace

FITSImage::KeywordFault FITSImage::keywordFault(const QString &keyword) {
    const QString name = keyword.trimmed();
    if (name.isEmpty())
        return KeywordFault::Empty;
    static const QRegularExpression valid(QStringLiteral("^[A-Z0-9_-]{1,8}$"));
    if (!valid.match(name).hasMatch())
        return KeywordFault::Malformed;
    static const QRegularExpression reserved(
        QStringLiteral("^(SIMPLE|BITPIX|NAXIS[0-9]*|EXTEND|BZERO|BSCALE|BLANK|END|XTENSION|PCOUNT|GCOUNT|"
                       "GROUPS|CONTINUE|HISTORY)$"));
    return reserved.match(name).hasMatch() ? KeywordFault::Reserved : KeywordFault::None;
}

std::optional<QString> FITSImage::firstFreeName(const QString &path) {
    if (!QFileInfo::exists(path))
        return path;
    QString base = path;
    const qsizetype dot = path.lastIndexOf(u'.');
    const qsizetype slash = path.lastIndexOf(u'/');
    if (dot > slash + 1)
        base = path.left(dot);
    for (int i = 1; i <= 99; ++i) {
        const QString candidate = base + QString::asprintf("-%03d.fits", i);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

class FITSImageWriter {
public:
    static FITSSaveResult save(FITSImage &image, const QString &path, bool replace);
};

FITSSaveResult FITSImageWriter::save(FITSImage &image, const QString &path, bool replace) {
    FITSSaveResult result;
    if (!image.hasPlanes() || image._width <= 0 || image._height <= 0) {
        result.status = FITSSaveResult::Status::NoPlanes;
        result.error = QStringLiteral("The image has no pixels");
        return result;
    }
    const std::optional<QString> target = targetName(path, replace);
    if (!target) {
        result.status = FITSSaveResult::Status::NoFreeName;
        result.error = QStringLiteral("No free file name for %1").arg(path);
        return result;
    }

    // Written under a temporary name in the target's own folder and renamed over the target at the
    // end, so the old file survives any failure and readers never see a half-written file.
    const QFileInfo targetInfo(*target);
    FitsFile file;
    QString temporary;
    for (int attempt = 0; attempt < 3 && !file.isOpen(); ++attempt) {
        // A fresh random name each time; creation fails rather than overwrite an existing file.
        temporary = targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName() +
                    QStringLiteral(".tmp-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        file = FitsFile();
        file.createDisk(temporary);
    }
    // Failures say the system's cause (a read-only or full disk, no permission) and the folder, which
    // is what the observer can change.
    const QString folder = QDir::toNativeSeparators(targetInfo.absolutePath());
    if (!file.isOpen()) {
        result.status = FITSSaveResult::Status::CannotCreate;
        result.error = QStringLiteral("Cannot create a file in %1: %2").arg(folder, file.error().reason());
        return result;
    }

    const bool colour = !image._gray;
    const int64_t axes[3] = {image._width, image._height, 3};
    // Unsigned 16-bit samples: CFITSIO writes BITPIX 16 with BZERO 32768 and BSCALE 1 itself.
    file.createImage(USHORT_IMG, colour ? 3 : 2, axes);

    for (const QString &text : image.header()) {
        const QByteArray card = text.toLatin1();
        const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 128; });
        if (!ascii || !FitsFile::isValidCard(card)) {
            qCWarning(qbImage).noquote() << "Not saved, not a valid FITS card:" << text;
            result.skippedCards.append(text);
            continue;
        }
        const int keyClass = FitsFile::keywordClass(card);
        // Structure and compression keywords are CFITSIO's own; the scaling (BZERO, BSCALE), BLANK
        // and checksum cards of the source no longer describe the samples written here.
        if (keyClass <= TYP_CMPRS_KEY || keyClass == TYP_SCAL_KEY || keyClass == TYP_NULL_KEY ||
            keyClass == TYP_CKSUM_KEY)
            continue;
        file.writeRecord(card);
    }
    if (image._bayerOffsetX != -1)
        file.updateKeyInteger("XBAYROFF", image._bayerOffsetX, "Bayer Mask Offset");
    if (image._bayerOffsetY != -1)
        file.updateKeyInteger("YBAYROFF", image._bayerOffsetY, "Bayer Mask Offset");

    const int64_t n = int64_t(image._width) * image._height;
    if (colour) {
        const uint16_t *planes[3] = {image._red.get(), image._green.get(), image._blue.get()};
        for (int k = 0; k < 3; ++k) {
            const int64_t first[3] = {1, 1, k + 1};
            file.writePixelsUShort(first, n, planes[k]);
        }
    } else {
        const int64_t first[3] = {1, 1, 1};
        file.writePixelsUShort(first, n, image._gray.get());
    }

    const auto writeFailure = [&] {
        return QStringLiteral("Cannot write %1 in %2: %3")
            .arg(targetInfo.fileName(), folder, file.error().reason());
    };
    if (!file.ok()) {
        result.status = FITSSaveResult::Status::WriteFailed;
        result.error = writeFailure();
        file.closeAndDelete();
        QFile::remove(temporary);
        return result;
    }
    if (!file.close()) {
        result.status = FITSSaveResult::Status::WriteFailed;
        result.error = writeFailure();
        QFile::remove(temporary);
        return result;
    }
    QString renameError;
    if (!moveIntoPlace(temporary, *target, replace, &renameError)) {
        QFile::remove(temporary);
        result.status = FITSSaveResult::Status::WriteFailed;
        result.error = renameError;
        return result;
    }
    result.status = FITSSaveResult::Status::Saved;
    result.path = *target;
    return result;
}

FITSSaveResult FITSImage::saveToReplace(const QString &path, bool replace) {
    FITSSaveResult result = FITSImageWriter::save(*this, path, replace);
    if (!result)
        // The file name may be built of names from outside (a filter's, a remote client's): quoted
        // short, with the reason, which may hold the path again.
        qCWarning(qbImage).noquote() << "Saving"
                                     << QFileInfo(path).path() + u'/' +
                                            quotedShort(QFileInfo(path).fileName())
                                     << "failed:" << quotedShort(result.error, 200);
    return result;
}
