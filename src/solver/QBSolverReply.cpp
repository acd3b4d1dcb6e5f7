/*
 * Turns the raw HTTP bodies of a solving service into QBSolverReply values. Each static parser
 * reads one kind of answer (login, upload, submission, job, and the local service's upload and
 * status) and sets an outcome, a user-facing text, a number, a session or a calibration. Shared
 * helpers parse the body as a JSON object, read typed fields, and build the compact log text with
 * the session hidden. Waiting marks an answer that is not final yet, while Solved, Unsolved and
 * Failed carry a result or a reason.
 */
#include "solver/QBSolverReply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <utility>

namespace {
using Outcome = QBSolverReply::Outcome;

std::optional<QString> textOf(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// A JSON number that is a whole number a submission or job can have.
std::optional<qint64> integerOf(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Whole numbers up to 9e15 in magnitude convert exactly, staying under 2^53; 12.5, NaN or 1e16
    // give none.
    if (!std::isfinite(number) || number != std::floor(number) || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return qint64(number);
}

// The body as a JSON object; none when it is not JSON or not an object.
std::optional<QJsonObject> objectOf(const QByteArray &body, QJsonParseError *error = nullptr) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (error)
        *error = parseError;
    // A parse error or a top-level array both give none; the error is still handed back.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QBSolverReply reply(Outcome outcome, std::optional<QString> text = std::nullopt) {
    QBSolverReply result;
    result.outcome = outcome;
    result.text = std::move(text);
    return result;
}

// The service's reason for a refusal; an empty one says nothing, so the caller's own text stands.
QString refusal(const QJsonObject &object, const QString &fallback) {
    const auto message = textOf(object, QStringLiteral("errormessage"));
    // An errormessage that is absent, not a string, or empty yields the fallback.
    return message && !message->isEmpty() ? *message : fallback;
}

bool succeeded(const QJsonObject &object) {
    // A missing or non-string status compares unequal, so it counts as not succeeded.
    return textOf(object, QStringLiteral("status")) == QLatin1String("success");
}

// A login or upload reply of the web service: the object when the service accepted the step,
// otherwise a failed reply naming the step.
QBSolverReply acceptedStep(const QByteArray &body, const QString &step, QJsonObject &object) {
    const auto parsed = objectOf(body);
    if (!parsed)
        return reply(Outcome::Failed,
                     QStringLiteral("The service's answer to the %1 is not understood").arg(step));
    object = *parsed;
    QBSolverReply result = reply(Outcome::Accepted);
    // The log is set even for a refusal, so a failed step still shows the service's answer.
    result.log = QBSolverReply::logText(object);
    if (!succeeded(object)) {
        result.outcome = Outcome::Failed;
        result.text = refusal(object, QStringLiteral("The service refused the %1").arg(step));
    }
    return result;
}

// The end of a solve the service reports as finished: the solution, or why there is none.
void solution(QBSolverReply &result, const QJsonObject &object, const QString &solvedText) {
    result.calibration = QBCalibration::from(object.value(QStringLiteral("calibration")));
    // All four fields must be finite numbers; one missing turns a finished solve into Unsolved.
    if (result.calibration) {
        result.outcome = Outcome::Solved;
        result.text = solvedText;
    } else {
        result.outcome = Outcome::Unsolved;
        result.text = QStringLiteral("The service's solution is incomplete");
    }
}
} // namespace

std::optional<QBCalibration> QBCalibration::from(const QJsonValue &value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    QBCalibration calibration;
    // Each key is paired with the field it fills, so one loop checks and copies all four.
    const std::pair<const char *, double *> fields[] = {{"ra", &calibration.ra},
                                                        {"dec", &calibration.dec},
                                                        {"orientation", &calibration.orientation},
                                                        {"pixscale", &calibration.pixscale}};
    for (const auto &[key, target] : fields) {
        const QJsonValue number = object.value(QLatin1String(key));
        // A missing, non-number or non-finite field rejects the whole calibration; nothing partial
        // is returned.
        if (!number.isDouble() || !std::isfinite(number.toDouble()))
            return std::nullopt;
        *target = number.toDouble();
    }
    return calibration;
}

QString QBSolverReply::logText(const QJsonObject &reply) {
    QJsonObject shown = reply;
    // The session token is masked only when present, so an answer without one is logged unchanged.
    if (shown.contains(QStringLiteral("session")))
        shown.insert(QStringLiteral("session"), QStringLiteral("(hidden)"));
    return QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact));
}

QBSolverReply QBSolverReply::login(const QByteArray &body) {
    QJsonObject object;
    QBSolverReply result = acceptedStep(body, QStringLiteral("login"), object);
    // Any failed step is returned exactly as acceptedStep built it.
    if (result.outcome != Outcome::Accepted)
        return result;
    const auto session = textOf(object, QStringLiteral("session"));
    if (!session || session->isEmpty()) {
        result.outcome = Outcome::Failed;
        result.text = QStringLiteral("The service sent no session");
        return result;
    }
    result.session = *session;
    // The service greets a user without a name with this exact text.
    if (const auto message = textOf(object, QStringLiteral("message")))
        result.text =
            *message == QLatin1String("authenticated user: ") ? QStringLiteral("Authenticated") : *message;
    // A login reply without a message string carries no text.
    return result;
}

QBSolverReply QBSolverReply::upload(const QByteArray &body) {
    QJsonObject object;
    QBSolverReply result = acceptedStep(body, QStringLiteral("upload"), object);
    if (result.outcome != Outcome::Accepted)
        return result;
    // subid must be a whole JSON number; a string such as "12" counts as missing.
    const auto subid = integerOf(object.value(QStringLiteral("subid")));
    if (!subid) {
        result.outcome = Outcome::Failed;
        result.text = QStringLiteral("The service sent no submission number");
        return result;
    }
    result.number = *subid;
    return result;
}

QBSolverReply QBSolverReply::submission(const QByteArray &body) {
    // A reply that is not JSON, or names no job yet, means: not ready.
    const auto object = objectOf(body);
    // A missing or non-array jobs field becomes an empty array, treated as no job yet.
    const QJsonArray jobs = object ? object->value(QStringLiteral("jobs")).toArray() : QJsonArray();
    // Only the first entry counts; one that is null or not a whole number also gives Waiting.
    const auto job = jobs.isEmpty() ? std::nullopt : integerOf(jobs.first());
    if (!job)
        return reply(Outcome::Waiting);
    QBSolverReply result = reply(Outcome::Accepted);
    result.number = *job;
    // object is known to hold a value here, since the job number came from it.
    result.log = logText(*object);
    return result;
}

QBSolverReply QBSolverReply::job(const QByteArray &body) {
    const auto object = objectOf(body);
    const auto status = object ? textOf(*object, QStringLiteral("status")) : std::nullopt;
    // Any status other than success or failure, and an unreadable body, leave the reply Waiting
    // with no log.
    QBSolverReply result = reply(Outcome::Waiting);
    if (status == QLatin1String("success")) {
        result.log = logText(*object);
        solution(result, *object, QStringLiteral("Job finished"));
    } else if (status == QLatin1String("failure")) {
        result.log = logText(*object);
        result.outcome = Outcome::Unsolved;
        result.text = QStringLiteral("Job failed");
    }
    return result;
}

QBSolverReply QBSolverReply::localUpload(const QByteArray &body) {
    // Only an empty body gets this fixed failure text; other bodies are judged by their status.
    if (body.isEmpty())
        return reply(Outcome::Failed, QStringLiteral("Failed to upload image"));
    const auto object = objectOf(body);
    QBSolverReply result = reply(Outcome::Accepted);
    if (object)
        result.log = logText(*object);
    // A body that is not a JSON object fails with the fallback text and no log.
    if (!object || !succeeded(*object)) {
        result.outcome = Outcome::Failed;
        const QString fallback = QStringLiteral("The service refused the upload");
        result.text = object ? refusal(*object, fallback) : fallback;
    }
    return result;
}

QBSolverReply QBSolverReply::localStatus(const QByteArray &body) {
    QJsonParseError error;
    const auto object = objectOf(body, &error);
    // A JSON parse error is reported with the parser's own message; valid JSON that is not an
    // object gets a fixed text.
    if (!object)
        return reply(Outcome::Failed, error.error != QJsonParseError::NoError
                                          ? error.errorString()
                                          : QStringLiteral("The service's status is not understood"));
    QBSolverReply result = reply(Outcome::Waiting);
    result.log = logText(*object);
    const auto status = textOf(*object, QStringLiteral("status"));
    const auto message = textOf(*object, QStringLiteral("message"));
    // busy keeps Waiting and passes on the service's message, which may be none.
    if (status == QLatin1String("busy")) {
        result.text = message;
    } else if (status == QLatin1String("done")) {
        solution(result, *object, QStringLiteral("Done"));
    } else if (status == QLatin1String("failed")) {
        result.outcome = Outcome::Unsolved;
        result.text = message;
    }
    // An unknown status stays Waiting with no text.
    return result;
}
