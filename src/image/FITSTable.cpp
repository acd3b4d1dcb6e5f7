#include "image/FITSTable.h"

#include "image/FitsFile.h"

#include <QLoggingCategory>

#include <fitsio.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

Q_LOGGING_CATEGORY(lcTable, "quillbarrow.image.table")

// CFITSIO formats one numeric element into a short local buffer before copying it out, so every
// cell buffer holds at least this much besides the column's display width.
constexpr int kMinimumCellBuffer = 1024;

// CFITSIO's text for `status` and the oldest message on its error stack, which is then cleared
// so it cannot be reported again for a later failure.
QString fitsErrorText(int status) {
    char statusText[FLEN_STATUS] = {};
    fits_get_errstatus(status, statusText);
    char message[FLEN_ERRMSG] = {};
    QString text = QString::fromLatin1(statusText);
    if (fits_read_errmsg(message) && message[0] != '\0') {
        text += QStringLiteral(" (%1)").arg(QString::fromLatin1(message).trimmed());
    }
    fits_clear_errmsg();
    return text;
}

QString withoutTrailingBlanks(const char *text) {
    QString result = QString::fromLatin1(text);
    qsizetype end = result.size();
    while (end > 0 && result.at(end - 1) == QLatin1Char(' ')) {
        --end;
    }
    result.truncate(end);
    return result;
}

// A path ending in "[n]" names HDU n (0 = primary): the integer between the last "[" and the
// final "]" (its leading digits; 0 when there are none). The file is the path before the "[".
struct TablePath {
    QString file;
    std::optional<int32_t> hdu;
};

TablePath splitPath(const QString &path) {
    const qsizetype open = path.lastIndexOf(QLatin1Char('['));
    if (!path.endsWith(QLatin1Char(']')) || open < 0) {
        return {path, std::nullopt};
    }
    const QString inside = path.mid(open + 1, path.size() - open - 2).trimmed();
    qsizetype digits = 0;
    while (digits < inside.size() && inside.at(digits).isDigit()) {
        ++digits;
    }
    bool ok = false;
    const int32_t hdu = inside.left(digits).toInt(&ok);
    return {path.left(open), ok ? hdu : 0};
}

} // namespace

FITSTable::FITSTable() = default;

FITSTable::FITSTable(const QString &path) : FITSTable(path, splitPath(path).hdu.value_or(1)) {}

FITSTable::FITSTable(const QString &path, int32_t hdu) : _path(path) {
    // The path's own suffix selects the HDU; the number only documents it.
    (void)hdu;
    read();
}

void FITSTable::read() {
    // The file is opened as a plain disk file: the "[n]" suffix is resolved here, and no other
    // part of CFITSIO's extended file-name syntax (filters, URLs, pipes) applies to the path.
    // FitsFile checks every header before CFITSIO parses it, the primary one on open.
    const TablePath where = splitPath(_path);
    FitsFile fits;
    if (!fits.openDisk(where.file)) {
        _error = QStringLiteral("cannot open %1: %2").arg(_path, fits.error().message);
        qCWarning(lcTable).noquote() << _error;
        return;
    }
    if (where.hdu && *where.hdu > 0 &&
        !fits.moveToHdu(int(std::min<int64_t>(int64_t(*where.hdu) + 1, INT32_MAX)))) {
        _error = fits.error().status == FitsFile::MalformedHeader
                     ? QStringLiteral("%1: %2").arg(_path, fits.error().message)
                     : QStringLiteral("%1: the file has no HDU %2 (%3)")
                           .arg(_path)
                           .arg(*where.hdu)
                           .arg(fits.error().message);
        qCWarning(lcTable).noquote() << _error;
        return;
    }
    // A header that cannot be read whole is kept as far as it was read.
    const int recordCount = fits.headerRecordCount();
    for (int i = 1; i <= recordCount; ++i) {
        const std::optional<QString> card = fits.readRecord(i);
        if (!card)
            break;
        _header.append(*card);
    }
    fits.clearError();
    fits_clear_errmsg();

    // The cells are read through CFITSIO directly; FitsFile still owns (and closes) the file.
    fitsfile *const file = static_cast<fitsfile *>(fits.cfitsioHandle());
    int status = 0;

    int hduType = IMAGE_HDU;
    if (fits_get_hdu_type(file, &hduType, &status) || (hduType != ASCII_TBL && hduType != BINARY_TBL)) {
        _error = status
                     ? QStringLiteral("cannot read the HDU type of %1: %2").arg(_path, fitsErrorText(status))
                     : QStringLiteral("%1 is not a table").arg(_path);
        qCWarning(lcTable).noquote() << _error;
        return;
    }

    LONGLONG rows = 0;
    int columns = 0;
    LONGLONG rowBytes = 0;
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (fits_get_num_rowsll(file, &rows, &status) || fits_get_num_cols(file, &columns, &status) ||
        fits_read_key(file, TLONGLONG, "NAXIS1", &rowBytes, nullptr, &status) ||
        fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status)) {
        _error = QStringLiteral("cannot read the table size of %1: %2").arg(_path, fitsErrorText(status));
        qCWarning(lcTable).noquote() << _error;
        return;
    }
    // A damaged header can claim far more rows than the file holds; every row takes at least one
    // byte of the file (NAXIS1 of them), so such a table is refused instead of read cell by cell.
    const LONGLONG available = std::max<LONGLONG>(0, fits.logicalFileSize() - dataStart);
    if (rows < 0 || columns < 0 || rowBytes < 0 || rows > available / std::max<LONGLONG>(rowBytes, 1)) {
        _error = QStringLiteral("%1: the table's %2 rows of %3 bytes do not fit in the file")
                     .arg(_path)
                     .arg(rows)
                     .arg(rowBytes);
        qCWarning(lcTable).noquote() << _error;
        return;
    }
    _rowCount = rows;
    _columnCount = columns;

    // Names come from TTYPEn column by column, so the list always has one entry per column.
    for (int column = 1; column <= columns; ++column) {
        char keyword[FLEN_KEYWORD] = {};
        char name[FLEN_VALUE] = {};
        if (fits_make_keyn("TTYPE", column, keyword, &status) ||
            fits_read_key(file, TSTRING, keyword, name, nullptr, &status)) {
            name[0] = '\0';
            status = 0;
            fits_clear_errmsg();
        }
        _names.append(withoutTrailingBlanks(name));
    }

    char nullText[] = "NULL";
    int64_t failedCells = 0;
    for (int column = 1; column <= columns; ++column) {
        int displayWidth = 0;
        if (fits_get_col_display_width(file, column, &displayWidth, &status)) {
            displayWidth = 0;
            status = 0;
            fits_clear_errmsg();
        }
        int typeCode = 0;
        LONGLONG repeat = 0, width = 0;
        if (fits_get_coltypell(file, column, &typeCode, &repeat, &width, &status)) {
            typeCode = 0;
            status = 0;
            fits_clear_errmsg();
        }
        const size_t baseSize = static_cast<size_t>(std::max(displayWidth, kMinimumCellBuffer)) + 1;
        std::vector<char> buffer(baseSize);

        QStringList cells;
        cells.reserve(static_cast<qsizetype>(rows));
        QString firstFailure;
        for (LONGLONG row = 1; row <= rows; ++row) {
            // A variable-length cell can be longer than the column's display width says: size the
            // buffer from its descriptor, which must lie within the file.
            bool readable = true;
            // A cell without elements (an empty variable-length array, or any cell of a column of
            // zero width such as "0D") is valid and reads as empty text; CFITSIO would refuse to
            // read its first element.
            bool empty = typeCode > 0 && repeat == 0;
            if (typeCode < 0) {
                LONGLONG length = 0, offset = 0;
                if (fits_read_descriptll(file, column, row, &length, &offset, &status) || length < 0 ||
                    length > available) {
                    readable = false;
                } else if (length == 0) {
                    empty = true;
                } else if (static_cast<size_t>(length) + 1 > buffer.size()) {
                    buffer.resize(static_cast<size_t>(length) + 1);
                }
            }
            char *cell = buffer.data();
            cell[0] = '\0';
            int anyNull = 0;
            if (readable && !empty) {
                fits_read_col_str(file, column, row, 1, 1, nullText, &cell, &anyNull, &status);
            }
            if (!readable || status) {
                // An unreadable cell is empty: it must never show another cell's text.
                ++failedCells;
                if (firstFailure.isEmpty()) {
                    firstFailure =
                        status ? fitsErrorText(status) : QStringLiteral("bad variable-length descriptor");
                }
                status = 0;
                fits_clear_errmsg();
                cells.append(QString());
                continue;
            }
            buffer.back() = '\0';
            cells.append(QString::fromLatin1(cell));
        }
        if (!firstFailure.isEmpty()) {
            qCWarning(lcTable).noquote() << QStringLiteral("%1: cells of column %2 could not be read: %3")
                                                .arg(_path)
                                                .arg(column)
                                                .arg(firstFailure);
        }
        _data.insert(_names.at(column - 1), cells);
    }
    if (failedCells > 0) {
        _error = QStringLiteral("%1: %2 cells could not be read").arg(_path).arg(failedCells);
    }
}
