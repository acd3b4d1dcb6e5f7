#include "image/FitsFile.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <bzlib.h>
#include <fitsio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// CFITSIO's Rice decoders, as its internal header declares them; exported by the library but not
// by fitsio.h.
extern "C" {
int fits_rdecomp(unsigned char *c, int clen, unsigned int array[], int nx, int nblock);
int fits_rdecomp_short(unsigned char *c, int clen, unsigned short array[], int nx, int nblock);
int fits_rdecomp_byte(unsigned char *c, int clen, unsigned char array[], int nx, int nblock);
}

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
    // The value text of the first card with this keyword (a quoted string keeps its quotes, a
    // comment is left out), for the keywords a compressed image is described by; none when absent.
    // True when more than one card holds this keyword (CFITSIO then reads whichever its search
    // meets first from where its last read stopped).
    bool repeated(const QByteArray &keyword) const { return _repeated.contains(keyword); }
    std::optional<QByteArray> value(const QByteArray &keyword) const {
        const auto found = _values.constFind(keyword);
        return found == _values.constEnd() ? std::nullopt : std::optional<QByteArray>(*found);
    }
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
                keep(keyword, value.left(i + 1));
                return;
            }
            return refuse("a quoted value runs past the end of its card");
        }
        const qsizetype slash = value.indexOf('/');
        keep(keyword, (slash < 0 ? value : value.left(slash)).trimmed());
        if (isColumnKeyword(keyword) && (slash < 0 ? value : value.left(slash)).trimmed().size() > 68)
            refuse("an unquoted column value is longer than 68 characters");
    }

    // CFITSIO reads the first card of a keyword; only the keywords that describe a tile-compressed
    // image and the table that holds it are kept.
    void keep(const QByteArray &keyword, const QByteArray &value) {
        const QByteArray name = keyword.trimmed();
        if (!name.startsWith('Z') && name != "XTENSION" && name != "NAXIS1" && name != "NAXIS2")
            return;
        if (_values.contains(name))
            _repeated.insert(name);
        else
            _values.insert(name, value);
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
    QHash<QByteArray, QByteArray> _values;
    QSet<QByteArray> _repeated; // kept keywords met on more than one card
    int64_t _seen = 0;
    Verdict _verdict = Verdict::More;
    const char *_problem = "";
};

// A card's value as a whole number: an optional sign and at most 18 digits, nothing else. CFITSIO
// would also take a quoted number or a fraction (cutting 0.5 to 0), which no writer of compressed
// images uses.
std::optional<int64_t> wholeNumber(const std::optional<QByteArray> &text) {
    if (!text || text->isEmpty())
        return std::nullopt;
    const qsizetype sign = (text->front() == '+' || text->front() == '-') ? 1 : 0;
    if (text->size() == sign || text->size() - sign > 18)
        return std::nullopt;
    for (qsizetype i = sign; i < text->size(); ++i) {
        if ((*text)[i] < '0' || (*text)[i] > '9')
            return std::nullopt;
    }
    return text->toLongLong();
}

// A quoted value's text, less its quotes and trailing blanks; an unquoted value as it stands.
QByteArray unquoted(const QByteArray &value) {
    if (value.size() < 2 || !value.startsWith('\''))
        return value;
    QByteArray text = value.mid(1, value.size() - 2).replace("''", "'");
    while (text.endsWith(' '))
        text.chop(1);
    return text;
}

constexpr int kMaxCompressedAxes = 6; // the most CFITSIO compresses
// A tile's pixels, as CFITSIO multiplies its ZTILEn; more than an image we would read.
constexpr int64_t kMaxTilePixels = int64_t(1) << 28;
constexpr int64_t kMaxAxis = std::numeric_limits<int32_t>::max();

// CFITSIO takes a binary table whose ZIMAGE card is T for a tile-compressed image and, when it moves
// to it, computes the tile grid from the compression cards as they stand: a tile size of 0 divides
// by zero and kills the process, a negative or enormous one overflows its sizes. So the cards are
// checked first: the algorithm known, ZBITPIX a FITS sample type, 1 to 6 axes of at least one pixel,
// every tile size present a whole number of at least 1, a tile of at most 2^28 pixels, and as many
// table rows as tiles. Empty when CFITSIO may read the header; otherwise why not.
QString compressedImageProblem(const HeaderScan &scan) {
    const std::optional<QByteArray> zimage = scan.value("ZIMAGE");
    const QByteArray table = unquoted(scan.value("XTENSION").value_or(QByteArray()));
    if (!zimage || *zimage == "F" || (table != "BINTABLE" && table != "A3DTABLE" && table != "3DTABLE"))
        return {};
    if (*zimage != "T")
        return QStringLiteral("its ZIMAGE card is neither T nor F");
    QByteArrayList used{"ZIMAGE", "ZCMPTYPE", "ZBITPIX", "ZNAXIS", "NAXIS2"};
    for (int n = 1; n <= kMaxCompressedAxes; ++n)
        used << "ZNAXIS" + QByteArray::number(n) << "ZTILE" + QByteArray::number(n);
    for (const QByteArray &keyword : std::as_const(used)) {
        if (scan.repeated(keyword))
            return QStringLiteral("its %1 card appears more than once").arg(QString::fromLatin1(keyword));
    }
    static const QByteArrayList kAlgorithms{"RICE_1",      "RICE_ONE", "GZIP_1",  "GZIP_2",
                                            "HCOMPRESS_1", "PLIO_1",   "BZIP2_1", "NOCOMPRESS"};
    const std::optional<QByteArray> algorithm = scan.value("ZCMPTYPE");
    if (!algorithm || !algorithm->startsWith('\'') || !kAlgorithms.contains(unquoted(*algorithm).toUpper()))
        return QStringLiteral("its ZCMPTYPE names no known compression (%1)")
            .arg(QString::fromLatin1(algorithm.value_or("missing")));
    const std::optional<int64_t> bitpix = wholeNumber(scan.value("ZBITPIX"));
    if (!bitpix ||
        (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != 64 && *bitpix != -32 && *bitpix != -64))
        return QStringLiteral("its ZBITPIX is not a FITS sample type");
    const std::optional<int64_t> axes = wholeNumber(scan.value("ZNAXIS"));
    if (!axes || *axes < 1 || *axes > kMaxCompressedAxes)
        return QStringLiteral("its ZNAXIS is not a number of axes from 1 to %1").arg(kMaxCompressedAxes);
    const std::optional<int64_t> rows = wholeNumber(scan.value("NAXIS2"));
    if (!rows || *rows < 0)
        return QStringLiteral("its NAXIS2 is not a number of rows");
    int64_t tiles = 1, tilePixels = 1;
    for (int n = 1; n <= *axes; ++n) {
        const QByteArray axisKey = "ZNAXIS" + QByteArray::number(n);
        const QByteArray tileKey = "ZTILE" + QByteArray::number(n);
        const std::optional<int64_t> axis = wholeNumber(scan.value(axisKey));
        if (!axis || *axis < 1 || *axis > kMaxAxis)
            return QStringLiteral("its %1 is not an axis length from 1 to %2")
                .arg(QString::fromLatin1(axisKey))
                .arg(kMaxAxis);
        // Without its card a tile spans the first axis and one pixel of every other.
        const std::optional<QByteArray> tileText = scan.value(tileKey);
        const std::optional<int64_t> tile = tileText ? wholeNumber(tileText) : (n == 1 ? axis : 1);
        if (!tile || *tile < 1 || *tile > kMaxAxis)
            return QStringLiteral("its %1 is %2, not a tile size from 1 to %3")
                .arg(QString::fromLatin1(tileKey), QString::fromLatin1(tileText.value_or(QByteArray())))
                .arg(kMaxAxis);
        tilePixels *= *tile;
        if (tilePixels > kMaxTilePixels)
            return QStringLiteral("its tiles are larger than %1 pixels").arg(kMaxTilePixels);
        const int64_t across = (*axis + *tile - 1) / *tile;
        if (tiles > *rows / across) {
            tiles = -1; // more tiles than rows
            break;
        }
        tiles *= across;
    }
    if (tiles != *rows)
        return QStringLiteral("its table holds %1 rows, not one for each tile").arg(*rows);
    return {};
}

// Unpacks one GZIP tile of `count` bytes at `at` (from the HDU's data start) without keeping what it
// unpacks; null when it ends whole within `limit` bytes, otherwise why not. Streams are in gzip form
// as CFITSIO reads them.
const char *gzipTileProblem(fitsfile *f, int64_t at, int64_t count, int64_t limit,
                            std::vector<unsigned char> &packed) {
    if (count > std::numeric_limits<unsigned>::max())
        return "is too large";
    packed.resize(size_t(count));
    int status = 0;
    if (fits_read_ext(f, at, count, packed.data(), &status)) {
        fits_clear_errmsg();
        return "cannot be read";
    }
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return "cannot be unpacked";
    std::array<unsigned char, kChunkBytes> out;
    stream.next_in = packed.data();
    stream.avail_in = unsigned(count);
    int64_t unpacked = 0;
    int result = Z_OK;
    while (result == Z_OK && unpacked <= limit) {
        stream.next_out = out.data();
        stream.avail_out = unsigned(out.size());
        result = inflate(&stream, Z_NO_FLUSH);
        unpacked += int64_t(out.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    if (unpacked > limit)
        return "unpacks to more bytes than its pixels";
    return result == Z_STREAM_END ? nullptr : "is damaged";
}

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
    return compressedImageProblem(scan);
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
    // The steps of fits_convert_hdr2str, taken one by one: CFITSIO copies the table's cards in their
    // order into a scratch header in memory, and when the image's own XTENSION card does not come
    // first there (as in files whose ZTENSION follows the other cards), closing that scratch file
    // fails after the text was made whole. That failure is the scratch file's, not the image's.
    fitsfile *scratch = nullptr;
    int status = 0;
    fits_create_file(&scratch, "mem://", &status);
    if (!fail(status, "compressed image header"))
        return std::nullopt;
    char *text = nullptr;
    int keys = 0;
    fits_img_decompress_header(handle(_file), scratch, &status);
    fits_hdr2str(scratch, 0, nullptr, 0, &text, &keys, &status);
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
    fitsfile *const f = handle(_file);
    FITSfile *const shared = f->Fptr;
    LONGLONG head = 0, start = 0, end = 0;
    int status = 0;
    if (fits_get_hduaddrll(f, &head, &start, &end, &status)) {
        fits_clear_errmsg();
        return QStringLiteral("its place in the file is unknown");
    }
    LONGLONG pcount = 0;
    if (fits_read_key_lnglng(f, "PCOUNT", &pcount, nullptr, &status)) {
        fits_clear_errmsg();
        return QStringLiteral("its heap size is unknown");
    }
    const int64_t rows = shared->numrows;
    const int64_t heapStart = start + shared->heapstart;
    // The heap ends where the table's data unit does by its header (NAXIS1 x NAXIS2 + PCOUNT), and
    // no later than the whole blocks the file really holds (CFITSIO reads nothing of a block cut short).
    const int64_t heapEnd = std::min<int64_t>(start + shared->rowlength * rows + pcount,
                                              logicalFileSize() / kBlockBytes * kBlockBytes);
    if (heapEnd < heapStart)
        return QStringLiteral("its heap lies outside the data the file holds");
    const bool rice = shared->compress_type == RICE_1;
    if (rice && (shared->rice_blocksize < 1 || shared->rice_blocksize > 1024))
        return QStringLiteral("its Rice block size %1 is not from 1 to 1024").arg(shared->rice_blocksize);

    // Tiles are numbered as the table's rows, the first axis fastest; a tile at an image edge
    // holds only the pixels inside the image.
    auto tilePixels = [&](int64_t row) {
        int64_t pixels = 1, index = row - 1;
        for (int k = 0; k < shared->zndim; ++k) {
            const int64_t tile = shared->tilesize[k], axis = shared->znaxis[k];
            const int64_t across = (axis + tile - 1) / tile;
            const int64_t first = (index % across) * tile;
            index /= across;
            pixels *= std::min(tile, axis - first);
        }
        return pixels;
    };

    std::vector<unsigned char> packed;
    std::vector<unsigned char> pixels;
    for (const int column : {shared->cn_compressed, shared->cn_gzip_data, shared->cn_uncompressed}) {
        if (column <= 0)
            continue;
        int type = 0;
        LONGLONG repeat = 0, width = 0;
        fits_get_coltypell(f, column, &type, &repeat, &width, &status);
        if (status || type >= 0) {
            fits_clear_errmsg();
            return QStringLiteral("its column %1 holds no tiles").arg(column);
        }
        // Bytes of one element of a variable-length array: B 1, I 2, J and E 4, K and D 8.
        const int64_t element = -type == TBYTE                             ? 1
                                : -type == TSHORT                          ? 2
                                : (-type == TLONGLONG || -type == TDOUBLE) ? 8
                                                                           : 4;
        for (int64_t row = 1; row <= rows; ++row) {
            LONGLONG count = 0, offset = 0;
            fits_read_descriptll(f, column, row, &count, &offset, &status);
            if (status) {
                fits_clear_errmsg();
                return QStringLiteral("the place of tile %1 cannot be read").arg(row);
            }
            if (count == 0)
                continue;
            if (count < 0 || offset < 0 || count > (heapEnd - heapStart) / element ||
                offset > heapEnd - heapStart - count * element)
                return QStringLiteral("tile %1 lies outside the data the file holds").arg(row);
            const bool gzip = column == shared->cn_gzip_data ||
                              (column == shared->cn_compressed &&
                               (shared->compress_type == GZIP_1 || shared->compress_type == GZIP_2));
            if (gzip) {
                // CFITSIO unpacks a GZIP tile into a buffer of the tile's size and, while the stream
                // goes on, grows it 28800 bytes at a time, copying it whole each time: a few kilobytes
                // of zeros take minutes. A stream that unpacks to more than the tile's pixels, or is
                // damaged, is refused here (CFITSIO would also lose its buffer on a damaged one).
                const int64_t limit = tilePixels(row) * (std::abs(shared->zbitpix) / 8);
                if (const char *problem =
                        gzipTileProblem(f, heapStart + offset - start, count, limit, packed))
                    return QStringLiteral("tile %1 %2").arg(row).arg(QString::fromLatin1(problem));
                continue;
            }
            if (!rice || column != shared->cn_compressed)
                continue;
            // CFITSIO's Rice decoder checks its place in the packed bytes only at the end of each
            // block, and within a damaged block it reads on past them, as far as the bytes after
            // them let it. So each tile is decoded once here from a copy followed by bytes of all
            // ones, which end every code within a byte: a damaged tile stops in that padding and
            // the decoder says so, before the library decodes it from its own buffer.
            const int64_t need = tilePixels(row);
            const int64_t padding = 8 * int64_t(shared->rice_blocksize) + 64;
            if (count > std::numeric_limits<int>::max() - padding ||
                need > std::numeric_limits<int>::max() / 4)
                return QStringLiteral("tile %1 is too large").arg(row);
            packed.assign(size_t(count + padding), 0xff);
            if (fits_read_ext(f, heapStart + offset - start, count, packed.data(), &status)) {
                fits_clear_errmsg();
                return QStringLiteral("tile %1 cannot be read").arg(row);
            }
            pixels.resize(size_t(need) * 4);
            const int bytes = shared->rice_bytepix;
            const int result =
                bytes == 1 ? fits_rdecomp_byte(packed.data(), int(count), pixels.data(), int(need),
                                               shared->rice_blocksize)
                : bytes == 2
                    ? fits_rdecomp_short(packed.data(), int(count),
                                         reinterpret_cast<unsigned short *>(pixels.data()), int(need),
                                         shared->rice_blocksize)
                    : fits_rdecomp(packed.data(), int(count), reinterpret_cast<unsigned int *>(pixels.data()),
                                   int(need), shared->rice_blocksize);
            fits_clear_errmsg();
            if (result != 0)
                return QStringLiteral("tile %1 is damaged").arg(row);
        }
    }
    return {};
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
