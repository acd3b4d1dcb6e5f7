#pragma once
// Where received BLOBs are written. Device names and formats come from the server, so they never
// choose a path: a file name keeps only ASCII letters, digits, ".", "-" and "_" (every other
// character becomes "_", leading dots are dropped), the format part is capped, and the file lands in
// a private folder of this user made for the purpose (mode 0700, owned by us, not a symbolic link),
// checked to hold the final path.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>

#include <optional>

namespace INDIBLOBFile {
// The private folder under the temporary folder ("quillbarrow-indi-<uid>"), made on first use; a
// fresh unique folder when that name is taken by something that is not safely ours. Empty when no
// folder can be made.
QString folder();
// The file name for a device and a suffix (the BLOB's format, ".fits"): sanitised device name, then
// the sanitised suffix cut to 32 characters. "CCD Simulator" + ".fits" -> "CCD_Simulator.fits";
// "../x" + "/../../y" -> "_x_.._.._y".
QString fileName(const QString &device, const QString &suffix);
// Writes one file in pieces: a temporary file in folder() that commit() renames to
// fileName(device, suffix), so a reader sees the old frame or the new one, never a part. Anything
// short of a successful commit leaves no file behind.
class Writer {
public:
    Writer() = default;
    ~Writer() { abort(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    bool open(const QString &device, const QString &suffix);
    bool isOpen() const { return fd_ >= 0; }
    bool append(const char *data, qsizetype size);
    // The file's path, or none when opening, a write or the rename failed.
    std::optional<QString> commit();
    void abort();

private:
    int fd_ = -1;
    int error_ = 0;
    QString path_;
    QByteArray temporary_;
};

// Cuts a FITS file after the end of its last whole HDU: a server may send a buffer longer than its
// frame (indiserver's ".fits.fz" frames carry the rest of a memory buffer), and bytes after the last
// HDU make the file invalid FITS. A file that does not open as FITS is left as it is.
void trimToFITS(const QString &path);

// Writes `data` as one file through a Writer; the path, or none.
std::optional<QString> write(const QString &device, const QString &suffix, const QByteArray &data);

// The folder as a whole: every file the INDI clients of this process wrote and nobody took yet
// (a camera deletes what it takes), oldest first. Many devices, or many formats, must not fill the
// temporary folder (often memory), so past these bounds the oldest files go first. A file is never
// removed while it is being handed over (from recordFile to handedOver): its reader is working on
// it. The bounds hold at least two of the largest BLOBs a client accepts.
struct FolderBounds {
    std::size_t files = 64;
    qint64 bytes = qint64(2) << 30;
};
FolderBounds folderBounds();
// Tests lower the bounds.
void setFolderBounds(FolderBounds bounds);
// Records a file `owner` (a client) has just written, replacing an earlier record of that path
// (whoever wrote it), and removes the oldest recorded files while the folder is past its bounds.
// Files already taken are forgotten first. The first record also arranges for every recorded file
// to be removed when the process exits.
void recordFile(const void *owner, const QString &path);
// The reader of the file has had it; from now on it may be removed to keep the bounds.
void handedOver(const QString &path);
// Removes every file still recorded for `owner` (its connection has ended); the number removed.
int removeFilesOf(const void *owner);
// Removes every recorded file (at exit).
void removeAllFiles();
// The recorded files that still exist, oldest first.
QStringList recordedFiles();
} // namespace INDIBLOBFile
