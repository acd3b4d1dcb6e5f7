#pragma once
// Frame files on the capture path: a frame is written under the full path it is given without
// ever replacing a file; when the path exists it goes to the first free
// "<path without extension>-NNN.fits", NNN from 001 to 099. The capture session writes its batch
// frames with it on the background queue; the batch browser's save uses it too.
//
// Threads: any; it touches only the frame and the file system.

#include <QString>

class FITSImage;

struct QBWrittenFrame {
    QString path;  // the file written; empty when nothing was written
    QString error; // why, in words, when nothing was written
};

QBWrittenFrame writeFrameFile(FITSImage &image, const QString &path);
