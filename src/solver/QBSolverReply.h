#pragma once
// QBSolverReply: one reply body of a plate-solving service, read into what it means for the solve.
// Pure functions of the bytes received (no network, no panel, no settings), callable from any thread;
// every input, however malformed, gives an outcome, never a crash.
//
// Public web service: the login, the upload, the submission poll and the job poll.
// Local solving service: the upload and the status poll.
// A reply is read only from its body; the HTTP status plays no part. A key that is missing or of
// another JSON type reads as nothing; whole numbers (submission and job numbers) must be JSON numbers
// without a fraction.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The four numbers of a solution, as the services send them.
struct QBCalibration {
    double ra = 0;          // degrees
    double dec = 0;         // degrees
    double orientation = 0; // degrees
    double pixscale = 0;    // arc seconds per pixel

    // The calibration object of a reply; none unless it is an object holding the four numbers, each
    // finite.
    static std::optional<QBCalibration> from(const QJsonValue &value);
};

struct QBSolverReply {
    enum class Outcome {
        Accepted, // the step succeeded: go on (session, submission or job in `session` / `number`)
        Waiting,  // a poll that is not ready yet: poll again
        Solved,   // the solution, in `calibration`
        Unsolved, // the service ended the solve without a solution: results are emptied
        Failed,   // refused or not understood: the solve ends, results stay as they were
    };

    Outcome outcome = Outcome::Failed;
    // The status text to show; none leaves the status message as it was. Failed and Unsolved: why
    // (a Failed reply always has one); Accepted and Waiting: the service's message, if any.
    std::optional<QString> text;
    QString session;                          // Accepted login: the session key, never empty
    qint64 number = 0;                        // Accepted upload: the submission; submission poll: the job
    std::optional<QBCalibration> calibration; // Solved
    // The reply as it goes to the log, with the session key replaced by "(hidden)"; none when the
    // reply is not to be logged (not a JSON object, or a poll that is not ready).
    std::optional<QString> log;

    // Public web service. The login and the upload are refused unless "status" is "success"; the
    // service's "errormessage" is then the failure text (when it is empty, a text of our own).
    static QBSolverReply login(const QByteArray &body);
    static QBSolverReply upload(const QByteArray &body);
    // Accepted once "jobs" is an array whose first entry is a job number; Waiting otherwise.
    static QBSolverReply submission(const QByteArray &body);
    // "success" with a calibration: Solved; "success" without one or "failure": Unsolved; anything
    // else (not JSON included): Waiting.
    static QBSolverReply job(const QByteArray &body);

    // Local service. The upload reply must say "status": "success" (an empty body is a failed upload).
    static QBSolverReply localUpload(const QByteArray &body);
    // "busy" or an unknown status: Waiting (with the service's "message" for "busy"); "done": Solved,
    // or Unsolved without a whole calibration; "failed": Unsolved with its message; a body that is not
    // a JSON object: Failed.
    static QBSolverReply localStatus(const QByteArray &body);

    // A reply object's text for the log: compact JSON, the session key hidden.
    static QString logText(const QJsonObject &reply);
};
