// The plate solver panel against a scripted loopback HTTP server standing in for the public web
// service and for a local solving service: exact requests, polling, abort, time-out, malformed
// replies, the solution shown, discovery of local services, and Sync / Slew through the telescope
// link.

#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKUserDefaults.h"
#include "ImageWindowTestSupport.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBSolverController.h"
#include "SolverTestSupport.h"
#include "simulators/SISimulators.h"
#include "ui_QBSolverController.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMutex>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
// Every log message of the process while a test runs, to check that secrets never reach it.
QMutex logMutex;
// Filled by recordLog from whichever thread logs, hence the mutex. Nothing here ever clears it, so
// the checks over it see every message since the handler was first installed.
QStringList logLines;
// Installed by SetUp in place of the usual handler, so messages are only collected, not printed.
// The type and context are ignored.
void recordLog(QtMsgType, const QMessageLogContext &, const QString &message) {
    QMutexLocker lock(&logMutex);
    logLines << message;
}

// Not a JSON document by itself but a member that tests splice into a reply after `{"status":
// "success", ` and close with `}`. Its RA of 83.8225° is 5.58817 h, shown as 5:35:17.40. Its
// orientation 12.5 is shown as 13 and its scale 1.234 as 1.23.
const QByteArray calibrationJson =
    R"("calibration": {"ra": 83.8225, "dec": -5.3911111, "orientation": 12.5, "pixscale": 1.234})";

// Each test gets a fresh fixture. Members are built in declaration order, so the settings are
// private before the solver reads any key, and the scripted discovery exists before the solver is
// given its factory. The solver is built last and so destroyed first, while the controllers and
// telescope it points at still exist.
class SolverTest : public ::testing::Test {
protected:
    // The status sink is set before initialize so the first text, "Ready", lands in `shown`. The
    // links and the frame are in place before updateControls, so the panel starts with a frame to
    // solve and Solve enabled.
    void SetUp() override {
        // Every request of these tests goes to this loopback server, so nothing can pass without
        // it.
        ASSERT_TRUE(server.isListening());
        // The handler that was there is kept so TearDown can put it back.
        previousHandler = qInstallMessageHandler(recordLog);
        status.setStatusSink([this](const QString &text) { shown << text; });
        solver.imageController = &imageWindow;
        solver.statusController = &status;
        solver.qhClient = &telescope;
        imageWindow.current = starFrame(64, 48, 20, 30);
        solver.initialize();
        solver.updateControls();
    }
    void TearDown() override { qInstallMessageHandler(previousHandler); }

    // The default key "key" gets past the empty-key check, so the solve really reaches the server.
    void useWebService(const QString &apiKey = QStringLiteral("key")) {
        solver.ui->publicURLText->setText(server.base());
        solver.ui->apiKeyText->setText(apiKey);
        solver.ui->webServiceButton->setChecked(true);
    }
    void useLocalService() {
        // Enabled by hand because no service has been discovered in these tests.
        solver.ui->localServiceButton->setEnabled(true);
        solver.ui->localServiceButton->setChecked(true);
        solver.ui->localURLText->setText(server.base());
    }
    // A web solve the service answers at once with `job` for job 7.
    void scriptWeb(const QByteArray &job) {
        // A later script call for the same key replaces its answer, which is how single failures
        // and greetings are swapped in after this.
        server.script("POST /api/login", {R"({"status": "success", "session": "S3cr3t-s3ss10n"})"});
        server.script("POST /api/upload", {R"({"status": "success", "subid": 42})"});
        server.script("GET /api/submissions/42", {R"({"jobs": [7]})"});
        server.script("GET /api/jobs/7/info", {job});
    }
    bool ended() {
        // Checking the icon as well as running() tells a finished solve from a panel that never
        // solved, whose icon stays "NSStatusNone". A false result fails the caller's assertion.
        return waitUntil(
            [this] { return !solver.running() && solver.statusIcon() != QLatin1String("NSStatusNone"); });
    }
    QString message() const { return status.lastMessage(); }
    // Checks that nothing more is asked in `milliseconds`. A request already on its way when the
    // solve ended may still arrive first.
    void expectNoFurtherRequests(int milliseconds) {
        // The first 50 ms lets a request already sent arrive and be counted in the baseline. Only
        // a request made during the second wait can then change the count.
        processEventsFor(50);
        const qsizetype asked = server.requests.size();
        processEventsFor(milliseconds);
        EXPECT_EQ(server.requests.size(), asked);
    }
    // The solve ended failed, with `expected` as its status text (any text when it is empty).
    void expectFailed(const QString &expected) {
        // NSStatusUnavailable marks a failed or aborted solve, against NSStatusAvailable after a
        // solution.
        EXPECT_EQ(solver.statusIcon(), QStringLiteral("NSStatusUnavailable"));
        // Rows with an empty expectation are those whose wording comes from the platform's parser
        // or network layer, so any non-empty text passes.
        if (expected.isEmpty())
            EXPECT_FALSE(message().isEmpty());
        else
            EXPECT_EQ(message(), expected);
        // The button reads "Abort" only while a solve runs. Sync stays off because there is no
        // solution to send.
        EXPECT_EQ(solver.ui->solveButton->text(), QStringLiteral("Solve"));
        EXPECT_FALSE(solver.ui->syncButton->isEnabled());
    }

    // Declared first so each test's settings are kept apart before the solver touches any key.
    TemporarySettings settings;
    // The span checks below count on this 50 ms wait.
    TimeScale scale{0.01}; // a 5 s poll period takes 50 ms
    ScriptedHttpServer server;
    QKStatusController status;
    // Every status text in the order shown, in addition to the last one that message() returns.
    QStringList shown;
    QBImageController imageWindow;
    RecordingTelescope telescope;
    ScriptedBonjour bonjour;
    // Its service browser comes from the scripted discovery, so tests make services appear and
    // vanish by hand.
    QBSolverController solver{nullptr, bonjour.factory()};
    QtMessageHandler previousHandler = nullptr;
};

// The upload body cut into its parts; none when it is not framed by the boundary as sent.
struct Multipart {
    QList<QByteArray> parts;
    // Worked example with boundary B: "--B\r\nX\r\n--B\r\nY\r\n--B--\r\n" loses its opening and
    // closing lines, leaving "X\r\n--B\r\nY", which splits at the middle delimiter into X and Y.
    // Each part keeps its own header lines and blank line.
    static std::optional<Multipart> split(const QByteArray &body, const QByteArray &boundary) {
        const QByteArray open = "--" + boundary + "\r\n";
        const QByteArray close = "\r\n--" + boundary + "--\r\n";
        if (!body.startsWith(open) || !body.endsWith(close))
            return std::nullopt;
        Multipart multipart;
        QByteArray rest = body.mid(open.size(), body.size() - open.size() - close.size());
        const QByteArray between = "\r\n--" + boundary + "\r\n";
        // `at` is assigned in the condition before each use, and `rest` then restarts just past
        // the delimiter. The loop ends when no delimiter is left, and the remainder is added as
        // the last part.
        for (qsizetype at; (at = rest.indexOf(between)) >= 0; rest = rest.mid(at + between.size()))
            multipart.parts << rest.left(at);
        multipart.parts << rest;
        return multipart;
    }
};
} // namespace

TEST_F(SolverTest, WebServiceSolveSendsTheExactRequestsAndShowsTheCalibration) {
    // The key holds a space, a slash and the characters that form encoding leaves alone, so the
    // login body tests each encoding rule.
    useWebService(QStringLiteral("my key/1-._*"));
    server.script(
        "POST /api/login",
        {R"({"status": "success", "message": "authenticated user: ", "session": "S3cr3t-s3ss10n"})"});
    server.script("POST /api/upload", {R"({"status": "success", "subid": 42})"});
    // An empty job list and a list holding only null both count as not ready. Only the third
    // answer names job 7, so the submission is polled three times.
    server.script("GET /api/submissions/42", {R"({"jobs": []})", R"({"jobs": [null]})", R"({"jobs": [7]})"});
    // One "solving" answer comes before success, so the job is polled twice.
    server.script("GET /api/jobs/7/info",
                  {R"({"status": "solving"})", R"({"status": "success", )" + calibrationJson + "}"});
    ASSERT_TRUE(solver.ui->solveButton->isEnabled());
    solver.ui->solveButton->click();
    // The button turns into Abort as soon as the click starts the solve, before any reply arrives.
    EXPECT_EQ(solver.ui->solveButton->text(), QStringLiteral("Abort"));
    ASSERT_TRUE(ended()) << message().toStdString();

    // The full request order matters: polling stops at the first ready answer, and nothing is sent
    // after success.
    EXPECT_EQ(server.keys(),
              (QList<QByteArray>{"POST /api/login", "POST /api/upload", "GET /api/submissions/42",
                                 "GET /api/submissions/42", "GET /api/submissions/42", "GET /api/jobs/7/info",
                                 "GET /api/jobs/7/info"}));
    // Login: the JSON with the key as typed, form encoded.
    const RecordedRequest *login = server.find("POST /api/login");
    EXPECT_EQ(login->headers.value("content-type"), "application/x-www-form-urlencoded");
    // Decoded, this is `{ "apikey": "my key/1-._*" }`. Spaces become +, quotes %22, braces %7B and
    // %7D, the colon %3A and the slash %2F, while hyphen, dot, underscore and star pass unchanged.
    EXPECT_EQ(login->body, "request-json=%7B+%22apikey%22%3A+%22my+key%2F1-._*%22+%7D");
    // Upload: the session's JSON, then the frame as a JPEG picture of its size.
    const RecordedRequest *upload = server.find("POST /api/upload");
    // The boundary is "Boundary-" (9 characters) followed by 36 uppercase characters with four
    // more hyphens, 5 in all, the shape of a UUID's text form in capitals.
    const QByteArray boundary = solver.BOUNDARY.toUtf8();
    EXPECT_TRUE(boundary.startsWith("Boundary-"));
    EXPECT_EQ(boundary.size(), 9 + 36);
    EXPECT_EQ(boundary, "Boundary-" + boundary.mid(9).toUpper());
    EXPECT_EQ(boundary.count('-'), 5);
    // The boundary named in the header must be the very one framing the body, which split checks
    // next.
    EXPECT_EQ(upload->headers.value("content-type"), "multipart/form-data; boundary=" + boundary);
    const auto multipart = Multipart::split(upload->body, boundary);
    ASSERT_TRUE(multipart);
    ASSERT_EQ(multipart->parts.size(), 2);
    // The first part sends the session from the login reply, "d" for commercial use and
    // modification, and "n" for public visibility.
    EXPECT_EQ(multipart->parts[0], "Content-Type: text/plain\r\n"
                                   "Content-Disposition: form-data; name=\"request-json\"\r\n\r\n"
                                   R"({ "session": "S3cr3t-s3ss10n", "allow_commercial_use": "d", )"
                                   R"("allow_modifications": "d", "publicly_visible": "n" })");
    const QByteArray fileHead =
        "Content-Type: application/octet-stream\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"image.jpeg\"\r\n\r\n";
    ASSERT_TRUE(multipart->parts[1].startsWith(fileHead));
    // The picture must decode as JPEG at 64 × 48, the frame's own size, so it is sent unscaled.
    const QImage jpeg = QImage::fromData(multipart->parts[1].mid(fileHead.size()), "JPEG");
    EXPECT_EQ(jpeg.size(), QSize(64, 48));

    // The solution as the calibration gives it: RA in hours, orientation whole, scale to 0.01.
    EXPECT_EQ(solver.ui->raText->text(), QStringLiteral("5:35:17.40"));
    // Dec worked: 0.3911111 × 60 = 23.4667 min; 0.4667 × 60 = 28.00 s, with the sign of −5.39° in
    // front.
    EXPECT_EQ(solver.ui->decText->text(), QStringLiteral("-5:23:28.00"));
    EXPECT_EQ(solver.ui->orientationText->text(), QStringLiteral("13"));
    EXPECT_EQ(solver.ui->pixelScaleText->text(), QStringLiteral("1.23"));
    // The bare greeting "authenticated user: " is shown as "Authenticated". The next test shows
    // that a fuller login message is shown as it stands.
    EXPECT_EQ(shown,
              (QStringList{"Ready", "Connecting...", "Authenticated", "Image uploaded", "Job finished"}));
    EXPECT_EQ(solver.statusIcon(), QStringLiteral("NSStatusAvailable"));
    EXPECT_EQ(solver.ui->solveButton->text(), QStringLiteral("Solve"));
    // Sync and Slew turn on only once a solution is shown.
    EXPECT_TRUE(solver.ui->syncButton->isEnabled());
    EXPECT_TRUE(solver.ui->slewButton->isEnabled());
    // Neither secret reaches the log or the status line; the key stays in the settings.
    QMutexLocker lock(&logMutex);
    // Logged messages and status texts are both searched for the session token and for the key as
    // typed.
    for (const QString &line : logLines + shown) {
        EXPECT_FALSE(line.contains(QStringLiteral("S3cr3t"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("my key"))) << line.toStdString();
    }
    // The key as typed is kept under astrometry.apiKey, so hiding it from logs does not lose it.
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("astrometry.apiKey")),
              QStringLiteral("my key/1-._*"));
}

TEST_F(SolverTest, LoginMessageOtherThanTheBareGreetingIsShownWhole) {
    useWebService();
    scriptWeb(R"({"status": "success", )" + calibrationJson + "}");
    // Replaces the login answer from scriptWeb with a greeting that names a user.
    server.script("POST /api/login",
                  {R"({"status": "success", "message": "authenticated user: vega", "session": "s"})"});
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended());
    EXPECT_TRUE(shown.contains(QStringLiteral("authenticated user: vega")));
    // Showing the greeting does not stop the solve: it goes on to the job's result.
    EXPECT_EQ(message(), QStringLiteral("Job finished"));
}

// One row of the web failure table. PrintTo names the case in the test output instead of dumping
// the bytes.
struct WebFailure {
    std::string name;
    QByteArray key;    // the request whose answer is replaced
    QByteArray answer; // empty: a 404 without a body
    QString expected;  // the failed status text; empty: the platform's error text
    friend void PrintTo(const WebFailure &failure, std::ostream *out) { *out << failure.name; }
};

// Runs the fixture once for each row of webFailures.
class SolverWebFailure : public SolverTest, public ::testing::WithParamInterface<WebFailure> {};

TEST_P(SolverWebFailure, EndsTheSolveWithAFailedStatusAndEmptyResults) {
    const WebFailure &failure = GetParam();
    useWebService();
    scriptWeb(R"({"status": "success", )" + calibrationJson + "}");
    // Only the one scripted answer is replaced, so each row breaks exactly one step while the
    // others answer as in a good solve.
    server.script(failure.key, {failure.answer});
    // A result already on screen, to see whether a failed job clears it.
    solver.ui->raText->setText(QStringLiteral("1:00:00.00"));
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended());
    expectFailed(failure.expected);
    // Only rows that fail at the job poll check that the old RA was cleared.
    if (failure.key.startsWith("GET /api/jobs")) {
        EXPECT_TRUE(solver.ui->raText->text().isEmpty());
    }
    // Nothing further is asked once the solve has failed.
    expectNoFurtherRequests(100);
}

// Rows cover the login, the upload and the job in turn. A submission number must be a whole JSON
// number, and a calibration needs ra, dec, orientation and pixscale, each as a number. An empty
// answer is a 404, so its expected text is the platform's.
const WebFailure webFailures[] = {
    {"LoginWithoutReply", "POST /api/login", "", ""},
    {"LoginRefused", "POST /api/login", R"({"status": "error", "errormessage": "bad apikey"})", "bad apikey"},
    {"LoginRefusedWithoutMessage", "POST /api/login", R"({"status": "error"})",
     "The service refused the login"},
    {"LoginNotJson", "POST /api/login", "<html>busy</html>",
     "The service's answer to the login is not understood"},
    {"LoginNotAnObject", "POST /api/login", "[1, 2]", "The service's answer to the login is not understood"},
    {"LoginWithoutSession", "POST /api/login", R"({"status": "success"})", "The service sent no session"},
    {"LoginSessionNotText", "POST /api/login", R"({"status": "success", "session": 12})",
     "The service sent no session"},
    {"UploadRefused", "POST /api/upload", R"({"status": "error", "errormessage": "no file"})", "no file"},
    {"UploadRefusedWithEmptyMessage", "POST /api/upload", R"({"status": "error", "errormessage": ""})",
     "The service refused the upload"},
    {"UploadWithoutSubmission", "POST /api/upload", R"({"status": "success"})",
     "The service sent no submission number"},
    {"UploadSubmissionAsText", "POST /api/upload", R"({"status": "success", "subid": "42"})",
     "The service sent no submission number"},
    {"UploadSubmissionFraction", "POST /api/upload", R"({"status": "success", "subid": 4.2})",
     "The service sent no submission number"},
    {"JobFailed", "GET /api/jobs/7/info", R"({"status": "failure"})", "Job failed"},
    {"JobWithoutCalibration", "GET /api/jobs/7/info", R"({"status": "success"})",
     "The service's solution is incomplete"},
    {"JobCalibrationWithoutScale", "GET /api/jobs/7/info",
     R"({"status": "success", "calibration": {"ra": 1, "dec": 2, "orientation": 3}})",
     "The service's solution is incomplete"},
    {"JobCalibrationWithText", "GET /api/jobs/7/info",
     R"({"status": "success", "calibration": {"ra": "1", "dec": 2, "orientation": 3, "pixscale": 1}})",
     "The service's solution is incomplete"},
};
INSTANTIATE_TEST_SUITE_P(Replies, SolverWebFailure, ::testing::ValuesIn(webFailures), CaseName());

TEST_F(SolverTest, WebPollsThatAreNotReadyKeepPollingEveryFiveSeconds) {
    useWebService();
    scriptWeb(R"({"status": "success", )" + calibrationJson + "}");
    // Not ready: a failed load, text that is not JSON, no job yet, a job that is still running.
    server.script("GET /api/submissions/42", {"", "garbage", R"({"jobs": ["7"]})", R"({"jobs": [7]})"});
    // The job answers an empty 404, a status that is a number, and "solving" before success, and
    // none of them ends the solve.
    server.script("GET /api/jobs/7/info", {"", R"({"status": 3})", R"({"status": "solving"})",
                                           R"({"status": "success", )" + calibrationJson + "}"});
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended());
    EXPECT_EQ(message(), QStringLiteral("Job finished"));
    EXPECT_EQ(server.keys().count("GET /api/submissions/42"), 4);
    EXPECT_EQ(server.keys().count("GET /api/jobs/7/info"), 4);
    // Three waits of 5 s each (50 ms at this scale) between the four polls of each.
    EXPECT_GE(server.span("GET /api/submissions/42"), 150);
    EXPECT_GE(server.span("GET /api/jobs/7/info"), 150);
}

TEST_F(SolverTest, AbortEndsTheSolveAtOnceWhateverStepItIsIn) {
    // One fixture and one solver serve every round, so each round scripts the server again and
    // starts from the state the last abort left.
    for (const QByteArray &held : {QByteArray("POST /api/login"), QByteArray("POST /api/upload"),
                                   QByteArray("GET /api/jobs/7/info"), QByteArray()}) {
        SCOPED_TRACE(held.toStdString());
        // Clearing the record makes the awaited check and the no-further check see only this
        // round's requests.
        server.requests.clear();
        // A request whose key is in `silent` is received but never answered, which holds the solve
        // in that step.
        server.silent = {held};
        useWebService();
        // With nothing held, the job keeps answering "solving", so the abort comes while it polls.
        scriptWeb(R"({"status": "solving"})"); // without a held request: aborted while polling the job
        solver.ui->solveButton->click();
        const QByteArray awaited = held.isEmpty() ? QByteArray("GET /api/jobs/7/info") : held;
        // Waiting until the held request, or the first job poll, reaches the server puts the solve
        // inside that step when it is aborted.
        ASSERT_TRUE(waitUntil([&] { return server.keys().contains(awaited); }));
        ASSERT_TRUE(solver.running());
        solver.ui->solveButton->click(); // Abort
        // Checked straight after the click without running the event loop, so the abort takes
        // effect at once, not on a later reply.
        EXPECT_FALSE(solver.running());
        EXPECT_EQ(message(), QStringLiteral("Aborted"));
        EXPECT_EQ(solver.statusIcon(), QStringLiteral("NSStatusUnavailable"));
        EXPECT_TRUE(solver.ui->solveButton->isEnabled());
        // 200 ms is four 50 ms poll periods. The message is checked again afterwards so that a
        // late reply cannot have overwritten "Aborted".
        expectNoFurtherRequests(200); // four poll periods
        EXPECT_EQ(message(), QStringLiteral("Aborted"));
    }
}

TEST_F(SolverTest, PollingGivesUpAfterTheTimeOutSetting) {
    // The give-up is the subject: the job never ends and the held request is never answered, so
    // nothing can race the shortened time-out.
    LimitScale quick{0.01};
    // 30 s × 0.01 = 0.3 s, six poll periods of 50 ms.
    standardDefaults().setDoubleForKey(30, QStringLiteral("astrometry.timeout")); // 0.3 s at this scale
    // The job keeps running; or one request of the solve is never answered, the login and the
    // upload as much as a poll.
    for (const QByteArray &held : {QByteArray(), QByteArray("GET /api/jobs/7/info"),
                                   QByteArray("POST /api/login"), QByteArray("POST /api/upload")}) {
        SCOPED_TRACE(held.isEmpty() ? "job keeps running" : held.toStdString() + " never answered");
        // With nothing held the set is empty, so every request is answered and only the endless
        // "solving" runs into the time-out.
        server.silent = held.isEmpty() ? QSet<QByteArray>{} : QSet<QByteArray>{held};
        useWebService();
        scriptWeb(R"({"status": "solving"})");
        solver.ui->solveButton->click();
        ASSERT_TRUE(ended());
        // The same text comes whichever step was waiting, so the time-out covers the login and the
        // upload as well as polling.
        EXPECT_EQ(message(), QStringLiteral("No solution from the service in time"));
        expectNoFurtherRequests(200);
    }
}

TEST_F(SolverTest, InvalidAddressSendsNothingAndKeepsThePanelAsItIs) {
    // This address is turned down before anything is sent: no request goes out, no solve runs, and
    // the status keeps "Ready" rather than showing a failure.
    solver.ui->publicURLText->setText(QStringLiteral("nowhere"));
    solver.ui->webServiceButton->setChecked(true);
    solver.ui->solveButton->click();
    processEventsFor(50);
    EXPECT_FALSE(solver.running());
    EXPECT_EQ(message(), QStringLiteral("Ready"));
    EXPECT_TRUE(server.requests.isEmpty());
}

// A key with a quote or a backslash stays one JSON string in the login: it cannot end the string
// and add fields of its own.
TEST_F(SolverTest, TheAPIKeyTravelsAsOneJSONString) {
    // Worked example: the key is k"e\y","extra":"1. Pasted raw between quotes, it would close the
    // apikey string and add an "extra" member.
    const QString key = QStringLiteral("k\"e\\y\",\"extra\":\"1");
    useWebService(key);
    server.script("POST /api/login", {R"({"status": "error", "errormessage": "bad apikey"})"});
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended()) << message().toStdString();
    const RecordedRequest *login = server.find("POST /api/login");
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(login->body.startsWith("request-json="));
    // mid(13) skips "request-json=", which is 13 characters long. + becomes a space before percent
    // decoding, since form encoding writes spaces as + and a real + as %2B.
    const QByteArray json = QByteArray::fromPercentEncoding(login->body.mid(13).replace('+', ' '));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.toStdString();
    // The object has just one member, and its value equals the key character for character.
    EXPECT_EQ(document.object().keys(), QStringList{"apikey"}) << json.toStdString();
    EXPECT_EQ(document.object().value("apikey").toString(), key);
}

// Without an API key (empty, or blanks) nothing is sent: the panel says a key is needed and where
// it goes, instead of failing later with the service's or the network's words.
TEST_F(SolverTest, WebSolveWithoutAnAPIKeySaysSoAndSendsNothing) {
    // An empty key and a key of blanks only both count as no key.
    for (const QString &key : {QString(), QStringLiteral("   ")}) {
        useWebService(key);
        solver.ui->solveButton->click();
        processEventsFor(50);
        EXPECT_FALSE(solver.running());
        // The solve fails at once with this guidance and the failed icon, instead of a service or
        // network error later.
        expectFailed(QStringLiteral(
            "The web service needs your API key: type it in the API key field under Web service"));
        EXPECT_TRUE(server.requests.isEmpty());
    }
}

TEST_F(SolverTest, SyncAndSlewSendTheDisplayedCentreAndTheSolvedFieldOfView) {
    // The solver's own frame, the one that was solved, sizes the field of view.
    solver.image = imageWindow.current; // 64 x 48 pixels
    solver.showCalibration({83.8225, -5.3911111, 12.5, 1.234}, QStringLiteral("Done"));
    // Replacing the displayed frame afterwards must not change the field of view that is sent.
    imageWindow.current = starFrame(10, 10, 5, 5); // the frame shown later does not count
    solver.ui->syncButton->click();
    solver.ui->slewButton->click();
    // The values sent are the displayed ones turned back into hours and degrees, not the raw
    // calibration, and the scale used is 1.23, not 1.234.
    const double ra = 5 + 35 / 60.0 + 17.40 / 3600.0, dec = -(5 + 23 / 60.0 + 28.0 / 3600.0);
    // Worked: 64 × 1.23 / 3600 = 0.021867° and 48 × 1.23 / 3600 = 0.0164°. The rotation is the
    // shown 13.
    const double width = 64 * 1.23 / 3600.0, height = 48 * 1.23 / 3600.0;
    // Each button makes two calls, first the move and then the field of view.
    ASSERT_EQ(telescope.calls.size(), 4u);
    const std::vector<std::pair<QString, std::vector<double>>> expected = {{"sync", {ra, dec}},
                                                                           {"setFOV", {width, height, 13}},
                                                                           {"slew", {ra, dec}},
                                                                           {"setFOV", {width, height, 13}}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(telescope.calls[i].operation, expected[i].first);
        ASSERT_EQ(telescope.calls[i].values.size(), expected[i].second.size());
        for (size_t v = 0; v < expected[i].second.size(); ++v)
            EXPECT_NEAR(telescope.calls[i].values[v], expected[i].second[v], 1e-9) << i << " " << v;
    }
}

TEST_F(SolverTest, CalibrationRoundsOrientationAwayFromZeroAndScaleToHundredths) {
    // −12.5 rounds away from zero to −13, and 0.005 rounds up to 0.01.
    solver.showCalibration({0, 0, -12.5, 0.005}, QStringLiteral("Done"));
    EXPECT_EQ(solver.ui->orientationText->text(), QStringLiteral("-13"));
    EXPECT_EQ(solver.ui->pixelScaleText->text(), QStringLiteral("0.01"));
    // RA −15° is −1 h and Dec 0.5° is 30 arc-minutes. Orientation −0.4 rounds to 0, written
    // without a minus sign.
    solver.showCalibration({-15, 0.5, -0.4, 2}, QStringLiteral("Done"));
    EXPECT_EQ(solver.ui->raText->text(), QStringLiteral("-1:00:00.00"));
    EXPECT_EQ(solver.ui->decText->text(), QStringLiteral("0:30:00.00"));
    EXPECT_EQ(solver.ui->orientationText->text(), QStringLiteral("0"));
    EXPECT_EQ(solver.ui->pixelScaleText->text(), QStringLiteral("2.00"));
}

// ---- local service ------------------------------------------------------------------------------

class LocalSolverTest : public SolverTest {
protected:
    // TMPDIR points at a private folder before the solver is set up, so the frame file of a local
    // solve is written there and the test can see it removed. The folder member already exists by
    // then.
    void SetUp() override {
        ASSERT_TRUE(tempFolder.isValid());
        previousTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", tempFolder.path().toUtf8());
        SolverTest::SetUp();
    }
    void TearDown() override {
        // Restores TMPDIR before the base TearDown, the reverse of SetUp.
        qputenv("TMPDIR", previousTemp);
        SolverTest::TearDown();
    }
    QTemporaryDir tempFolder;
    QByteArray previousTemp;
};

TEST_F(LocalSolverTest, LocalSolveUploadsTheFitsFrameAndPollsTheStatusUntilDone) {
    // Discovery browses for this single service type from the start.
    ASSERT_EQ(bonjour.types, QStringList{"_astrometry._tcp"});
    // The first service to appear fills the local address and becomes the choice.
    bonjour.appear(ScriptedBonjour::service(QStringLiteral("solver"), server.serverPort()));
    EXPECT_EQ(solver.ui->localURLText->text(), server.base());
    ASSERT_TRUE(solver.ui->localServiceButton->isChecked());
    server.script("PUT /api/upload", {R"({"status": "success"})"});
    // A busy answer with a message shows that message. A busy answer without one, and a queued
    // answer, only keep the polling going. The done answer carries the calibration.
    server.script("GET /api/status",
                  {R"({"status": "busy", "message": "Solving field"})", R"({"status": "busy"})",
                   R"({"status": "queued"})", R"({"status": "done", )" + calibrationJson + "}"});
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended()) << message().toStdString();
    // "Solving field" appears only once, since the later busy and queued answers bring no new
    // text. The local path ends with "Done", not "Job finished".
    EXPECT_EQ(shown, (QStringList{"Ready", "Uploading...", "Image uploaded", "Solving field", "Done"}));
    EXPECT_EQ(server.keys(), (QList<QByteArray>{"PUT /api/upload", "GET /api/status", "GET /api/status",
                                                "GET /api/status", "GET /api/status"}));
    // The body is the frame as a FITS file of its size.
    const QByteArray fits = server.find("PUT /api/upload")->body;
    // The body is a FITS file: its header opens with SIMPLE = T, its size is a whole number of
    // 2880-byte blocks, and NAXIS1 and NAXIS2 carry 64 and 48.
    EXPECT_TRUE(fits.startsWith("SIMPLE  =                    T"));
    EXPECT_EQ(fits.size() % 2880, 0);
    EXPECT_TRUE(fits.contains("NAXIS1  =                   64"));
    EXPECT_TRUE(fits.contains("NAXIS2  =                   48"));
    EXPECT_EQ(solver.ui->raText->text(), QStringLiteral("5:35:17.40"));
    EXPECT_EQ(solver.ui->pixelScaleText->text(), QStringLiteral("1.23"));
    EXPECT_TRUE(solver.ui->syncButton->isEnabled());
    // The frame's temporary file went away with its private folder.
    EXPECT_TRUE(QDir(tempFolder.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// One row of the local failure table, named in the output by PrintTo.
struct LocalFailure {
    std::string name;
    QByteArray upload; // answer to the upload
    QByteArray status; // answer to the status poll
    QString expected;  // empty: any non-empty text
    friend void PrintTo(const LocalFailure &failure, std::ostream *out) { *out << failure.name; }
};

class LocalSolverFailure : public LocalSolverTest, public ::testing::WithParamInterface<LocalFailure> {};

TEST_P(LocalSolverFailure, EndsTheSolveWithAFailedStatus) {
    const LocalFailure &failure = GetParam();
    useLocalService();
    // Every row scripts both answers. The status answer is asked for only if the upload is
    // accepted.
    server.script("PUT /api/upload", {failure.upload});
    server.script("GET /api/status", {failure.status});
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended());
    expectFailed(failure.expected);
    // The panel began with no RA, so an empty field shows that no result was put there.
    EXPECT_TRUE(solver.ui->raText->text().isEmpty());
}

const QByteArray accepted = R"({"status": "success"})";
// An empty answer is a 404. An upload answer that is not JSON counts as a refusal. A status that
// is not JSON expects any text, as the parser words it.
const LocalFailure localFailures[] = {
    {"UploadWithoutReply", "", "", "Failed to upload image"},
    {"UploadRefused", R"({"status": "error", "errormessage": "not a FITS file"})", "", "not a FITS file"},
    {"UploadRefusedWithoutMessage", R"({"status": "error"})", "", "The service refused the upload"},
    {"UploadNotJson", "<html/>", "", "The service refused the upload"},
    {"StatusUnreachable", accepted, "", "Failed to conect"},
    {"StatusNotJson", accepted, "{not json", ""},
    {"StatusNotAnObject", accepted, "[]", "The service's status is not understood"},
    {"StatusFailed", accepted, R"({"status": "failed", "message": "No stars"})", "No stars"},
    {"StatusDoneWithoutCalibration", accepted, R"({"status": "done"})",
     "The service's solution is incomplete"},
};
INSTANTIATE_TEST_SUITE_P(Replies, LocalSolverFailure, ::testing::ValuesIn(localFailures), CaseName());

TEST_F(LocalSolverTest, FrameThatCannotBeWrittenFailsTheSolveAndUploadsNothing) {
    useLocalService();
    server.script("PUT /api/upload", {accepted});
    // 512 × 512 at even one byte per pixel is 262,144 bytes, four times the 64 KiB limit, so the
    // frame file cannot be written whole.
    imageWindow.current = starFrame(512, 512, 100, 100);
    {
        // The limit holds only while the click runs, which is when the frame is saved.
        FileSizeLimit fullDisk(64 * 1024);
        solver.ui->solveButton->click();
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(message(), QStringLiteral("Failed to save the frame for solving"));
    processEventsFor(50);
    // Once saving fails no upload is made, and the partly written file must be gone as well.
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_TRUE(QDir(tempFolder.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

TEST_F(LocalSolverTest, LocalSolveWithoutAChosenServiceSendsTheFrameNowhere) {
    // A second server at the public address shows that a local solve never falls back to the web
    // service.
    ScriptedHttpServer publicService;
    solver.ui->publicURLText->setText(publicService.base());
    useLocalService();
    // No local address at all, although the local service is chosen.
    solver.ui->localURLText->clear();
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended());
    EXPECT_EQ(message(), QStringLiteral("No local solving service chosen"));
    processEventsFor(50);
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_TRUE(publicService.requests.isEmpty());
}

TEST_F(LocalSolverTest, AbortWhileUploadingOrPollingEndsAtOnce) {
    for (const QByteArray &held : {QByteArray("PUT /api/upload"), QByteArray()}) {
        SCOPED_TRACE(held.toStdString());
        server.requests.clear();
        server.silent = {held};
        useLocalService();
        server.script("PUT /api/upload", {accepted});
        server.script("GET /api/status", {R"({"status": "busy"})"});
        solver.ui->solveButton->click();
        // Waits until the held upload, or the first status poll, has arrived, so the abort hits
        // that step.
        ASSERT_TRUE(
            waitUntil([&] { return server.keys().contains(held.isEmpty() ? "GET /api/status" : held); }));
        solver.ui->solveButton->click();
        EXPECT_EQ(message(), QStringLiteral("Aborted"));
        EXPECT_FALSE(solver.running());
        expectNoFurtherRequests(100);
    }
}

TEST_F(LocalSolverTest, AnUploadThatNeverAnswersEndsAtTheTimeOut) {
    LimitScale quick{0.01};
    standardDefaults().setDoubleForKey(30, QStringLiteral("astrometry.timeout")); // 0.3 s at this scale
    // Only the upload key is held, and nothing else is scripted because nothing else should be
    // asked.
    server.silent = {"PUT /api/upload"};
    useLocalService();
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended());
    EXPECT_EQ(message(), QStringLiteral("No solution from the service in time"));
    expectNoFurtherRequests(100);
}

// ---- discovery ------------------------------------------------------------------------------------

TEST_F(SolverTest, LaterServicesAreListedButTakeOverOnlyByTheUsersChoice) {
    // Before anything is discovered, the local choice is disabled and the web service is chosen.
    EXPECT_FALSE(solver.ui->localServiceButton->isEnabled());
    EXPECT_TRUE(solver.ui->webServiceButton->isChecked());
    const QKNetService first = ScriptedBonjour::service(QStringLiteral("first"), 8001);
    const QKNetService second = ScriptedBonjour::service(QStringLiteral("second"), 8002);
    bonjour.appear(first);
    // A service that appears is resolved by its name before its address is used.
    EXPECT_EQ(bonjour.resolving, QStringList{"first"});
    EXPECT_EQ(solver.ui->localURLText->text(), QStringLiteral("http://127.0.0.1:8001"));
    EXPECT_TRUE(solver.ui->localServiceButton->isEnabled());
    EXPECT_TRUE(solver.ui->localServiceButton->isChecked());
    {
        QMutexLocker lock(&logMutex);
        // Discovery logs the service's host and port.
        EXPECT_TRUE(logLines.contains(QStringLiteral("Astrometry service first.local:8001 detected")));
    }

    bonjour.appear(second);
    EXPECT_EQ(solver.ui->localServiceList->count(), 2);
    // A second service is listed, but the first stays in use.
    EXPECT_EQ(solver.ui->localURLText->text(), QStringLiteral("http://127.0.0.1:8001"));
    // Only choosing the second entry in the list switches the address.
    emit solver.ui->localServiceList->activated(1);
    EXPECT_EQ(solver.ui->localURLText->text(), QStringLiteral("http://127.0.0.1:8002"));

    QKNetService stranger = ScriptedBonjour::service(QStringLiteral("stranger"), 8003);
    // Removing a service that never appeared changes nothing.
    bonjour.disappear(stranger);
    EXPECT_EQ(solver.ui->localServiceList->count(), 2);

    // The service in use goes away: nothing else is put in its place.
    bonjour.disappear(second);
    EXPECT_EQ(solver.ui->localServiceList->count(), 1);
    // The address is emptied, yet the local choice stays enabled because another service is still
    // listed.
    EXPECT_TRUE(solver.ui->localURLText->text().isEmpty());
    EXPECT_TRUE(solver.ui->localServiceButton->isEnabled());

    bonjour.disappear(first);
    EXPECT_EQ(solver.ui->localServiceList->count(), 0);
    EXPECT_FALSE(solver.ui->localServiceButton->isEnabled());
    // With none left, the local choice is disabled and the web service is chosen again.
    EXPECT_TRUE(solver.ui->webServiceButton->isChecked());
    EXPECT_TRUE(solver.services().isEmpty());
}

TEST_F(SolverTest, WithLocalOffAResolvedServiceIsOfferedButTheWebServiceStaysChosen) {
    // Clicking the web choice stores astrometry.local as false.
    solver.ui->webServiceButton->click(); // saves "astrometry.local" off
    EXPECT_FALSE(standardDefaults().boolForKeyDefaultValue(QStringLiteral("astrometry.local"), true));
    bonjour.appear(ScriptedBonjour::service(QStringLiteral("solver"), 8001));
    // A discovered service still fills the address and enables the local choice, but the stored
    // choice of the web service wins.
    EXPECT_EQ(solver.ui->localURLText->text(), QStringLiteral("http://127.0.0.1:8001"));
    EXPECT_TRUE(solver.ui->localServiceButton->isEnabled());
    EXPECT_TRUE(solver.ui->webServiceButton->isChecked());
}

TEST(SolverPanel, ThePublicServiceIsReachedOverHttpsAndTheKeyIsShownAsDots) {
    // The address stored by earlier versions (the same service in the clear) moves to https; a
    // typed address stays as typed.
    const struct {
        // The stored setting and the address expected on screen. A null means nothing is stored.
        const char *stored, *shown;
    } cases[] = {{nullptr, "https://nova.astrometry.net"},
                 {"http://nova.astrometry.net", "https://nova.astrometry.net"},
                 {"http://192.168.1.20:8080", "http://192.168.1.20:8080"},
                 {"https://example.org/solver", "https://example.org/solver"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "nothing stored");
        // There is no fixture here, so each case makes its own settings.
        TemporarySettings settings;
        if (c.stored)
            standardDefaults().setObjectForKey(QString::fromLatin1(c.stored),
                                               QStringLiteral("astrometry.baseURL"));
        standardDefaults().setObjectForKey(QStringLiteral("s3cr3t"), QStringLiteral("astrometry.apiKey"));
        ScriptedBonjour bonjour;
        QBSolverController solver(nullptr, bonjour.factory());
        solver.initialize();
        EXPECT_EQ(solver.ui->publicURLText->text(), QString::fromLatin1(c.shown));
        // The stored address moves to https in the settings too, not only on screen. Nothing
        // stored stays nothing stored.
        EXPECT_EQ(
            standardDefaults().stringForKeyDefaultValue(QStringLiteral("astrometry.baseURL"), QString()),
            c.stored ? QString::fromLatin1(c.shown) : QString());
        EXPECT_EQ(solver.ui->apiKeyText->text(), QStringLiteral("s3cr3t"));
        // The stored key is loaded but displayed masked.
        EXPECT_EQ(solver.ui->apiKeyText->echoMode(), QLineEdit::Password);
        EXPECT_NE(solver.ui->apiKeyText->displayText(), QStringLiteral("s3cr3t"));
    }
}

TEST(SolverPanel, OverrideSettingNamesTheLocalServiceAndNoBrowsingStarts) {
    TemporarySettings settings;
    // The override names the local service even though local use is stored as off.
    standardDefaults().setObjectForKey(QStringLiteral("http://10.0.0.5:8080"),
                                       QStringLiteral("astrometry.localOverride"));
    standardDefaults().setBoolForKey(false, QStringLiteral("astrometry.local"));
    standardDefaults().setObjectForKey(QStringLiteral("abc"), QStringLiteral("astrometry.apiKey"));
    ScriptedBonjour bonjour;
    QBSolverController solver(nullptr, bonjour.factory());
    solver.initialize();
    // No discovery event at all means browsing never started.
    EXPECT_TRUE(bonjour.events.empty());
    EXPECT_EQ(solver.ui->localURLText->text(), QStringLiteral("http://10.0.0.5:8080"));
    EXPECT_TRUE(solver.ui->localServiceButton->isEnabled());
    EXPECT_TRUE(solver.ui->localServiceButton->isChecked());
    EXPECT_EQ(solver.ui->apiKeyText->text(), QStringLiteral("abc"));
    EXPECT_EQ(solver.ui->publicURLText->text(), QBSolverController::defaultBaseURL);
    // No solution has been shown yet, so Sync and Slew stay off and the icon stays "NSStatusNone".
    EXPECT_FALSE(solver.ui->syncButton->isEnabled());
    EXPECT_FALSE(solver.ui->slewButton->isEnabled());
    EXPECT_EQ(solver.statusIcon(), QStringLiteral("NSStatusNone"));
}

TEST_F(LocalSolverTest, SimulatedCameraFrameIsSolvedByBothServices) {
    const auto sample = simulatorMonoSample();
    ASSERT_TRUE(sample);
    // FITSImage is given a malloc'd copy of the simulator's pixels.
    auto *pixels = static_cast<uint16_t *>(std::malloc(sample->pixels.size() * sizeof(uint16_t)));
    std::copy(sample->pixels.begin(), sample->pixels.end(), pixels);
    imageWindow.current = FITSImage::initWithPixelsWidthHeightGray(sample->width, sample->height, pixels);
    // Called again because the frame changed after SetUp.
    solver.updateControls();

    useWebService();
    scriptWeb(R"({"status": "success", )" + calibrationJson + "}");
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended());
    EXPECT_EQ(message(), QStringLiteral("Job finished"));
    const QByteArray body = server.find("POST /api/upload")->body;
    // The JPEG begins after the blank line that ends the file part's headers and stops before the
    // closing boundary's "\r\n--".
    const qsizetype start = body.indexOf("\r\n\r\n", body.indexOf("filename=")) + 4;
    const QByteArray jpeg = body.mid(start, body.lastIndexOf("\r\n--") - start);
    EXPECT_EQ(QImage::fromData(jpeg, "JPEG").size(), QSize(sample->width, sample->height));

    // Clearing makes find return the local upload, not the web one.
    server.requests.clear();
    useLocalService();
    server.script("PUT /api/upload", {accepted});
    server.script("GET /api/status", {R"({"status": "done", )" + calibrationJson + "}"});
    solver.ui->solveButton->click();
    ASSERT_TRUE(ended());
    EXPECT_EQ(message(), QStringLiteral("Done"));
    // The body is written to a file because FITSImage reads a frame from a path.
    QFile file(tempFolder.filePath(QStringLiteral("received.fits")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(server.find("PUT /api/upload")->body);
    file.close();
    const auto frame = FITSImage::initWithPath(file.fileName());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), sample->width);
    EXPECT_EQ(frame->height(), sample->height);
}
