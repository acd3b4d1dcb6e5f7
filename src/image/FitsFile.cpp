#include "image/FitsFile.h"

#include <QFile>

#include <bzlib.h>
#include <fitsio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {
fitsfile *handle(void *file) {
    return static_cast<fitsfile *>(file);
}

constexpr int64_t kBlockBytes = 2880;
constexpr int64_t kCardBytes = 80;
// A header beyond this (ten thousand blocks, about 29 MB) is refused rather than scanned on.
constexpr int64_t kMaxHeaderBytes = 10000 * kBlockBytes;
constexpr qint64 kChunkBytes = 64 * 1024;

// CFITSIO's statuses for a failed system call opening, creating, writing or closing the file; errno
// then holds the cause.
bool fitsStatusFromSystemCall(int status) {
    return status == FILE_NOT_OPENED || status == FILE_NOT_CREATED || status == WRITE_ERROR ||
           status == FILE_NOT_CLOSED;
}

// Looks at header cards as they arrive, before CFITSIO parses them. FITS header text is printable
// ASCII and a quoted string closes on its own card: a card breaking either rule may abort CFITSIO,
// so the header is refused. An unquoted value may fill the whole value field (70 characters, a
// long integer for instance), which CFITSIO reads, except in a table's column keywords (TTYPEn,
// TFORMn...): CFITSIO copies those into a column's own buffers when it opens the table and aborts
// on one longer than 68 characters. So is a header that cannot be read whole up to its END
// card, since CFITSIO would parse whatever its buffer held in place of the missing bytes.
class HeaderScan {
public:
    enum class Verdict { More, Safe, Malformed };

    Verdict feed(const char *bytes, int64_t size) {
        for (int64_t at = 0; at < size && _verdict == Verdict::More;) {
            const int64_t take = std::min(size - at, kCardBytes - int64_t(_card.size()));
            _card.append(bytes + at, qsizetype(take));
            at += take;
            if (_card.size() == kCardBytes) {
                checkCard();
                _card.clear();
                _seen += kCardBytes;
                if (_verdict == Verdict::More && _seen >= kMaxHeaderBytes)
                    refuse("it is longer than 10000 blocks");
            }
        }
        return _verdict;
    }
    // No more bytes: a header still without its END card cannot be read whole.
    Verdict finish() {
        if (_verdict == Verdict::More)
            refuse("it ends before its END card");
        return _verdict;
    }
    void readFailed() { refuse("it cannot be read whole"); }
    Verdict verdict() const { return _verdict; }
    // Why the header was refused; empty unless the verdict is Malformed.
    const char *problem() const { return _problem; }

private:
    void refuse(const char *problem) {
        if (_verdict == Verdict::More) {
            _verdict = Verdict::Malformed;
            _problem = problem;
        }
    }

    void checkCard() {
        for (char c : _card) {
            if (c < 32 || c > 126)
                return refuse("a card holds a byte outside printable ASCII");
        }
        if (_card.startsWith("END") && _card.mid(3).trimmed().isEmpty()) {
            _verdict = Verdict::Safe;
            return;
        }
        // CFITSIO reads no value from commentary cards, whatever follows their keyword.
        const QByteArray keyword = _card.left(8);
        if (_card.mid(8, 2) != "= " || keyword == "COMMENT " || keyword == "HISTORY " ||
            keyword == "        ")
            return;
        const QByteArray value = _card.mid(10).trimmed();
        if (value.startsWith('\'')) {
            // A doubled quote stands for one quote inside the string.
            for (qsizetype i = 1; i < value.size(); ++i) {
                if (value[i] != '\'')
                    continue;
                if (i + 1 < value.size() && value[i + 1] == '\'') {
                    ++i;
                    continue;
                }
                return;
            }
            return refuse("a quoted value runs past the end of its card");
        }
        const qsizetype slash = value.indexOf('/');
        if (isColumnKeyword(keyword) && (slash < 0 ? value : value.left(slash)).trimmed().size() > 68)
            refuse("an unquoted column value is longer than 68 characters");
    }

    // "T", two to five capitals and the column number: the keywords that describe a table column.
    static bool isColumnKeyword(const QByteArray &keyword) {
        const QByteArray name = keyword.trimmed();
        qsizetype letters = 1;
        while (letters < name.size() && name[letters] >= 'A' && name[letters] <= 'Z')
            ++letters;
        if (!name.startsWith('T') || letters < 3 || letters > 6 || letters == name.size())
            return false;
        for (qsizetype i = letters; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9')
                return false;
        }
        return true;
    }

    QByteArray _card;
    int64_t _seen = 0;
    Verdict _verdict = Verdict::More;
    const char *_problem = "";
};

// What one decompression step left the stream in.
enum class Step { More, End, Damaged };

// Feeds the decompressed start of a compressed file to the scan until it has a verdict; `step`
// decompresses what it can of the stream's input into its output. False when the data is damaged
// or cut short before the verdict: CFITSIO would trust such a stream's size field (a few bytes of
// garbage can ask for gigabytes), so it is refused here.
template <typename Stream, typename Decompress>
bool scanDecompressed(QFile &file, HeaderScan &scan, Stream &stream, Decompress step) {
    std::vector<char> in(kChunkBytes), out(kChunkBytes);
    while (scan.verdict() == HeaderScan::Verdict::More) {
        if (stream.avail_in == 0) {
            const qint64 got = file.read(in.data(), kChunkBytes);
            if (got <= 0)
                return false;
            stream.next_in = reinterpret_cast<decltype(stream.next_in)>(in.data());
            stream.avail_in = unsigned(got);
        }
        stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out.data());
        stream.avail_out = unsigned(out.size());
        const Step result = step(stream);
        scan.feed(out.data(), int64_t(out.size() - stream.avail_out));
        // Data that ends before the END card leaves the verdict to the scan's finish().
        if (result != Step::More)
            return result == Step::End || scan.verdict() != HeaderScan::Verdict::More;
    }
    return true;
}

bool scanGzip(QFile &file, HeaderScan &scan) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return false;
    const bool intact = scanDecompressed(file, scan, stream, [](z_stream &s) {
        const int result = inflate(&s, Z_NO_FLUSH);
        return result == Z_STREAM_END                    ? Step::End
               : result == Z_OK || result == Z_BUF_ERROR ? Step::More
                                                         : Step::Damaged;
    });
    inflateEnd(&stream);
    return intact;
}

bool scanBzip2(QFile &file, HeaderScan &scan) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        return false;
    const bool intact = scanDecompressed(file, scan, stream, [](bz_stream &s) {
        const int result = BZ2_bzDecompress(&s);
        return result == BZ_STREAM_END ? Step::End : result == BZ_OK ? Step::More : Step::Damaged;
    });
    BZ2_bzDecompressEnd(&stream);
    return intact;
}

// Extensions are numbered as a path's "[n]" suffix numbers them (HDU 2 is extension 1).
QString malformedHeaderText(int hdu, const QString &problem) {
    const QString which =
        hdu <= 1 ? QStringLiteral("primary header") : QStringLiteral("header of extension %1").arg(hdu - 1);
    return QStringLiteral("malformed %1: %2").arg(which, problem);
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
    if (magic.startsWith("\x1f\x8b") || magic.startsWith("BZh")) {
        if (!(magic.startsWith("BZh") ? scanBzip2(file, scan) : scanGzip(file, scan)))
            return malformedHeaderText(1,
                                       QStringLiteral("the compressed data is damaged before its END card"));
    } else if (magic.startsWith('\x1f')) {
        return QStringLiteral("compressed in a form whose header cannot be checked before reading");
    } else {
        std::vector<char> chunk(kChunkBytes);
        while (scan.verdict() == HeaderScan::Verdict::More) {
            const qint64 got = file.read(chunk.data(), kChunkBytes);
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
    : _file(std::exchange(other._file, nullptr)), _error(std::move(other._error)) {}

FitsFile &FitsFile::operator=(FitsFile &&other) noexcept {
    if (this != &other) {
        if (_file) {
            int status = 0;
            fits_close_file(handle(_file), &status);
        }
        _file = std::exchange(other._file, nullptr);
        _error = std::move(other._error);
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
    return scan.finish() == HeaderScan::Verdict::Malformed ? QString::fromLatin1(scan.problem()) : QString();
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
        if (!fail(status, "move to HDU"))
            return std::nullopt;
    }
    // Backwards (or staying) passes only headers already checked on the way here.
    fits_movabs_hdu(handle(_file), hduNumber, &type, &status);
    if (!fail(status, "move to HDU"))
        return std::nullopt;
    return type;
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
    char *text = nullptr;
    int keys = 0, status = 0;
    fits_convert_hdr2str(handle(_file), 0, nullptr, 0, &text, &keys, &status);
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

bool FitsFile::readPixelsUShort(const int64_t *first, int64_t count, uint16_t *out, bool clipOverflow) {
    if (!_file || !ok())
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
    if (!_file || !ok())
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
