// Feeds arbitrary bytes, written to a temporary file, to FITSTable: it must never crash, hang or
// read outside its buffers, whatever the header claims.
// Fuzz links: image

#include "image/FITSTable.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QString path = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.*=false"));
        return QDir::tempPath() + QStringLiteral("/fuzz_fits_table_%1.fits").arg(::getpid());
    }();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return 0;
        }
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    for (const QString &suffix : {QString(), QStringLiteral("[1]"), QStringLiteral("[2]")}) {
        const FITSTable table(path + suffix);
        (void)table.data().size();
    }
    return 0;
}
