// Reading the plate-solving services' replies: what each reply body means for the solve (go on, poll
// again, solved, unsolved, failed), the texts shown, the numbers and key taken, what goes to the log,
// and that malformed bodies end in a clear outcome.

#include "QBTestSupport.h"
#include "solver/QBSolverReply.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <limits>

namespace {
using Outcome = QBSolverReply::Outcome;
using Reader = QBSolverReply (*)(const QByteArray &);

// Expected text: none, or any non-empty text (the JSON parser's own words).
const char *const none = nullptr;
// Rows select the non-empty check by passing this very constant: the test compares the pointer,
// not the characters, so it is the address and not the star that picks the mode.
const char *const anyText = "*";

// One row of the table: which reader to call, the raw body it gets, and everything the reply must
// carry; the row's `name` also names the generated test.
struct ReplyCase {
    std::string name;
    Reader read;
    QByteArray body;
    Outcome outcome;
    const char *text; // `none`, `anyText` or the exact text
    bool logged;
    // Stays 0 unless the row's reply takes a submission or job number, as in UploadAccepted
    // (1234567) or SubmissionWithJobsTakesTheFirst (7, the first of the two jobs).
    qint64 number = 0;
    // gtest prints a failing parameter through this, so a failure shows the row's name instead of
    // the bytes of the struct.
    friend void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }
};

// Holds no state; each row of replyCases becomes one run of the test below.
class SolverReplyReading : public ::testing::TestWithParam<ReplyCase> {};

// Checks each part of the reply against the row; the calibration is expected exactly when the
// outcome is Solved, so no row states it on its own.
TEST_P(SolverReplyReading, GivesTheOutcomeTextAndNumberOfTheReply) {
    const ReplyCase &c = GetParam();
    const QBSolverReply reply = c.read(c.body);
    EXPECT_EQ(reply.outcome, c.outcome);
    if (c.text == none) {
        // gtest evaluates the streamed message only when the expectation fails, so the optional is
        // dereferenced only when it holds a text, and the failure shows that unexpected text.
        EXPECT_FALSE(reply.text.has_value()) << reply.text->toStdString();
    } else if (c.text == anyText) {
        // value_or turns an absent text into an empty one, so both a missing and an empty text
        // fail here.
        EXPECT_FALSE(reply.text.value_or(QString()).isEmpty());
    } else {
        // An absent text compares as "(none)", so the failure output shows it plainly rather than
        // as an empty string.
        EXPECT_EQ(reply.text.value_or(QStringLiteral("(none)")), QString::fromUtf8(c.text));
    }
    // Only whether a log text exists is checked here; what the log holds is checked in
    // LogHidesTheSessionKeyAndKeepsTheRest.
    EXPECT_EQ(reply.log.has_value(), c.logged);
    EXPECT_EQ(reply.number, c.number);
    EXPECT_EQ(reply.calibration.has_value(), c.outcome == Outcome::Solved);
}

// A single JSON member rather than a whole object: rows concatenate it after a status member and
// add the closing brace, as in JobSolved and LocalStatusDone.
const QByteArray calibration =
    R"("calibration": {"ra": 83.8225, "dec": -5.3911111, "orientation": 12.5, "pixscale": 1.234})";

// Reading across the rows: a body that does not parse is Failed and unlogged for login, upload and
// the local upload, but Waiting for the submission and job polls so polling goes on; a parsed
// object with a refused status is logged, and an empty message falls back to the reader's own
// text.
const ReplyCase replyCases[] = {
    // Web service login.
    {"LoginGreetingShownAsAuthenticated", &QBSolverReply::login,
     R"({"status": "success", "message": "authenticated user: ", "session": "abc"})", Outcome::Accepted,
     "Authenticated", true},
    {"LoginOtherMessageShownWhole", &QBSolverReply::login,
     R"({"status": "success", "message": "authenticated user: ann@example.org", "session": "abc"})",
     Outcome::Accepted, "authenticated user: ann@example.org", true},
    {"LoginWithoutMessageLeavesTheStatus", &QBSolverReply::login,
     R"({"status": "success", "session": "abc"})", Outcome::Accepted, none, true},
    {"LoginEmptySession", &QBSolverReply::login, R"({"status": "success", "session": ""})", Outcome::Failed,
     "The service sent no session", true},
    {"LoginRefusedWithMessage", &QBSolverReply::login, R"({"status": "error", "errormessage": "bad apikey"})",
     Outcome::Failed, "bad apikey", true},
    {"LoginRefusedWithEmptyMessage", &QBSolverReply::login, R"({"status": "error", "errormessage": ""})",
     Outcome::Failed, "The service refused the login", true},
    {"LoginRefusedWithMessageNotText", &QBSolverReply::login, R"({"status": "error", "errormessage": 5})",
     Outcome::Failed, "The service refused the login", true},
    {"LoginStatusNotText", &QBSolverReply::login, R"({"status": true, "session": "abc"})", Outcome::Failed,
     "The service refused the login", true},
    {"LoginEmptyBody", &QBSolverReply::login, "", Outcome::Failed,
     "The service's answer to the login is not understood", false},
    {"LoginCutShort", &QBSolverReply::login, R"({"status": "success", "sess)", Outcome::Failed,
     "The service's answer to the login is not understood", false},
    // Web service upload.
    {"UploadAccepted", &QBSolverReply::upload, R"({"status": "success", "subid": 1234567})",
     Outcome::Accepted, none, true, 1234567},
    {"UploadSubmissionBeyondWholeNumbers", &QBSolverReply::upload, R"({"status": "success", "subid": 1e16})",
     Outcome::Failed, "The service sent no submission number", true},
    {"UploadSubmissionAsBoolean", &QBSolverReply::upload, R"({"status": "success", "subid": true})",
     Outcome::Failed, "The service sent no submission number", true},
    {"UploadRefusedWithEmptyMessage", &QBSolverReply::upload, R"({"status": "error", "errormessage": ""})",
     Outcome::Failed, "The service refused the upload", true},
    {"UploadNotAnObject", &QBSolverReply::upload, R"("success")", Outcome::Failed,
     "The service's answer to the upload is not understood", false},
    // Web service submission poll.
    {"SubmissionWithJobsTakesTheFirst", &QBSolverReply::submission, R"({"jobs": [7, 8]})", Outcome::Accepted,
     none, true, 7},
    {"SubmissionJobStillNull", &QBSolverReply::submission, R"({"jobs": [null]})", Outcome::Waiting, none,
     false},
    {"SubmissionWithoutJobs", &QBSolverReply::submission, R"({"jobs": []})", Outcome::Waiting, none, false},
    {"SubmissionJobsNotAList", &QBSolverReply::submission, R"({"jobs": 7})", Outcome::Waiting, none, false},
    {"SubmissionNotJson", &QBSolverReply::submission, "<html>busy</html>", Outcome::Waiting, none, false},
    // Web service job poll.
    {"JobSolved", &QBSolverReply::job, R"({"status": "success", )" + calibration + "}", Outcome::Solved,
     "Job finished", true},
    {"JobStillSolving", &QBSolverReply::job, R"({"status": "solving"})", Outcome::Waiting, none, false},
    {"JobFailed", &QBSolverReply::job, R"({"status": "failure"})", Outcome::Unsolved, "Job failed", true},
    {"JobSolvedWithoutCalibration", &QBSolverReply::job, R"({"status": "success"})", Outcome::Unsolved,
     "The service's solution is incomplete", true},
    {"JobCalibrationAsList", &QBSolverReply::job, R"({"status": "success", "calibration": [1, 2, 3, 4]})",
     Outcome::Unsolved, "The service's solution is incomplete", true},
    {"JobCalibrationWithNull", &QBSolverReply::job,
     R"({"status": "success", "calibration": {"ra": 1, "dec": 2, "orientation": null, "pixscale": 1}})",
     Outcome::Unsolved, "The service's solution is incomplete", true},
    {"JobNotJson", &QBSolverReply::job, "{", Outcome::Waiting, none, false},
    // Local service upload.
    {"LocalUploadAccepted", &QBSolverReply::localUpload, R"({"status": "success"})", Outcome::Accepted, none,
     true},
    {"LocalUploadEmptyBody", &QBSolverReply::localUpload, "", Outcome::Failed, "Failed to upload image",
     false},
    {"LocalUploadRefusedWithMessage", &QBSolverReply::localUpload,
     R"({"status": "error", "errormessage": "not a FITS file"})", Outcome::Failed, "not a FITS file", true},
    {"LocalUploadRefusedWithEmptyMessage", &QBSolverReply::localUpload,
     R"({"status": "error", "errormessage": ""})", Outcome::Failed, "The service refused the upload", true},
    {"LocalUploadNotJson", &QBSolverReply::localUpload, "<html/>", Outcome::Failed,
     "The service refused the upload", false},
    // Local service status poll.
    {"LocalStatusBusyWithMessage", &QBSolverReply::localStatus,
     R"({"status": "busy", "message": "Extracting sources"})", Outcome::Waiting, "Extracting sources", true},
    {"LocalStatusBusyWithoutMessage", &QBSolverReply::localStatus, R"({"status": "busy"})", Outcome::Waiting,
     none, true},
    {"LocalStatusUnknownKeepsPolling", &QBSolverReply::localStatus,
     R"({"status": "queued", "message": "later"})", Outcome::Waiting, none, true},
    {"LocalStatusDone", &QBSolverReply::localStatus, R"({"status": "done", )" + calibration + "}",
     Outcome::Solved, "Done", true},
    {"LocalStatusDoneWithoutCalibration", &QBSolverReply::localStatus, R"({"status": "done"})",
     Outcome::Unsolved, "The service's solution is incomplete", true},
    {"LocalStatusFailedWithMessage", &QBSolverReply::localStatus,
     R"({"status": "failed", "message": "No stars"})", Outcome::Unsolved, "No stars", true},
    {"LocalStatusFailedWithoutMessage", &QBSolverReply::localStatus, R"({"status": "failed"})",
     Outcome::Unsolved, none, true},
    {"LocalStatusNotJson", &QBSolverReply::localStatus, "{not json", Outcome::Failed, anyText, false},
    {"LocalStatusEmptyBody", &QBSolverReply::localStatus, "", Outcome::Failed, anyText, false},
    {"LocalStatusNotAnObject", &QBSolverReply::localStatus, "[]", Outcome::Failed,
     "The service's status is not understood", false},
};
// The fourth argument is the name generator gtest uses for each generated test.
INSTANTIATE_TEST_SUITE_P(Replies, SolverReplyReading, ::testing::ValuesIn(replyCases), CaseName());

TEST(SolverReply, SolutionHoldsTheFourNumbersAsSent) {
    // Runs the two readers whose rows reach Solved, each with the status it treats as solved.
    for (const Reader read : {&QBSolverReply::job, &QBSolverReply::localStatus}) {
        // Comparing the function pointers picks "success" for the job poll and "done" for the
        // local status poll.
        const QByteArray status = read == &QBSolverReply::job ? "success" : "done";
        // The extra "parity" member checks that a member beyond the four does not stop the solve.
        const QBSolverReply reply = read(R"({"status": ")" + status +
                                         R"(", "calibration": {"ra": 359.99, "dec": -89.5, )"
                                         R"("orientation": -179.25, "pixscale": 0.125, "parity": 1}})");
        // ASSERT leaves the test on any other outcome, so the calibration below is only
        // dereferenced when it is set.
        ASSERT_EQ(reply.outcome, Outcome::Solved) << status.toStdString();
        EXPECT_DOUBLE_EQ(reply.calibration->ra, 359.99);
        EXPECT_DOUBLE_EQ(reply.calibration->dec, -89.5);
        EXPECT_DOUBLE_EQ(reply.calibration->orientation, -179.25);
        EXPECT_DOUBLE_EQ(reply.calibration->pixscale, 0.125);
    }
}

TEST(SolverReply, LogHidesTheSessionKeyAndKeepsTheRest) {
    // A distinctive key, so `contains` on the log finds it if any of it is copied through
    // unchanged.
    const QByteArray key = "S3cr3t-s3ss10n";
    // Accepted, and refused while carrying a key: the log never holds it.
    for (const QByteArray &body :
         {R"({"status": "success", "message": "hi", "session": ")" + key + R"("})",
          R"({"status": "error", "errormessage": "late", "session": ")" + key + R"("})"}) {
        const QBSolverReply reply = QBSolverReply::login(body);
        ASSERT_TRUE(reply.log.has_value());
        EXPECT_FALSE(reply.log->contains(QString::fromLatin1(key)));
        // Parsing the log as JSON shows it is still a whole object after the key is replaced.
        const QJsonObject logged = QJsonDocument::fromJson(reply.log->toUtf8()).object();
        EXPECT_EQ(logged.value(QStringLiteral("session")).toString(), QStringLiteral("(hidden)"));
        EXPECT_TRUE(logged.contains(QStringLiteral("status")));
        // Both bodies have three members, so a size of 3 means the log neither drops nor adds one.
        EXPECT_EQ(logged.size(), 3);
    }
    // The log hides the key, but the reply still hands it to the caller in `session`.
    EXPECT_EQ(QBSolverReply::login(R"({"status": "success", "session": ")" + key + R"("})").session,
              QString::fromLatin1(key));
}

// Inputs the fuzzer found; each once gave an outcome the panel could not show sensibly.
TEST(SolverReply, FuzzFindsEndInAClearOutcome) {
    // QB_SOURCE_DIR joins the literal at compile time, so the finds are read from the source tree,
    // not the build folder.
    const QDir finds(QStringLiteral(QB_SOURCE_DIR "/tests/solver/fuzz-finds"));
    const QStringList names = finds.entryList(QDir::Files);
    // Without this, a missing or empty folder would pass with nothing checked.
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names) {
        QFile file(finds.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray body = file.readAll();
        // Every find goes through every reader, whichever reply it was first found for.
        for (const Reader read :
             {&QBSolverReply::login, &QBSolverReply::upload, &QBSolverReply::submission, &QBSolverReply::job,
              &QBSolverReply::localUpload, &QBSolverReply::localStatus}) {
            const QBSolverReply reply = read(body);
            // Only Failed outcomes must carry a text; Waiting, Accepted and Unsolved replies may
            // have none, as the table's rows show.
            if (reply.outcome == Outcome::Failed) {
                EXPECT_FALSE(reply.text.value_or(QString()).isEmpty()) << name.toStdString();
            }
        }
    }
}
} // namespace
