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
// another user, a network share). A full disk still takes an empty file: that shows only when a
// frame is written.
std::optional<QString> folderCannotTakeFile(const QString &folder);
