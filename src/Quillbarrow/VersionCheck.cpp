/*
 * Asks a configured server for the newest build of the product and, when a newer one is offered,
 * shows an alert whose Download button opens the download address and quits the application.
 * checkVersion and checkVersionAsked both go through start, which drops any request still in
 * flight, builds the address from the "versionCheckServer" setting and the product name, and sends
 * an uncached GET. replyFinished hands the reply to QKVersionReply, and finish speaks the outcome
 * through say only for a check the user asked for, then emits finished.
 */
#include "Quillbarrow/VersionCheck.h"

#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "Common/QKVersionReply.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>

#include <chrono>

Q_LOGGING_CATEGORY(lcVersion, "quillbarrow.version")

VersionCheck::VersionCheck(QObject *parent)
    : QObject(parent), network_(std::make_unique<QNetworkAccessManager>()) {}

// The alert's parent is the main window, not this object, so it is deleted here explicitly.
VersionCheck::~VersionCheck() {
    if (reply_)
        reply_->abort();
    delete alert_.data();
}

void VersionCheck::checkVersionAsked() {
    start(true);
}

void VersionCheck::checkVersion() {
    start(false);
}

// A new check replaces a pending one: the old reply is disconnected before its abort, so it never
// reaches replyFinished with a stale outcome.
void VersionCheck::start(bool asked) {
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
    downloadUrl_.clear();
    asked_ = asked;

    const QString setting =
        standardDefaults().stringForKeyDefaultValue(QStringLiteral("versionCheckServer"), QString());
    // A blank setting, spaces included, means the check is off; a check the user asked for then
    // says why.
    if (setting.trimmed().isEmpty()) {
        notChecked_ =
            QStringLiteral("No new-version check: no server is set (the setting \"versionCheckServer\")");
        return finish(Outcome::NotChecked);
    }
    const std::optional<QUrl> server = QKVersionReply::serverAddress(setting);
    if (!server) {
        notChecked_ =
            QStringLiteral("No new-version check: the setting \"versionCheckServer\" is not an http or "
                           "https address");
        qCWarning(lcVersion).noquote()
            << "Version check: the setting \"versionCheckServer\" is not an http or "
               "https address:"
            << setting;
        return finish(Outcome::NotChecked);
    }
    const QUrl address = server->resolved(
        QUrl(QString::fromLatin1(QUrl::toPercentEncoding(product + QStringLiteral(".build")))));

    QNetworkRequest request(address);
    // Ask the server afresh every time, never a cached answer.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // The timeout in milliseconds is kept at least 1, since a transfer timeout of 0 means no
    // timeout in Qt.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(QKTime::limit(timeoutSeconds));
    request.setTransferTimeout(std::max<int>(1, int(timeout.count())));
    QNetworkReply *reply = network_->get(request);
    reply_ = reply;
    // A reply growing past QKVersionReply::maximumSize is aborted as it downloads, so it finishes
    // with an error and counts as NoAnswer.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > QKVersionReply::maximumSize)
            reply->abort();
    });
    // The server address is captured by value, so the reply is read against the address this
    // request used even if the setting changes meanwhile.
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, server = *server] { replyFinished(reply, server); });
}

void VersionCheck::replyFinished(QNetworkReply *reply, const QUrl &server) {
    // deleteLater, since this runs inside the reply's own finished signal; reply_ is cleared only
    // when no newer request has replaced it.
    reply->deleteLater();
    if (reply_ == reply)
        reply_.clear();
    if (reply->error() != QNetworkReply::NoError)
        return finish(Outcome::NoAnswer);
    const QByteArray bytes = reply->readAll();
    const QKVersionReply read = QKVersionReply::read(bytes, build, server);
    if (bytes.size() <= QKVersionReply::maximumSize)
        qCInfo(lcVersion).noquote()
            << QStringLiteral("Version check: local = %1 remote = %2").arg(build).arg(read.remoteBuild);
    switch (read.outcome) {
    case QKVersionReply::Outcome::UpToDate:
        return finish(Outcome::UpToDate);
    case QKVersionReply::Outcome::Malformed:
        qCWarning(lcVersion) << "Version check: the reply is not \"build:version:path\" with a plain "
                                "version and a download path under the server's address; ignored";
        return finish(Outcome::Malformed);
    case QKVersionReply::Outcome::NewerAvailable:
        break;
    }
    // Only a newer build reaches here; the alert opens whether or not the user asked for the
    // check.
    showAlert(read.version, read.download);
    finish(Outcome::NewerAvailable);
}

void VersionCheck::showAlert(const QString &version, const QUrl &download) {
    // Kept in a member so the button handler opens the download of the latest alert.
    downloadUrl_ = download;
    // An alert from an earlier check is replaced, never stacked.
    delete alert_.data();
    alert_ = new QMessageBox(window);
    // Closing only hides the box; it lives until the next alert or the destructor deletes it.
    alert_->setAttribute(Qt::WA_DeleteOnClose, false);
    alert_->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    alert_->setIcon(QMessageBox::Warning);
    alert_->setTextFormat(Qt::PlainText);
    alert_->setText(QStringLiteral("New version!"));
    alert_->setInformativeText(QStringLiteral("Version ") + version +
                               QStringLiteral(" is available for download!"));
    QPushButton *downloadButton =
        alert_->addButton(QStringLiteral("Download & Exit"), QMessageBox::AcceptRole);
    alert_->addButton(QStringLiteral("Continue"), QMessageBox::RejectRole);
    alert_->setDefaultButton(downloadButton);
    // Continue closes the box and does nothing else.
    connect(alert_, &QMessageBox::buttonClicked, this, [this, downloadButton](QAbstractButton *button) {
        if (button != downloadButton)
            return;
        QDesktopServices::openUrl(downloadUrl_);
        // The ordinary way out: the termination order still disconnects the devices.
        if (quitApplication)
            quitApplication();
        else
            QCoreApplication::quit();
    });
    // open returns at once, so the check finishes while the alert is still showing.
    alert_->open();
}

void VersionCheck::finish(Outcome outcome) {
    // A background check stays silent; one the user asked for reports every outcome but
    // NewerAvailable, whose alert speaks for it.
    if (say && asked_) {
        switch (outcome) {
        case Outcome::NotChecked:
            say(notChecked_);
            break;
        case Outcome::NoAnswer:
            say(QStringLiteral("The new-version server did not answer"));
            break;
        case Outcome::Malformed:
            say(QStringLiteral("The new-version server's answer could not be read"));
            break;
        case Outcome::UpToDate:
            say(QStringLiteral("This is the latest version"));
            break;
        case Outcome::NewerAvailable:
            break;
        }
    }
    // Cleared so that a later background check does not speak its outcome.
    asked_ = false;
    emit finished(outcome);
}
