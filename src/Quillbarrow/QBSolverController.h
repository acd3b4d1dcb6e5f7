#pragma once
// QBSolverController: the plate-solving panel. It sends the image window's frame to the public
// astrometry web service or to a solving service on the local network, follows the solve, shows the
// solved centre, orientation and pixel scale, and hands the centre and field of view to the
// telescope application (Sync, Slew).
//
// Public web service (base address in the panel, "astrometry.baseURL"): POST <base>/api/login with
// the API key, POST <base>/api/upload with the frame as a JPEG picture (multipart form, boundary
// BOUNDARY), then GET <base>/api/submissions/<subid> every 5 s until the submission names a job,
// then GET <base>/api/jobs/<job>/info every 5 s until the job succeeds or fails.
// Local service (found by Bonjour as "_astrometry._tcp" or named by "astrometry.localOverride"):
// PUT <base>/api/upload with the frame as a FITS file, then GET <base>/api/status every second until
// it reports "done" or "failed".
//
// Threads: everything runs on the main thread (actions, replies of the asynchronous requests, the
// Bonjour events, the polling timers) except the JPEG encoding, which runs on the background queue
// and hands its bytes back with dispatchMain. Every pause goes through dispatchMain with a delay, so
// it follows the process-wide time scale; the time-out is a give-up bound and follows QKTime's scale
// of those (dispatchMainAtLimit). Each solve has a generation number; its timers and its
// reply handlers do nothing once the solve has ended.
//
// Ending a solve: abort, a refusal, a malformed reply and the time-out ("astrometry.timeout", seconds
// from the first request of the solve, login and upload included, default 1800) end it at once: the request
// in flight is cancelled and the failed status is shown. The session key and the API key are never logged nor
// shown; replies are logged with the session key hidden.
//
// Local services: every resolved service is listed in the panel. The address in use is filled
// automatically only while none is in use; afterwards it changes only when the user picks another
// service (or types an address), so a service that announces itself later never takes over.

#include "Common/QKNetService.h"
#include "Common/QKServiceBrowser.h"
#include "solver/QBSolverReply.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class FITSImage;
class QBImageController;
class QBTelescopeLink;
class QKStatusController;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
namespace Ui {
class QBSolverController;
}

class QBSolverController : public QObject {
    Q_OBJECT
public:
    using BrowserFactory = std::function<std::unique_ptr<QKServiceBrowser>(QKServiceBrowser::Events)>;

    // The public service's address, the default of "astrometry.baseURL" and of `baseURL`: over
    // https, since the API key goes with the login.
    static inline const QString defaultBaseURL = QStringLiteral("https://nova.astrometry.net");
    // Default of "astrometry.timeout": seconds from the start of a solve after which it fails.
    static constexpr double defaultTimeout = 1800.0;

    // `browserFactory` makes the Bonjour browser (tests pass a scripted one); by default Avahi.
    explicit QBSolverController(QObject *parent = nullptr, BrowserFactory browserFactory = {});
    ~QBSolverController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QBSolverController> ui;

    // Outlets, set by the main window before initialize; not owned.
    QBImageController *imageController = nullptr;
    QKStatusController *statusController = nullptr;
    QBTelescopeLink *qhClient = nullptr;

    // "Boundary-" and a UUID in upper case, made once; the boundary of every upload.
    const QString BOUNDARY;
    // Base address of the service of the current solve (request addresses append a path).
    QString baseURL = defaultBaseURL;
    // The frame of the current or last solve; Sync and Slew use its size.
    std::shared_ptr<FITSImage> image;

    bool running() const { return running_; }
    // The status icon's name: "NSStatusNone", "NSStatusPartiallyAvailable", "NSStatusAvailable" or
    // "NSStatusUnavailable".
    QString statusIcon() const { return statusIcon_; }
    // The local services found so far, in the order found (resolved ones carry host and port).
    const QList<QKNetService> &services() const { return services_; }

    // At launch, after the focuser panel: reads the settings, starts the discovery of local services
    // (unless "astrometry.localOverride" names one) and shows "Ready".
    void initialize();
    // Enables Solve exactly when the image window shows a frame.
    void updateControls();
    // Brings the panel to the front (sender ignored).
    void panel(QObject *sender);
    void loadPreferences();
    void savePreferences();

    // Actions. save: writes "astrometry.apiKey", "astrometry.baseURL" and "astrometry.local".
    void save();
    // Solve, or Abort while a solve runs.
    void solve();
    // The solved centre to the telescope (sync or slew), then the field of view of the solved frame.
    void sync();
    void slew();

    // Status displays; a given text replaces the status message. Main thread.
    void setRunningStatus(const std::optional<QString> &text);
    void setDoneStatus(const std::optional<QString> &text);
    void setFailedStatus(const std::optional<QString> &text);
    // A solve's end: shows the solution and the done status, or empties it and shows the failed one.
    void showCalibration(const QBCalibration &calibration, const QString &text);
    void clearCalibration(const std::optional<QString> &text);

private:
    // Public web service.
    void publicSolver();
    // The reply of a login or upload, read by `read`, when the service accepted it; otherwise the
    // failed status (no reply, not understood, refused) and none.
    std::optional<QBSolverReply> acceptedReply(QNetworkReply *reply,
                                               QBSolverReply (*read)(const QByteArray &));
    void loginReply(QNetworkReply *reply);
    void upload();
    void sendUpload(const QByteArray &jpeg);
    void uploadReply(QNetworkReply *reply);
    void waitForSubmission();
    void waitForJob();
    // Local service.
    void localSolver();
    void localUploadReply(QNetworkReply *reply);
    void checkStatus();
    // Discovery.
    void serviceFound(const QKNetService &service);
    void serviceResolved(const QKNetService &service);
    void serviceRemoved(const QKNetService &service);
    void listServices();
    void setLocalRadios();

    // The request address, or none when baseURL + path is not an http(s) address.
    std::optional<QUrl> address(const QString &path) const;
    // Sends one request of the current solve; `done` gets the reply unless the solve ended first.
    void send(QNetworkReply *reply, std::function<void(QNetworkReply *)> done);
    // Runs `block` after `seconds` of device time, unless the current solve has ended by then.
    void after(double seconds, std::function<void()> block);
    // `block` wrapped so that it does nothing once the current solve has ended or the panel is gone.
    std::function<void()> inThisSolve(std::function<void()> block);
    // Starts the time-out of the current solve.
    void startTimeout();
    // Ends the solve when a reply says it is over (solved, unsolved or failed) and tells whether it did.
    bool ended(const QBSolverReply &answer);
    // Ends the current solve's timers and request.
    void endSolve();
    void telescope(bool slew);
    void setStatus(const char *icon, bool solveEnabled, const QString &solveTitle, bool telescopeEnabled,
                   const std::optional<QString> &text);

    std::unique_ptr<QWidget> panel_;
    std::unique_ptr<QNetworkAccessManager> network_;
    BrowserFactory browserFactory_;
    std::unique_ptr<QKServiceBrowser> browser_;
    QList<QKNetService> services_;
    std::optional<QString> astrometryOverride_;

    bool running_ = false;
    quint64 generation_ = 0; // raised whenever a solve ends
    QPointer<QNetworkReply> reply_;
    QString currentSession_;
    qint64 currentSubmission_ = 0;
    qint64 currentJob_ = 0;
    QString statusIcon_ = QStringLiteral("NSStatusNone");
};
