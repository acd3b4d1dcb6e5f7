#include "Quillbarrow/QBFrameFile.h"

#include "image/FITSImage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>

#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The name the save goes to is known beforehand only to tell a lost race for it from a failed write.
// The image model renames its finished file into place only when the name is still free, so a file
// that appears under the chosen name while the frame is being written (another program, a second
// instance writing to the same folder) is kept, and that save fails. The frame then goes to the
// next free name; every retry needs a newly taken name, so the loop ends after at most 100 tries.
QBWrittenFrame writeFrameFile(FITSImage &image, const QString &path) {
    if (path.isEmpty())
        return {{}, QStringLiteral("No file name")};
    QString error = QStringLiteral("No free file name for %1").arg(path);
    for (int attempt = 0; attempt <= 99; ++attempt) {
        const std::optional<QString> expected = FITSImage::firstFreeName(path);
        if (!expected)
            break;
        const FITSSaveResult result = image.saveToReplace(path, false);
        if (result)
            return {result.path, {}};
        error = result.error;
        if (result.status != FITSSaveResult::Status::WriteFailed || !QFileInfo::exists(*expected))
            break;
    }
    return {{}, error};
}

std::optional<QString> folderCannotTakeFile(const QString &folder, qint64 bytes) {
    const QFileInfo info(folder);
    if (!info.exists())
        return QStringLiteral("the folder does not exist");
    if (!info.isDir())
        return QStringLiteral("it is not a folder");
    QByteArray probe = QFile::encodeName(QDir(folder).filePath(QStringLiteral(".quillbarrow-XXXXXX")));
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case EROFS:
            return QStringLiteral("the disk is read-only");
        case EACCES:
        case EPERM:
            return QStringLiteral("no permission to write in the folder");
        case ENOSPC:
        case EDQUOT:
            return QStringLiteral("the disk is full");
        case ENOENT:
            return QStringLiteral("the folder does not exist");
        default:
            return QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    ::close(fd);
    ::unlink(probe.constData());
    if (bytes > 0) {
        // What an ordinary user may still write (f_bavail: the blocks kept for the superuser are
        // not ours to fill).
        struct statvfs disk {};
        if (::statvfs(QFile::encodeName(folder).constData(), &disk) == 0) {
            const long double room = (long double)disk.f_bavail * (long double)disk.f_frsize;
            if (room < (long double)bytes)
                return QStringLiteral("the disk holds %1, a frame needs %2")
                    .arg(byteSizeText(qint64(room)), byteSizeText(bytes));
        }
    }
    return std::nullopt;
}

std::optional<QString> noFreeFileName(const QString &path) {
    if (path.isEmpty() || FITSImage::firstFreeName(path))
        return std::nullopt;
    // The numbered names as the image model makes them: the path without its extension, "-NNN.fits".
    QString base = path;
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot > path.lastIndexOf(u'/') + 1)
        base = path.left(dot);
    const auto name = [](const QString &file) { return QFileInfo(file).fileName(); };
    return QStringLiteral("%1 and %2 to %3 all exist")
        .arg(name(path), name(base + QStringLiteral("-001.fits")), name(base + QStringLiteral("-099.fits")));
}

qint64 frameFileBytes(qint64 width, qint64 height, int planes, int cards) {
    constexpr qint64 block = 2880;
    const auto blocks = [](qint64 bytes) { return (bytes + block - 1) / block * block; };
    const qint64 samples = std::max<qint64>(0, width) * std::max<qint64>(0, height) * std::max(1, planes);
    return blocks(qint64(std::max(1, cards)) * 80) + blocks(samples * 2);
}

QString byteSizeText(qint64 bytes) {
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 kB").arg(std::max<qint64>(1, bytes / 1000));
    const double megabytes = double(bytes) / 1e6;
    if (megabytes < 1000)
        return QStringLiteral("%1 MB").arg(megabytes, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(megabytes / 1000, 0, 'f', 1);
}
