#include "Quillbarrow/QBFrameFile.h"

#include "image/FITSImage.h"

#include <QFileInfo>

#include <optional>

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
