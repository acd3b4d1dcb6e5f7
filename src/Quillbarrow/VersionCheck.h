#pragma once
// VersionCheck: asks the download server for the build number of the latest release and, when it
// is larger than ours, offers to download it.
//
// The server is the user's setting "versionCheckServer" (an http or https address; the build file
// is read from <server>/<product>.build). No server is built in: with the setting empty the check
// does nothing. The build file holds "build:version:path", e.g. "120:2.4:downloads/Quillbarrow-2.4.tar.gz";
// the path is relative to the server's address. Common/QKVersionReply reads it.
//
// The request is asynchronous, so the windows keep responding while the server is slow, and it
// gives up after `timeoutSeconds` (a give-up bound: QKTime::limit). A reply that does not have
// exactly three fields, whose version text is not a plain version, or whose path would lead away
// from the server's address is ignored. "Download & Exit" opens the download in the browser and then quits
// the application the ordinary way, so the camera is disconnected and guiding resumed on the way out.
//
// Main thread only.

#include <QMessageBox>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

class QWidget;

class VersionCheck : public QObject {
    Q_OBJECT
public:
    // The application's own build number. Raise it with every release.
    static constexpr qint64 applicationBuild = 1;
    // How long the server has to answer, in seconds (scaled by QKTime).
    static constexpr double timeoutSeconds = 10.0;

    enum class Outcome {
        NotChecked,     // no server set, or the setting is not an http(s) address
        NoAnswer,       // unreachable, an error status, or no answer in time
        Malformed,      // the reply is not "build:version:path" with a plain version and a safe path
        UpToDate,       // the server's build is not larger than ours
        NewerAvailable, // the alert is on the window
    };
    Q_ENUM(Outcome)

    explicit VersionCheck(QObject *parent = nullptr);
    ~VersionCheck() override;

    // Outlets and properties, set by the main window.
    QWidget *window = nullptr;                       // the alert is shown on it, window-modal
    QString product = QStringLiteral("Quillbarrow"); // names the build file on the server
    qint64 build = applicationBuild;

    // Quits the application once the download has been handed to the browser. Empty:
    // QCoreApplication::quit. Tests put a recorder here.
    std::function<void()> quitApplication;

    // Starts the check and returns at once; `finished` reports the outcome. A check already
    // running is abandoned.
    void checkVersion();
    // The check the observer asked for (the Help menu): every outcome but a newer version (which
    // has its alert) is said through `say`, so the command never does nothing without a word. The
    // check at launch stays silent.
    void checkVersionAsked();
    std::function<void(const QString &)> say;

    // The alert of the last check that found a newer build (null otherwise) and the download it
    // offers.
    QMessageBox *alert() const { return alert_; }
    QUrl downloadUrl() const { return downloadUrl_; }

signals:
    void finished(VersionCheck::Outcome outcome);

private:
    void start(bool asked);
    void replyFinished(QNetworkReply *reply, const QUrl &server);
    void finish(Outcome outcome);
    void showAlert(const QString &version, const QUrl &download);

    std::unique_ptr<QNetworkAccessManager> network_;
    QPointer<QNetworkReply> reply_;
    QPointer<QMessageBox> alert_;
    QUrl downloadUrl_;
    bool asked_ = false; // the check under way was asked for by the observer
    QString notChecked_; // why there was nothing to check
};
