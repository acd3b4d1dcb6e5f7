#include "image/FitsHeaderScan.h"

#include <QList>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace FitsReading {

void HeaderScan::checkCard() {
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
    if (standard && isColumnKeyword(keyword) && (slash < 0 ? value : value.left(slash)).trimmed().size() > 68)
        refuse("an unquoted column value is longer than 68 characters");
}

bool HeaderScan::isColumnKeyword(const QByteArray &name) {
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

namespace {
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
} // namespace

// A quoted value's text, less its quotes and trailing blanks; an unquoted value as it stands.
QByteArray unquoted(const QByteArray &value) {
    if (value.size() < 2 || !value.startsWith('\''))
        return value;
    QByteArray text = value.mid(1, value.size() - 2).replace("''", "'");
    while (text.endsWith(' '))
        text.chop(1);
    return text;
}

namespace {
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
} // namespace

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

// Extensions are numbered as a path's "[n]" suffix numbers them (HDU 2 is extension 1).
QString malformedHeaderText(int hdu, const QString &problem) {
    const QString which =
        hdu <= 1 ? QStringLiteral("primary header") : QStringLiteral("header of extension %1").arg(hdu - 1);
    return QStringLiteral("malformed %1: %2").arg(which, problem);
}

} // namespace FitsReading
