/*
 * Plate-solves the current frame through a web service or a local service discovered on the
 * network, shows the solution in its panel, and passes it to the telescope client as a sync or
 * slew with the field of view. A solve is a chain of asynchronous HTTP requests and timed polls:
 * login, upload, submission and job for the web service; upload and status for the local one. Each
 * reply handler starts the next step. reply_ holds the one current request, and generation_ marks
 * the current solve. endSolve bumps the generation and aborts the request, so replies, timers and
 * background encodes left from an earlier solve do nothing.
 */
#include "Quillbarrow/QBSolverController.h"

#include "ui_QBSolverController.h"

#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBTelescopeLink.h"
#include "Quillbarrow/QKStatusDot.h"
#include "image/FITSImage.h"

#include <QBuffer>
#include <QFile>
#include <QHttpMultiPart>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QUuid>
#include <QWidget>

#include <cmath>

Q_LOGGING_CATEGORY(lcSolver, "quillbarrow.solver")

namespace {
// Preference keys. kLocalOverride is only read here, and when set it fixes the local service's
// address.
const QString kApiKey = QStringLiteral("astrometry.apiKey");
const QString kBaseURL = QStringLiteral("astrometry.baseURL");
const QString kLocal = QStringLiteral("astrometry.local");
const QString kLocalOverride = QStringLiteral("astrometry.localOverride");
const QString kTimeout = QStringLiteral("astrometry.timeout");

// Seconds between two polls of the web service, and of the local service.
constexpr double webPollPeriod = 5.0;
constexpr double localPollPeriod = 1.0;

// The reply for the log: the session key is a credential and never goes there.
void logReply(const QBSolverReply &reply) {
    if (reply.log)
        qCInfo(lcSolver).noquote() << *reply.log;
}

// The ASCII bytes of a text; characters ASCII lacks become "?".
QByteArray asciiBytes(const QString &text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (QChar c : text)
        bytes.append(c.unicode() < 128 ? char(c.unicode()) : '?');
    return bytes;
}

// Where a resolved local service is reached. The resolved address is used when there is one,
// since ".local" host names need not resolve on this system.
QString localAddress(const QKNetService &service) {
    QString host = service.address.isEmpty() ? service.host() : service.address;
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("http://%1:%2").arg(host).arg(service.port);
}

bool sameService(const QKNetService &a, const QKNetService &b) {
    // Identity ignores host and port, so a re-resolved service with a new address is still the
    // same entry.
    return a.name == b.name && a.type == b.type && a.domain == b.domain;
}
} // namespace

// BOUNDARY is a fresh uppercase UUID for each controller. It is used both in the multipart body
// and in its Content-Type header, which must agree.
QBSolverController::QBSolverController(QObject *parent, BrowserFactory browserFactory)
    : QObject(parent), ui(std::make_unique<Ui::QBSolverController>()),
      BOUNDARY(QStringLiteral("Boundary-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      panel_(std::make_unique<QWidget>()), network_(std::make_unique<QNetworkAccessManager>()),
      browserFactory_(std::move(browserFactory)) {
    // A null factory falls back to makeAvahi.
    if (!browserFactory_)
        browserFactory_ = [](QKServiceBrowser::Events events) {
            return QKServiceBrowser::makeAvahi(std::move(events));
        };
    ui->setupUi(panel_.get());
    // The API key is a secret: shown as dots, like a password.
    ui->apiKeyText->setEchoMode(QLineEdit::Password);
    // The action buttons start disabled; updateControls and the status setters enable them later.
    ui->solveButton->setEnabled(false);
    ui->syncButton->setEnabled(false);
    ui->slewButton->setEnabled(false);
    ui->statusImage->setPixmap(statusDot(statusIcon_));
    connect(ui->solveButton, &QPushButton::clicked, this, [this] { solve(); });
    connect(ui->syncButton, &QPushButton::clicked, this, [this] { sync(); });
    connect(ui->slewButton, &QPushButton::clicked, this, [this] { slew(); });
    // Each setting is written to the defaults as soon as the user changes it.
    connect(ui->webServiceButton, &QRadioButton::clicked, this, [this] { save(); });
    connect(ui->localServiceButton, &QRadioButton::clicked, this, [this] { save(); });
    connect(ui->publicURLText, &QLineEdit::editingFinished, this, [this] { save(); });
    connect(ui->apiKeyText, &QLineEdit::editingFinished, this, [this] { save(); });
    // Picking a listed service is the user's choice of the local service in use.
    connect(ui->localServiceList, &QComboBox::activated, this, [this](int index) {
        // Item data holds the full address built by listServices, not the shown host:port text. An
        // item without data leaves the field as it was.
        const QString chosen = ui->localServiceList->itemData(index).toString();
        if (!chosen.isEmpty())
            ui->localURLText->setText(chosen);
    });
}

QBSolverController::~QBSolverController() {
    endSolve();
}

// ---- panel ------------------------------------------------------------------------------------

void QBSolverController::initialize() {
    auto &defaults = standardDefaults();
    // A stored override fixes the local service and skips discovery altogether. Without one, the
    // local radio stays disabled until a service resolves.
    astrometryOverride_ = defaults.stringForKey(kLocalOverride);
    if (!astrometryOverride_) {
        ui->localURLText->clear();
        ui->localServiceButton->setEnabled(false);
        ui->webServiceButton->setChecked(true);
        QKServiceBrowser::Events events;
        // The callbacks hold a QPointer, so an event that arrives after this controller is
        // destroyed is dropped.
        QPointer<QBSolverController> self(this);
        events.found = [self](const QKNetService &s) {
            if (self)
                self->serviceFound(s);
        };
        events.resolved = [self](const QKNetService &s) {
            if (self)
                self->serviceResolved(s);
        };
        events.removed = [self](const QKNetService &s) {
            if (self)
                self->serviceRemoved(s);
        };
        browser_ = browserFactory_(std::move(events));
        // A browser that fails to start is dropped, leaving only the web service choosable. A
        // factory that returns null has the same effect.
        if (browser_ && !browser_->browse(QStringLiteral("_astrometry._tcp")))
            browser_.reset();
    } else {
        ui->localURLText->setText(*astrometryOverride_);
        ui->localServiceButton->setEnabled(true);
        ui->localServiceButton->setChecked(true);
    }
    ui->apiKeyText->setText(defaults.stringForKeyDefaultValue(kApiKey, QString()));
    // The public service's address stored by earlier versions is the same service in the clear,
    // written back by every solve rather than typed: it moves to https, where the key is not sent in
    // the clear. Any other address stays as typed.
    QString publicURL = defaults.stringForKeyDefaultValue(kBaseURL, defaultBaseURL);
    if (publicURL == QLatin1String("http://nova.astrometry.net")) {
        publicURL = defaultBaseURL;
        defaults.setObjectForKey(publicURL, kBaseURL);
    }
    ui->publicURLText->setText(publicURL);
    // The status dot is reset to none, and Ready is shown only when a status controller is set.
    statusIcon_ = QStringLiteral("NSStatusNone");
    ui->statusImage->setPixmap(statusDot(statusIcon_));
    if (statusController)
        statusController->message(QStringLiteral("Ready"));
}

void QBSolverController::updateControls() {
    // setStatus also sets this button, so whichever of the two runs last decides its state.
    ui->solveButton->setEnabled(imageController && imageController->current != nullptr);
}

void QBSolverController::panel(QObject *) {
    panel_->show();
    panel_->raise();
}

void QBSolverController::loadPreferences() {}

void QBSolverController::savePreferences() {}

void QBSolverController::save() {
    auto &defaults = standardDefaults();
    // All three settings are written every time, the radio choice as a bool. The local URL text is
    // not stored here.
    defaults.setObjectForKey(ui->apiKeyText->text(), kApiKey);
    defaults.setObjectForKey(ui->publicURLText->text(), kBaseURL);
    defaults.setBoolForKey(ui->localServiceButton->isChecked(), kLocal);
}

void QBSolverController::solve() {
    save();
    // The Solve button reads Abort while running, so a click then ends the solve through
    // setFailedStatus, which bumps the generation.
    if (running_) {
        // The solve ends now: its request is cancelled and its timers do nothing more.
        setFailedStatus(QStringLiteral("Aborted"));
        return;
    }
    if (!imageController || !imageController->current)
        return;
    // image keeps the frame of the last solve started, and telescope() later uses its size for the
    // field of view.
    image = imageController->current;
    endSolve();
    if (ui->webServiceButton->isChecked()) {
        // An empty public URL keeps whatever baseURL already held.
        if (!ui->publicURLText->text().isEmpty())
            baseURL = ui->publicURLText->text();
        publicSolver();
    } else if (ui->localServiceButton->isChecked()) {
        // The frame goes to the local service the user chose, never elsewhere.
        if (ui->localURLText->text().isEmpty()) {
            setFailedStatus(QStringLiteral("No local solving service chosen"));
            return;
        }
        baseURL = ui->localURLText->text();
        localSolver();
    }
}

void QBSolverController::sync() {
    telescope(false);
}

void QBSolverController::slew() {
    telescope(true);
}

void QBSolverController::telescope(bool slew) {
    save();
    if (!qhClient || !image)
        return;
    // The values as displayed: right ascension to 0.01 s, scale to 0.01, orientation in whole degrees.
    const double ra = sexagesimalValue(ui->raText->text());
    // Both coordinates are read back from the displayed text, so they carry the display's rounding
    // rather than the solve's full precision.
    const double dec = sexagesimalValue(ui->decText->text());
    if (slew)
        qhClient->slew(ra, dec);
    else
        qhClient->sync(ra, dec);
    const double scale = doubleValue(ui->pixelScaleText->text());
    // For example, 3000 pixels at a scale of 1.20 gives 3000 × 1.20 / 3600 = 1.0.
    const double width = double(image->width()) * scale / 3600.0;
    const double height = double(image->height()) * scale / 3600.0;
    qhClient->setFOV(width, height, doubleValue(ui->orientationText->text()));
}

// ---- status -----------------------------------------------------------------------------------

void QBSolverController::setStatus(const char *icon, bool solveEnabled, const QString &solveTitle,
                                   bool telescopeEnabled, const std::optional<QString> &text) {
    // The icon name picks the status dot, the solve button's title switches between Solve and
    // Abort, and a missing text leaves the status line unchanged.
    statusIcon_ = QLatin1String(icon);
    ui->statusImage->setPixmap(statusDot(statusIcon_));
    ui->solveButton->setEnabled(solveEnabled);
    ui->solveButton->setText(solveTitle);
    ui->syncButton->setEnabled(telescopeEnabled);
    ui->slewButton->setEnabled(telescopeEnabled);
    if (text && statusController)
        statusController->messageText(*text);
}

void QBSolverController::setRunningStatus(const std::optional<QString> &text) {
    setStatus("NSStatusPartiallyAvailable", true, tr("Abort"), false, text);
    // Setting running_ makes solve() treat the next click as Abort.
    running_ = true;
}

void QBSolverController::setDoneStatus(const std::optional<QString> &text) {
    // endSolve runs before the result is shown, so no timer or reply of this solve can change it
    // afterwards.
    endSolve();
    setStatus("NSStatusAvailable", true, tr("Solve"), true, text);
    running_ = false;
}

void QBSolverController::setFailedStatus(const std::optional<QString> &text) {
    endSolve();
    setStatus("NSStatusUnavailable", true, tr("Solve"), false, text);
    running_ = false;
}

void QBSolverController::showCalibration(const QBCalibration &calibration, const QString &text) {
    // ra is divided by 15 before formatting and dec is not: an ra of 150 shows as 10 in
    // sexagesimal.
    ui->raText->setText(sexagesimal(calibration.ra / 15.0));
    ui->decText->setText(sexagesimal(calibration.dec));
    // Halves away from zero; + 0.0 shows minus zero as 0.
    ui->orientationText->setText(QString::number(std::round(calibration.orientation) + 0.0, 'f', 0));
    // Rounded to two decimals: 1.2345 shows as 1.23.
    ui->pixelScaleText->setText(QString::number(std::round(calibration.pixscale * 100.0) / 100.0, 'f', 2));
    setDoneStatus(text);
}

void QBSolverController::clearCalibration(const std::optional<QString> &text) {
    ui->raText->clear();
    ui->decText->clear();
    ui->orientationText->clear();
    ui->pixelScaleText->clear();
    setFailedStatus(text);
}

// ---- requests and timers of a solve -----------------------------------------------------------

std::optional<QUrl> QBSolverController::address(const QString &path) const {
    // StrictMode rejects malformed text, and only http or https with a host passes. For example,
    // localhost:8080 parses with scheme localhost and no host, and is refused.
    const QUrl url(baseURL + path, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty())
        return std::nullopt;
    return url;
}

void QBSolverController::send(QNetworkReply *reply, std::function<void(QNetworkReply *)> done) {
    // Only the newest reply is current. A finished reply that endSolve or a later send replaced is
    // deleted without running its handler.
    reply_ = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, done = std::move(done)] {
        // deleteLater runs for current and stale replies alike, so abandoned replies are still
        // freed.
        reply->deleteLater();
        if (reply_ != reply)
            return;
        reply_ = nullptr;
        done(reply);
    });
}

std::function<void()> QBSolverController::inThisSolve(std::function<void()> block) {
    QPointer<QBSolverController> self(this);
    // The generation at wrap time is captured; the block runs only if the controller still lives
    // and no endSolve has happened since.
    const quint64 generation = generation_;
    return [self, generation, block = std::move(block)] {
        if (self && self->generation_ == generation)
            block();
    };
}

void QBSolverController::after(double seconds, std::function<void()> block) {
    dispatchMain(seconds, inThisSolve(std::move(block)));
}

void QBSolverController::startTimeout() {
    // The time-out gives up on the service, so it is a bound of its own, not a poll period.
    const double seconds = standardDefaults().doubleForKeyDefaultValue(kTimeout, defaultTimeout);
    // Being wrapped by inThisSolve, the time-out does nothing once the solve has ended first,
    // whether done, failed or aborted.
    dispatchMainAtLimit(seconds, inThisSolve([this] {
                            setFailedStatus(QStringLiteral("No solution from the service in time"));
                        }));
}

void QBSolverController::endSolve() {
    // Bumping first invalidates every wrapped timer and encode. reply_ is cleared before abort, so
    // the aborted reply's finished handler finds itself stale and skips its continuation.
    ++generation_;
    if (QNetworkReply *reply = reply_) {
        reply_ = nullptr;
        reply->abort();
    }
}

// ---- public web service -----------------------------------------------------------------------

void QBSolverController::publicSolver() {
    const auto url = address(QStringLiteral("/api/login"));
    if (!url)
        return;
    // Without a key the service refuses the login, or, unreachable, never says it needs one: said
    // before anything is sent, with the place to type it.
    if (ui->apiKeyText->text().trimmed().isEmpty()) {
        setFailedStatus(QStringLiteral("The web service needs your API key: type it in the API key field "
                                       "under Web service"));
        ui->apiKeyText->setFocus();
        return;
    }
    setRunningStatus(QStringLiteral("Connecting..."));
    startTimeout(); // a login or an upload that never answers ends the solve too
    // { "apikey": "K" } with the key as typed, as a JSON string (a quote or backslash in it cannot
    // end the string early), form encoded.
    const QByteArray quoted =
        QJsonDocument(QJsonArray{ui->apiKeyText->text()}).toJson(QJsonDocument::Compact);
    // Serialising a one-element array and stripping its brackets yields the key as an escaped JSON
    // string: a key ab"c becomes "ab\"c".
    const QString json = QStringLiteral("{ \"apikey\": ") +
                         QString::fromUtf8(quoted.mid(1, quoted.size() - 2)) + QStringLiteral(" }");
    // If formEncoded gives no value, the field is sent empty; any character above ASCII left after
    // encoding becomes ?.
    const QByteArray body = "request-json=" + asciiBytes(formEncoded(json).value_or(QString()));
    QNetworkRequest request(*url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    send(network_->post(request, body), [this](QNetworkReply *reply) { loginReply(reply); });
}

std::optional<QBSolverReply> QBSolverController::acceptedReply(QNetworkReply *reply,
                                                               QBSolverReply (*read)(const QByteArray &)) {
    // An empty body counts as a transport failure and shows the reply's error string. Otherwise
    // the parser runs, and a final outcome (solved, unsolved or failed) ends the solve here, with
    // the caller receiving nullopt.
    const QByteArray data = reply->readAll();
    if (data.isEmpty()) {
        setFailedStatus(reply->errorString());
        return std::nullopt;
    }
    const QBSolverReply answer = read(data);
    logReply(answer);
    if (ended(answer))
        return std::nullopt;
    return answer;
}

void QBSolverController::loginReply(QNetworkReply *reply) {
    const auto answer = acceptedReply(reply, &QBSolverReply::login);
    if (!answer)
        return;
    if (answer->text)
        setRunningStatus(answer->text);
    // The session from the login is kept for the upload's JSON part.
    currentSession_ = answer->session;
    upload();
}

void QBSolverController::upload() {
    if (!address(QStringLiteral("/api/upload")))
        return setFailedStatus(QStringLiteral("Invalid service address"));
    // The picture is captured by value into the background task, so the encode does not touch
    // image.
    const QImage picture = image ? image->image() : QImage();
    if (picture.isNull())
        return setFailedStatus(QStringLiteral("The frame has no picture to upload"));
    // Encoding takes a while on a large frame: it runs on the background queue.
    QPointer<QBSolverController> self(this);
    // This is the same generation check as inThisSolve, written out here because the work hops to
    // a background thread and back.
    const quint64 generation = generation_;
    dispatchBackground([self, generation, picture] {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(0); // the strongest compression: the smallest upload
        // A failed encode sends back an empty array, which sendUpload reports as a failure.
        if (!writer.write(picture))
            jpeg.clear();
        dispatchMain(0, [self, generation, jpeg] {
            if (self && self->generation_ == generation)
                self->sendUpload(jpeg);
        });
    });
}

void QBSolverController::sendUpload(const QByteArray &jpeg) {
    if (jpeg.isEmpty())
        return setFailedStatus(QStringLiteral("The frame could not be encoded as JPEG"));
    const auto url = address(QStringLiteral("/api/upload"));
    if (!url)
        return;
    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // The boundary is set explicitly so the Content-Type header below can name the same one.
    multiPart->setBoundary(BOUNDARY.toUtf8());
    QHttpPart json;
    json.setRawHeader("Content-Type", "text/plain");
    json.setRawHeader("Content-Disposition", "form-data; name=\"request-json\"");
    // currentSession_ from the login goes into the JSON part; the three sharing options are fixed
    // strings.
    json.setBody(QStringLiteral("{ \"session\": \"%1\", \"allow_commercial_use\": \"d\", "
                                "\"allow_modifications\": \"d\", \"publicly_visible\": \"n\" }")
                     .arg(currentSession_)
                     .toUtf8());
    multiPart->append(json);
    QHttpPart file;
    file.setRawHeader("Content-Type", "application/octet-stream");
    file.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=\"image.jpeg\"");
    file.setBody(jpeg);
    multiPart->append(file);
    QNetworkRequest request(*url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("multipart/form-data; boundary=") + BOUNDARY);
    QNetworkReply *reply = network_->post(request, multiPart);
    // Parenting the multipart to the reply frees it together with the reply's deleteLater in send.
    multiPart->setParent(reply);
    send(reply, [this](QNetworkReply *r) { uploadReply(r); });
}

void QBSolverController::uploadReply(QNetworkReply *reply) {
    const auto answer = acceptedReply(reply, &QBSolverReply::upload);
    if (!answer)
        return;
    // The submission number builds the first poll URL.
    currentSubmission_ = answer->number;
    setRunningStatus(QStringLiteral("Image uploaded"));
    waitForSubmission();
}

void QBSolverController::waitForSubmission() {
    const auto url = address(QStringLiteral("/api/submissions/") + QString::number(currentSubmission_));
    if (!url)
        return setFailedStatus(QStringLiteral("Invalid service address"));
    send(network_->get(QNetworkRequest(*url)), [this](QNetworkReply *reply) {
        const QBSolverReply answer = QBSolverReply::submission(reply->readAll());
        logReply(answer);
        // Anything other than Accepted, including a failed or empty reply, polls again after
        // webPollPeriod; such a loop ends only through startTimeout or an abort.
        if (answer.outcome != QBSolverReply::Outcome::Accepted) {
            after(webPollPeriod, [this] { waitForSubmission(); });
            return;
        }
        // The reply's number now names the job to poll.
        currentJob_ = answer.number;
        waitForJob();
    });
}

void QBSolverController::waitForJob() {
    const auto url =
        address(QStringLiteral("/api/jobs/") + QString::number(currentJob_) + QStringLiteral("/info"));
    if (!url)
        return setFailedStatus(QStringLiteral("Invalid service address"));
    send(network_->get(QNetworkRequest(*url)), [this](QNetworkReply *reply) {
        const QBSolverReply answer = QBSolverReply::job(reply->readAll());
        logReply(answer);
        // ended() handles solved, unsolved and failed; accepted or waiting polls again after
        // webPollPeriod.
        if (!ended(answer))
            after(webPollPeriod, [this] { waitForJob(); });
    });
}

bool QBSolverController::ended(const QBSolverReply &answer) {
    switch (answer.outcome) {
    case QBSolverReply::Outcome::Solved:
        // A Solved reply must carry a calibration, since it is dereferenced without a check.
        showCalibration(*answer.calibration, answer.text.value_or(QString()));
        return true;
    case QBSolverReply::Outcome::Unsolved:
        // Unsolved clears the shown values, while Failed keeps them; both leave sync and slew
        // disabled.
        clearCalibration(answer.text);
        return true;
    case QBSolverReply::Outcome::Failed:
        setFailedStatus(answer.text);
        return true;
    case QBSolverReply::Outcome::Accepted:
    case QBSolverReply::Outcome::Waiting:
        break;
    }
    return false;
}

// ---- local service ----------------------------------------------------------------------------

void QBSolverController::localSolver() {
    const auto url = address(QStringLiteral("/api/upload"));
    if (!url)
        return;
    setRunningStatus(QStringLiteral("Uploading..."));
    startTimeout(); // an upload that never answers ends the solve too
    // A private folder of our own for the file, so no other user or solve can swap or read it; the
    // folder and the file go away once the bytes are read back.
    QByteArray body;
    {
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/quillbarrow-solver-XXXXXX"));
        const QString path = folder.isValid() ? folder.filePath(QStringLiteral("solver.fits")) : QString();
        const FITSSaveResult saved =
            path.isEmpty() || !image ? FITSSaveResult{} : image->saveToReplace(path, true);
        // A failed temporary folder or a missing image gives a default FITSSaveResult, which the
        // check below catches. The path read back is the one the save result reports.
        QFile file(saved.path);
        // An empty file counts as a failure too. The folder goes away as this block closes, before
        // the request is sent, since body already holds the bytes.
        if (!saved.ok() || !file.open(QIODevice::ReadOnly) || (body = file.readAll()).isEmpty()) {
            setFailedStatus(QStringLiteral("Failed to save the frame for solving"));
            return;
        }
    }
    QNetworkRequest request(*url);
    // Without a type Qt would label the FITS bytes as a form.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    // This is a PUT with the raw FITS bytes as the whole body, where the web service used a
    // multipart POST.
    send(network_->put(request, body), [this](QNetworkReply *reply) { localUploadReply(reply); });
}

void QBSolverController::localUploadReply(QNetworkReply *reply) {
    const QBSolverReply answer = QBSolverReply::localUpload(reply->readAll());
    logReply(answer);
    // Unlike acceptedReply, an empty body goes straight to the parser, whose outcome decides what
    // happens next.
    if (ended(answer))
        return;
    setRunningStatus(QStringLiteral("Image uploaded"));
    after(localPollPeriod, [this] { checkStatus(); });
}

void QBSolverController::checkStatus() {
    const auto url = address(QStringLiteral("/api/status"));
    if (!url)
        return setFailedStatus(QStringLiteral("Invalid service address"));
    send(network_->get(QNetworkRequest(*url)), [this](QNetworkReply *reply) {
        const QByteArray data = reply->readAll();
        // An empty body is a failure only with a network error; an empty successful reply is
        // parsed like any other.
        if (data.isEmpty() && reply->error() != QNetworkReply::NoError) {
            setFailedStatus(QStringLiteral("Failed to conect"));
            return;
        }
        const QBSolverReply answer = QBSolverReply::localStatus(data);
        logReply(answer);
        if (ended(answer))
            return;
        // Each status poll can update the running text; a missing text leaves the status line as
        // it was.
        setRunningStatus(answer.text);
        after(localPollPeriod, [this] { checkStatus(); });
    });
}

// ---- discovery of local services ----------------------------------------------------------------

void QBSolverController::serviceFound(const QKNetService &service) {
    // An entry is kept before it resolves; listServices shows it only once it has a port.
    services_.append(service);
    if (browser_)
        browser_->resolve(service);
}

void QBSolverController::serviceResolved(const QKNetService &service) {
    qCInfo(lcSolver).noquote()
        << QStringLiteral("Astrometry service %1:%2 detected").arg(service.host()).arg(service.port);
    // Every matching entry is replaced by the resolved one, and one never seen as found is added.
    bool known = false;
    for (QKNetService &entry : services_)
        if (sameService(entry, service)) {
            entry = service;
            known = true;
        }
    if (!known)
        services_.append(service);
    listServices();
    // Only while no service is in use does a newly resolved one become the one in use.
    if (ui->localURLText->text().isEmpty())
        ui->localURLText->setText(localAddress(service));
    // The local radio becomes available, and the stored choice, local by default, picks which
    // radio is checked.
    setLocalRadios();
}

void QBSolverController::serviceRemoved(const QKNetService &service) {
    const auto entry = std::find_if(services_.begin(), services_.end(),
                                    [&](const QKNetService &s) { return sameService(s, service); });
    if (entry == services_.end())
        return;
    // The address is computed before erasing, since the entry is gone afterwards; an unresolved
    // entry had no address to compare.
    const QString gone = entry->port > 0 ? localAddress(*entry) : QString();
    services_.erase(entry);
    listServices();
    // The service in use went away: the user picks another from the list.
    if (!gone.isEmpty() && ui->localURLText->text() == gone)
        ui->localURLText->clear();
    // With no resolved service listed, the field, the local radio and the choice all fall back to
    // the web service.
    if (ui->localServiceList->count() == 0) {
        ui->localURLText->clear();
        ui->localServiceButton->setEnabled(false);
        ui->webServiceButton->setChecked(true);
    } else {
        setLocalRadios();
    }
}

void QBSolverController::listServices() {
    ui->localServiceList->clear();
    // Only resolved entries, those with a port above zero, are listed, with host:port as the text
    // and the full address as the item data.
    for (const QKNetService &service : std::as_const(services_))
        if (service.port > 0)
            ui->localServiceList->addItem(service.host() + QLatin1Char(':') + QString::number(service.port),
                                          localAddress(service));
}

void QBSolverController::setLocalRadios() {
    ui->localServiceButton->setEnabled(true);
    // The saved choice defaults to local when none was ever stored.
    if (standardDefaults().boolForKeyDefaultValue(kLocal, true))
        ui->localServiceButton->setChecked(true);
    else
        ui->webServiceButton->setChecked(true);
}
