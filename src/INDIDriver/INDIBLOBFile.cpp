#include "INDIDriver/INDIBLOBFile.h"

#include "INDIDriver/INDIEnums.h"
#include "image/FitsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcBLOB, "quillbarrow.indi.blob")

namespace {
// A directory we own, not a symbolic link, that nobody else may enter or write.
bool isPrivateFolder(const QByteArray &path) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

QString makeFolder() {
    const QByteArray base =
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/quillbarrow-indi-%1").arg(::getuid()));
    if (::mkdir(base.constData(), 0700) == 0 || errno == EEXIST) {
        if (isPrivateFolder(base))
            return QFile::decodeName(base);
    }
    QByteArray unique = base + "-XXXXXX";
    if (::mkdtemp(unique.data()))
        return QFile::decodeName(unique);
    qCWarning(lcBLOB, "Cannot make a private folder for received BLOBs under %s: %s",
              qPrintable(QDir::tempPath()), std::strerror(errno));
    return QString();
}

QString sanitised(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '.' || u == '-' || u == '_';
        out += kept ? c : QChar(u'_');
    }
    return out;
}
} // namespace

namespace INDIBLOBFile {
QString folder() {
    static std::mutex mutex;
    static QString made;
    std::lock_guard lock(mutex);
    if (made.isEmpty() || !isPrivateFolder(QFile::encodeName(made)))
        made = makeFolder();
    return made;
}

QString fileName(const QString &device, const QString &suffix) {
    QString name = sanitised(device) + sanitised(suffix.left(32));
    while (name.startsWith(u'.'))
        name.remove(0, 1);
    return name.isEmpty() ? QStringLiteral("blob") : name;
}

bool Writer::open(const QString &device, const QString &suffix) {
    abort();
    const QString dir = folder();
    if (dir.isEmpty())
        return false;
    path_ = dir + u'/' + fileName(device, suffix);
    if (QFileInfo(path_).absolutePath() != QFileInfo(dir).absoluteFilePath()) {
        qCWarning(lcBLOB, "Refusing to write a BLOB outside %s", qPrintable(dir));
        return false;
    }
    temporary_ = QFile::encodeName(path_) + ".XXXXXX";
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    error_ = fd_ < 0 ? errno : 0;
    if (fd_ < 0)
        qCWarning(lcBLOB, "Cannot write the BLOB file %s: %s", indiLogged(path_).constData(),
                  std::strerror(error_));
    return fd_ >= 0;
}

bool Writer::append(const char *data, qsizetype size) {
    for (qsizetype done = 0; fd_ >= 0 && error_ == 0 && done < size;) {
        const ssize_t n = ::write(fd_, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error_ = n < 0 ? errno : ENOSPC;
        else
            done += n;
    }
    return fd_ >= 0 && error_ == 0;
}

std::optional<QString> Writer::commit() {
    if (fd_ < 0)
        return std::nullopt;
    if (::close(fd_) != 0 && error_ == 0)
        error_ = errno;
    fd_ = -1;
    const QByteArray target = QFile::encodeName(path_);
    // No fsync: the file is a hand-over to the camera, not a record to keep. Unlinking the old frame
    // first keeps the rename from replacing a file, which some file systems (ext4's auto_da_alloc)
    // answer by writing the new file out at once; nobody opens the path in between, since the camera
    // reads it only when told of the update.
    if (error_ == 0) {
        ::unlink(target.constData());
        if (::rename(temporary_.constData(), target.constData()) != 0)
            error_ = errno;
    }
    if (error_ != 0) {
        qCWarning(lcBLOB, "Cannot write the BLOB file %s: %s", indiLogged(path_).constData(),
                  std::strerror(error_));
        ::unlink(temporary_.constData());
        return std::nullopt;
    }
    return path_;
}

void Writer::abort() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    ::unlink(temporary_.constData());
    fd_ = -1;
}

void trimToFITS(const QString &path) {
    int64_t end = -1;
    {
        FitsFile file;
        if (!file.openDisk(path))
            return;
        // HDUs are walked while their headers check out; the walk stops at the first that does not
        // (the padding after the last HDU, or the end of the file).
        for (int hdu = 1; file.moveToHdu(hdu); ++hdu) {
            int64_t head = 0, start = 0, stop = 0;
            if (!file.hduAddress(&head, &start, &stop))
                break;
            end = stop;
        }
    }
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (end > 0 && ::stat(name.constData(), &st) == 0 && end < st.st_size &&
        ::truncate(name.constData(), off_t(end)) != 0)
        qCWarning(lcBLOB, "Cannot cut the BLOB file %s to its FITS data: %s", indiLogged(path).constData(),
                  std::strerror(errno));
}

namespace {
struct Recorded {
    const void *owner;
    QString path;
    qint64 bytes;
    bool handing;
};

// Shared by every client's parser thread; never destroyed, so the exit handler may still use it
// whatever order the process's static objects go in.
struct Ledger {
    std::mutex mutex;
    std::deque<Recorded> files; // oldest first
    FolderBounds bounds;
    bool exitHandler = false;
    // Files are being removed to keep the bounds: said once when it starts, not once per file (a
    // server with hundreds of devices would fill the log). The burst ends when the folder has come
    // down to half its bounds (files taken, a connection ended), not at the first file that fits.
    bool full = false;
};

Ledger &ledger() {
    static Ledger *const made = new Ledger;
    return *made;
}

// Drops the records of files that are gone (taken by a camera, removed per device).
void forgetGone(Ledger &l) {
    l.files.erase(std::remove_if(l.files.begin(), l.files.end(),
                                 [](const Recorded &r) { return !QFileInfo::exists(r.path); }),
                  l.files.end());
}

void removeAllAtExit() {
    removeAllFiles();
}
} // namespace

FolderBounds folderBounds() {
    Ledger &l = ledger();
    std::lock_guard lock(l.mutex);
    return l.bounds;
}

void setFolderBounds(FolderBounds bounds) {
    Ledger &l = ledger();
    std::lock_guard lock(l.mutex);
    l.bounds = bounds;
}

void recordFile(const void *owner, const QString &path) {
    Ledger &l = ledger();
    std::lock_guard lock(l.mutex);
    if (!l.exitHandler)
        l.exitHandler = std::atexit(removeAllAtExit) == 0;
    forgetGone(l);
    l.files.erase(
        std::remove_if(l.files.begin(), l.files.end(), [&](const Recorded &r) { return r.path == path; }),
        l.files.end());
    l.files.push_back({owner, path, QFileInfo(path).size(), true});
    std::size_t count = l.files.size();
    qint64 bytes = 0;
    for (const Recorded &r : l.files)
        bytes += r.bytes;
    for (auto it = l.files.begin();
         it != l.files.end() && (count > l.bounds.files || bytes > l.bounds.bytes);) {
        if (it->handing) {
            ++it;
            continue;
        }
        if (!l.full)
            qCWarning(lcBLOB,
                      "The BLOB folder is full (%zu files, %lld bytes); removing the oldest files nobody "
                      "took, starting with %s",
                      l.bounds.files, l.bounds.bytes, indiLogged(it->path).constData());
        l.full = true;
        QFile::remove(it->path);
        --count;
        bytes -= it->bytes;
        it = l.files.erase(it);
    }
    if (count <= l.bounds.files / 2 && bytes <= l.bounds.bytes / 2)
        l.full = false;
}

void handedOver(const QString &path) {
    Ledger &l = ledger();
    std::lock_guard lock(l.mutex);
    for (Recorded &r : l.files) {
        if (r.path == path)
            r.handing = false;
    }
}

int removeFilesOf(const void *owner) {
    Ledger &l = ledger();
    std::lock_guard lock(l.mutex);
    int removed = 0;
    for (auto it = l.files.begin(); it != l.files.end();) {
        if (it->owner != owner) {
            ++it;
            continue;
        }
        removed += QFile::remove(it->path) ? 1 : 0;
        it = l.files.erase(it);
    }
    return removed;
}

void removeAllFiles() {
    Ledger &l = ledger();
    std::lock_guard lock(l.mutex);
    for (const Recorded &r : l.files)
        QFile::remove(r.path);
    l.files.clear();
}

QStringList recordedFiles() {
    Ledger &l = ledger();
    std::lock_guard lock(l.mutex);
    forgetGone(l);
    QStringList paths;
    for (const Recorded &r : l.files)
        paths << r.path;
    return paths;
}

std::optional<QString> write(const QString &device, const QString &suffix, const QByteArray &data) {
    Writer writer;
    if (!writer.open(device, suffix) || !writer.append(data.constData(), data.size()))
        return std::nullopt;
    return writer.commit();
}
} // namespace INDIBLOBFile
