#include "image/FitsFile.h"

#include "image/FitsDecoderProcess.h"
#include "image/decoder/FitsTileDecoder.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <bzlib.h>
#include <fitsio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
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
    // The value text of the first card with this keyword (a quoted string keeps its quotes, a
    // comment is left out), for the keywords a compressed image is described by; none when absent.
    // True when more than one card holds this keyword (CFITSIO then reads whichever its search
    // meets first from where its last read stopped).
    bool repeated(const QByteArray &keyword) const { return _repeated.contains(keyword); }
    const QSet<QByteArray> &repeatedKeywords() const { return _repeated; }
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
        const QByteArray first8 = _card.left(8);
        if (first8 == "COMMENT " || first8 == "HISTORY " || first8 == "        " || first8 == "CONTINUE" ||
            _card.startsWith("HIERARCH "))
            return;
        // CFITSIO's keyword is what comes before the first blank or '=', matched whatever its case;
        // its value follows "= " in columns 9 and 10 or, failing that, the first '=' of the card.
        const bool standard = _card.mid(8, 2) == "= ";
        const qsizetype equals = standard ? 8 : _card.indexOf('=');
        if (equals < 0)
            return;
        qsizetype nameLength = 0;
        while (nameLength < _card.size() && _card[nameLength] != ' ' && _card[nameLength] != '=')
            ++nameLength;
        const QByteArray keyword = _card.left(nameLength).toUpper();
        const QByteArray value = _card.mid(equals + 1).trimmed();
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
            if (standard)
                return refuse("a quoted value runs past the end of its card");
            return;
        }
        const qsizetype slash = value.indexOf('/');
        keep(keyword, (slash < 0 ? value : value.left(slash)).trimmed());
        if (standard && isColumnKeyword(keyword) &&
            (slash < 0 ? value : value.left(slash)).trimmed().size() > 68)
            refuse("an unquoted column value is longer than 68 characters");
    }

    // CFITSIO reads the first card of a keyword (in upper case, as it matches them); every keyword is
    // kept, and whether it was met again.
    void keep(const QByteArray &name, const QByteArray &value) {
        if (_values.contains(name))
            _repeated.insert(name);
        else
            _values.insert(name, value);
    }

    // "T", two to five capitals and the column number: the keywords that describe a table column.
    static bool isColumnKeyword(const QByteArray &name) {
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

// A card's value as a finite number, as CFITSIO reads a floating-point value (a D exponent as an E
// one); none for text, a logical or anything else.
std::optional<double> realNumber(const std::optional<QByteArray> &text) {
    if (!text || text->isEmpty() || text->startsWith('\'') || text->size() > 40)
        return std::nullopt;
    QByteArray copy = *text;
    copy.replace('D', 'E').replace('d', 'e');
    bool ok = false;
    const double value = copy.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// TFORMn of a variable-length column: "1PB", "PI(1024)", "1QB"... The element letter when the form is
// one, else 0.
char variableElement(const QByteArray &form) {
    const QByteArray text = unquoted(form).trimmed().toUpper();
    qsizetype at = 0;
    if (at < text.size() && (text[at] == '0' || text[at] == '1'))
        ++at;
    if (at + 1 >= text.size() || (text[at] != 'P' && text[at] != 'Q'))
        return 0;
    const char element = text[at + 1];
    const QByteArray rest = text.mid(at + 2);
    if (!rest.isEmpty() && !(rest.startsWith('(') && rest.endsWith(')')))
        return 0;
    return element;
}

constexpr int kMaxCompressedAxes = 6; // the most CFITSIO compresses
// A tile's pixels, as CFITSIO multiplies its ZTILEn; more than an image we would read.
constexpr int64_t kMaxTilePixels = int64_t(1) << 28;
constexpr int64_t kMaxAxis = std::numeric_limits<int32_t>::max();
// The most bytes of image a compressed file may claim for each byte it holds: about zlib's largest
// ratio (a stream of one repeated byte unpacks about 1030 times). No sound file claims more; a
// file of kilobytes that claims gigabytes is refused before anything is sized from its claim.
constexpr int64_t kMaxClaimPerFileByte = 1100;

// CFITSIO takes a binary table whose ZIMAGE card is T for a tile-compressed image and, when it moves
// to it, reads the compression cards as they stand and computes its tile grid and buffers from them:
// a tile size of 0 or a Rice block size of 0 divides by zero and kills the process, a negative or
// enormous one overflows its sizes, and the decoders later trust the rest. So every card CFITSIO
// reads is checked first, as CFITSIO finds it (keywords whatever their case; none repeated):
// - the algorithm named exactly as CFITSIO knows it (upper case), ZBITPIX a sample type (not 64-bit
//   integers, which CFITSIO does not compress), ZNAXIS 1 to 6 and every ZNAXISn and ZTILEn a plain
//   whole number of at least 1, a tile of at most 2^28 pixels and one table row per tile;
// - the size the image claims, at most kMaxClaimPerFileByte times the file's bytes;
// - the table's COMPRESSED_DATA column a variable-length array of bytes (of 16-bit words for PLIO),
//   GZIP_COMPRESSED_DATA of bytes, ZSCALE, ZZERO and ZBLANK columns of numbers;
// - floating-point samples quantised (ZSCALE or ZZERO columns) unless GZIP holds them as they are;
// - Rice's ZVAL1 (block size, read whatever ZNAME1 says) 1 to 1024 and ZVAL2 (bytes a pixel, unless
//   ZNAME2 is NOISEBIT) those of ZBITPIX; HCOMPRESS's ZVAL1 (scale) a number of at least 0, ZVAL2
//   (smoothing) 0 or 1;
// - ZQUANTIZ a method CFITSIO knows, ZDITHER0 1 to 10000 (CFITSIO indexes its table of random
//   numbers with it), ZBLANK and BLANK 32-bit whole numbers, ZSCALE, ZZERO, BSCALE and BZERO numbers.
// Empty when CFITSIO may read the header; otherwise why not.
QString compressedImageProblem(const HeaderScan &scan, int64_t fileBytes) {
    const std::optional<QByteArray> zimage = scan.value("ZIMAGE");
    const QByteArray table = unquoted(scan.value("XTENSION").value_or(QByteArray()));
    if (!zimage || *zimage == "F" || (table != "BINTABLE" && table != "A3DTABLE" && table != "3DTABLE"))
        return {};
    if (*zimage != "T")
        return QStringLiteral("its ZIMAGE card is neither T nor F");
    QList<QByteArray> repeated = scan.repeatedKeywords().values();
    std::sort(repeated.begin(), repeated.end());
    for (const QByteArray &keyword : std::as_const(repeated)) {
        static const QByteArrayList kTableCards{"NAXIS1", "NAXIS2", "PCOUNT", "TFIELDS",
                                                "BLANK",  "BSCALE", "BZERO"};
        if (keyword.startsWith('Z') || kTableCards.contains(keyword) || keyword.startsWith("TTYPE") ||
            keyword.startsWith("TFORM"))
            return QStringLiteral("its %1 card appears more than once").arg(QString::fromLatin1(keyword));
    }
    static const QByteArrayList kAlgorithms{"RICE_1", "RICE_ONE",    "GZIP_1",
                                            "GZIP_2", "HCOMPRESS_1", "PLIO_1"};
    const std::optional<QByteArray> algorithmText = scan.value("ZCMPTYPE");
    const QByteArray algorithm =
        algorithmText && algorithmText->startsWith('\'') ? unquoted(*algorithmText) : QByteArray();
    if (!kAlgorithms.contains(algorithm))
        return QStringLiteral(
                   "its ZCMPTYPE names no compression CFITSIO decodes (%1; names are in upper case)")
            .arg(QString::fromLatin1(algorithmText.value_or("missing")));
    const bool rice = algorithm.startsWith("RICE"), plio = algorithm == "PLIO_1",
               hcompress = algorithm == "HCOMPRESS_1", gzip = algorithm.startsWith("GZIP");
    const std::optional<int64_t> bitpix = wholeNumber(scan.value("ZBITPIX"));
    if (!bitpix || (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != -32 && *bitpix != -64))
        return QStringLiteral("its ZBITPIX is not a sample type of a compressed image");
    const std::optional<int64_t> axes = wholeNumber(scan.value("ZNAXIS"));
    if (!axes || *axes < 1 || *axes > kMaxCompressedAxes)
        return QStringLiteral("its ZNAXIS is not a number of axes from 1 to %1").arg(kMaxCompressedAxes);
    const std::optional<int64_t> rows = wholeNumber(scan.value("NAXIS2"));
    if (!rows || *rows < 0)
        return QStringLiteral("its NAXIS2 is not a number of rows");
    int64_t tiles = 1, tilePixels = 1;
    // The image's bytes as it claims them, compared with the file's as they grow.
    const int64_t claimLimit = std::max<int64_t>(fileBytes, 0) * kMaxClaimPerFileByte;
    int64_t claimed = std::abs(*bitpix) / 8;
    for (int n = 1; n <= *axes; ++n) {
        const QByteArray axisKey = "ZNAXIS" + QByteArray::number(n);
        const QByteArray tileKey = "ZTILE" + QByteArray::number(n);
        const std::optional<int64_t> axis = wholeNumber(scan.value(axisKey));
        if (!axis || *axis < 1 || *axis > kMaxAxis)
            return QStringLiteral("its %1 is not an axis length from 1 to %2")
                .arg(QString::fromLatin1(axisKey))
                .arg(kMaxAxis);
        if (claimed > claimLimit / *axis)
            return QStringLiteral("it claims an image of more than %1 bytes from a file of %2 bytes")
                .arg(claimLimit)
                .arg(fileBytes);
        claimed *= *axis;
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

    // The table's columns, found by name whatever its case, as CFITSIO finds them.
    const std::optional<int64_t> fields = wholeNumber(scan.value("TFIELDS"));
    QHash<QByteArray, QByteArray> forms; // column name (upper case) -> its TFORM
    for (int64_t n = 1; fields && n <= std::min<int64_t>(*fields, 999); ++n) {
        const std::optional<QByteArray> name = scan.value("TTYPE" + QByteArray::number(n));
        if (name && !forms.contains(unquoted(*name).toUpper()))
            forms.insert(unquoted(*name).toUpper(), scan.value("TFORM" + QByteArray::number(n)).value_or(""));
    }
    if (!forms.contains("COMPRESSED_DATA"))
        return QStringLiteral("its table has no COMPRESSED_DATA column");
    const char element = variableElement(forms.value("COMPRESSED_DATA"));
    if (element != (plio ? 'I' : 'B'))
        return QStringLiteral("its COMPRESSED_DATA column (%1) is not one of %2")
            .arg(QString::fromLatin1(forms.value("COMPRESSED_DATA")),
                 plio ? QStringLiteral("16-bit words for PLIO") : QStringLiteral("bytes"));
    if (forms.contains("GZIP_COMPRESSED_DATA") && variableElement(forms.value("GZIP_COMPRESSED_DATA")) != 'B')
        return QStringLiteral("its GZIP_COMPRESSED_DATA column is not one of bytes");
    for (const char *column : {"ZSCALE", "ZZERO", "ZBLANK"}) {
        if (!forms.contains(column))
            continue;
        const QByteArray form = unquoted(forms.value(column)).trimmed().toUpper();
        static const QByteArrayList kNumbers{"D", "1D", "E", "1E", "J", "1J", "I", "1I", "K", "1K"};
        if (!kNumbers.contains(form))
            return QStringLiteral("its %1 column (%2) does not hold one number a tile")
                .arg(QString::fromLatin1(column), QString::fromLatin1(form));
    }
    // Floating-point samples without quantisation are read by CFITSIO as GZIP's unpacked samples.
    const bool quantised = forms.contains("ZSCALE") || forms.contains("ZZERO");
    if (*bitpix < 0 && !quantised && !gzip)
        return QStringLiteral("its floating-point samples are not quantised (no ZSCALE or ZZERO column), "
                              "which only GZIP can hold");
    if (rice) {
        const std::optional<int64_t> block = wholeNumber(scan.value("ZVAL1"));
        if (!block || *block < 1 || *block > 1024)
            return QStringLiteral("its Rice block size (ZVAL1 %1) is not from 1 to 1024")
                .arg(QString::fromLatin1(scan.value("ZVAL1").value_or("missing")));
        const bool noiseBits = unquoted(scan.value("ZNAME2").value_or(QByteArray())) == "NOISEBIT";
        const std::optional<QByteArray> bytesText = noiseBits ? std::nullopt : scan.value("ZVAL2");
        const std::optional<int64_t> bytes = bytesText ? wholeNumber(bytesText) : std::optional<int64_t>(4);
        const int64_t want = *bitpix < 0 ? 4 : *bitpix / 8;
        if (!bytes || *bytes != want)
            return QStringLiteral("its Rice bytes a pixel (ZVAL2 %1) are not the %2 of its ZBITPIX %3")
                .arg(QString::fromLatin1(bytesText.value_or("missing, so 4")))
                .arg(want)
                .arg(*bitpix);
    } else if (hcompress) {
        const std::optional<double> scale = realNumber(scan.value("ZVAL1"));
        if (!scale || *scale < 0)
            return QStringLiteral("its HCOMPRESS scale (ZVAL1 %1) is not a number of at least 0")
                .arg(QString::fromLatin1(scan.value("ZVAL1").value_or("missing")));
        if (const std::optional<QByteArray> smoothText = scan.value("ZVAL2")) {
            const std::optional<int64_t> smooth = wholeNumber(smoothText);
            if (!smooth || *smooth < 0 || *smooth > 1)
                return QStringLiteral("its HCOMPRESS smoothing (ZVAL2 %1) is neither 0 nor 1")
                    .arg(QString::fromLatin1(*smoothText));
        }
    }
    if (const std::optional<QByteArray> method = scan.value("ZQUANTIZ")) {
        static const QByteArrayList kMethods{"NO_DITHER", "SUBTRACTIVE_DITHER_1", "SUBTRACTIVE_DITHER_2",
                                             "NONE"};
        if (!method->startsWith('\'') || !kMethods.contains(unquoted(*method)))
            return QStringLiteral("its ZQUANTIZ names no quantisation CFITSIO knows (%1)")
                .arg(QString::fromLatin1(*method));
    }
    if (const std::optional<QByteArray> seedText = scan.value("ZDITHER0")) {
        const std::optional<int64_t> seed = wholeNumber(seedText);
        if (!seed || *seed < 1 || *seed > 10000)
            return QStringLiteral("its ZDITHER0 %1 is not from 1 to 10000")
                .arg(QString::fromLatin1(*seedText));
    }
    for (const char *keyword : {"ZBLANK", "BLANK"}) {
        if (const std::optional<QByteArray> text = scan.value(keyword)) {
            const std::optional<int64_t> blank = wholeNumber(text);
            if (!blank || *blank < std::numeric_limits<int32_t>::min() ||
                *blank > std::numeric_limits<int32_t>::max())
                return QStringLiteral("its %1 %2 is not a 32-bit whole number")
                    .arg(QString::fromLatin1(keyword), QString::fromLatin1(*text));
        }
    }
    // The image's own header is made from the Z cards: CFITSIO sizes its data unit from them when it
    // closes the scratch file the header is made in (a ZPCOUNT of 2^31-1 grew it to gigabytes).
    if (const std::optional<QByteArray> text = scan.value("ZPCOUNT"); text && wholeNumber(text) != 0)
        return QStringLiteral("its ZPCOUNT %1 is not 0").arg(QString::fromLatin1(*text));
    if (const std::optional<QByteArray> text = scan.value("ZGCOUNT"); text && wholeNumber(text) != 1)
        return QStringLiteral("its ZGCOUNT %1 is not 1").arg(QString::fromLatin1(*text));
    if (const std::optional<QByteArray> text = scan.value("ZTENSION"); text && unquoted(*text) != "IMAGE")
        return QStringLiteral("its ZTENSION %1 is not IMAGE").arg(QString::fromLatin1(*text));
    for (const char *keyword : {"ZSCALE", "ZZERO", "BSCALE", "BZERO"}) {
        if (const std::optional<QByteArray> text = scan.value(keyword); text && !realNumber(text))
            return QStringLiteral("its %1 %2 is not a number")
                .arg(QString::fromLatin1(keyword), QString::fromLatin1(*text));
    }
    return {};
}

// The bytes a gzip or bzip2 file unzips to, as `gzip -dc` and `bzip2 -dc` give them: every member
// (gzip) or stream (bzip2) of the file, one after another, as one stream. The two forms differ only
// in the step that unzips, so both are judged by the same reader. A file may be split into members
// anywhere, between HDUs or inside one; reading only the first dropped the HDUs after it without a
// word. What follows the last member is no part of the stream: zeros (padding, which gzip and
// Python's gzip skip) are passed over, other bytes are said (trailingBytes()), as `gzip -dc` warns
// of them.
class Unzipper {
public:
    enum class Form { Gzip, Bzip2 };
    enum class Step {
        More,          // bytes given; more may follow
        End,           // the last member has ended, followed by nothing or by zeros
        Trailing,      // the last member has ended, followed by bytes that are not of its form
        CutShort,      // the file ends inside a member
        Damaged,       // the compressed data is not what its form allows
        ChecksumWrong, // a gzip member's bytes are all given, but its checksum or length does not match
        ReadFailed,    // the file could not be read (readError())
    };

    Unzipper(QFile &file, Form form) : _file(file), _form(form), _in(size_t(kChunkBytes)) {
        _running = start();
    }
    ~Unzipper() { stop(); }
    Unzipper(const Unzipper &) = delete;
    Unzipper &operator=(const Unzipper &) = delete;

    bool ready() const { return _running; }
    // Unzips into `out`, at most `capacity` bytes, `*got` of them given. Bytes come with every step,
    // the last one's included: a member's checksum is checked after all its bytes are given. The
    // bytes of one call are of one member: a call stops where its member ends, and the next member
    // begins with the next call (members() then counts it).
    Step next(char *out, int64_t capacity, int64_t *got) {
        *got = 0;
        if (_finished)
            return *_finished;
        if (std::exchange(_nextMember, false)) {
            stop();
            _running = start();
            if (!_running)
                return finish(Step::Damaged);
            ++_members;
        }
        while (*got < capacity) {
            if (_inLeft == 0 && !fill(1))
                return finish(_readError.isEmpty() ? Step::CutShort : Step::ReadFailed);
            int64_t consumed = 0, produced = 0;
            const Step step = unzipStep(out + *got, capacity - *got, &consumed, &produced);
            _inAt += consumed;
            _inLeft -= consumed;
            *got += produced;
            if (step == Step::End) {
                // The member has ended: another may follow.
                const Step after = afterMember();
                return after == Step::More ? Step::More : finish(after);
            }
            if (step != Step::More)
                return finish(step);
            // No progress with input waiting and room to spare: the data goes nowhere.
            if (consumed == 0 && produced == 0 && _inLeft > 0)
                return finish(Step::Damaged);
        }
        return Step::More;
    }
    const QString &readError() const { return _readError; }
    // The bytes after the last member, when they are not of its form (Step::Trailing).
    int64_t trailingBytes() const { return _trailing; }
    // The members begun so far: the bytes of the last call are of member members().
    int members() const { return _members; }

private:
    bool start() {
        if (_form == Form::Gzip) {
            _gzip = z_stream{};
            return inflateInit2(&_gzip, 16 + MAX_WBITS) == Z_OK; // gzip wrapping only
        }
        _bzip2 = bz_stream{};
        return BZ2_bzDecompressInit(&_bzip2, 0, 0) == BZ_OK;
    }
    void stop() {
        if (!std::exchange(_running, false))
            return;
        if (_form == Form::Gzip)
            inflateEnd(&_gzip);
        else
            BZ2_bzDecompressEnd(&_bzip2);
    }
    Step finish(Step step) {
        _finished = step;
        return step;
    }

    // The one step in which the two forms differ.
    Step unzipStep(char *out, int64_t room, int64_t *consumed, int64_t *produced) {
        const unsigned inBytes = unsigned(_inLeft), outBytes = unsigned(room);
        if (_form == Form::Gzip) {
            _gzip.next_in = reinterpret_cast<Bytef *>(_in.data() + _inAt);
            _gzip.avail_in = inBytes;
            _gzip.next_out = reinterpret_cast<Bytef *>(out);
            _gzip.avail_out = outBytes;
            const int result = inflate(&_gzip, Z_NO_FLUSH);
            *consumed = inBytes - _gzip.avail_in;
            *produced = outBytes - _gzip.avail_out;
            if (result == Z_STREAM_END)
                return Step::End;
            if (result == Z_OK || result == Z_BUF_ERROR)
                return Step::More;
            // zlib's words for a member whose trailer does not match the bytes it gave.
            const char *said = _gzip.msg ? _gzip.msg : "";
            return result == Z_DATA_ERROR && (std::strcmp(said, "incorrect data check") == 0 ||
                                              std::strcmp(said, "incorrect length check") == 0)
                       ? Step::ChecksumWrong
                       : Step::Damaged;
        }
        _bzip2.next_in = _in.data() + _inAt;
        _bzip2.avail_in = inBytes;
        _bzip2.next_out = out;
        _bzip2.avail_out = outBytes;
        const int result = BZ2_bzDecompress(&_bzip2);
        *consumed = inBytes - _bzip2.avail_in;
        *produced = outBytes - _bzip2.avail_out;
        // libbz2 says a block whose checksum does not match as any other damage: it is said so.
        return result == BZ_STREAM_END ? Step::End : result == BZ_OK ? Step::More : Step::Damaged;
    }

    // What follows a member's end: another member (started here), nothing, zeros, or other bytes.
    Step afterMember() {
        const QByteArray magic = _form == Form::Gzip ? QByteArray("\x1f\x8b", 2) : QByteArray("BZh");
        fill(magic.size());
        if (_inLeft == 0)
            return _readError.isEmpty() ? Step::End : Step::ReadFailed;
        if (_inLeft >= magic.size() &&
            std::memcmp(_in.data() + _inAt, magic.constData(), size_t(magic.size())) == 0) {
            _nextMember = true;
            return Step::More;
        }
        // Not a member: zeros to the end of the file are padding; anything else is said.
        const int64_t from = int64_t(_file.pos()) - _inLeft;
        while (_inLeft > 0) {
            if (std::any_of(_in.data() + _inAt, _in.data() + _inAt + _inLeft,
                            [](char c) { return c != 0; })) {
                _trailing = std::max<int64_t>(int64_t(_file.size()) - from, 1);
                return Step::Trailing;
            }
            _inLeft = 0;
            fill(1);
        }
        return _readError.isEmpty() ? Step::End : Step::ReadFailed;
    }

    // Reads until `want` bytes are waiting or the file ends; false when none are.
    bool fill(int64_t want) {
        if (_inAt > 0) {
            std::memmove(_in.data(), _in.data() + _inAt, size_t(_inLeft));
            _inAt = 0;
        }
        while (_inLeft < want && !_fileEnded) {
            const qint64 read = _file.read(_in.data() + _inLeft, qint64(_in.size()) - _inLeft);
            if (read < 0)
                _readError = _file.errorString();
            if (read <= 0)
                _fileEnded = true;
            else
                _inLeft += read;
        }
        return _inLeft > 0;
    }

    QFile &_file;
    const Form _form;
    z_stream _gzip{};
    bz_stream _bzip2{};
    bool _running = false;
    std::vector<char> _in;
    int64_t _inAt = 0, _inLeft = 0; // the waiting input: where it starts and how many bytes
    bool _fileEnded = false;
    QString _readError;
    std::optional<Step> _finished;
    bool _nextMember = false; // a member has ended and another follows
    int64_t _trailing = 0;
    int _members = 1;
};

// The form of a file's wrapper by its first bytes; none for a file that is not gzip or bzip2.
std::optional<Unzipper::Form> zipForm(const QByteArray &start) {
    if (start.startsWith("\x1f\x8b"))
        return Unzipper::Form::Gzip;
    if (start.startsWith("BZh"))
        return Unzipper::Form::Bzip2;
    return std::nullopt;
}

// Feeds the unzipped start of a gzip or bzip2 file to the scan until it has a verdict. False when
// the data is damaged or cut short before the verdict: CFITSIO would trust such a stream's size
// field (a few bytes of garbage can ask for gigabytes), so it is refused here.
bool scanZipped(QFile &file, Unzipper::Form form, HeaderScan &scan) {
    Unzipper unzipper(file, form);
    std::vector<char> out(static_cast<size_t>(kChunkBytes));
    while (unzipper.ready() && scan.verdict() == HeaderScan::Verdict::More) {
        int64_t got = 0;
        const Unzipper::Step step = unzipper.next(out.data(), kChunkBytes, &got);
        scan.feed(out.data(), got);
        // Data that ends before the END card leaves the verdict to the scan's finish().
        if (step != Unzipper::Step::More)
            return step == Unzipper::Step::End || step == Unzipper::Step::Trailing ||
                   scan.verdict() != HeaderScan::Verdict::More;
    }
    return unzipper.ready();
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

// Unzipped bytes read past what is kept (the data units of the HDUs before and after the image),
// only to find the headers: a gzip stream of zeros holds a thousand times its size, and these are
// unzipped to be thrown away.
constexpr int64_t kSkipBudgetBytes = int64_t(4) << 30;
// The headers after the image are read for the HDU list, for at most this many HDUs and bytes: a
// file of a few megabytes holding a million empty extensions unzips to gigabytes of headers. No
// file a capture program meets has nearly as many.
constexpr int kMaxLaterHdus = 1000;
constexpr int64_t kMaxLaterHeaderBytes = int64_t(64) << 20;

// A number a file of /proc or /sys holds; -1 when it cannot be read or is no number ("max").
int64_t numberInFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qlonglong value = file.readLine(64).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? int64_t(value) : -1;
}

// What a field of /proc/self/status ("VmSize") or /proc/meminfo ("MemAvailable") gives, in bytes;
// -1 when unknown.
int64_t kilobyteField(const char *file, const QByteArray &field) {
    QFile text(QString::fromLatin1(file));
    if (!text.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : text.readAll().split('\n')) {
        if (!line.startsWith(field + ':'))
            continue;
        bool ok = false;
        const qlonglong kilobytes = line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong(&ok);
        return ok ? int64_t(kilobytes) * 1024 : -1;
    }
    return -1;
}

// The memory this process may still take, in bytes: the least of what the machine has free
// (MemAvailable), what its control groups allow (each group up to the root: its limit less its use;
// cgroup v2's memory.max or v1's memory.limit_in_bytes) and what its address-space limit leaves.
// An unzipped copy lives in pages of the process's own (its group pays for them; an out-of-memory
// kill follows, not a failed write), so the machine's figure alone let a file get the program killed
// under a limit of its own. -1 when none is known.
int64_t memoryRoomBytes() {
    int64_t room = kilobyteField("/proc/meminfo", "MemAvailable");
    auto least = [&](int64_t bound) {
        if (bound >= 0 && (room < 0 || bound < room))
            room = bound;
    };
    QFile groups(QStringLiteral("/proc/self/cgroup"));
    if (groups.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : groups.readAll().split('\n')) {
            // "0::/path" (v2) or "N:memory:/path" (v1, controllers separated by commas).
            const QList<QByteArray> parts = line.split(':');
            if (parts.size() < 3)
                continue;
            const bool v2 = parts[0] == "0" && parts[1].isEmpty();
            const bool v1 = parts[1].split(',').contains("memory");
            if (!v1 && !v2)
                continue;
            QString group = QString::fromLocal8Bit(line.mid(parts[0].size() + parts[1].size() + 2));
            const QStringList mounts =
                v2 ? QStringList{QStringLiteral("/sys/fs/cgroup"), QStringLiteral("/sys/fs/cgroup/unified")}
                   : QStringList{QStringLiteral("/sys/fs/cgroup/memory")};
            for (const QString &mount : mounts) {
                for (QString at = group;; at = at.left(std::max<qsizetype>(0, at.lastIndexOf(u'/')))) {
                    const QString folder = mount + (at.isEmpty() || at == u'/' ? QString() : at);
                    const int64_t limit =
                        numberInFile(folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
                    const int64_t used =
                        numberInFile(folder + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
                    // v1 says "no limit" with a number near 2^63.
                    if (limit >= 0 && used >= 0 && limit < (int64_t(1) << 60))
                        least(std::max<int64_t>(0, limit - used));
                    if (at.isEmpty() || at == u'/')
                        break;
                }
            }
        }
    }
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const int64_t inUse = kilobyteField("/proc/self/status", "VmSize");
        if (inUse >= 0)
            least(std::max<int64_t>(0, int64_t(space.rlim_cur) - inUse));
    }
    return room;
}

// One account of the memory room for the loads under way. Images open on a thread pool: loads at
// once each passed a check of the room alone and together took more than there was (four loads of
// a 512 MB file under a 2 GB limit held 2 GB of unzipped copies and 2 GB of planes). Each load takes
// a share of what it will hold before it unzips its image, and gives it back when it ends. The room
// is measured anew at each decision, so what the loads under way have already made is counted in the
// measure and again in their shares: a load may wait longer than it had to, never take more than
// there is. A load waits only while some load that can end holds a share, one whose thread is not
// itself waiting: a thread that waits in a second load while its first holds a share would wait for
// itself, and two such threads for each other. With none, the measure is the whole room, and the
// load fits or is refused.
class MemoryAccount {
public:
    static MemoryAccount &instance() {
        static MemoryAccount *account = new MemoryAccount(); // never destroyed: loads may end late
        return *account;
    }
    struct Decision {
        bool taken = false;
        int64_t others = 0; // bytes the other loads under way hold
        int64_t room = -1;  // the memory this process may still use; -1 when unknown
    };
    // Makes the share `*id` (0 for none yet) one of `bytes`, waiting for room as above. The share
    // held before is given back first, so a load that grows never waits while it holds one.
    Decision take(uint64_t *id, int64_t bytes) {
        std::unique_lock lock(_lock);
        release(std::exchange(*id, 0));
        const std::thread::id me = std::this_thread::get_id();
        _waiting.push_back(me);
        // A load whose thread now waits can no longer end: the other waiters look again.
        _changed.notify_all();
        for (;;) {
            Decision decision;
            decision.room = memoryRoomBytes();
            bool canEnd = false;
            for (const Share &share : _shares) {
                decision.others += share.bytes;
                canEnd = canEnd || std::find(_waiting.begin(), _waiting.end(), share.owner) == _waiting.end();
            }
            decision.taken = decision.room < 0 || decision.others + bytes <= decision.room;
            if (decision.taken || !canEnd) {
                _waiting.erase(std::find(_waiting.begin(), _waiting.end(), me));
                _changed.notify_all();
                if (decision.taken) {
                    *id = _next++;
                    _shares.push_back(Share{*id, me, bytes});
                }
                return decision;
            }
            _changed.wait(lock);
        }
    }
    void giveBack(uint64_t id) {
        std::lock_guard lock(_lock);
        release(id);
    }
    int64_t heldBytes() {
        std::lock_guard lock(_lock);
        int64_t bytes = 0;
        for (const Share &share : _shares)
            bytes += share.bytes;
        return bytes;
    }

private:
    struct Share {
        uint64_t id = 0;
        std::thread::id owner;
        int64_t bytes = 0;
    };
    // Under the lock.
    void release(uint64_t id) {
        const auto found =
            std::find_if(_shares.begin(), _shares.end(), [&](const Share &share) { return share.id == id; });
        if (found == _shares.end())
            return;
        _shares.erase(found);
        _changed.notify_all();
    }
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Share> _shares;
    std::vector<std::thread::id> _waiting; // the threads of the loads waiting for room
    uint64_t _next = 1;
};

// A binary table column's form ("1PB(1234)", "2E", "8A"): its bytes in a row and, for a column of
// variable-length arrays (P or Q), the bits of one element of its arrays. None when not understood
// as CFITSIO understands it (a lower-case form, which CFITSIO refuses, included).
struct ColumnForm {
    int64_t rowBytes = 0;
    bool arrays = false, wide = false; // a P or Q column; Q descriptors are 64-bit
    int64_t elementBits = 0;
};
int64_t elementBits(char type) {
    switch (type) {
    case 'X':
        return 1;
    case 'L':
    case 'B':
    case 'A':
        return 8;
    case 'I':
        return 16;
    case 'J':
    case 'E':
        return 32;
    case 'K':
    case 'D':
    case 'C':
        return 64;
    case 'M':
        return 128;
    default:
        return 0;
    }
}
std::optional<ColumnForm> columnForm(const QByteArray &text) {
    const QByteArray form = text.trimmed();
    qsizetype at = 0;
    int64_t repeat = 0;
    for (; at < form.size() && form[at] >= '0' && form[at] <= '9'; ++at) {
        if (repeat > (int64_t(1) << 40))
            return std::nullopt;
        repeat = repeat * 10 + (form[at] - '0');
    }
    if (at == 0)
        repeat = 1;
    if (at >= form.size())
        return std::nullopt;
    const char type = form[at];
    ColumnForm column;
    if (type == 'P' || type == 'Q') {
        if (repeat > 1 || at + 1 >= form.size() || elementBits(form[at + 1]) == 0)
            return std::nullopt;
        column.arrays = repeat == 1;
        column.wide = type == 'Q';
        column.elementBits = elementBits(form[at + 1]);
        column.rowBytes = repeat * (column.wide ? 16 : 8);
        return column;
    }
    if (elementBits(type) == 0)
        return std::nullopt;
    column.rowBytes = (repeat * elementBits(type) + 7) / 8;
    return column;
}

// The heap of a compressed image's table and the bytes its tiles point to, known from the table's
// rows (which come before the heap in the stream): the rest of the heap is a hole in the copy. A
// table's PCOUNT may reserve gigabytes no tile uses (a valid 9.4 MB file kept 2 GB). Marked a page
// at a time, in pages of the copy (larger for a heap of more than 8 GB, so the marks stay at most 2
// million); a descriptor that points past the heap marks only what lies in it, and is refused by
// the tile check.
class TileHeap {
public:
    struct Column {
        int64_t at = 0; // where its descriptor lies in a row
        bool wide = false;
        int64_t elementBits = 0;
    };
    // Rows of `rowBytes` from `rowsStart`; the heap from `start` to `end` (places in the file).
    // Without `columns` (forms not understood) the whole heap is kept.
    TileHeap(int64_t rowsStart, int64_t rowBytes, int64_t rows, int64_t start, int64_t end,
             std::optional<std::vector<Column>> columns)
        : _rowsStart(rowsStart), _rowBytes(rowBytes), _rows(rows), _start(start), _end(std::max(start, end)),
          _columns(std::move(columns)) {
        while (_end > _start && (_end - 1) / _page - _start / _page + 1 > kMaxPages)
            _page *= 2;
    }
    int64_t rowsEnd() const { return _rowsStart + _rowBytes * _rows; }
    bool marked() const { return _marked; }
    // Reads every row's descriptors from the copy and marks what they point to.
    void markTiles(int fd) {
        _marked = true;
        if (_end <= _start)
            return;
        const int64_t base = _start / _page;
        const size_t pages = size_t((_end - 1) / _page - base + 1);
        std::vector<int64_t> starts(pages + 1, 0); // +1 where a marked run begins, -1 past its end
        auto mark = [&](int64_t offset, int64_t count, int64_t bits) {
            const int64_t size = _end - _start;
            if (count <= 0 || offset < 0 || offset >= size)
                return;
            const int64_t bytes = count > size / bits * 8 ? size : (count * bits + 7) / 8;
            const int64_t first = _start + offset, last = first + std::min(bytes, size - offset) - 1;
            ++starts[size_t(first / _page - base)];
            --starts[size_t(last / _page - base + 1)];
        };
        bool read = _columns.has_value();
        if (read && !_columns->empty()) {
            const int64_t chunkRows =
                std::max<int64_t>(1, (int64_t(1) << 20) / std::max<int64_t>(1, _rowBytes));
            std::vector<unsigned char> chunk;
            for (int64_t row = 0; row < _rows && read; row += chunkRows) {
                const int64_t rows = std::min(chunkRows, _rows - row);
                // A row of more than a megabyte is read a descriptor at a time.
                const bool whole = rows > 1 || _rowBytes <= (int64_t(1) << 20);
                chunk.resize(size_t(whole ? rows * _rowBytes : 16));
                if (whole && !readAt(fd, chunk.data(), rows * _rowBytes, _rowsStart + row * _rowBytes)) {
                    read = false;
                    break;
                }
                for (int64_t r = 0; r < rows && read; ++r) {
                    for (const Column &column : *_columns) {
                        const int64_t size = column.wide ? 16 : 8;
                        const unsigned char *at = chunk.data() + (whole ? r * _rowBytes + column.at : 0);
                        if (!whole &&
                            !readAt(fd, chunk.data(), size, _rowsStart + (row + r) * _rowBytes + column.at)) {
                            read = false;
                            break;
                        }
                        const int64_t count = int64_t(bigEndian(at, size / 2));
                        const int64_t offset = int64_t(bigEndian(at + size / 2, size / 2));
                        mark(offset, count, column.elementBits);
                    }
                }
            }
        }
        if (!read) {
            // Forms not understood, or the rows not read back: the whole heap, as CFITSIO may read it.
            std::fill(starts.begin(), starts.end(), 0);
            starts[0] = 1;
        }
        _pages.assign(pages, false);
        int64_t depth = 0;
        for (size_t page = 0; page < pages; ++page) {
            depth += starts[page];
            if (depth > 0) {
                _pages[page] = true;
                const int64_t from = std::max(_start, int64_t(base + page) * _page);
                _keptBytes += std::min(_end, int64_t(base + page + 1) * _page) - from;
            }
        }
    }
    // The bytes of the heap kept.
    int64_t keptBytes() const { return _keptBytes; }
    // Whether the byte at `position` (past the rows) is kept, and where the run it begins ends.
    bool keeps(int64_t position, int64_t *runEnd) const {
        if (position < _start) {
            *runEnd = _start;
            return false;
        }
        if (position >= _end) {
            *runEnd = std::numeric_limits<int64_t>::max();
            return false;
        }
        *runEnd = std::min(_end, (position / _page + 1) * _page);
        return _pages[size_t(position / _page - _start / _page)];
    }

private:
    static constexpr int64_t kMaxPages = int64_t(1) << 21;
    static uint64_t bigEndian(const unsigned char *bytes, int64_t size) {
        uint64_t value = 0;
        for (int64_t i = 0; i < size; ++i)
            value = value << 8 | bytes[i];
        return value;
    }
    static bool readAt(int fd, unsigned char *into, int64_t bytes, int64_t position) {
        for (int64_t done = 0; done < bytes;) {
            const ssize_t got = ::pread(fd, into + done, size_t(bytes - done), off_t(position + done));
            if (got <= 0)
                return false;
            done += got;
        }
        return true;
    }
    int64_t _rowsStart, _rowBytes, _rows, _start, _end;
    std::optional<std::vector<Column>> _columns;
    int64_t _page = 4096;
    bool _marked = false;
    std::vector<bool> _pages;
    int64_t _keptBytes = 0;
};

// Follows the HDUs of an unzipped FITS stream card by card: how many bytes each data unit takes,
// from the cards that size it (BITPIX, NAXIS, NAXISn, PCOUNT, GCOUNT, GROUPS), and the image the
// reader would take from it (a tile-compressed image's from its ZNAXIS cards).
class HduWalker {
public:
    void card(const char *card) {
        const QByteArray text(card, kCardBytes);
        if (text.mid(8, 2) != "= ")
            return;
        const QByteArray keyword = text.left(8).trimmed();
        if (keyword == "BITPIX" || keyword == "NAXIS" || keyword == "PCOUNT" || keyword == "GCOUNT" ||
            keyword == "GROUPS" || keyword == "XTENSION" || keyword == "ZIMAGE" || keyword == "ZBITPIX" ||
            keyword == "TFIELDS" || keyword == "THEAP" || keyword.startsWith("NAXIS") ||
            keyword.startsWith("ZNAXIS") || keyword.startsWith("TFORM")) {
            if (!_values.contains(keyword))
                _values.insert(keyword, unquoted(text.mid(10).split('/').value(0).trimmed()));
        }
    }
    // The data unit's bytes padded to whole blocks; -1 when the cards do not give them.
    int64_t dataBytes(bool primary) const {
        const int64_t bitpix = number("BITPIX"), naxis = number("NAXIS");
        if (std::abs(bitpix) != 8 && std::abs(bitpix) != 16 && std::abs(bitpix) != 32 &&
            std::abs(bitpix) != 64)
            return -1;
        if (naxis < 0 || naxis > 999)
            return -1;
        if (naxis == 0)
            return 0;
        // Random groups (a primary whose NAXIS1 is 0) count their groups as an extension does.
        const bool groups = primary && number("NAXIS1") == 0 && _values.value("GROUPS") == "T";
        const int64_t pcount = primary && !groups ? 0 : optionalNumber("PCOUNT", 0);
        const int64_t gcount = primary && !groups ? 1 : optionalNumber("GCOUNT", 1);
        if (pcount < 0 || gcount < 0)
            return -1;
        constexpr int64_t kLimit = int64_t(1) << 50;
        int64_t product = 1;
        for (int64_t k = groups ? 2 : 1; k <= naxis; ++k) {
            const int64_t axis = number("NAXIS" + QByteArray::number(qint64(k)));
            if (axis < 0 || (axis > 0 && product > kLimit / axis))
                return -1;
            product *= axis;
        }
        if (product > kLimit - pcount || (gcount > 0 && product + pcount > kLimit / gcount / 8))
            return -1;
        const int64_t bytes = std::abs(bitpix) / 8 * gcount * (pcount + product);
        return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    }
    // A binary table CFITSIO reads as a tile-compressed image.
    bool compressedImage() const {
        return _values.value("ZIMAGE") == "T" && _values.value("XTENSION").trimmed() == "BINTABLE";
    }
    // An image the reader would read pixels from: its width, height and planes (1 for two axes, 3
    // for three axes of at least 3 planes; 0 for any other, of which only the header is read).
    struct Image {
        int64_t width = 0, height = 0;
        int planes = 0;
        int bytesPerSample = 0; // of the data unit
        int bitpix = 0;         // of the image's samples (ZBITPIX for a compressed image)
    };
    Image image(bool primary) const {
        const QByteArray axes = compressedImage() ? "ZNAXIS" : "NAXIS";
        const QByteArray kind = _values.value("XTENSION").trimmed();
        if (!compressedImage() && !primary && kind != "IMAGE")
            return {};
        Image image;
        const int64_t naxis = number(axes);
        image.width = number(axes + '1');
        image.height = number(axes + '2');
        image.planes = naxis == 2 ? 1 : naxis == 3 && number(axes + '3') >= 3 ? 3 : 0;
        image.bytesPerSample = int(std::abs(number("BITPIX")) / 8);
        image.bitpix = int(number(compressedImage() ? "ZBITPIX" : "BITPIX"));
        return image;
    }
    // A binary table's heap, from the cards: where its rows end (NAXIS1 x NAXIS2), where its heap
    // starts (THEAP, else the rows' end) and ends (the rows and PCOUNT), from the data's start.
    // A THEAP inside the rows is left to CFITSIO: the whole heap is kept from the rows' end.
    int64_t rowWidth() const { return std::max<int64_t>(0, number("NAXIS1")); }
    int64_t rowCount() const { return std::max<int64_t>(0, number("NAXIS2")); }
    int64_t rowBytes() const { return rowWidth() * rowCount(); }
    bool heapPlaced() const { return !_values.contains("THEAP") || number("THEAP") >= rowBytes(); }
    // (A THEAP past the heap's end leaves it empty.)
    int64_t heapStart() const {
        return heapPlaced() && _values.contains("THEAP") ? std::min(number("THEAP"), heapEnd()) : rowBytes();
    }
    int64_t heapEnd() const { return rowBytes() + optionalNumber("PCOUNT", 0); }
    // Where the descriptors of the table's columns of variable-length arrays lie in a row; none when
    // a column's form is not understood or the columns do not fill the row as NAXIS1 says.
    std::optional<std::vector<TileHeap::Column>> arrayColumns() const {
        const int64_t fields = number("TFIELDS");
        if (fields < 0 || fields > 999)
            return std::nullopt;
        std::vector<TileHeap::Column> columns;
        int64_t at = 0;
        for (int64_t k = 1; k <= fields; ++k) {
            const auto form = _values.constFind("TFORM" + QByteArray::number(qint64(k)));
            const std::optional<ColumnForm> column =
                form == _values.constEnd() ? std::nullopt : columnForm(*form);
            if (!column)
                return std::nullopt;
            if (column->arrays)
                columns.push_back(TileHeap::Column{at, column->wide, column->elementBits});
            at += column->rowBytes;
        }
        if (at != number("NAXIS1"))
            return std::nullopt;
        return columns;
    }

private:
    int64_t number(const QByteArray &keyword) const { return optionalNumber(keyword, -1); }
    int64_t optionalNumber(const QByteArray &keyword, int64_t absent) const {
        const auto found = _values.constFind(keyword);
        if (found == _values.constEnd())
            return absent;
        bool ok = false;
        const qlonglong value = found->toLongLong(&ok);
        return ok ? value : -1;
    }
    QHash<QByteArray, QByteArray> _values; // the first card of each keyword that sizes the HDU
};

// The memory the image reader (FITSImageReader) makes of an image beside the copy it reads it
// from, until its load ends: its one or three planes of 16-bit samples and, for samples of more than
// 16 bits, the doubles a plain image is read into, or for a compressed image the decoder program's
// shared memory (a ring of two bands for 16-bit samples, else the whole image at its samples' width).
int64_t readerBytes(const HduWalker::Image &image, bool compressed) {
    if (image.planes <= 0 || image.width <= 0 || image.height <= 0)
        return 0;
    const int64_t samples = int64_t(image.planes) * image.width * image.height;
    const bool narrow = std::abs(image.bitpix) <= 16;
    int64_t work = 0;
    if (compressed)
        work = FitsDecoderProcess::sharedBytes(narrow                ? FitsTileDecoder::Samples::UShort
                                               : image.bitpix == -32 ? FitsTileDecoder::Samples::Float
                                                                     : FitsTileDecoder::Samples::Double,
                                               image.planes, image.width, image.height, narrow);
    else if (!narrow)
        work = samples * int64_t(sizeof(double));
    return samples * int64_t(sizeof(uint16_t)) + work;
}

thread_local FitsFile::UnzipCost lastUnzipCostOfThread;
} // namespace

FitsFile::UnzipCost FitsFile::lastUnzipCost() {
    return lastUnzipCostOfThread;
}

bool FitsFile::isZipped(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && zipForm(file.peek(3)).has_value();
}

FitsFile::Unzipped FitsFile::unzipForImage(const QString &path, int shownHdu, int64_t maxPlanePixels) {
    Unzipped result;
    lastUnzipCostOfThread = UnzipCost();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.refusal = QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
        return result;
    }
    const std::optional<Unzipper::Form> form = zipForm(file.peek(3));
    // The wrapper as the words name it: "the gzipped file", "its gzip checksum".
    const bool gzip = form != Unzipper::Form::Bzip2;
    const QString zipped = gzip ? QStringLiteral("the gzipped file") : QStringLiteral("the bzip2 file");
    const QString data = gzip ? QStringLiteral("gzip") : QStringLiteral("bzip2");
    if (!form) {
        result.refusal = QStringLiteral("the file is neither gzipped nor bzip2-compressed");
        return result;
    }
    const int fd = ::memfd_create("qb-fits-unzipped", MFD_CLOEXEC);
    if (fd < 0) {
        result.refusal = QStringLiteral("%1 cannot be unzipped: there is no memory for it (%2)")
                             .arg(zipped, QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    Unzipper unzipper(file, *form);
    if (!unzipper.ready()) {
        ::close(fd);
        result.refusal = QStringLiteral("%1 cannot be unzipped").arg(zipped);
        return result;
    }
    const int64_t room = memoryRoomBytes();
    const int64_t keepLimit = room >= 0 ? room / 2 : std::numeric_limits<int64_t>::max();
    auto memoryWords = [&](int64_t bytes) {
        return QStringLiteral("%1 unzips to %2 MB up to the end of its image, more than half the memory "
                              "this process may still use (%3 MB)")
            .arg(zipped)
            .arg(bytes >> 20)
            .arg(room >> 20);
    };
    std::vector<char> out(static_cast<size_t>(kChunkBytes));

    // The HDU shown: shownHdu, or for the file's image the primary HDU when it holds one, else the
    // first extension when it is a tile-compressed image (0 until that is known).
    int shown = shownHdu;
    // The HDU being read: where it starts, whether its header is still being read, where its header,
    // its kept data (the part of the image the reader reads) and its data unit end.
    int hdu = 1;
    int64_t hduStart = 0, headerEnd = 0, keptEnd = 0, dataEnd = 0;
    bool inHeader = true;
    // Of the table of a compressed image shown, the heap and what its tiles point to.
    std::unique_ptr<TileHeap> heap;
    auto scan = std::make_unique<HeaderScan>();
    auto walker = std::make_unique<HduWalker>();
    QByteArray card;
    int64_t at = 0;      // unzipped bytes so far
    int64_t kept = 0;    // bytes written into the copy
    int64_t skipped = 0; // bytes of data units unzipped and not kept
    int laterHdus = 0;   // HDUs after the one shown, whose headers are kept for the HDU list
    int64_t laterHeaderBytes = 0;
    // The image is whole once the stream has reached the end of the kept part of the HDU shown.
    auto imageWhole = [&](int64_t reached) {
        return shown > 0 && (hdu > shown || (hdu == shown && !inHeader && reached >= keptEnd));
    };
    // A header after the image (or the first extension while it may still be the image) ends the
    // HDU list where it fails; a header up to the image refuses the file.
    auto afterImage = [&] { return (shown > 0 && hdu > shown) || (shown == 0 && hdu == 2); };
    QString refusal;
    // What the reader makes of the image shown, beside the copy (known at its END card).
    int64_t imageBytes = 0;
    // Takes the load's share of the memory room: the copy's kept bytes and the image made of it.
    auto takeRoom = [&](int64_t copyBytes) {
        const MemoryAccount::Decision decision =
            MemoryAccount::instance().take(&result.share._id, copyBytes + imageBytes);
        if (decision.taken)
            return true;
        refusal =
            QStringLiteral("%1 needs %2 MB to load (%3 MB for the unzipped copy it reads, %4 MB for the "
                           "image it makes), more than the memory this process may still use (%5 MB)")
                .arg(zipped)
                .arg((copyBytes + imageBytes) >> 20)
                .arg(copyBytes >> 20)
                .arg(imageBytes >> 20)
                .arg(decision.room >> 20);
        if (decision.others > 0)
            refusal +=
                QStringLiteral(" less the %1 MB other loads under way hold").arg(decision.others >> 20);
        return false;
    };
    // The HDU list ends before the HDU being read (after it, when that is the image's HDU, whose data
    // unit is then left as a hole past what the reader reads): nothing more is kept.
    bool cut = false;
    int64_t cutAt = 0;
    auto cutHere = [&](const QString &why) {
        cut = true;
        cutAt = hdu == shown && !inHeader ? dataEnd : hduStart;
        result.listCut = why;
    };
    auto headerProblem = [&](const QString &problem) {
        if (afterImage())
            cutHere(QStringLiteral("at a ") + malformedHeaderText(hdu, problem));
        else
            refusal = QStringLiteral("%1 has a %2").arg(zipped, malformedHeaderText(hdu, problem));
    };
    auto write = [&](const char *bytes, int64_t count, int64_t position) {
        if (::pwrite(fd, bytes, size_t(count), off_t(position)) == ssize_t(count)) {
            kept += count;
            return true;
        }
        refusal = QStringLiteral("%1 cannot be unzipped into memory (%2)")
                      .arg(zipped, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    // How the stream ended: Unzipper::Step::More while it goes on.
    Unzipper::Step ending = Unzipper::Step::More;
    // Where the member being unzipped began: whether the image was whole by then (a checksum that
    // does not match then speaks of the HDUs after it only) and where the HDU list would end before
    // it, as cutHere() ends it.
    int member = 0;
    bool memberAfterImage = false;
    int memberHdu = 1;
    int64_t memberCutAt = 0;
    while (refusal.isEmpty() && !cut && ending == Unzipper::Step::More) {
        int64_t got = 0;
        ending = unzipper.next(out.data(), kChunkBytes, &got);
        if (unzipper.members() != member) {
            member = unzipper.members();
            memberAfterImage = imageWhole(at);
            memberHdu = hdu;
            memberCutAt = hdu == shown && !inHeader ? dataEnd : hduStart;
        }
        for (int64_t i = 0; i < got && refusal.isEmpty() && !cut;) {
            const int64_t position = at + i;
            if (inHeader) {
                // A card at a time: each is checked before it is kept, the HDU's size when its END
                // card comes.
                const int64_t take = std::min<int64_t>(got - i, kCardBytes - card.size());
                card.append(out.data() + i, qsizetype(take));
                i += take;
                if (card.size() < kCardBytes)
                    continue;
                const int64_t cardStart = position + take - kCardBytes;
                if (cardStart == hduStart && afterImage()) {
                    if (laterHdus >= kMaxLaterHdus) {
                        cutHere(QStringLiteral("before extension %1: %2's headers after its image are read "
                                               "for at most %3 HDUs")
                                    .arg(hdu - 1)
                                    .arg(zipped)
                                    .arg(kMaxLaterHdus));
                        break;
                    }
                }
                if (!afterImage() && kept + kCardBytes > keepLimit) {
                    refusal = memoryWords(kept + kCardBytes);
                    break;
                }
                if (afterImage()) {
                    laterHeaderBytes += kCardBytes;
                    if (laterHeaderBytes > std::min(kMaxLaterHeaderBytes, keepLimit - kept)) {
                        cutHere(QStringLiteral("before extension %1: %2's headers after its image are read "
                                               "for at most %3 MB")
                                    .arg(hdu - 1)
                                    .arg(zipped)
                                    .arg(std::min(kMaxLaterHeaderBytes, keepLimit - kept) >> 20));
                        break;
                    }
                }
                const HeaderScan::Verdict verdict = scan->feed(card.constData(), kCardBytes);
                if (verdict == HeaderScan::Verdict::Malformed) {
                    headerProblem(QString::fromLatin1(scan->problem()));
                    break;
                }
                if (cardStart == hduStart) {
                    const char *first = hdu == 1 ? "SIMPLE  =" : "XTENSION=";
                    if (!card.startsWith(first)) {
                        headerProblem(QStringLiteral("it does not begin with %1")
                                          .arg(hdu == 1 ? "SIMPLE" : "XTENSION"));
                        break;
                    }
                }
                walker->card(card.constData());
                if (!write(card.constData(), kCardBytes, cardStart))
                    break;
                card.clear();
                if (verdict != HeaderScan::Verdict::Safe)
                    continue;
                // Its END card: the header is whole, and says how large its data is.
                inHeader = false;
                headerEnd = (cardStart + kCardBytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
                const int64_t data = walker->dataBytes(hdu == 1);
                if (data < 0) {
                    headerProblem(QStringLiteral("its cards do not give the size of its data"));
                    break;
                }
                dataEnd = headerEnd + data;
                if (shownHdu == 0 && hdu == 1 && walker->image(true).planes > 0)
                    shown = 1;
                else if (shownHdu == 0 && hdu == 2 && shown == 0)
                    shown = walker->compressedImage() ? 2 : 1;
                keptEnd = headerEnd;
                if (hdu == shown) {
                    const HduWalker::Image image = walker->image(hdu == 1);
                    if (image.planes > 0 &&
                        (image.width < 0 || image.height < 0 ||
                         (image.width > 0 && image.height > maxPlanePixels / image.width))) {
                        refusal = QStringLiteral("%1 holds an image too large: %2 x %3 pixels")
                                      .arg(zipped)
                                      .arg(image.width)
                                      .arg(image.height);
                        break;
                    }
                    // A compressed image's table (its rows, then of its heap what its tiles point
                    // to); of a plain one, the planes the reader reads.
                    const bool compressed = walker->compressedImage();
                    const int64_t needed = compressed
                                               ? data
                                               : std::min(data, image.width * image.height * image.planes *
                                                                    image.bytesPerSample);
                    if (compressed)
                        heap = std::make_unique<TileHeap>(
                            headerEnd, walker->rowWidth(), walker->rowCount(),
                            headerEnd + walker->heapStart(), std::min(dataEnd, headerEnd + walker->heapEnd()),
                            walker->heapPlaced() ? walker->arrayColumns() : std::nullopt);
                    imageBytes = readerBytes(image, compressed);
                    if (!takeRoom(kept + (headerEnd - cardStart - kCardBytes) +
                                  (compressed ? std::min(data, walker->rowBytes()) : needed)))
                        break;
                    keptEnd = headerEnd + needed;
                } else if (shown > 0 && hdu > shown) {
                    ++laterHdus;
                }
                continue;
            }
            // The header's fill, then the data unit: the part of the image the reader reads is
            // kept; the rest is passed over as a hole that holds no memory.
            int64_t end = std::min(position < headerEnd ? headerEnd
                                   : position < keptEnd ? keptEnd
                                                        : dataEnd,
                                   at + got);
            bool keep = position < keptEnd;
            if (heap && hdu == shown && position >= headerEnd && position < keptEnd) {
                if (position < heap->rowsEnd()) {
                    end = std::min(end, heap->rowsEnd());
                } else {
                    // The rows are whole: the share grows by what the tiles point to, before the heap
                    // is unzipped.
                    if (!heap->marked()) {
                        heap->markTiles(fd);
                        if (!takeRoom(kept + heap->keptBytes()))
                            break;
                    }
                    int64_t runEnd = 0;
                    keep = heap->keeps(position, &runEnd);
                    end = std::min(end, runEnd);
                }
            }
            const int64_t take = end - position;
            if (keep) {
                if (!write(out.data() + i, take, position))
                    break;
            } else {
                skipped += take;
            }
            i += take;
            if (position + take == dataEnd) {
                ++hdu;
                hduStart = dataEnd;
                inHeader = true;
                scan = std::make_unique<HeaderScan>();
                walker = std::make_unique<HduWalker>();
            }
            if (skipped > kSkipBudgetBytes) {
                if (imageWhole(position + take))
                    cutHere(QStringLiteral("%1: %2's data after its image is unzipped for at most %3 GB")
                                .arg(hdu == shown ? QStringLiteral("after its image")
                                                  : QStringLiteral("at extension %1").arg(hdu - 1))
                                .arg(zipped)
                                .arg(kSkipBudgetBytes >> 30));
                else
                    refusal = QStringLiteral("%1 holds more than %2 GB of other data %3")
                                  .arg(zipped)
                                  .arg(kSkipBudgetBytes >> 30)
                                  .arg(hdu == shown ? QStringLiteral("up to the end of its image")
                                                    : QStringLiteral("before its image"));
            }
        }
        at += got;
    }
    // The stream ended (or was cut off) while a header was being read: it is left out.
    const bool inPartialHeader = inHeader && at > hduStart;
    if (refusal.isEmpty() && shown == 0 && hdu == 2)
        shown = 1; // an empty primary HDU, and no compressed image after it
    using Step = Unzipper::Step;
    // A member whose checksum does not match puts every byte it gave in doubt: the image, when any
    // of it came from that member; else the HDUs from where the member began, which the list leaves
    // out.
    if (refusal.isEmpty() && ending == Step::ChecksumWrong && !memberAfterImage)
        refusal = QStringLiteral("its %1 checksum does not match").arg(data);
    else if (refusal.isEmpty() && !cut && ending == Step::ChecksumWrong) {
        cut = true;
        cutAt = memberCutAt;
        result.listCut = QStringLiteral("%1: its %2 checksum does not match")
                             .arg(memberHdu == shown ? QStringLiteral("after its image")
                                                     : QStringLiteral("at extension %1").arg(memberHdu - 1),
                                  data);
    }
    // How the stream stopped short, after "the gzipped file".
    const bool damagedStream = ending == Step::Damaged || ending == Step::Trailing;
    const QString stopped = ending == Step::ReadFailed
                                ? QStringLiteral("cannot be read (%1)").arg(unzipper.readError())
                            : damagedStream ? QStringLiteral("is damaged")
                                            : QStringLiteral("ends");
    if (refusal.isEmpty() && !imageWhole(at)) {
        // The stream is whole and ends where an HDU would begin: the HDU asked for is past the last.
        if (ending == Step::End && inHeader && at == hduStart && shown >= hdu)
            refusal = hdu == 2 ? QStringLiteral("the file has 1 HDU")
                               : QStringLiteral("the file has %1 HDUs").arg(hdu - 1);
        else if (ending == Step::ReadFailed)
            refusal = QStringLiteral("%1 %2").arg(zipped, stopped);
        else if (damagedStream)
            refusal = QStringLiteral("%1 is damaged before the end of its image").arg(zipped);
        else
            refusal = QStringLiteral("%1 ends before its image does").arg(zipped);
    }
    const QString stoppedThere =
        QStringLiteral("at extension %1: %2 %3 there").arg(hdu - 1).arg(zipped, stopped);
    if (refusal.isEmpty() && !cut && inPartialHeader)
        cutHere(ending == Step::End
                    ? QStringLiteral("at a ") +
                          malformedHeaderText(hdu, QStringLiteral("it ends before its END card"))
                    : stoppedThere);
    else if (refusal.isEmpty() && !cut && ending == Step::Trailing && inHeader)
        result.listCut = QStringLiteral("at the end of its %1 data: %2 bytes follow that are not %1 data")
                             .arg(data)
                             .arg(unzipper.trailingBytes());
    else if (refusal.isEmpty() && !cut && ending != Step::End)
        result.listCut = stoppedThere;
    struct stat held {};
    ::fstat(fd, &held);
    lastUnzipCostOfThread = UnzipCost{at, int64_t(held.st_blocks) * 512};
    // The copy ends where the last HDU listed ends; data units past the image are holes.
    const int64_t size = cut ? cutAt : inPartialHeader ? hduStart : at;
    if (refusal.isEmpty() && ::ftruncate(fd, off_t(size)) != 0)
        refusal = QStringLiteral("%1 cannot be unzipped into memory (%2)")
                      .arg(zipped, QString::fromLocal8Bit(std::strerror(errno)));
    if (!refusal.isEmpty()) {
        ::close(fd);
        result.refusal = refusal;
        result.listCut.clear();
        result.share.letGo();
        return result;
    }
    result.fd = fd;
    return result;
}

void FitsFile::MemoryShare::letGo() {
    if (_id != 0)
        MemoryAccount::instance().giveBack(std::exchange(_id, 0));
}

int64_t FitsFile::memorySharesBytes() {
    return MemoryAccount::instance().heldBytes();
}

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
