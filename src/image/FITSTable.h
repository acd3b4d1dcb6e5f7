#pragma once
// One table extension (ASCII or binary) of a FITS file, read into memory as text.
//
// Everything is read by the constructor through CFITSIO and never changes afterwards, so a table
// may be handed between threads freely. Reading never throws and never crashes on a malformed
// file: what could not be read is left empty and error() says why.

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>

class FITSTable {
public:
    // An empty table: no path, empty header, counts 0, no names, no data.
    FITSTable();

    // Reads the table of `path`. A path ending in "[n]" selects HDU n through CFITSIO's extended
    // file names (the suffix stays part of the path); without the suffix the primary HDU is opened,
    // which never holds a table.
    explicit FITSTable(const QString &path);

    // As above; `hdu` is the number the caller found in the path's suffix (1 when there is none).
    // The HDU actually read is the one the path selects.
    FITSTable(const QString &path, int32_t hdu);

    // The path given, HDU suffix included.
    const QString &path() const { return _path; }
    // The HDU's header cards in file order, each its 80 characters less trailing blanks.
    const QStringList &header() const { return _header; }
    int64_t rowCount() const { return _rowCount; }
    int32_t columnCount() const { return _columnCount; }
    // Column names (TTYPEn) in column order; an unnamed column has the empty name.
    const QStringList &names() const { return _names; }
    // Column name -> one text per row (row 1 at index 0). A null cell reads "NULL"; numbers come
    // out in CFITSIO's text form (the column's display format); a cell that cannot be read is "".
    const QHash<QString, QStringList> &data() const { return _data; }

    // Empty when the whole table was read. Otherwise why not: the file could not be opened, the
    // HDU is no table, the table is larger than its file, or which cells failed.
    const QString &error() const { return _error; }

private:
    void read();

    int32_t _columnCount = 0;
    QString _path;
    QStringList _header;
    int64_t _rowCount = 0;
    QStringList _names;
    QHash<QString, QStringList> _data;
    QString _error;
};
