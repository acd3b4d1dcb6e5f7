#pragma once
// The header check of the FITS reader: each card looked at as it arrives, before CFITSIO parses
// it, and the cards CFITSIO reads when it moves to a tile-compressed image. Used by FitsFile on
// the plain road and by the reader of gzip and bzip2 files as they unzip.

#ifndef QB_IMAGE_LIBRARY
#error "an internal header of the image library: only its own sources include it"
#endif

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace FitsReading {

constexpr int64_t kBlockBytes = 2880;
constexpr int64_t kCardBytes = 80;
// A header beyond this (ten thousand blocks, about 29 MB) is refused rather than scanned on.
constexpr int64_t kMaxHeaderBytes = 10000 * kBlockBytes;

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

    void checkCard();

    // CFITSIO reads the first card of a keyword (in upper case, as it matches them); every keyword is
    // kept, and whether it was met again.
    void keep(const QByteArray &name, const QByteArray &value) {
        if (_values.contains(name))
            _repeated.insert(name);
        else
            _values.insert(name, value);
    }

    // "T", two to five capitals and the column number: the keywords that describe a table column.
    static bool isColumnKeyword(const QByteArray &name);

    QByteArray _card;
    QHash<QByteArray, QByteArray> _values;
    QSet<QByteArray> _repeated; // kept keywords met on more than one card
    int64_t _seen = 0;
    Verdict _verdict = Verdict::More;
    const char *_problem = "";
};

// A quoted value's text, less its quotes and trailing blanks; an unquoted value as it stands.
QByteArray unquoted(const QByteArray &value);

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
QString compressedImageProblem(const HeaderScan &scan, int64_t fileBytes);

// "malformed primary header: ..." or "malformed header of extension N: ..." (HDU `hdu`, 1-based).
QString malformedHeaderText(int hdu, const QString &problem);

} // namespace FitsReading
