#pragma once
// INDICamera: one camera of an INDI server as a QKCamera. It follows the server's sensor size,
// binning, frame, cooler, gain and gamma from the item definitions and updates it is handed, sends
// every command at once as new vectors and never waits for the server. An exposure ends with the
// frame the server sends as a BLOB (client upload) or writes into our upload folder (local upload,
// offered for devices on this computer, setting "useINDILocalUploadMode"), loaded as a FITSImage
// that keeps the server's header cards; with no image when the server aborts it; and with a failure
// (deviceNotificationErrorMessage, error) when the server ends CCD_EXPOSURE in Alert.
//
// Local upload: only for a server that runs as this user (the owner of its listening socket, read
// from the kernel's socket tables); one of another user is asked for client upload instead, and the
// panel told once. The server is told to write into the private folder where the INDI client keeps
// received BLOBs, under a prefix of this camera's own ("qb", the process number, "-" and a number counted per
// camera made, "_").
// The path the server then names in CCD_FILE_PATH is loaded and deleted only when it lies in that
// folder and its name begins with that prefix; any other path is left alone. A driver behind the
// server may still be unable to reach the folder (a chained server of another user or computer):
// when a local-upload exposure fails on the server or names a file that is not here, the device
// uses client upload from then on, says so once and takes that exposure again.
//
// Geometry: the server's frame runs its Y axis from the other edge of the sensor; `frame` and
// `setFrame` convert with the sensor height (top = H - Y - HEIGHT). A requested frame without width
// or height stands for the whole sensor as last reported; an empty frame is never sent. The sensor
// size and pixel size follow the server's definitions and updates of CCD_INFO alike, and the
// requested frame follows the sensor size: the whole sensor stays the whole sensor, a subframe the
// user chose stays while it fits.
//
// Threads: defined/updated run on the parser thread of the device's connection (under the connection
// manager's lock) and report there, loading and deleting the frame's file on that thread; the panel
// calls the commands on the main thread. The geometry is guarded by a small lock of the camera's own,
// held only while fields are copied; flags are atomics. "Connected" reaches the panel on the main
// thread 0.5 s after the server's confirmation, unless the camera was connected or disconnected
// again meanwhile. An exposure's reports (remaining time, failure, frame, the abort's empty frame)
// belong to the connection it was started under: once that connection has ended they reach nobody
// and its frame's file is removed, however soon the same panel connected again; the server may
// still send the frame of an exposure it was taking when we disconnected.

#include "DriverAPI/QKCamera.h"
#include "INDIDriver/INDIDeviceSupport.h"

#include <atomic>
#include <memory>
#include <mutex>

class INDIDevice;
class INDIItem;

class INDICamera : public QKCamera {
public:
    static constexpr int64_t interfaceBit = 2;

    explicit INDICamera(std::shared_ptr<INDIDevice> device);

    // The INDI device's alias; its plain name; true.
    QString name() const override;
    QString baseName() const override;
    bool isINDI() const override { return true; }

    // 1x1, then 2x2 when both axes bin by 2, then 4x4 when both bin by 4.
    QList<QKBinning> binnings() const override;
    // Read: the binning the server last reported. Write: sent at once and with every exposure.
    QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    QKResolution resolution() const override;
    QKPizelSize pixelSize() const override;
    // Read: the frame the server last reported. Write: sent at once and with every exposure.
    QKFrame frame() const override;
    void setFrame(QKFrame frame) override;
    bool canSubframe() const override { return true; }
    bool hasShutter() const override { return false; }

    // The value the server defined; setting sends CCD_GAIN / CCD_GAMMA and stores nothing.
    double gain() const override;
    void setGain(double gain) override;
    double gamma() const override;
    void setGamma(double gamma) override;

    // Stores the delegate and sends the connect vectors; "connected" comes with the server's answer.
    bool connect(QKCameraDelegate *delegate) override;
    // Sends DISCONNECT unless another panel still holds the device (sendDisconnect), then the base
    // reports "disconnected" and drops the delegate.
    void disconnect() override;

    // Sends the upload mode (devices on this computer), compression off (the switch the server
    // defined for it, nothing when it defined none), frame type, frame, binning and the exposure.
    // `preview` is not used.
    void startExposureDarkPreview(double duration, bool dark, bool preview) override;
    // Sends CCD_ABORT_EXPOSURE when the device has it and its server holds it connected; otherwise
    // reports no image at once.
    void abortExposure() override;

    // The last temperature the server reported.
    std::optional<double> temperature() const override;
    bool hasCooler() const override { return hasCooler_.load(); }
    // Only with cooler control: cooler on, cooler connection, set point.
    void setCooler(double temperature) override;
    void setCoolerOff() override;

    // One item definition / update of this device, in stream order.
    void defined(const std::shared_ptr<INDIItem> &item);
    void updated(const std::shared_ptr<INDIItem> &item);

    // The device's driver interface bits; kept by the camera driver.
    int64_t mask() const { return mask_.load(); }
    void setMask(int64_t mask) { mask_ = mask; }

    // The prefix this camera gives the server's file names in local upload mode.
    QString uploadPrefix() const { return uploadPrefix_; }
    // The folder the server writes into in local upload mode (empty when none can be made).
    static QString uploadFolder();

private:
    // Rows of the definition and update tables that read a number item; false when the name is
    // not theirs.
    bool geometryDefined(const QString &name, const INDINumberItem &value);
    bool geometryUpdated(const QString &name, const INDINumberItem &value);
    bool controlDefined(const QString &name, const INDINumberItem &value);
    // Stores one axis of the sensor size the server reported and lets the requested frame follow it;
    // the caller holds lock_.
    void setSensorSize(bool horizontal, int64_t size);
    void exposureUpdated(const INDIItem &item);
    void blobUpdated(const INDIItem &item);
    void fileUpdated(const INDIItem &item);
    // Whether the server's path names a file we asked it to write: in the upload folder, its name
    // beginning with our prefix.
    bool isOurUpload(const QString &path) const;
    // Whether the server (on this computer) runs as this user and so can write into the private
    // upload folder; says once when it cannot. True when it cannot be told.
    bool serverCanWriteUploadFolder();
    // A local-upload exposure that cannot reach its file: the device uses client upload from now on,
    // says so once and takes the exposure again. False when it was not such an exposure (or the
    // device has fallen back already).
    bool fallBackToClientUpload(const QString &why);
    // The delegate of the connection the last exposure was started under; null once that
    // connection has ended (or before any exposure).
    QKCameraDelegate *exposureDelegate() const { return delegateOf(exposureConnection_.load()); }
    // Drops a frame that belongs to nobody (`why`) and removes its file.
    void dropFrame(const QString &path, const QString &why);
    // Loads the frame, reports it to `to` and deletes the file.
    void deliver(QKCameraDelegate *to, const QString &path);
    void sendFrame(QKFrame frame);
    void sendBinning(QKBinning binning);
    // The switch of CCD_COMPRESSION that turns compression off, as the server defined it; empty
    // when it defined none (then the camera sends no compression request).
    QString uncompressedSwitch() const;
    void rebuildBinnings();

    const std::shared_ptr<INDIDevice> device_;
    const QString uploadPrefix_;

    mutable std::mutex lock_; // the fields below up to the atomics
    QList<QKBinning> supportedBinning_{QKBinning{1, 1}};
    QKBinning lastBinning_{1, 1};
    QKBinning requestedBinning_{1, 1};
    QKFrame lastFrame_{0, 0, 0, 0};
    QKFrame requestedFrame_{0, 0, 0, 0};
    std::optional<double> temperature_;
    int64_t maxHorBinning_ = 1;
    int64_t maxVerBinning_ = 1;
    double gain_ = 0, maxGain_ = 0, minGain_ = 0;
    double gamma_ = 0, maxGamma_ = 0, minGamma_ = 0;
    QKResolution resolution_{0, 0};
    QKPizelSize pixelSize_{0.0, 0.0};
    QString uncompressed_;

    std::atomic<bool> hasCooler_{false};
    std::atomic<bool> hasLocalUploadMode_{false};
    std::atomic<bool> localUploadModeUsed_{false};
    std::atomic<bool> hasAbort_{false};
    // Set by an abort until the next exposure starts: a frame the server had already sent when the
    // abort went out belongs to the aborted exposure and is dropped, so the next exposure never
    // receives it.
    std::atomic<bool> aborted_{false};
    std::atomic<bool> otherUserSaid_{false};
    // Set once a local-upload exposure could not reach its file: client upload from then on.
    std::atomic<bool> localUploadFailed_{false};
    // The last exposure asked for, taken again when local upload fails.
    std::atomic<double> lastDuration_{0};
    std::atomic<bool> lastDark_{false};
    std::atomic<int64_t> mask_{0};
    // The connection (QKCamera::connection) the last exposure was started under; 0 before any.
    std::atomic<uint64_t> exposureConnection_{0};
    INDIDeviceSupport::ConnectionEpoch epoch_;
};
