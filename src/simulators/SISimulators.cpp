/*
 * Defines the shared simulator values and loads the two sample frames in two layers. samplePath
 * copies an embedded resource into a temporary folder once per name and remembers the outcome.
 * loadSample decodes that file into an immutable gray-pixel sample kept in a per-frame slot. Each
 * public sample function owns its own mutex and slot, so the two frames load independently, while
 * samplePath serialises every copy under one shared lock.
 */
#include "simulators/SISimulators.h"

#include "image/FITSImage.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <mutex>

Q_LOGGING_CATEGORY(lcSimulators, "quillbarrow.simulators")

std::atomic<int64_t> simulatorFocusOffset{0};

const QList<QKBinning> &simulatorBinnings() {
    // Order matters to callers: index 0 is 1x1 and index 1 is 2x2.
    static const QList<QKBinning> binnings{QKBinning{1, 1}, QKBinning{2, 2}};
    return binnings;
}

QKPizelSize simulatorPixelSize() {
    return QKPizelSize{4.54, 4.54};
}

namespace {

// Copies the resource ":/simulators/<name>.fits" into the private folder once.
std::optional<QString> samplePath(const QString &name) {
    // Function-local statics are initialised once and thread-safely, so the folder is made on the
    // first call.
    static std::mutex lock;
    // Kept to the end of the run; the folder and its copies are removed at exit.
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/quillbarrow-simulator-XXXXXX"));
    static QHash<QString, std::optional<QString>> paths;

    std::lock_guard guard(lock);
    // A remembered none is returned as well, so a name whose path failed once is not looked up
    // again.
    if (auto found = paths.find(name); found != paths.end())
        return *found;

    std::optional<QString> path;
    const QString resource = QStringLiteral(":/simulators/") + name + QStringLiteral(".fits");
    if (!QFile::exists(resource)) {
        qCWarning(lcSimulators, "Sample frame %s is missing from the resources", qPrintable(resource));
    } else if (!folder.isValid()) {
        qCWarning(lcSimulators, "Cannot create a temporary folder for the sample frames: %s",
                  qPrintable(folder.errorString()));
    } else {
        const QString target = folder.filePath(name + QStringLiteral(".fits"));
        // QFile::copy does not overwrite, so an existing target is taken as it is.
        if (QFile::exists(target) || QFile::copy(resource, target))
            path = target;
        else
            qCWarning(lcSimulators, "Cannot copy sample frame %s to %s", qPrintable(resource),
                      qPrintable(target));
    }
    paths.insert(name, path);
    return path;
}

// Decodes the sample `name` once; the result is kept in `slot` (guarded by `lock`). Once it is
// kept, a call costs one lock and no look-up of the file.
std::shared_ptr<const SimulatorSample>
loadSample(std::mutex &lock, std::shared_ptr<const SimulatorSample> &slot, const QString &name) {
    std::lock_guard guard(lock);
    // Only a success fills the slot; a null result leaves it empty, so the next call decodes
    // again.
    if (slot)
        return slot;
    const std::optional<QString> path = samplePath(name);
    if (!path)
        return nullptr;
    const std::shared_ptr<FITSImage> image = FITSImage::initWithPath(*path);
    // A frame without a gray plane or with no pixels counts as unloadable.
    if (!image || !image->hasGray() || image->pixelsWide() < 1 || image->pixelsHigh() < 1)
        return nullptr;
    auto sample = std::make_shared<SimulatorSample>();
    sample->width = image->pixelsWide();
    sample->height = image->pixelsHigh();
    const uint16_t *gray = image->gray();
    // width x height is computed in 64 bits; for example, 4000 x 3000 copies 12,000,000 samples
    // from the gray plane.
    sample->pixels.assign(gray, gray + int64_t(sample->width) * sample->height);
    slot = std::move(sample);
    return slot;
}

} // namespace

std::shared_ptr<const SimulatorSample> simulatorMonoSample() {
    static std::mutex lock;
    static std::shared_ptr<const SimulatorSample> sample;
    return loadSample(lock, sample, QStringLiteral("Mono"));
}

std::shared_ptr<const SimulatorSample> simulatorMono2x2Sample() {
    static std::mutex lock;
    static std::shared_ptr<const SimulatorSample> sample;
    return loadSample(lock, sample, QStringLiteral("Mono_2x2"));
}

std::optional<QString> simulatorMonoPath() {
    return samplePath(QStringLiteral("Mono"));
}

std::optional<QString> simulatorMono2x2Path() {
    return samplePath(QStringLiteral("Mono_2x2"));
}
