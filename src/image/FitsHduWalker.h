#pragma once
// The walk of an unzipped FITS stream's HDUs card by card (how large each data unit is, and the
// image the reader takes from it), and the marks of a compressed image's heap that its tiles
// point to.

#ifndef QB_IMAGE_LIBRARY
#error "an internal header of the image library: only its own sources include it"
#endif

#include <QByteArray>
#include <QHash>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace FitsReading {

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
        // Rows no stream can hold end past every byte of it: they are kept as far as the data goes.
        int64_t span = 0;
        if (__builtin_mul_overflow(_rowBytes, _rows, &span) ||
            __builtin_add_overflow(_rowsStart, span, &_rowsEnd))
            _rowsEnd = std::numeric_limits<int64_t>::max();
        while (_end > _start && (_end - 1) / _page - _start / _page + 1 > kMaxPages)
            _page *= 2;
    }
    int64_t rowsEnd() const { return _rowsEnd; }
    bool marked() const { return _marked; }
    // Reads every row's descriptors from the copy and marks what they point to.
    void markTiles(int fd);
    // The bytes of the heap kept.
    int64_t keptBytes() const { return _keptBytes; }
    // Whether the byte at `position` (past the rows) is kept, and where the run it begins ends.
    bool keeps(int64_t position, int64_t *runEnd) const;

private:
    static constexpr int64_t kMaxPages = int64_t(1) << 21;
    static uint64_t bigEndian(const unsigned char *bytes, int64_t size);
    static bool readAt(int fd, unsigned char *into, int64_t bytes, int64_t position);
    int64_t _rowsStart, _rowBytes, _rows, _start, _end;
    int64_t _rowsEnd = 0;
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
    void card(const char *card);
    // The data unit's bytes padded to whole blocks; -1 when the cards do not give them.
    int64_t dataBytes(bool primary) const;
    // The same without the padding that fills the last block.
    int64_t unpaddedDataBytes(bool primary) const;
    // A binary table CFITSIO reads as a tile-compressed image.
    bool compressedImage() const {
        return _values.value("ZIMAGE") == "T" && _values.value("XTENSION").trimmed() == "BINTABLE";
    }
    // An image the reader would read pixels from: its width, height and planes (1 for two axes, 3
    // for three axes of at least 3 planes; 0 for any other, of which only the header is read).
    // Only the axes NAXIS (ZNAXIS) declares count: a NAXIS2 card of a 1-D image is no axis.
    struct Image {
        int64_t width = 0, height = 0;
        int planes = 0;
        int bytesPerSample = 0; // of the data unit
        int bitpix = 0;         // of the image's samples (ZBITPIX for a compressed image; 0 if none)
        // The bytes of the planes the reader reads; -1 when no file can hold them (the product of
        // the cards does not fit 64 bits).
        int64_t planeBytes() const {
            if (planes <= 0)
                return 0;
            int64_t bytes = 0;
            if (width < 0 || height < 0 || __builtin_mul_overflow(width, height, &bytes) ||
                __builtin_mul_overflow(bytes, int64_t(planes) * bytesPerSample, &bytes))
                return -1;
            return bytes;
        }
    };
    Image image(bool primary) const;
    // The most bytes a data unit is sized at; a larger one is unsized (dataBytes() is -1).
    static constexpr int64_t kMaxDataBytes = int64_t(1) << 50;
    // A binary table's heap, from the cards: where its rows end (NAXIS1 x NAXIS2), where its heap
    // starts (THEAP, else the rows' end) and ends (the rows and PCOUNT), from the data's start.
    // A THEAP inside the rows is left to CFITSIO: the whole heap is kept from the rows' end. Sizes
    // past kMaxDataBytes are taken as kMaxDataBytes, past any data unit (which ends the heap).
    int64_t rowWidth() const { return std::max<int64_t>(0, axis("NAXIS", 1)); }
    int64_t rowCount() const { return std::max<int64_t>(0, axis("NAXIS", 2)); }
    int64_t rowBytes() const {
        int64_t bytes = 0;
        return __builtin_mul_overflow(rowWidth(), rowCount(), &bytes) ? kMaxDataBytes
                                                                      : std::min(bytes, kMaxDataBytes);
    }
    bool heapPlaced() const { return !_values.contains("THEAP") || number("THEAP") >= rowBytes(); }
    // (A THEAP past the heap's end leaves it empty.)
    int64_t heapStart() const {
        return heapPlaced() && _values.contains("THEAP") ? std::min(number("THEAP"), heapEnd()) : rowBytes();
    }
    int64_t heapEnd() const {
        return rowBytes() + std::clamp<int64_t>(optionalNumber("PCOUNT", 0), 0, kMaxDataBytes);
    }
    // Where the descriptors of the table's columns of variable-length arrays lie in a row; none when
    // a column's form is not understood or the columns do not fill the row as NAXIS1 says.
    std::optional<std::vector<TileHeap::Column>> arrayColumns() const;

private:
    int64_t number(const QByteArray &keyword) const { return optionalNumber(keyword, -1); }
    // Axis `n` of those `axes` ("NAXIS", "ZNAXIS") declares; 0 past the last.
    int64_t axis(const QByteArray &axes, int n) const {
        return n <= number(axes) ? number(axes + QByteArray::number(n)) : 0;
    }
    int64_t optionalNumber(const QByteArray &keyword, int64_t absent) const;
    QHash<QByteArray, QByteArray> _values; // the first card of each keyword that sizes the HDU
};

} // namespace FitsReading
