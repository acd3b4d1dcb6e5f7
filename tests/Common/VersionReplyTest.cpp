// Reading the download server's build file ("build:version:path") below the GUI, where the sanitizer
// builds reach it. The check's request and alert are tested with the panels.
#include "Common/QKVersionReply.h"

#include <gtest/gtest.h>

#include <QStringEncoder>

#include <string>

namespace {
using Outcome = QKVersionReply::Outcome;

const QUrl server(QStringLiteral("http://downloads.example.org/updates/"));

// Each row is one reply body read against a local build number. Only a remote build above the
// local one (120 over 119) with a well-formed version and path gives NewerAvailable; an equal or
// older build is UpToDate whatever the other fields hold.
TEST(VersionReply, ReadsTheBuildFileInAnyMarkedEncodingAndOffersOnlyANewerWellFormedBuild) {
    const struct {
        const char *name;
        QByteArray body;
        qint64 local;
        Outcome outcome;
        // Empty for the oversized body, which is refused before any field is read.
        const char *remote;   // field 1 as the log line shows it
        const char *version;  // for NewerAvailable
        const char *download; // for NewerAvailable
    } cases[] = {
        {"newer", "120:2.4:downloads/Quillbarrow-2.4.tar.gz\n", 119, Outcome::NewerAvailable, "120", "2.4",
         "http://downloads.example.org/updates/downloads/Quillbarrow-2.4.tar.gz"},
        {"equal", "120:2.4:downloads/Quillbarrow-2.4.tar.gz\n", 120, Outcome::UpToDate, "120", nullptr,
         nullptr},
        {"older, other fields not looked at", "118:<b>x</b>", 119, Outcome::UpToDate, "118", nullptr,
         nullptr},
        {"no leading number reads as 0", "latest:2.4:x.tar.gz", 0, Outcome::UpToDate, "latest", nullptr,
         nullptr},
        {"UTF-16 with its byte order mark",
         QStringEncoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom)
             .encode(QStringLiteral("130:2.5 beta:Quillbarrow.tar.gz\r\n")),
         119, Outcome::NewerAvailable, "130", "2.5 beta",
         "http://downloads.example.org/updates/Quillbarrow.tar.gz"},
        {"two fields", "120:2.4", 119, Outcome::Malformed, "120", nullptr, nullptr},
        {"a scheme in the path", "120:2.4:https://elsewhere.example/x", 119, Outcome::Malformed, "120",
         nullptr, nullptr},
        {"a version with markup", "120:<b>2.4</b>:x.tar.gz", 119, Outcome::Malformed, "120", nullptr,
         nullptr},
        {"a version of 41 characters", "120:" + QByteArray(41, 'v') + ":x.tar.gz", 119, Outcome::Malformed,
         "120", nullptr, nullptr},
        {"larger than a build file can be", "120:2.4:x.tar.gz\n" + QByteArray(64 * 1024, ' '), 119,
         Outcome::Malformed, "", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // version and download are expected empty in every outcome but NewerAvailable: a null
        // expectation below becomes an empty string or an empty QUrl.
        const QKVersionReply reply = QKVersionReply::read(c.body, c.local, server);
        EXPECT_EQ(reply.outcome, c.outcome);
        EXPECT_EQ(reply.remoteBuild, QString::fromLatin1(c.remote));
        EXPECT_EQ(reply.version, QString::fromLatin1(c.version));
        EXPECT_EQ(reply.download, c.download ? QUrl(QString::fromLatin1(c.download)) : QUrl());
    }
}

// A setting is trimmed, its scheme is compared without case, and a slash is added when missing.
// Anything but http or https is refused, and so is a missing host, a query or a fragment.
TEST(VersionReply, TheServerSettingMustBeAnHttpAddressWithAHostAndEndsInASlash) {
    const struct {
        const char *setting;
        const char *address; // none when refused
    } cases[] = {
        {"http://downloads.example.org/updates", "http://downloads.example.org/updates/"},
        {" https://example.org/ ", "https://example.org/"},
        {"HTTP://example.org", "http://example.org/"},
        {"ftp://example.org/updates/", nullptr},
        {"example.org/updates/", nullptr},
        {"http:///updates/", nullptr},
        {"http://example.org/updates/?build=1", nullptr},
        {"http://example.org/updates/#top", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        const std::optional<QUrl> address = QKVersionReply::serverAddress(QString::fromLatin1(c.setting));
        if (c.address) {
            // ASSERT rather than EXPECT, so the dereference below never runs on an empty optional.
            ASSERT_TRUE(address.has_value());
            EXPECT_EQ(*address, QUrl(QString::fromLatin1(c.address)));
        } else {
            // A refusal is an empty optional, not an empty URL.
            EXPECT_FALSE(address.has_value());
        }
    }
}
} // namespace
