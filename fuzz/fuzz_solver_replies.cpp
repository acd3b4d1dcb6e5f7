// Feeds arbitrary bytes, as a reply body, to every reader of the plate-solving services' replies: the
// web service's login, upload, submission and job replies and the local service's upload and status
// replies. Nothing may crash, and what a reader returns must hold together: a failure always says
// why, a solution has its four finite numbers, an accepted login has a session key, and the text
// for the log is a JSON object whose session key, if any, is hidden.
// Fuzz links: solver

#include "solver/QBSolverReply.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
using Outcome = QBSolverReply::Outcome;

void require(bool condition) {
    if (!condition)
        std::abort();
}

void check(const QBSolverReply &reply) {
    if (reply.outcome == Outcome::Failed)
        require(reply.text && !reply.text->isEmpty());
    if (reply.outcome == Outcome::Solved) {
        require(reply.calibration.has_value());
        const QBCalibration &c = *reply.calibration;
        require(std::isfinite(c.ra) && std::isfinite(c.dec) && std::isfinite(c.orientation) &&
                std::isfinite(c.pixscale));
    }
    require(std::fabs(double(reply.number)) <= 9.0e15);
    if (reply.log) {
        const QJsonDocument logged = QJsonDocument::fromJson(reply.log->toUtf8());
        require(logged.isObject());
        const QJsonObject object = logged.object();
        if (object.contains(QStringLiteral("session")))
            require(object.value(QStringLiteral("session")).toString() == QStringLiteral("(hidden)"));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));

    const QBSolverReply login = QBSolverReply::login(body);
    check(login);
    if (login.outcome == Outcome::Accepted)
        require(!login.session.isEmpty());
    else
        require(login.outcome == Outcome::Failed);

    const QBSolverReply upload = QBSolverReply::upload(body);
    check(upload);
    require(upload.outcome == Outcome::Accepted || upload.outcome == Outcome::Failed);

    const QBSolverReply submission = QBSolverReply::submission(body);
    check(submission);
    require(submission.outcome == Outcome::Accepted || submission.outcome == Outcome::Waiting);

    const QBSolverReply job = QBSolverReply::job(body);
    check(job);
    require(job.outcome != Outcome::Accepted && job.outcome != Outcome::Failed);

    const QBSolverReply localUpload = QBSolverReply::localUpload(body);
    check(localUpload);
    require(localUpload.outcome == Outcome::Accepted || localUpload.outcome == Outcome::Failed);

    const QBSolverReply localStatus = QBSolverReply::localStatus(body);
    check(localStatus);
    require(localStatus.outcome != Outcome::Accepted);
    return 0;
}
