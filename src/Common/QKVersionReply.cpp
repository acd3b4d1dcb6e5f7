/*
 * Turns the server's build file into a QKVersionReply. read decodes the bytes, splits them at ":"
 * and compares field 1 with the local build before it looks at the other fields. Only a newer
 * build needs a plain version text, and a path that downloadAddress can resolve under the server's
 * address. serverAddress gives that address a trailing "/", which downloadAddress relies on when
 * it resolves the path.
 */
#include "Common/QKVersionReply.h"

#include "Common/QKText.h"

#include <QRegularExpression>
#include <QStringConverter>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>

namespace {
QString versionReplyText(const QByteArray &bytes) {
    // encodingForData reports an encoding only when the bytes start with a byte order mark;
    // otherwise the text is decoded as UTF-8.
    const std::optional<QStringConverter::Encoding> marked = QStringConverter::encodingForData(bytes);
    QStringDecoder decoder(marked.value_or(QStringConverter::Utf8));
    return decoder.decode(bytes);
}
} // namespace

std::optional<QUrl> QKVersionReply::serverAddress(const QString &text) {
    QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    if (!url.path().endsWith(QLatin1Char('/')))
        url.setPath(url.path() + QLatin1Char('/'));
    return url;
}

std::optional<QUrl> QKVersionReply::downloadAddress(const QUrl &server, const QString &path) {
    // A line break or blanks after the path are the file's formatting, not part of the address.
    const QString text = path.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char('/')) || text.contains(QLatin1Char('\\')))
        return std::nullopt;
    const QUrl relative(text, QUrl::TolerantMode);
    if (!relative.isValid() || !relative.scheme().isEmpty() || !relative.authority().isEmpty())
        return std::nullopt;
    // Percent-encoded dots count as dots.
    const QStringList segments = relative.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    // The path is fully decoded before it is split, so "%2E%2E" is rejected like "..".
    if (std::any_of(segments.begin(), segments.end(),
                    [](const QString &s) { return s == QLatin1String(".."); }))
        return std::nullopt;
    const QUrl resolved = server.resolved(relative);
    // A last check on the resolved address: any result with another scheme or authority, or
    // outside the server's path, is refused.
    if (resolved.scheme() != server.scheme() || resolved.authority() != server.authority() ||
        !resolved.path().startsWith(server.path()))
        return std::nullopt;
    return resolved;
}

QKVersionReply QKVersionReply::read(const QByteArray &bytes, qint64 localBuild, const QUrl &server) {
    QKVersionReply reply;
    if (bytes.size() > maximumSize)
        return reply;
    const QStringList fields = versionReplyText(bytes).split(QLatin1Char(':'));
    // split always gives at least one field, so fields[0] exists even for an empty reply.
    reply.remoteBuild = fields[0];
    // A field without a leading number reads as 0, so "abc:x:y" is up to date for any local build
    // of 0 or more.
    if (integerValue(fields[0]) <= localBuild) {
        reply.outcome = Outcome::UpToDate;
        return reply;
    }
    // For example "121:2.5:a:b" stays Malformed, with remoteBuild "121" kept for the log.
    if (fields.size() != 3)
        return reply;
    // Built once; 1 to 40 characters from this set, with no "<" or "&", so the version cannot
    // carry markup.
    static const QRegularExpression plainVersion(QStringLiteral("^[A-Za-z0-9 ._()+-]{1,40}$"));
    const QString version = fields[1].trimmed();
    const std::optional<QUrl> download = downloadAddress(server, fields[2]);
    if (!plainVersion.match(version).hasMatch() || !download)
        return reply;
    reply.outcome = Outcome::NewerAvailable;
    reply.version = version;
    reply.download = *download;
    return reply;
}
