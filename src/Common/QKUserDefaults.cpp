#include "Common/QKUserDefaults.h"

#include "Common/QKText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QSysInfo>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

Q_LOGGING_CATEGORY(lcSettings, "quillbarrow.settings")

namespace {
enum class Kind { Absent, Text, Number, Other };

Kind kindOf(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return Kind::Absent;
    case QMetaType::QString:
        return Kind::Text;
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return Kind::Number;
    default:
        return Kind::Other;
    }
}

// The decimal text in which a number is stored: integers as they are, booleans "1"/"0", reals in
// their shortest round-trip text without an exponent, so that the integer read of the text (its
// leading integer) is the real cut toward zero, saturated beyond the 64-bit range (with an exponent,
// 1e20 would read back as the integer 1).
QString storedNumberText(const QVariant &v) {
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        if (std::isfinite(d)) {
            // At most a sign and 309 integer digits (1.8e308), or "0." and 324 fraction digits
            // (5e-324); to_chars reports a buffer too small and never writes past it.
            std::array<char, 512> buffer{};
            const auto r =
                std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::fixed);
            if (r.ec == std::errc())
                return QString::fromLatin1(buffer.data(), r.ptr - buffer.data());
        }
        return shortestText(d);
    }
    return v.toString();
}

std::mutex localHostsMutex;
QStringList &localHostsList() {
    static auto *list = new QStringList();
    return *list;
}
} // namespace

// The writer thread and what it has done. Its lock is never held while the disk is written, and
// never taken while mutex_ is held.
struct QKUserDefaults::Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t requested = 0; // the newest generation asked to be on disk
    std::uint64_t written = 0;   // the newest generation whose write has ended
    bool lastSucceeded = true;
    bool stopping = false;
    std::thread thread;
};

QKUserDefaults::QKUserDefaults() = default;

QKUserDefaults::~QKUserDefaults() {
    if (!writer_)
        return;
    flush();
    {
        std::lock_guard<std::mutex> guard(writer_->mutex);
        writer_->stopping = true;
    }
    writer_->changed.notify_all();
    writer_->thread.join();
}

QString QKUserDefaults::resolvedFile() const {
    if (!storeFile_.isEmpty())
        return storeFile_;
    // Only to learn the platform's path: this object reads the file, but the store never writes
    // through it.
    const QSettings where(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                          QCoreApplication::applicationName());
    return where.fileName();
}

namespace {
// Takes group and others' permissions off the file; false when they cannot be taken off.
bool narrowToOwner(const QByteArray &native) {
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return false;
    return (st.st_mode & 0077) == 0 || ::chmod(native.constData(), st.st_mode & 0700) == 0;
}
} // namespace

void QKUserDefaults::load() const {
    if (values_)
        return;
    values_.emplace();
    resolvedFile_ = resolvedFile();
    if (!QFileInfo::exists(resolvedFile_))
        return;
    // A file an earlier version left readable by others is narrowed as it is read, not only at the
    // next write: it may hold a service's key, and the next change may be far off.
    if (!narrowToOwner(QFile::encodeName(resolvedFile_))) {
        const QString why = qt_error_string(errno);
        qCWarning(lcSettings).noquote()
            << "Could not make the settings file" << resolvedFile_ << "readable by its owner only:" << why;
    }
    const QSettings reader(resolvedFile_, QSettings::IniFormat);
    for (const QString &key : reader.allKeys())
        values_->insert(key, reader.value(key));
}

QVariant QKUserDefaults::value(const QString &key) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    load();
    return values_->value(key);
}

// --- Reads with a default ---

QString QKUserDefaults::stringForKeyDefaultValue(const QString &key, const QString &defaultValue) const {
    return stringForKey(key).value_or(defaultValue);
}

double QKUserDefaults::doubleForKeyDefaultValue(const QString &key, double defaultValue) const {
    const QVariant v = value(key);
    switch (kindOf(v)) {
    case Kind::Text:
        return doubleValue(v.toString());
    case Kind::Number:
        return v.toDouble();
    default:
        return defaultValue;
    }
}

qint64 QKUserDefaults::integerForKeyDefaultValue(const QString &key, qint64 defaultValue) const {
    const QVariant v = value(key);
    switch (kindOf(v)) {
    case Kind::Text:
        return integerValue(v.toString());
    case Kind::Number:
        if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
            return truncatedInteger(v.toDouble());
        // An unsigned number beyond the signed range saturates, as its decimal text reads.
        if ((v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong) &&
            v.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return std::numeric_limits<qint64>::max();
        return v.toLongLong(); // booleans give 1 and 0
    default:
        return defaultValue;
    }
}

bool QKUserDefaults::boolForKeyDefaultValue(const QString &key, bool defaultValue) const {
    const QVariant v = value(key);
    switch (kindOf(v)) {
    case Kind::Text:
        return boolValue(v.toString());
    case Kind::Number:
        return v.toDouble() != 0.0;
    default:
        return defaultValue;
    }
}

QKColor QKUserDefaults::colorForKeyDefaultValue(const QString &key, const QKColor &defaultValue) const {
    const auto text = stringForKey(key);
    if (!text)
        return defaultValue;
    return colorFromText(*text).value_or(defaultValue);
}

void QKUserDefaults::setColorForKey(const QKColor &color, const QString &key) {
    setObjectForKey(colorText(color), key);
}

bool QKUserDefaults::initialize() {
    QStringList hosts{QStringLiteral("localhost")};
    const QString hostName = QSysInfo::machineHostName();
    if (!hostName.isEmpty())
        hosts.prepend(hostName);
    {
        std::lock_guard<std::mutex> guard(localHostsMutex);
        localHostsList() = hosts;
    }
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        return false;
    const QString key = QStringLiteral("initialized_") + version;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (stringForKey(key))
        return false;
    setObjectForKey(QStringLiteral("YES"), key);
    return true;
}

// --- Plain reads ---

bool QKUserDefaults::boolForKey(const QString &key) const {
    return boolForKeyDefaultValue(key, false);
}

qint64 QKUserDefaults::integerForKey(const QString &key) const {
    return integerForKeyDefaultValue(key, 0);
}

double QKUserDefaults::doubleForKey(const QString &key) const {
    return doubleForKeyDefaultValue(key, 0.0);
}

std::optional<QString> QKUserDefaults::stringForKey(const QString &key) const {
    const QVariant v = value(key);
    switch (kindOf(v)) {
    case Kind::Text:
        return v.toString();
    case Kind::Number:
        return storedNumberText(v);
    default:
        return std::nullopt;
    }
}

QVariant QKUserDefaults::objectForKey(const QString &key) const {
    return value(key);
}

bool QKUserDefaults::hasKey(const QString &key) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    load();
    return values_->contains(key);
}

// --- Writes ---

void QKUserDefaults::setObjectForKey(const QVariant &value, const QString &key) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    load();
    switch (kindOf(value)) {
    case Kind::Absent:
        values_->remove(key);
        break;
    case Kind::Number:
        values_->insert(key, storedNumberText(value));
        break;
    default:
        values_->insert(key, value);
        break;
    }
    ++generation_;
}

void QKUserDefaults::setBoolForKey(bool value, const QString &key) {
    setObjectForKey(QVariant(value), key);
}

void QKUserDefaults::setIntegerForKey(qint64 value, const QString &key) {
    setObjectForKey(QVariant(static_cast<qlonglong>(value)), key);
}

void QKUserDefaults::setDoubleForKey(double value, const QString &key) {
    setObjectForKey(QVariant(value), key);
}

void QKUserDefaults::removeObjectForKey(const QString &key) {
    setObjectForKey(QVariant(), key);
}

namespace {
// The file is made readable by its owner alone before anything is written into it: QSettings
// writes through a temporary file that takes the permissions of the file it replaces, so the
// values are never on disk under wider permissions.
bool prepareOwnerOnlyFile(const QString &path) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    const QByteArray native = QFile::encodeName(path);
    if (!info.exists()) {
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        else if (errno != EEXIST)
            return false;
    }
    return narrowToOwner(native);
}

bool writeStoreFile(const QString &path, const QMap<QString, QVariant> &values) {
    if (!prepareOwnerOnlyFile(path))
        return false;
    QSettings file(path, QSettings::IniFormat);
    file.moveToThread(nullptr); // written here and now, never from an event loop
    file.clear();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        file.setValue(it.key(), it.value());
    file.sync();
    return file.status() == QSettings::NoError;
}
} // namespace

void QKUserDefaults::runWriter() {
    pthread_setname_np(pthread_self(), "settings");
    Writer &w = *writer_;
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        w.changed.wait(lock, [&w] { return w.stopping || w.requested > w.written; });
        if (w.requested <= w.written) // stopping, with nothing left to write
            return;
        lock.unlock();
        QMap<QString, QVariant> snapshot;
        QString path;
        std::uint64_t taken = 0;
        std::function<void(const QString &)> observer;
        {
            std::lock_guard<std::recursive_mutex> guard(mutex_);
            observer = writeObserver_;
            load();
            path = resolvedFile_;
        }
        if (observer)
            observer(path);
        {
            std::lock_guard<std::recursive_mutex> guard(mutex_);
            load();
            snapshot = *values_; // shared until the next change: no copy of the values
            path = resolvedFile_;
            taken = generation_;
        }
        const bool ok = writeStoreFile(path, snapshot);
        {
            // Let go of the shared values under the lock: a change on another thread decides whether
            // to copy them from their share count, which it reads without ordering of its own, so
            // only the lock orders this thread's reads before that change's writes.
            std::lock_guard<std::recursive_mutex> guard(mutex_);
            snapshot = {};
        }
        if (!ok)
            qCWarning(lcSettings) << "Could not write the settings to" << path;
        lock.lock();
        w.written = std::max(w.written, taken);
        w.lastSucceeded = ok;
        w.changed.notify_all();
    }
}

std::uint64_t QKUserDefaults::requestWrite() {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        generation = generation_;
        if (!writer_) {
            writer_ = std::make_unique<Writer>();
            writer_->thread = std::thread([this] { runWriter(); });
        }
    }
    {
        std::lock_guard<std::mutex> guard(writer_->mutex);
        writer_->requested = std::max(writer_->requested, generation);
    }
    writer_->changed.notify_all();
    return generation;
}

bool QKUserDefaults::synchronize() {
    requestWrite();
    std::lock_guard<std::mutex> guard(writer_->mutex);
    return writer_->lastSucceeded;
}

bool QKUserDefaults::flush() {
    const std::uint64_t generation = requestWrite();
    std::unique_lock<std::mutex> lock(writer_->mutex);
    writer_->changed.wait(lock, [&] { return writer_->written >= generation; });
    return writer_->lastSucceeded;
}

void QKUserDefaults::setWriteObserver(std::function<void(const QString &path)> observer) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    writeObserver_ = std::move(observer);
}

QString QKUserDefaults::storeFile() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    load();
    return resolvedFile_;
}

void QKUserDefaults::setStoreFile(const QString &path) {
    // Whatever was stored for the old file reaches it first. The writer takes mutex_ to read the
    // values, so the wait happens outside it.
    flush();
    {
        std::lock_guard<std::mutex> guard(writer_->mutex);
        writer_->lastSucceeded = true; // what failed was the old file
    }
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    values_.reset();
    storeFile_ = path;
}

// --- Process-wide values ---

QKUserDefaults &standardDefaults() {
    static QKUserDefaults *store = [] {
        auto *s = new QKUserDefaults(); // never deleted; written to disk when the application ends
        if (QCoreApplication::instance())
            qAddPostRoutine([] { standardDefaults().flush(); });
        return s;
    }();
    return *store;
}

const QString &keywordPadding() {
    static const QString padding(8, u' ');
    return padding;
}

QStringList localHosts() {
    std::lock_guard<std::mutex> guard(localHostsMutex);
    return localHostsList();
}

QString colorText(const QKColor &color) {
    return shortestText(color.red) + u' ' + shortestText(color.green) + u' ' + shortestText(color.blue);
}

std::optional<QKColor> colorFromText(const QString &text) {
    const QStringList fields = text.split(u' ', Qt::KeepEmptyParts);
    if (fields.size() < 3)
        return std::nullopt;
    QKColor color;
    double *components[] = {&color.red, &color.green, &color.blue};
    for (int i = 0; i < 3; ++i) {
        // A component beyond the reals would be stored as "inf", which reads as no colour.
        if (!scanWholeDouble(fields[i], components[i]) || !std::isfinite(*components[i]))
            return std::nullopt;
    }
    color.alpha = 1.0;
    return color;
}
