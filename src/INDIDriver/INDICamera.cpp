#include "INDIDriver/INDICamera.h"

#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "INDIDriver/INDIBLOBFile.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"
#include "image/FITSImage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <unistd.h>

using namespace INDIDeviceSupport;

namespace {
// Each camera made gets the next number for its upload prefix; the process number keeps two
// programs of one user, which share the upload folder, apart.
std::atomic<uint64_t> uploadCounter{0};

// The user that owns the socket listening on `port` on this computer (IPv4 or IPv6), read from the
// kernel's socket tables; none when no such socket is listed or the tables cannot be read.
std::optional<uint32_t> indiCameraListenerUid(qint64 port) {
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        file.readLine(); // the column titles
        while (!file.atEnd()) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 8 || fields[3] != "0A") // 0A: listening
                continue;
            const QByteArray local = fields[1];
            const qsizetype colon = local.lastIndexOf(':');
            bool portOk = false, uidOk = false;
            const uint listening = colon < 0 ? 0 : local.mid(colon + 1).toUInt(&portOk, 16);
            const uint uid = fields[7].toUInt(&uidOk);
            if (portOk && uidOk && qint64(listening) == port)
                return uint32_t(uid);
        }
    }
    return std::nullopt;
}

QString nextUploadPrefix() {
    return QStringLiteral("qb%1-%2_")
        .arg(QCoreApplication::applicationPid())
        .arg(uploadCounter.fetch_add(1) + 1);
}
} // namespace

INDICamera::INDICamera(std::shared_ptr<INDIDevice> device)
    : device_(std::move(device)), uploadPrefix_(nextUploadPrefix()) {}

QString INDICamera::name() const {
    return device_->alias();
}

QString INDICamera::baseName() const {
    return device_->name();
}

QString INDICamera::uploadFolder() {
    static const QString folder = INDIBLOBFile::folder();
    return folder;
}

// --- Getters ---

QList<QKBinning> INDICamera::binnings() const {
    std::lock_guard guard(lock_);
    return supportedBinning_;
}

QKBinning INDICamera::binning() const {
    std::lock_guard guard(lock_);
    return lastBinning_;
}

QKResolution INDICamera::resolution() const {
    std::lock_guard guard(lock_);
    return resolution_;
}

QKPizelSize INDICamera::pixelSize() const {
    std::lock_guard guard(lock_);
    return pixelSize_;
}

QKFrame INDICamera::frame() const {
    std::lock_guard guard(lock_);
    return {lastFrame_.left, resolution_.height - lastFrame_.top - lastFrame_.height, lastFrame_.width,
            lastFrame_.height};
}

double INDICamera::gain() const {
    std::lock_guard guard(lock_);
    return gain_;
}

double INDICamera::gamma() const {
    std::lock_guard guard(lock_);
    return gamma_;
}

std::optional<double> INDICamera::temperature() const {
    std::lock_guard guard(lock_);
    return temperature_;
}

QString INDICamera::uncompressedSwitch() const {
    std::lock_guard guard(lock_);
    return uncompressed_;
}

// --- Commands ---

void INDICamera::sendBinning(QKBinning binning) {
    device_->newNumberVector(QStringLiteral("CCD_BINNING"),
                             {{QStringLiteral("HOR_BIN"), double(binning.horizontal)},
                              {QStringLiteral("VER_BIN"), double(binning.vertical)}});
}

void INDICamera::sendFrame(QKFrame frame) {
    const QKResolution sensor = resolution();
    // An empty request means the whole sensor as last reported: a server may define its sensor
    // before it knows it (0 x 0) and report the size only in an update. A frame with no width or
    // height is refused by every driver, so it is never sent.
    if (frame.width <= 0 || frame.height <= 0)
        frame = {0, 0, sensor.width, sensor.height};
    if (frame.width <= 0 || frame.height <= 0)
        return;
    const int64_t height = sensor.height;
    device_->newNumberVector(QStringLiteral("CCD_FRAME"),
                             {{QStringLiteral("X"), double(frame.left)},
                              {QStringLiteral("Y"), double(height - frame.top - frame.height)},
                              {QStringLiteral("WIDTH"), double(frame.width)},
                              {QStringLiteral("HEIGHT"), double(frame.height)}});
}

void INDICamera::setBinning(QKBinning binning) {
    {
        std::lock_guard guard(lock_);
        requestedBinning_ = binning;
    }
    sendBinning(binning);
}

void INDICamera::setFrame(QKFrame frame) {
    {
        std::lock_guard guard(lock_);
        requestedFrame_ = frame;
    }
    sendFrame(frame);
}

void INDICamera::setGain(double gain) {
    device_->newNumberVector(QStringLiteral("CCD_GAIN"), {{QStringLiteral("GAIN"), gain}});
}

void INDICamera::setGamma(double gamma) {
    device_->newNumberVector(QStringLiteral("CCD_GAMMA"), {{QStringLiteral("GAMMA"), gamma}});
}

bool INDICamera::connect(QKCameraDelegate *delegate) {
    QKCamera::connect(delegate);
    sendConnect(*device_, epoch_);
    return true;
}

void INDICamera::disconnect() {
    sendDisconnect(*device_, epoch_);
    QKCamera::disconnect();
}

void INDICamera::setCooler(double temperature) {
    if (!hasCooler_.load())
        return;
    device_->newSwitchVector(QStringLiteral("CCD_COOLER"), {{QStringLiteral("COOLER_ON"), true}});
    device_->newSwitchVector(QStringLiteral("COOLER_CONNECTION"), {{QStringLiteral("CONNECT_COOLER"), true}});
    device_->newNumberVector(QStringLiteral("CCD_TEMPERATURE"),
                             {{QStringLiteral("CCD_TEMPERATURE_VALUE"), temperature}});
}

void INDICamera::setCoolerOff() {
    device_->newSwitchVector(QStringLiteral("CCD_COOLER"), {{QStringLiteral("COOLER_OFF"), true}});
}

bool INDICamera::serverCanWriteUploadFolder() {
    // The upload folder is private to this user (0700): a server running as another user (a
    // service account) cannot write into it, and every local exposure would fail. Such a server
    // sends its frames over the connection instead; the folder stays private.
    const std::shared_ptr<INDIWriter> writer = device_->client();
    if (!writer)
        return true;
    const std::optional<uint32_t> owner = indiCameraListenerUid(writer->port());
    if (!owner || *owner == uint32_t(::getuid()))
        return true;
    if (!otherUserSaid_.exchange(true)) {
        const QString text = QStringLiteral("%1: the INDI server runs as another user and cannot write into "
                                            "the private upload folder; frames come over the connection")
                                 .arg(indiQuoted(name()));
        logLine(text);
        if (QKCameraDelegate *current = delegate())
            current->deviceNotificationErrorMessage(shared<QKDevice>(), false, text);
    }
    return false;
}

bool INDICamera::fallBackToClientUpload(const QString &why) {
    if (!localUploadModeUsed_.exchange(false) || aborted_.load() || localUploadFailed_.exchange(true))
        return false;
    // The driver that writes the file may run as another user or on another computer behind a
    // chained server (the server we connect to cannot tell): it cannot reach our folder, or we
    // cannot reach its file. The device's frames come over the connection from now on, and the
    // exposure that failed is taken again that way.
    const QString text =
        QStringLiteral("%1: %2; frames come over the connection from now on").arg(indiQuoted(name()), why);
    logLine(text);
    if (QKCameraDelegate *current = delegate())
        current->deviceNotificationErrorMessage(shared<QKDevice>(), false, text);
    startExposureDarkPreview(lastDuration_.load(), lastDark_.load(), false);
    return true;
}

void INDICamera::startExposureDarkPreview(double duration, bool dark, bool) {
    exposureConnection_ = connection();
    aborted_ = false;
    localUploadModeUsed_ = false;
    lastDuration_ = duration;
    lastDark_ = dark;
    if (hasLocalUploadMode_.load()) {
        const QString folder = uploadFolder();
        if (!folder.isEmpty() && !localUploadFailed_.load() &&
            standardDefaults().boolForKeyDefaultValue(QStringLiteral("useINDILocalUploadMode"), true) &&
            serverCanWriteUploadFolder()) {
            device_->newSwitchVector(QStringLiteral("UPLOAD_MODE"), {{QStringLiteral("UPLOAD_LOCAL"), true}});
            device_->newTextVector(
                QStringLiteral("UPLOAD_SETTINGS"),
                {{QStringLiteral("UPLOAD_DIR"), folder}, {QStringLiteral("UPLOAD_PREFIX"), uploadPrefix_}});
            localUploadModeUsed_ = true;
        } else {
            device_->newSwitchVector(QStringLiteral("UPLOAD_MODE"),
                                     {{QStringLiteral("UPLOAD_CLIENT"), true}});
        }
    }
    if (const QString raw = uncompressedSwitch(); !raw.isEmpty())
        device_->newSwitchVector(QStringLiteral("CCD_COMPRESSION"), {{raw, true}});
    device_->newSwitchVector(QStringLiteral("CCD_FRAME_TYPE"),
                             {{dark ? QStringLiteral("FRAME_DARK") : QStringLiteral("FRAME_LIGHT"), true}});
    QKFrame frame;
    QKBinning binning;
    {
        std::lock_guard guard(lock_);
        frame = requestedFrame_;
        binning = requestedBinning_;
    }
    sendFrame(frame);
    sendBinning(binning);
    device_->newNumberVector(QStringLiteral("CCD_EXPOSURE"),
                             {{QStringLiteral("CCD_EXPOSURE_VALUE"), duration}});
}

void INDICamera::abortExposure() {
    // The server's confirmation answers this connection's abort.
    exposureConnection_ = connection();
    aborted_ = true;
    // A device its server no longer has connected (or a server gone) answers no abort: the
    // exposure ends here, or the panel would say "Aborting" for as long as nobody answers.
    if (hasAbort_.load() && device_->client() && !device_->disconnectedAtServer()) {
        device_->newSwitchVector(QStringLiteral("CCD_ABORT_EXPOSURE"), {{QStringLiteral("ABORT"), true}});
        return;
    }
    if (QKCameraDelegate *current = delegate())
        current->cameraNotificationImage(shared<QKCamera>(), nullptr);
}

// --- Definitions ---

void INDICamera::rebuildBinnings() {
    if (maxHorBinning_ >= 4 && maxVerBinning_ >= 4)
        supportedBinning_ = {{1, 1}, {2, 2}, {4, 4}};
    else if (maxHorBinning_ >= 2 && maxVerBinning_ >= 2)
        supportedBinning_ = {{1, 1}, {2, 2}};
    else
        supportedBinning_ = {{1, 1}};
}

void INDICamera::setSensorSize(bool horizontal, int64_t size) {
    const QKResolution before = resolution_;
    (horizontal ? resolution_.width : resolution_.height) = size;
    // The requested frame follows the sensor (a camera may change its binning or sensor mode, and
    // its size with it): a request for the whole sensor, or none yet, stays the whole sensor; a
    // subframe the user chose stays while it still fits, and becomes the whole sensor when it does
    // not. Each axis comes in an item of its own, so the whole sensor is judged by the size before
    // this item.
    QKFrame &request = requestedFrame_;
    const bool whole = request.width <= 0 || request.height <= 0 ||
                       (request.left == 0 && request.top == 0 && request.width == before.width &&
                        request.height == before.height);
    const bool fits = request.left >= 0 && request.top >= 0 && request.left <= resolution_.width &&
                      request.top <= resolution_.height &&
                      request.width <= resolution_.width - request.left &&
                      request.height <= resolution_.height - request.top;
    if (whole || !fits)
        request = {0, 0, resolution_.width, resolution_.height};
}

bool INDICamera::geometryDefined(const QString &name, const INDINumberItem &value) {
    const int64_t whole = integer(value.value());
    std::lock_guard guard(lock_);
    if (name == QLatin1String("CCD_BINNING.HOR_BIN")) {
        maxHorBinning_ = integer(value.max());
        rebuildBinnings();
        lastBinning_.horizontal = requestedBinning_.horizontal = whole;
    } else if (name == QLatin1String("CCD_BINNING.VER_BIN")) {
        maxVerBinning_ = integer(value.max());
        rebuildBinnings();
        lastBinning_.vertical = requestedBinning_.vertical = whole;
    } else if (name == QLatin1String("CCD_INFO.CCD_MAX_X") || name == QLatin1String("CCD_INFO.CCD_MAX_Y")) {
        const bool horizontal = name.endsWith(u'X');
        // A camera that reported no frame yet has the full sensor.
        int64_t &start = horizontal ? lastFrame_.left : lastFrame_.top;
        int64_t &extent = horizontal ? lastFrame_.width : lastFrame_.height;
        if (extent == 0) {
            start = 0;
            extent = whole;
        }
        setSensorSize(horizontal, whole);
    } else if (name == QLatin1String("CCD_INFO.CCD_PIXEL_SIZE_X")) {
        pixelSize_.width = value.value();
    } else if (name == QLatin1String("CCD_INFO.CCD_PIXEL_SIZE_Y")) {
        pixelSize_.height = value.value();
    } else {
        return false;
    }
    return true;
}

bool INDICamera::controlDefined(const QString &name, const INDINumberItem &value) {
    const bool isGain = name == QLatin1String("CCD_GAIN.GAIN");
    if (!isGain && name != QLatin1String("CCD_GAMMA.GAMMA"))
        return false;
    QKCameraDelegate *current = delegate();
    if (!current)
        return true; // learnt only while connected: the panel sets its slider from the report
    {
        std::lock_guard guard(lock_);
        (isGain ? gain_ : gamma_) = value.value();
        (isGain ? minGain_ : minGamma_) = value.min();
        (isGain ? maxGain_ : maxGamma_) = value.max();
    }
    if (isGain)
        current->cameraNotificationEnabledGainMinMax(shared<QKCamera>(), true, value.value(), value.min(),
                                                     value.max());
    else
        current->cameraNotificationEnabledGammaMinMax(shared<QKCamera>(), true, value.value(), value.min(),
                                                      value.max());
    return true;
}

void INDICamera::defined(const std::shared_ptr<INDIItem> &item) {
    logItem("INDICamera.defined ", *item);
    const QString name = item->fullName();
    if (name == QLatin1String("COOLER_CONNECTION.CONNECT_COOLER") ||
        name == QLatin1String("CCD_COOLER.COOLER_ON")) {
        hasCooler_ = true;
        return;
    }
    if (name == QLatin1String("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE")) {
        const auto property = item->property();
        if (property && property->permission() == INDIPermission::RW)
            hasCooler_ = true;
        return;
    }
    if (name == QLatin1String("UPLOAD_MODE.UPLOAD_LOCAL")) {
        hasLocalUploadMode_ = device_->isLocal();
        if (device_->isLocal())
            logLine(indiQuoted(device_->alias()) + QStringLiteral(" can use local upload mode"));
        return;
    }
    if (name == QLatin1String("CCD_ABORT_EXPOSURE.ABORT")) {
        hasAbort_ = true;
        return;
    }
    if (name == QLatin1String("CCD_COMPRESSION.CCD_RAW") ||
        name == QLatin1String("CCD_COMPRESSION.INDI_DISABLED")) {
        std::lock_guard guard(lock_);
        // Older drivers name the uncompressed switch CCD_RAW, current ones INDI_DISABLED.
        if (uncompressed_.isEmpty() || name.endsWith(QLatin1String("CCD_RAW")))
            uncompressed_ = item->name();
        return;
    }
    if (const INDINumberItem *value = number(*item)) {
        if (geometryDefined(name, *value))
            return;
        if (name == QLatin1String("CCD_FRAME.X") || name == QLatin1String("CCD_FRAME.Y") ||
            name == QLatin1String("CCD_FRAME.WIDTH") || name == QLatin1String("CCD_FRAME.HEIGHT")) {
            geometryUpdated(name, *value);
            return;
        }
        controlDefined(name, *value);
    }
}

// --- Updates ---

bool INDICamera::geometryUpdated(const QString &name, const INDINumberItem &value) {
    const int64_t whole = integer(value.value());
    std::lock_guard guard(lock_);
    if (name == QLatin1String("CCD_INFO.CCD_MAX_X")) {
        lastFrame_.width = whole;
        setSensorSize(true, whole);
    } else if (name == QLatin1String("CCD_INFO.CCD_MAX_Y")) {
        lastFrame_.height = whole;
        setSensorSize(false, whole);
    } else if (name == QLatin1String("CCD_INFO.CCD_PIXEL_SIZE_X")) {
        // Drivers may define the pixel size as 0 and report it only in an update (the CCD
        // simulator does), so the field of view is known only from the update.
        pixelSize_.width = value.value();
    } else if (name == QLatin1String("CCD_INFO.CCD_PIXEL_SIZE_Y")) {
        pixelSize_.height = value.value();
    } else if (name == QLatin1String("CCD_FRAME.X"))
        lastFrame_.left = whole;
    else if (name == QLatin1String("CCD_FRAME.Y"))
        lastFrame_.top = whole;
    else if (name == QLatin1String("CCD_FRAME.WIDTH"))
        lastFrame_.width = whole;
    else if (name == QLatin1String("CCD_FRAME.HEIGHT"))
        lastFrame_.height = whole;
    else if (name == QLatin1String("CCD_BINNING.HOR_BIN"))
        lastBinning_.horizontal = whole;
    else if (name == QLatin1String("CCD_BINNING.VER_BIN"))
        lastBinning_.vertical = whole;
    else
        return false;
    return true;
}

void INDICamera::updated(const std::shared_ptr<INDIItem> &item) {
    logItem("INDICamera.updated ", *item);
    QKCameraDelegate *current = delegate();
    if (reportConfirmation(*item, shared<QKCamera>(), epoch_,
                           [](auto *to, const auto &camera, bool connected) {
                               to->cameraNotificationConnected(camera, connected);
                           }))
        return;
    const QString name = item->fullName();
    if (name == QLatin1String("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE")) {
        const INDINumberItem *value = number(*item);
        if (!value)
            return;
        {
            std::lock_guard guard(lock_);
            temperature_ = value->value();
        }
        if (current)
            current->cameraNotificationTemperaturePower(shared<QKCamera>(), value->value(), std::nullopt);
    } else if (name == QLatin1String("CCD_EXPOSURE.CCD_EXPOSURE_VALUE")) {
        exposureUpdated(*item);
    } else if (name == QLatin1String("CCD1.CCD1")) {
        blobUpdated(*item);
    } else if (name == QLatin1String("CCD_FILE_PATH.FILE_PATH")) {
        fileUpdated(*item);
    } else if (name == QLatin1String("CCD_ABORT_EXPOSURE.ABORT")) {
        if (QKCameraDelegate *to = exposureDelegate())
            to->cameraNotificationImage(shared<QKCamera>(), nullptr);
    } else if (const INDINumberItem *value = number(*item)) {
        geometryUpdated(name, *value);
    }
}

void INDICamera::exposureUpdated(const INDIItem &item) {
    QKCameraDelegate *current = exposureDelegate();
    const INDINumberItem *value = number(item);
    if (!current || !value)
        return;
    switch (state(item)) {
    case INDIState::BUSY:
        current->cameraNotificationRemainingTime(shared<QKCamera>(), value->value());
        break;
    case INDIState::ALERT:
        if (fallBackToClientUpload(
                QStringLiteral("the INDI server could not write the frame into the upload folder")))
            break;
        // The server gave up the exposure and no frame will come: end it as failed rather than
        // leave the batch waiting.
        current->deviceNotificationErrorMessage(shared<QKDevice>(), true,
                                                QStringLiteral("%1: the exposure failed").arg(name()));
        break;
    default:
        break;
    }
}

namespace {
const QString kOfAnEndedConnection =
    QStringLiteral("a frame of an exposure started before the camera was connected again");
} // namespace

void INDICamera::blobUpdated(const INDIItem &item) {
    const auto *blob = dynamic_cast<const INDIBLOBItem *>(&item);
    if (!delegate() || !blob)
        return;
    const std::optional<QString> path = blob->value();
    QKCameraDelegate *current = exposureDelegate();
    if (path && !current) {
        dropFrame(*path, kOfAnEndedConnection);
        return;
    }
    if (path && aborted_.load()) {
        dropFrame(*path, QStringLiteral("a frame that came after its exposure was aborted"));
        return;
    }
    if (!current)
        return;
    if (!path) {
        current->cameraNotificationImage(shared<QKCamera>(), nullptr);
        return;
    }
    deliver(current, *path);
}

void INDICamera::dropFrame(const QString &path, const QString &why) {
    logLine(QStringLiteral("%1: dropping %2").arg(indiQuoted(name()), why));
    QFile::remove(path);
}

void INDICamera::fileUpdated(const INDIItem &item) {
    const std::optional<QString> path = text(item);
    if (!delegate() || !path || state(item) != INDIState::OK || !localUploadModeUsed_.load())
        return;
    if (!QFileInfo::exists(*path)) {
        // Taken again only for the connection that asked for it.
        if (exposureDelegate())
            fallBackToClientUpload(QStringLiteral("the frame the INDI server wrote is not on this computer"));
        else
            localUploadModeUsed_ = false;
        return;
    }
    if (!isOurUpload(*path)) {
        logLine(QStringLiteral("%1: ignoring the server's file outside our upload folder: %2")
                    .arg(indiQuoted(name()), indiQuoted(*path)));
        return;
    }
    localUploadModeUsed_ = false;
    QKCameraDelegate *current = exposureDelegate();
    if (!current) {
        dropFrame(*path, kOfAnEndedConnection);
        return;
    }
    if (aborted_.load()) {
        dropFrame(*path, QStringLiteral("a frame that came after its exposure was aborted"));
        return;
    }
    deliver(current, QFileInfo(*path).canonicalFilePath());
}

bool INDICamera::isOurUpload(const QString &path) const {
    const QString folder = uploadFolder();
    if (folder.isEmpty())
        return false;
    const QFileInfo file(path);
    const QString canonical = file.canonicalFilePath(); // empty when it does not exist
    if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
        return false;
    const QFileInfo resolved(canonical);
    return resolved.absolutePath() == QDir(folder).canonicalPath() &&
           resolved.fileName().startsWith(uploadPrefix_);
}

void INDICamera::deliver(QKCameraDelegate *to, const QString &path) {
    const std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
    to->cameraNotificationImage(shared<QKCamera>(), image);
    QFile::remove(path);
}
