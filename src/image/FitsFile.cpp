#include "image/FitsFile.h"

#include "image/FitsHeaderScan.h"
#include "image/FitsUnzipper.h"
#include "image/decoder/FitsTileDecoder.h"

#include <QFile>

#include <fitsio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

using namespace FitsReading;

namespace {
fitsfile *handle(void *file) {
    return static_cast<fitsfile *>(file);
}

// CFITSIO's statuses for a failed system call opening, creating, writing or closing the file; errno
// then holds the cause.
bool fitsStatusFromSystemCall(int status) {
    return status == FILE_NOT_OPENED || status == FILE_NOT_CREATED || status == WRITE_ERROR ||
           status == FILE_NOT_CLOSED;
}

// Checks the primary header of a file on disk, read by our own code as CFITSIO will see it. Empty
// when it may be opened; otherwise why not. A file that cannot be opened here is left to CFITSIO
// to report.
QString primaryHeaderProblem(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray magic = file.peek(3);
    HeaderScan scan;
    if (const std::optional<Unzipper::Form> form = zipForm(magic)) {
        if (!scanZipped(file, *form, scan))
            return malformedHeaderText(1,
                                       QStringLiteral("the compressed data is damaged before its END card"));
    } else if (magic.startsWith('\x1f')) {
        // CFITSIO would unzip these whole, in memory, before anything of them could be judged.
        return QStringLiteral("the file is compressed by Unix compress, pack or LZH, whose data cannot be "
                              "checked before it is unzipped whole");
    } else {
        // A block at a time: most headers end within their first.
        std::array<char, kBlockBytes> chunk;
        while (scan.verdict() == HeaderScan::Verdict::More) {
            const qint64 got = file.read(chunk.data(), kBlockBytes);
            if (got < 0)
                scan.readFailed();
            if (got <= 0)
                break;
            scan.feed(chunk.data(), got);
        }
    }
    return scan.finish() == HeaderScan::Verdict::Malformed
               ? malformedHeaderText(1, QString::fromLatin1(scan.problem()))
               : QString();
}
} // namespace

QString FitsError::reason() const {
    if (systemError == 0)
        return message;
    char buffer[256] = {0};
    // The GNU strerror_r: thread-safe, returns the text (not always in `buffer`).
    return QString::fromLocal8Bit(strerror_r(systemError, buffer, sizeof buffer));
}

FitsFile::~FitsFile() {
    if (_file) {
        int status = 0;
        fits_close_file(handle(_file), &status);
    }
}

FitsFile::FitsFile(FitsFile &&other) noexcept
    : _file(std::exchange(other._file, nullptr)), _error(std::move(other._error)),
      _tilesCheckedHdu(std::exchange(other._tilesCheckedHdu, 0)) {}

FitsFile &FitsFile::operator=(FitsFile &&other) noexcept {
    if (this != &other) {
        if (_file) {
            int status = 0;
            fits_close_file(handle(_file), &status);
        }
        _file = std::exchange(other._file, nullptr);
        _error = std::move(other._error);
        _tilesCheckedHdu = std::exchange(other._tilesCheckedHdu, 0);
    }
    return *this;
}

bool FitsFile::fail(int status, const char *what) {
    // First, before anything else can change it: the callers clear errno before the CFITSIO call.
    const int systemError = errno;
    if (status == 0)
        return true;
    if (_error.status == 0) {
        if (fitsStatusFromSystemCall(status))
            _error.systemError = systemError;
        char text[FLEN_STATUS] = {0};
        fits_get_errstatus(status, text);
        _error.status = status;
        _error.message = QStringLiteral("%1: %2 (CFITSIO status %3)")
                             .arg(QString::fromLatin1(what), QString::fromLatin1(text))
                             .arg(status);
    }
    return false;
}

bool FitsFile::failMalformed(const QString &message) {
    if (_error.status == 0) {
        _error.status = MalformedHeader;
        _error.message = message;
    }
    return false;
}

bool FitsFile::openDisk(const QString &path) {
    if (_file || !ok())
        return false;
    if (const QString problem = primaryHeaderProblem(path); !problem.isEmpty())
        return failMalformed(problem);
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = path.toUtf8();
    errno = 0;
    fits_open_diskfile(&file, name.constData(), READONLY, &status);
    if (status != 0) {
        if (file) {
            const int cause = errno;
            int ignored = 0;
            fits_close_file(file, &ignored);
            errno = cause;
        }
        return fail(status, "open");
    }
    _file = file;
    return true;
}

bool FitsFile::createDisk(const QString &path) {
    if (_file || !ok())
        return false;
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = path.toUtf8();
    errno = 0;
    fits_create_diskfile(&file, name.constData(), &status);
    if (status != 0)
        return fail(status, "create");
    _file = file;
    return true;
}

bool FitsFile::close() {
    if (!_file)
        return ok();
    int status = 0;
    errno = 0;
    fits_close_file(handle(_file), &status);
    _file = nullptr;
    return fail(status, "close") && ok();
}

bool FitsFile::closeAndDelete() {
    if (!_file)
        return false;
    int status = 0;
    fits_delete_file(handle(_file), &status);
    _file = nullptr;
    return status == 0;
}

int FitsFile::headerRecordCount() {
    if (!_file || !ok())
        return -1;
    int exist = 0, more = 0, status = 0;
    fits_get_hdrspace(handle(_file), &exist, &more, &status);
    return fail(status, "header size") ? exist : -1;
}

std::optional<QString> FitsFile::readRecord(int n) {
    if (!_file || !ok())
        return std::nullopt;
    char card[FLEN_CARD] = {0};
    int status = 0;
    fits_read_record(handle(_file), n, card, &status);
    if (!fail(status, "read header record"))
        return std::nullopt;
    QByteArray bytes(card, qsizetype(qstrnlen(card, FLEN_CARD - 1)));
    while (!bytes.isEmpty() && bytes.back() == ' ')
        bytes.chop(1);
    return QString::fromLatin1(bytes);
}

int FitsFile::keywordClass(const QByteArray &card) {
    char text[FLEN_CARD] = {0};
    qstrncpy(text, card.constData(), sizeof text);
    return fits_get_keyclass(text);
}

bool FitsFile::isValidCard(const QByteArray &card) {
    if (card.size() > 80 || card.isEmpty())
        return false;
    char text[FLEN_CARD] = {0};
    qstrncpy(text, card.constData(), sizeof text);
    char keyword[FLEN_KEYWORD] = {0};
    int length = 0;
    int status = 0;
    fits_get_keyname(text, keyword, &length, &status);
    if (status == 0)
        fits_test_keyword(keyword, &status);
    if (status == 0)
        fits_test_record(text, &status);
    fits_clear_errmsg();
    return status == 0;
}

bool FitsFile::writeRecord(const QByteArray &card) {
    if (!_file || !ok())
        return false;
    int status = 0;
    errno = 0;
    fits_write_record(handle(_file), card.constData(), &status);
    return fail(status, "write header record");
}

bool FitsFile::updateKeyInteger(const char *keyword, int64_t value, const char *comment) {
    if (!_file || !ok())
        return false;
    int status = 0;
    errno = 0;
    fits_update_key_lng(handle(_file), keyword, LONGLONG(value), comment, &status);
    return fail(status, "write keyword");
}

QString FitsFile::nextHeaderProblem() {
    LONGLONG head = 0, start = 0, end = 0;
    int status = 0;
    HeaderScan scan;
    if (fits_get_hduaddrll(handle(_file), &head, &start, &end, &status)) {
        fits_clear_errmsg();
        scan.readFailed(); // where the next header starts is unknown, so it cannot be checked
        return QString::fromLatin1(scan.problem());
    }
    // Read through CFITSIO, so a compressed file is seen decompressed, as CFITSIO will parse it.
    const LONGLONG size = handle(_file)->Fptr->logfilesize;
    if (end >= size)
        return {}; // no further HDU: the move reports the end of the file without parsing anything
    std::array<char, kBlockBytes> block{};
    for (LONGLONG at = end; at < size && scan.verdict() == HeaderScan::Verdict::More; at += kBlockBytes) {
        // A block cut short by the end of the file fails here too: its header is not whole.
        const LONGLONG count = std::min<LONGLONG>(kBlockBytes, size - at);
        if (fits_read_ext(handle(_file), at - start, count, block.data(), &status)) {
            fits_clear_errmsg();
            scan.readFailed();
            break;
        }
        scan.feed(block.data(), count);
    }
    if (scan.finish() == HeaderScan::Verdict::Malformed)
        return QString::fromLatin1(scan.problem());
    return compressedImageProblem(scan, int64_t(size));
}

std::optional<int> FitsFile::moveToHdu(int hduNumber) {
    if (!_file || !ok())
        return std::nullopt;
    int current = 0;
    fits_get_hdu_num(handle(_file), &current);
    int type = 0, status = 0;
    // One HDU at a time: CFITSIO parses every header it passes on a longer move.
    for (; current < hduNumber; ++current) {
        if (const QString problem = nextHeaderProblem(); !problem.isEmpty()) {
            failMalformed(malformedHeaderText(current + 1, problem));
            return std::nullopt;
        }
        fits_movabs_hdu(handle(_file), current + 1, &type, &status);
        if (status == END_OF_FILE && ok()) {
            // Past the last HDU: said as the file's count, not as CFITSIO's end of file.
            fits_clear_errmsg();
            _error.status = status;
            _error.message = current == 1 ? QStringLiteral("the file has 1 HDU")
                                          : QStringLiteral("the file has %1 HDUs").arg(current);
            return std::nullopt;
        }
        if (!fail(status, "move to HDU"))
            return std::nullopt;
    }
    // Backwards (or staying) passes only headers already checked on the way here.
    fits_movabs_hdu(handle(_file), hduNumber, &type, &status);
    if (!fail(status, "move to HDU"))
        return std::nullopt;
    return type;
}

int FitsFile::hduNumber() const {
    int number = 0;
    if (_file)
        fits_get_hdu_num(handle(_file), &number);
    return number;
}

bool FitsFile::isCompressedImage() {
    if (!_file || !ok())
        return false;
    int status = 0;
    const bool compressed = fits_is_compressed_image(handle(_file), &status) != 0;
    return fail(status, "HDU type") && compressed;
}

std::optional<QStringList> FitsFile::compressedImageHeader() {
    if (!_file || !ok())
        return std::nullopt;
    // The steps of fits_convert_hdr2str, taken one by one: CFITSIO copies the table's cards in their
    // order into a scratch header in memory, and when the image's own XTENSION card does not come
    // first there (as in files whose ZTENSION follows the other cards), closing that scratch file
    // fails after the text was made whole. That failure is the scratch file's, not the image's.
    // The scratch file is made in a buffer of ours, as large as the table's header from the start
    // and grown by as much again: a "mem://" file grows one block at a time, each by a realloc that
    // copies the whole header where realloc cannot move pages (under AddressSanitizer, and for
    // blocks glibc keeps on its heap), which made a header of 100,000 cards take minutes.
    int status = 0, records = 0, more = 0;
    fits_get_hdrspace(handle(_file), &records, &more, &status);
    if (!fail(status, "compressed image header"))
        return std::nullopt;
    size_t scratchBytes = size_t((int64_t(records) * kCardBytes / kBlockBytes + 4) * kBlockBytes);
    void *scratchBuffer = std::malloc(scratchBytes);
    const std::unique_ptr<void *, void (*)(void **)> ownedBuffer(&scratchBuffer,
                                                                 [](void **p) { std::free(*p); });
    if (!scratchBuffer)
        return std::nullopt;
    fitsfile *scratch = nullptr;
    fits_create_memfile(&scratch, &scratchBuffer, &scratchBytes, scratchBytes, std::realloc, &status);
    if (!fail(status, "compressed image header"))
        return std::nullopt;
    char *text = nullptr;
    int keys = 0;
    fits_img_decompress_header(handle(_file), scratch, &status);
    fits_hdr2str(scratch, 0, nullptr, 0, &text, &keys, &status);
    // Closing re-reads the scratch header, and CFITSIO then grows a memory file to hold the whole
    // data unit it declares, zeroed: 134 MB written for an 8192 x 8192 image whose cards are all we
    // want. With NAXIS 0 (after the text was taken) the scratch file declares no data.
    int emptyStatus = 0;
    fits_modify_key_lng(scratch, "NAXIS", 0, "&", &emptyStatus);
    int closeStatus = 0;
    fits_close_file(scratch, &closeStatus);
    fits_clear_errmsg();
    const std::unique_ptr<char, void (*)(void *)> owned(text, [](void *p) {
        int freeStatus = 0;
        fits_free_memory(p, &freeStatus);
    });
    if (!fail(status, "compressed image header") || !text)
        return std::nullopt;
    QStringList cards;
    const qsizetype length = qsizetype(std::strlen(text));
    for (qsizetype at = 0; at + 80 <= length; at += 80) {
        QByteArray card(text + at, 80);
        while (!card.isEmpty() && card.back() == ' ')
            card.chop(1);
        if (card == "END")
            break;
        cards.append(QString::fromLatin1(card));
    }
    return cards;
}

bool FitsFile::hduAddress(int64_t *headerStart, int64_t *dataStart, int64_t *dataEnd) {
    if (!_file || !ok())
        return false;
    LONGLONG head = 0, start = 0, end = 0;
    int status = 0;
    fits_get_hduaddrll(handle(_file), &head, &start, &end, &status);
    if (!fail(status, "HDU address"))
        return false;
    *headerStart = head;
    *dataStart = start;
    *dataEnd = end;
    return true;
}

int64_t FitsFile::logicalFileSize() const {
    if (!_file)
        return 0;
    return handle(_file)->Fptr->logfilesize;
}

std::optional<FitsFile::ImageParams> FitsFile::imageParams() {
    if (!_file || !ok())
        return std::nullopt;
    ImageParams params;
    LONGLONG axes[3] = {0, 0, 0};
    int status = 0;
    fits_get_img_paramll(handle(_file), 3, &params.bitpix, &params.naxis, axes, &status);
    if (!fail(status, "image parameters"))
        return std::nullopt;
    for (int i = 0; i < 3; ++i)
        params.axes[i] = axes[i];
    return params;
}

bool FitsFile::createImage(int bitpix, int naxis, const int64_t *axes) {
    if (!_file || !ok())
        return false;
    LONGLONG sizes[3] = {0, 0, 0};
    for (int i = 0; i < naxis && i < 3; ++i)
        sizes[i] = axes[i];
    int status = 0;
    errno = 0;
    fits_create_imgll(handle(_file), bitpix, naxis, sizes, &status);
    return fail(status, "create image");
}

QString FitsFile::compressedTilesProblem() {
    return QString::fromStdString(FitsTileDecoder::tilesProblem(_file));
}

bool FitsFile::checkCompressedTiles() {
    int hdu = 0;
    fits_get_hdu_num(handle(_file), &hdu);
    if (hdu == _tilesCheckedHdu)
        return true;
    int status = 0;
    const bool compressed = fits_is_compressed_image(handle(_file), &status) != 0;
    if (status == 0 && compressed) {
        if (const QString problem = compressedTilesProblem(); !problem.isEmpty()) {
            if (_error.status == 0) {
                _error.status = DamagedData;
                _error.message = QStringLiteral("damaged compressed image: %1").arg(problem);
            }
            return false;
        }
    }
    fits_clear_errmsg();
    _tilesCheckedHdu = hdu;
    return true;
}

bool FitsFile::readPixelsUShort(const int64_t *first, int64_t count, uint16_t *out, bool clipOverflow) {
    if (!_file || !ok() || !checkCompressedTiles())
        return false;
    LONGLONG start[3] = {first[0], first[1], first[2]};
    int anyNull = 0, status = 0;
    fits_read_pixll(handle(_file), TUSHORT, start, count, nullptr, out, &anyNull, &status);
    if (clipOverflow && status == NUM_OVERFLOW) {
        fits_clear_errmsg();
        status = 0;
    }
    return fail(status, "read pixels");
}

bool FitsFile::readPixelsDouble(const int64_t *first, int64_t count, double *out, double nullValue) {
    if (!_file || !ok() || !checkCompressedTiles())
        return false;
    LONGLONG start[3] = {first[0], first[1], first[2]};
    int anyNull = 0, status = 0;
    fits_read_pixll(handle(_file), TDOUBLE, start, count, &nullValue, out, &anyNull, &status);
    return fail(status, "read pixels");
}

bool FitsFile::writePixelsUShort(const int64_t *first, int64_t count, const uint16_t *pixels) {
    if (!_file || !ok())
        return false;
    LONGLONG start[3] = {first[0], first[1], first[2]};
    int status = 0;
    errno = 0;
    fits_write_pixll(handle(_file), TUSHORT, start, count, const_cast<uint16_t *>(pixels), &status);
    return fail(status, "write pixels");
}
