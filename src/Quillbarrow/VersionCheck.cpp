#include "Quillbarrow/VersionCheck.h"

#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringConverter>
#include <QStringDecoder>

#include <algorithm>
#include <chrono>

Q_LOGGING_CATEGORY(lcVersion, "quillbarrow.version")

namespace {
// A build file is a line of text; anything much larger is not one.
constexpr qint64 maximumReplySize = 64 * 1024;

QString decodeText(const QByteArray &bytes) {
    const std::optional<QStringConverter::Encoding> marked = QStringConverter::encodingForData(bytes);
    QStringDecoder decoder(marked.value_or(QStringConverter::Utf8));
    return decoder.decode(bytes);
}
} // namespace

VersionCheck::VersionCheck(QObject *parent)
    : QObject(parent), network_(std::make_unique<QNetworkAccessManager>()) {}

VersionCheck::~VersionCheck() {
    if (reply_)
        reply_->abort();
    delete alert_.data();
}

std::optional<QUrl> VersionCheck::serverAddress(const QString &text) {
    QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    if (!url.path().endsWith(QLatin1Char('/')))
        url.setPath(url.path() + QLatin1Char('/'));
    return url;
}

std::optional<QUrl> VersionCheck::downloadAddress(const QUrl &server, const QString &path) {
    // A line break or blanks after the path are the file's formatting, not part of the address.
    const QString text = path.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char('/')) || text.contains(QLatin1Char('\\')))
        return std::nullopt;
    const QUrl relative(text, QUrl::TolerantMode);
    if (!relative.isValid() || !relative.scheme().isEmpty() || !relative.authority().isEmpty())
        return std::nullopt;
    // Percent-encoded dots count as dots.
    const QStringList segments = relative.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    if (std::any_of(segments.begin(), segments.end(),
                    [](const QString &s) { return s == QLatin1String(".."); }))
        return std::nullopt;
    const QUrl resolved = server.resolved(relative);
    if (resolved.scheme() != server.scheme() || resolved.authority() != server.authority() ||
        !resolved.path().startsWith(server.path()))
        return std::nullopt;
    return resolved;
}

void VersionCheck::checkVersion() {
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
    downloadUrl_.clear();

    const QString setting =
        standardDefaults().stringForKeyDefaultValue(QStringLiteral("versionCheckServer"), QString());
    if (setting.trimmed().isEmpty())
        return finish(Outcome::NotChecked);
    const std::optional<QUrl> server = serverAddress(setting);
    if (!server) {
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
    const auto timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(QKTime::scaled(timeoutSeconds));
    request.setTransferTimeout(std::max<int>(1, int(timeout.count())));
    QNetworkReply *reply = network_->get(request);
    reply_ = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > maximumReplySize)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, server = *server] { replyFinished(reply, server); });
}

void VersionCheck::replyFinished(QNetworkReply *reply, const QUrl &server) {
    reply->deleteLater();
    if (reply_ == reply)
        reply_.clear();
    if (reply->error() != QNetworkReply::NoError)
        return finish(Outcome::NoAnswer);
    const QByteArray bytes = reply->readAll();
    if (bytes.size() > maximumReplySize)
        return finish(Outcome::Malformed);

    const QStringList fields = decodeText(bytes).split(QLatin1Char(':'));
    qCInfo(lcVersion).noquote()
        << QStringLiteral("Version check: local = %1 remote = %2").arg(build).arg(fields[0]);
    if (integerValue(fields[0]) <= build)
        return finish(Outcome::UpToDate);
    // A fourth field means a ":" inside the path (an address with a scheme, say), which this
    // format cannot carry.
    if (fields.size() != 3) {
        qCWarning(lcVersion) << "Version check: the reply does not have exactly three fields; ignored";
        return finish(Outcome::Malformed);
    }
    // The version is shown to the user: only a plain version text, never markup.
    static const QRegularExpression plainVersion(QStringLiteral("^[A-Za-z0-9 ._()+-]{1,40}$"));
    const QString version = fields[1].trimmed();
    const std::optional<QUrl> download = downloadAddress(server, fields[2]);
    if (!plainVersion.match(version).hasMatch() || !download) {
        qCWarning(lcVersion)
            << "Version check: the reply's version or download path is not acceptable; ignored";
        return finish(Outcome::Malformed);
    }
    showAlert(version, *download);
    finish(Outcome::NewerAvailable);
}

void VersionCheck::showAlert(const QString &version, const QUrl &download) {
    downloadUrl_ = download;
    delete alert_.data();
    alert_ = new QMessageBox(window);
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
    alert_->open();
}

void VersionCheck::finish(Outcome outcome) {
    emit finished(outcome);
}
