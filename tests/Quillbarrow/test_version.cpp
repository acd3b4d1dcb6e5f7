// The new-version check against a real HTTP server on loopback.

#include "Common/QKUserDefaults.h"
#include "QBTestSupport.h"
#include "Quillbarrow/VersionCheck.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWidget>
#include <gtest/gtest.h>

#include <optional>

namespace {

// Answers every request with `status` and `body`, or, with `answer` off, reads the request and
// never answers. Records the paths asked for.
class LoopbackHttpServer : public QTcpServer {
public:
    // Port 0 lets the system choose a free port, which serverPort() then reports to base(). Each
    // accepted socket is parented to the server, so it is deleted with it. readyRead can fire more
    // than once for one request, which is why serve() gathers the bytes.
    LoopbackHttpServer() {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
            }
        });
    }
    QString base(const QString &path = QStringLiteral("/")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }

    QByteArray body;
    int status = 200;
    bool answer = true;
    QStringList paths;

private:
    // Bytes are gathered per socket in pending_ until the blank line that ends the headers
    // arrives. Only then is the path recorded: the second space-separated field of the request
    // line, so "GET /updates/Quillbarrow.build HTTP/1.1" records "/updates/Quillbarrow.build".
    void serve(QTcpSocket *socket) {
        QByteArray &request = pending_[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        paths << QString::fromLatin1(request.split(' ').value(1));
        // With answer off, the socket stays open and unanswered, so the client waits until its own
        // time-out ends the check.
        if (!answer)
            return;
        // Any status other than 200 gets the reason "Error". Content-Length and "Connection:
        // close" tell the client where the body ends before the server disconnects.
        socket->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    }
    QHash<QTcpSocket *, QByteArray> pending_;
};

// Registering this object as the http handler makes QDesktopServices::openUrl call the slot open
// instead of starting a browser. The handler is found by slot name, which needs Q_OBJECT and the
// moc include at the end of the file.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    UrlRecorder() { QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open"); }
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

class VersionCheckTest : public ::testing::Test {
protected:
    // quitApplication is replaced by a counter, so "Download & Exit" cannot end the test process.
    // The setting names "/updates" with no trailing slash.
    void SetUp() override {
        ASSERT_TRUE(server.isListening());
        check.window = &window;
        check.quitApplication = [this] { ++quits; };
        standardDefaults().setObjectForKey(server.base(QStringLiteral("/updates")),
                                           QStringLiteral("versionCheckServer"));
    }
    // Runs one check and returns its outcome; none when it did not finish within the bound.
    std::optional<VersionCheck::Outcome> run() {
        // The spy exists before checkVersion, so a finish emitted during the call itself, as
        // NotChecked may be, is still caught.
        QSignalSpy finished(&check, &VersionCheck::finished);
        check.checkVersion();
        if (!waitUntil([&] { return !finished.isEmpty(); }, 10000))
            return std::nullopt;
        // The outcome is the first argument of the first emission.
        return finished.front().front().value<VersionCheck::Outcome>();
    }

    // Members are destroyed in reverse order, so the check goes before the window its alert is
    // parented to.
    TemporarySettings settings;
    LoopbackHttpServer server;
    QWidget window;
    VersionCheck check;
    int quits = 0;
};

} // namespace

// The leading number of the reply is the build, compared with check.build: for example 120 against
// 119 is newer, while 120 against 120 or 121 is up to date.
TEST_F(VersionCheckTest, RepliesAreComparedAndOnlyWellFormedNewerOnesOfferTheDownload) {
    using O = VersionCheck::Outcome;
    const struct {
        const char *body;
        qint64 local;
        O outcome;
        const char *version;  // the alert's version, for NewerAvailable
        const char *download; // under /updates/, for NewerAvailable
    } cases[] = {
        {"120:2.4:downloads/Quillbarrow-2.4.tar.gz\n", 119, O::NewerAvailable, "2.4",
         "downloads/Quillbarrow-2.4.tar.gz"},
        {"120:2.4:downloads/Quillbarrow-2.4.tar.gz\n", 120, O::UpToDate, nullptr, nullptr},
        {"120:2.4:downloads/Quillbarrow-2.4.tar.gz\n", 121, O::UpToDate, nullptr, nullptr},
        {" 130 (beta):2.5 beta:Quillbarrow.tar.gz", 119, O::NewerAvailable, "2.5 beta", "Quillbarrow.tar.gz"},
        {"latest:2.4:x.tar.gz", 1, O::UpToDate, nullptr, nullptr}, // no leading number: 0
        {"120:2.4", 119, O::Malformed, nullptr, nullptr},
        {"120", 119, O::Malformed, nullptr, nullptr},
        {"120:2.4:/etc/passwd", 119, O::Malformed, nullptr, nullptr},
        {"120:2.4:../../elsewhere.tar.gz", 119, O::Malformed, nullptr, nullptr},
        {"120:2.4:a/%2e%2e/%2e%2e/x", 119, O::Malformed, nullptr, nullptr},
        {"120:2.4:http://elsewhere.example/x.tar.gz", 119, O::Malformed, nullptr, nullptr},
        {"120:2.4://elsewhere.example/x.tar.gz", 119, O::Malformed, nullptr, nullptr},
        {"120:2.4:", 119, O::Malformed, nullptr, nullptr},
        {"120:<b>2.4</b>:x.tar.gz", 119, O::Malformed, nullptr, nullptr},
    };
    // Every row is a fresh request to the same server, so server.paths grows by one per row.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.body) + " with local build " + std::to_string(c.local));
        server.body = c.body;
        check.build = c.local;
        const std::optional<O> outcome = run();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.outcome);
        // value() on the last index gives the newest path, or an empty string if none was asked
        // for. The build file is asked for under "/updates/" even though the setting has no
        // trailing slash.
        EXPECT_EQ(server.paths.value(server.paths.size() - 1), QStringLiteral("/updates/Quillbarrow.build"));
        if (c.outcome == O::NewerAvailable) {
            QMessageBox *alert = check.alert();
            ASSERT_NE(alert, nullptr);
            EXPECT_TRUE(alert->isVisible());
            EXPECT_EQ(alert->parentWidget(), &window);
            EXPECT_EQ(alert->text(), QStringLiteral("New version!"));
            EXPECT_EQ(
                alert->informativeText(),
                QStringLiteral("Version %1 is available for download!").arg(QString::fromLatin1(c.version)));
            // The download is resolved under "/updates/", so "downloads/Quillbarrow-2.4.tar.gz"
            // becomes ".../updates/downloads/Quillbarrow-2.4.tar.gz".
            EXPECT_EQ(check.downloadUrl(),
                      QUrl(server.base(QStringLiteral("/updates/")) + QString::fromLatin1(c.download)));
            // Closing the alert lets the next row's else branch see no visible alert left over
            // from this one.
            alert->close();
        } else {
            EXPECT_TRUE(!check.alert() || !check.alert()->isVisible());
        }
    }
}

TEST_F(VersionCheckTest, DownloadAndExitOpensTheDownloadThenQuitsTheOrdinaryWayContinueDoesNothing) {
    UrlRecorder recorder;
    server.body = "120:2.4:downloads/Quillbarrow-2.4.tar.gz";
    check.build = 119;
    // "Continue" comes first and must neither open the URL nor quit; only the second run's
    // "Download & Exit" does both.
    for (const char *button : {"Continue", "Download & Exit"}) {
        SCOPED_TRACE(button);
        ASSERT_EQ(run(), VersionCheck::Outcome::NewerAvailable);
        QAbstractButton *clicked = nullptr;
        for (QAbstractButton *b : check.alert()->buttons())
            if (b->text() == QLatin1String(button))
                clicked = b;
        ASSERT_NE(clicked, nullptr);
        clicked->click();
    }
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened.front(),
              QUrl(server.base(QStringLiteral("/updates/downloads/Quillbarrow-2.4.tar.gz"))));
    // quitApplication is counted once: opening the URL and the quit request happen on the click,
    // with no exit.
    EXPECT_EQ(quits, 1); // and this process is still here: no immediate exit
}

// Each of these settings is empty, blank, not http, without a scheme or without a host, and gives
// NotChecked without contacting the server.
TEST_F(VersionCheckTest, NoServerErrorsAndSilenceEndTheCheckQuietly) {
    using O = VersionCheck::Outcome;
    // No server set, or one that is not a web address: nothing is asked.
    for (const char *setting :
         {"", "   ", "ftp://127.0.0.1/updates/", "127.0.0.1/updates", "http:///nohost"}) {
        SCOPED_TRACE(setting);
        standardDefaults().setObjectForKey(QString::fromLatin1(setting),
                                           QStringLiteral("versionCheckServer"));
        EXPECT_EQ(run(), O::NotChecked);
    }
    EXPECT_TRUE(server.paths.isEmpty());

    standardDefaults().setObjectForKey(server.base(QStringLiteral("/updates/")),
                                       QStringLiteral("versionCheckServer"));
    // A 404 status gives NoAnswer even though the body would read as a newer build.
    server.status = 404;
    server.body = "120:2.4:x.tar.gz";
    check.build = 1;
    EXPECT_EQ(run(), O::NoAnswer);

    // A server that never answers: the check returns at once, the application keeps running, and
    // the time-out (shortened here: with no answer to wait for, nothing can race it) ends it.
    server.status = 200;
    server.answer = false;
    TimeScale fast(0.02);
    LimitScale quick(0.02);
    QSignalSpy finished(&check, &VersionCheck::finished);
    check.checkVersion();
    // Still empty right after the call: the check finishes later, from the event loop.
    EXPECT_TRUE(finished.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(finished.front().front().value<O>(), O::NoAnswer);
    EXPECT_FALSE(server.paths.isEmpty());
    // A check that got no answer never creates an alert.
    EXPECT_EQ(check.alert(), nullptr);
}

// The check the observer asks for from the Help menu says what came of it, whatever it was; the
// check at launch says nothing but the alert.
TEST_F(VersionCheckTest, TheCheckAskedForSaysWhatCameOfIt) {
    QStringList said;
    // Whatever the check says is collected here, so the test can tell an asked check's words from
    // a launch check's silence.
    check.say = [&](const QString &text) { said << text; };
    check.build = 5;
    struct Case {
        const char *what;
        QString setting; // "versionCheckServer"; "server" for the loopback server
        int status;
        QByteArray body;
        QString expected;
    };
    const QString server = QStringLiteral("server");
    const std::vector<Case> cases = {
        {"no server", "", 200, "",
         "No new-version check: no server is set (the setting \"versionCheckServer\")"},
        {"not a web address", "ftp://127.0.0.1/updates/", 200, "",
         "No new-version check: the setting \"versionCheckServer\" is not an http or https address"},
        {"error status", server, 404, "", "The new-version server did not answer"},
        {"unreadable reply", server, 200, "9:2.4", "The new-version server's answer could not be read"},
        {"same build", server, 200, "5:2.4:downloads/Quillbarrow-2.4.tar.gz", "This is the latest version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        standardDefaults().setObjectForKey(
            c.setting == server ? this->server.base(QStringLiteral("/updates/")) : c.setting,
            QStringLiteral("versionCheckServer"));
        this->server.status = c.status;
        this->server.body = c.body;
        // Each case runs first as the launch check, which must say nothing, then as the check
        // asked for, which must say exactly the expected sentence.
        for (const bool asked : {false, true}) {
            said.clear();
            // A new spy each time, so the previous run's finish is not counted.
            QSignalSpy finished(&check, &VersionCheck::finished);
            if (asked)
                check.checkVersionAsked();
            else
                check.checkVersion();
            ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
            EXPECT_EQ(said, asked ? QStringList{c.expected} : QStringList{})
                << (asked ? "asked" : "at launch");
        }
    }
}

#include "test_version.moc"
