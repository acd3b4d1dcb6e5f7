// Feeds arbitrary bytes, as the download server's build file, to the reading half of the new-version
// check. The first byte picks our own build number, the second the server's address: one of a few
// fixed ones, or (second byte 3 modulo 4) the text up to the first line break, read as the user's
// setting. Nothing may crash, and what is read must hold together: an offer of a newer build has a
// build number above ours, a short plain version text and a download address on the same server
// under its path, with no ".." segment; a refusal or an up-to-date reply offers nothing.
// Fuzz links: Common

#include "Common/QKText.h"
#include "Common/QKVersionReply.h"

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {
using Outcome = QKVersionReply::Outcome;

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool plainVersionText(const QString &version) {
    if (version.isEmpty() || version.size() > 40)
        return false;
    for (const QChar c : version) {
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                           QStringView(u" ._()+-").contains(c);
        if (!plain)
            return false;
    }
    return true;
}

void checkServer(const QUrl &server) {
    const QString scheme = server.scheme();
    require(scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    require(!server.host().isEmpty() && !server.hasQuery() && !server.hasFragment());
    require(server.path().endsWith(QLatin1Char('/')));
}

void checkDownload(const QUrl &server, const QUrl &download) {
    require(download.isValid());
    require(download.scheme() == server.scheme() && download.authority() == server.authority());
    require(download.path().startsWith(server.path()));
    const QStringList segments = download.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    require(!segments.contains(QStringLiteral("..")));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    static const qint64 builds[] = {
        0,        1, 119, 120, -1, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(),
        999999999};
    const qint64 local = builds[data[0] % (sizeof builds / sizeof builds[0])];
    QByteArray body(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    static const char *const servers[] = {"http://downloads.example.org/",
                                          "https://example.org/quill/builds/", "http://[::1]:8080/a%20b/"};
    std::optional<QUrl> server;
    if (data[1] % 4 == 3) {
        const qsizetype end = body.indexOf('\n');
        const QByteArray setting = end < 0 ? body : body.left(end);
        body = end < 0 ? QByteArray() : body.mid(end + 1);
        server = QKVersionReply::serverAddress(QString::fromUtf8(setting));
        if (!server)
            return 0;
    } else {
        server = QKVersionReply::serverAddress(QString::fromLatin1(servers[data[1] % 4]));
        require(server.has_value());
    }
    checkServer(*server);

    const QKVersionReply reply = QKVersionReply::read(body, local, *server);
    switch (reply.outcome) {
    case Outcome::UpToDate:
        require(integerValue(reply.remoteBuild) <= local);
        require(reply.version.isEmpty() && reply.download.isEmpty());
        break;
    case Outcome::Malformed:
        require(reply.version.isEmpty() && reply.download.isEmpty());
        break;
    case Outcome::NewerAvailable:
        require(integerValue(reply.remoteBuild) > local);
        require(plainVersionText(reply.version));
        checkDownload(*server, reply.download);
        break;
    }

    // The path alone, against the same server, as the reply's third field would be read.
    if (const std::optional<QUrl> download =
            QKVersionReply::downloadAddress(*server, QString::fromUtf8(body)))
        checkDownload(*server, *download);
    return 0;
}
