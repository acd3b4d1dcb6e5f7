#pragma once
// Frame files on the capture path: a frame is written under the full path it is given without
// ever replacing a file; when the path exists it goes to the first free
// "<path without extension>-NNN.fits", NNN from 001 to 099. The capture session writes its batch
// frames with it on the background queue; the batch browser's save uses it too.
//
// Threads: any; it touches only the frame and the file system.

#include <QString>

#include <optional>

class FITSImage;

struct QBWrittenFrame {
    QString path;  // the file written; empty when nothing was written
    QString error; // why, in words, when nothing was written
};

QBWrittenFrame writeFrameFile(FITSImage &image, const QString &path);

// Why `folder` cannot take a new file, in words ("the folder does not exist", "the disk is
// read-only", ...); none when it can. It creates and removes an empty file of its own there, so the
// answer is the file system's own, whatever the permissions say (a read-only disk, a folder of
// another user, a network share). A full disk still takes an empty file: with `bytes` above 0 the
// space the disk has left for this user is compared with them too ("the disk holds 3.1 MB, a frame
// needs 7.3 MB"). The space is the file system's word for now; a write can still fail later.
std::optional<QString> folderCannotTakeFile(const QString &folder, qint64 bytes = 0);

// Why no frame can be written under `path`: it and all its 99 numbered names exist ("M31_001.fits
// and M31_001-001.fits to M31_001-099.fits all exist"); none when one of them is free. Like the
// space, this holds for now: a name can still be taken before the write.
std::optional<QString> noFreeFileName(const QString &path);

// The size of the file a frame of `width` x `height` pixels and `planes` planes makes: a header of
// `cards` cards and 16-bit samples, each part filled up to whole FITS blocks of 2880 bytes.
qint64 frameFileBytes(qint64 width, qint64 height, int planes, int cards);

// A size for people: "512 bytes", "16 kB", "3.1 MB", "2.4 GB" (powers of 1000).
QString byteSizeText(qint64 bytes);
