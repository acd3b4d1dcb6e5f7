/*
 * Measures FITS HDUs from their header cards alone, before any parser sees them. HduWalker keeps
 * the first value of each keyword that sizes an HDU and derives from those values the data unit's
 * size, an image's shape and sample type, and a binary table's variable-length-array columns.
 * TileHeap takes such columns, reads every row's array descriptors straight from the file and
 * marks the heap pages they point into, so a copy can keep only those pages. card() must see every
 * card of a header before the size questions are asked, and markTiles() must run before keeps(),
 * which indexes the page marks it builds.
 */
#include "image/FitsHduWalker.h"

#include "image/FitsHeaderScan.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

namespace FitsReading {

namespace {
// A binary table column's form ("1PB(1234)", "2E", "8A"): its bytes in a row and, for a column of
// variable-length arrays (P or Q), the bits of one element of its arrays. None when not understood
// as CFITSIO understands it (a lower-case form, which CFITSIO refuses, included).
struct ColumnForm {
    // Bytes the column takes in one row: a descriptor pair for P or Q, otherwise its elements
    // rounded up to whole bytes.
    int64_t rowBytes = 0;
    bool arrays = false, wide = false; // a P or Q column; Q descriptors are 64-bit
    int64_t elementBits = 0;
};
// Bits of one element of a TFORM type letter; 0 for any other character, lower-case letters
// included, which makes columnForm() refuse the form.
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
// Leading digits are the repeat count, and none means 1. For a P or Q column the next letter must
// be an element type: "1PB(1234)" gives rowBytes 8, "1QE" gives 16, and "13X" gives (13+7)/8 = 2
// bytes.
std::optional<ColumnForm> columnForm(const QByteArray &text) {
    const QByteArray form = text.trimmed();
    qsizetype at = 0;
    int64_t repeat = 0;
    for (; at < form.size() && form[at] >= '0' && form[at] <= '9'; ++at) {
        // Checked before the multiply, so a long run of digits is refused instead of overflowing
        // int64_t.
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
        // A repeat of 2 or more is refused; "0PB" passes but holds no arrays and takes no row
        // bytes.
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
} // namespace

// Counts are marked in a difference array over the heap's pages: +1 at a tile's first page and -1
// past its last, so a running sum over the pages shows which pages some tile covers.
void TileHeap::markTiles(int fd) {
    _marked = true;
    if (_end <= _start)
        return;
    const int64_t base = _start / _page;
    // With a 4096-byte page, a heap of [5000, 13000) spans pages 1 to 3, so base is 1 and pages is
    // 3.
    const size_t pages = size_t((_end - 1) / _page - base + 1);
    std::vector<int64_t> starts(pages + 1, 0); // +1 where a marked run begins, -1 past its end
    auto mark = [&](int64_t offset, int64_t count, int64_t bits) {
        const int64_t size = _end - _start;
        if (count <= 0 || offset < 0 || offset >= size)
            return;
        // The first branch stands in for count * bits when that product would exceed the heap,
        // which also keeps it from overflowing; the tile is then clipped to the heap's end.
        const int64_t bytes = count > size / bits * 8 ? size : (count * bits + 7) / 8;
        const int64_t first = _start + offset, last = first + std::min(bytes, size - offset) - 1;
        ++starts[size_t(first / _page - base)];
        --starts[size_t(last / _page - base + 1)];
    };
    // Without columns the heap is kept whole; with an empty list no tile is marked and no page is
    // kept.
    bool read = _columns.has_value();
    if (read && !_columns->empty()) {
        // Rows are read about a megabyte at a time, and always at least one row at a time.
        const int64_t chunkRows = std::max<int64_t>(1, (int64_t(1) << 20) / std::max<int64_t>(1, _rowBytes));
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
                    // Each descriptor is a big-endian element count followed by a heap offset: 4
                    // bytes each for P, 8 each for Q.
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
        // Only a +1 at the first page and no -1 at all, so the running sum stays positive and
        // every page is kept.
        starts[0] = 1;
    }
    _pages.assign(pages, false);
    int64_t depth = 0;
    // Each kept page adds only its part inside [_start, _end) to _keptBytes.
    for (size_t page = 0; page < pages; ++page) {
        depth += starts[page];
        if (depth > 0) {
            _pages[page] = true;
            const int64_t from = std::max(_start, int64_t(base + page) * _page);
            _keptBytes += std::min(_end, int64_t(base + page + 1) * _page) - from;
        }
    }
}

// Tells whether the byte at `position` is kept and, through runEnd, where that answer may next
// change: the heap's start, the end of the current page or heap, or never once past the heap.
bool TileHeap::keeps(int64_t position, int64_t *runEnd) const {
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

uint64_t TileHeap::bigEndian(const unsigned char *bytes, int64_t size) {
    uint64_t value = 0;
    for (int64_t i = 0; i < size; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Loops because pread may return fewer bytes than asked; an error or the end of the file gives
// false.
bool TileHeap::readAt(int fd, unsigned char *into, int64_t bytes, int64_t position) {
    for (int64_t done = 0; done < bytes;) {
        const ssize_t got = ::pread(fd, into + done, size_t(bytes - done), off_t(position + done));
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// Only value cards, those with "= " in columns 9 and 10, are kept; the value is the text from
// column 11 up to the first '/', trimmed and unquoted.
void HduWalker::card(const char *card) {
    const QByteArray text(card, kCardBytes);
    if (text.mid(8, 2) != "= ")
        return;
    const QByteArray keyword = text.left(8).trimmed();
    if (keyword == "BITPIX" || keyword == "NAXIS" || keyword == "PCOUNT" || keyword == "GCOUNT" ||
        keyword == "GROUPS" || keyword == "XTENSION" || keyword == "ZIMAGE" || keyword == "ZBITPIX" ||
        keyword == "TFIELDS" || keyword == "THEAP" || keyword.startsWith("NAXIS") ||
        keyword.startsWith("ZNAXIS") || keyword.startsWith("TFORM")) {
        // The first occurrence of a keyword wins, and a repeat later in the header is ignored.
        if (!_values.contains(keyword))
            _values.insert(keyword, unquoted(text.mid(10).split('/').value(0).trimmed()));
    }
}

int64_t HduWalker::dataBytes(bool primary) const {
    const int64_t bytes = unpaddedDataBytes(primary);
    // A size of -1 stays -1; any other size is rounded up to whole FITS blocks.
    return bytes < 0 ? -1 : (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

// For a primary HDU PCOUNT and GCOUNT are taken as 0 and 1 unless it holds random groups. An IMAGE
// extension with BITPIX 16, NAXIS1 100 and NAXIS2 50 gives 2 * 1 * (0 + 5000) = 10000 bytes; a
// table with BITPIX 8, NAXIS1 24, NAXIS2 10 and PCOUNT 500 gives 240 + 500 = 740 bytes.
int64_t HduWalker::unpaddedDataBytes(bool primary) const {
    const int64_t bitpix = number("BITPIX"), naxis = number("NAXIS");
    if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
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
    int64_t product = 1;
    for (int64_t k = groups ? 2 : 1; k <= naxis; ++k) {
        const int64_t axis = number("NAXIS" + QByteArray::number(qint64(k)));
        // Each axis is checked against the running product before the multiply, so the product
        // never passes kMaxDataBytes.
        if (axis < 0 || (axis > 0 && product > kMaxDataBytes / axis))
            return -1;
        product *= axis;
    }
    // The bound divides by gcount and by 8, the widest sample, so the product below cannot
    // overflow.
    if (product > kMaxDataBytes - pcount || (gcount > 0 && product + pcount > kMaxDataBytes / gcount / 8))
        return -1;
    return std::abs(bitpix) / 8 * gcount * (pcount + product);
}

HduWalker::Image HduWalker::image(bool primary) const {
    const QByteArray axes = compressedImage() ? "ZNAXIS" : "NAXIS";
    const QByteArray kind = _values.value("XTENSION").trimmed();
    if (!compressedImage() && !primary && kind != "IMAGE")
        return {};
    Image image;
    const int64_t naxis = number(axes);
    image.width = axis(axes, 1);
    image.height = axis(axes, 2);
    // One plane for a 2-axis image and three for a 3-axis image with at least 3 planes; any other
    // shape gets 0.
    image.planes = naxis == 2 ? 1 : naxis == 3 && axis(axes, 3) >= 3 ? 3 : 0;
    // A sample type's bits, or 0: the cards are checked later, and may say anything until then.
    auto sampleBits = [](int64_t bits) {
        return bits == 8 || bits == 16 || bits == 32 || bits == 64 || bits == -32 || bits == -64 ? int(bits)
                                                                                                 : 0;
    };
    // Sample bytes come from the HDU's own BITPIX even for a compressed image, whose pixel type
    // comes from ZBITPIX.
    image.bytesPerSample = std::abs(sampleBits(number("BITPIX"))) / 8;
    image.bitpix = sampleBits(number(compressedImage() ? "ZBITPIX" : "BITPIX"));
    return image;
}

// Each column of arrays is recorded with its byte offset in the row. "1PB(1234)" and "2E" place
// the array column at 0 and make a row of 16 bytes, which NAXIS1 must equal. A missing or unparsed
// TFORM gives none.
std::optional<std::vector<TileHeap::Column>> HduWalker::arrayColumns() const {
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

int64_t HduWalker::optionalNumber(const QByteArray &keyword, int64_t absent) const {
    const auto found = _values.constFind(keyword);
    if (found == _values.constEnd())
        return absent;
    bool ok = false;
    const qlonglong value = found->toLongLong(&ok);
    // A value that is present but not an integer reads as -1, which the size checks above refuse.
    return ok ? value : -1;
}

} // namespace FitsReading
