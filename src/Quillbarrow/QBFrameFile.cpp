#include "Quillbarrow/QBFrameFile.h"

#include "image/FITSImage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>

#include <stdlib.h>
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

std::optional<QString> folderCannotTakeFile(const QString &folder) {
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
    return std::nullopt;
}
