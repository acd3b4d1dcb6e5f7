#pragma once
// What the download server's build file says, read from its bytes: the reading half of the
// new-version check. The check itself (request, time-out, alert) lives with the panels; this half
// needs only Qt Core, so the sanitizer and fuzz builds reach it.
//
// The build file holds "build:version:path", e.g. "120:2.4:downloads/Quillbarrow-2.4.tar.gz", in any
// encoding Qt recognises by its byte order mark (UTF-8 otherwise). Field 1 is read as a leading
// decimal integer (QKText.h integerValue: text without a leading number counts as 0). When it is not
// larger than the local build, the reply is up to date whatever the other fields hold. Otherwise the
// reply must have exactly three fields (a fourth means a ":" inside the path, which this format cannot
// carry), a plain version text (shown to the user, so never markup) and a path that stays under the
// server's address.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

struct QKVersionReply {
    enum class Outcome {
        Malformed,      // too large, or a newer build without a plain version and a safe path
        UpToDate,       // the server's build is not larger than ours
        NewerAvailable, // `version` and `download` are set
    };

    // A build file is a line of text; anything much larger is not one.
    static constexpr qint64 maximumSize = 64 * 1024;

    Outcome outcome = Outcome::Malformed;
    // Field 1 as it stands, for the log line (empty for a reply too large to read).
    QString remoteBuild;
    // The version text, trimmed, and the download address: set only for NewerAvailable.
    QString version;
    QUrl download;

    // Reads the reply `bytes` of the server at `server` (an address as serverAddress gives it) for an
    // application whose own build number is `localBuild`.
    static QKVersionReply read(const QByteArray &bytes, qint64 localBuild, const QUrl &server);

    // The server's address from its setting text: an http or https address with a host, without
    // query or fragment, ending in "/" (added when missing). None when the text is not such an
    // address.
    static std::optional<QUrl> serverAddress(const QString &text);
    // The download address from field 3 of the reply: a plain relative path under `server` (no
    // scheme, no host, no leading "/", no ".." segment). None otherwise.
    static std::optional<QUrl> downloadAddress(const QUrl &server, const QString &path);
};
