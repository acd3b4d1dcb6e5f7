// The BLOB base64 decoder against Qt's strict decoder: every case fed whole and split at every
// position, with white space anywhere; and inflation to the announced size.

#include "QBTestSupport.h"

#include "INDIDriver/INDIBase64.h"
#include "INDIDriver/INDIParser.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {
// Feeds the text in two pieces, the first `split` characters and then the rest, then finishes. It
// returns the bytes only when all three steps succeed, so one split tries how the decoder carries
// a partial group across calls.
std::optional<QByteArray> decode(const std::string &text, std::size_t split) {
    INDIBase64Decoder decoder;
    QByteArray out;
    const std::size_t at = std::min(split, text.size());
    bool ok = decoder.feed(std::string_view(text).substr(0, at), out);
    // The call stands before `&& ok` so the second piece is always fed, even after the first piece
    // failed.
    ok = decoder.feed(std::string_view(text).substr(at), out) && ok;
    ok = decoder.finish(out) && ok;
    return ok ? std::optional(out) : std::nullopt;
}
} // namespace

TEST(Base64, AgreesWithQtOnValidTextAndRefusesWhatQtRefuses) {
    const char *cases[] = {"",      "QQ==", "QUI=", "QUJD",    "QUJDRA==", "  QU\nJD\r\n\tRA == ",
                           "QQ",    "QUI",  "Q",    "QU=I",    "QUJD=",    "QQ==QQ==",
                           "QUJD#", "Q===", "=QUI", "QUJDRA=", "/+/+",     "QUJDREVGR0g="};
    for (const char *text : cases) {
        QByteArray stripped(text);
        stripped.replace(' ', "").replace('\n', "").replace('\r', "").replace('\t', "");
        const auto qt = QByteArray::fromBase64Encoding(stripped, QByteArray::AbortOnBase64DecodingErrors);
        // Qt also accepts groups without padding. "QUI" decodes under Qt but is 3 characters long,
        // so it is neither strictly valid nor refused, and the loop checks nothing for it.
        const bool strictlyValid = qt && stripped.size() % 4 == 0;
        // Split runs from 0 to the full length, so both the empty first piece and the empty second
        // piece are tried.
        for (std::size_t split = 0; split <= std::strlen(text); ++split) {
            const auto ours = decode(text, split);
            if (strictlyValid) {
                ASSERT_TRUE(ours) << text << " split " << split;
                EXPECT_EQ(*ours, qt.decoded) << text;
            } else if (!qt) {
                EXPECT_FALSE(ours) << text << " split " << split;
            }
        }
    }
    // A last group without padding is taken, as Qt takes it.
    EXPECT_EQ(decode("QUI", 1), QByteArray("AB"));
    // A single character cannot make even a partial group, so it is refused.
    EXPECT_FALSE(decode("Q", 0));
}

TEST(Base64, LargeRandomDataRoundTrips) {
    QByteArray data(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 2654435761u) >> 13);
    const QByteArray encoded = data.toBase64();
    std::string s;
    // Lines of 72 characters ending in newlines; splitting at a third of the length cuts into the
    // middle of a line.
    for (qsizetype i = 0; i < encoded.size(); i += 72)
        s += encoded.mid(i, 72).toStdString() + "\n";
    EXPECT_EQ(decode(s, s.size() / 3), data);
}

TEST(Inflate, DecompressesToTheAnnouncedSizeAndNotBeyond) {
    const QByteArray data = QByteArray("frame ").repeated(10000);
    uLongf length = compressBound(uLong(data.size()));
    QByteArray packed(qsizetype(length), Qt::Uninitialized);
    compress(reinterpret_cast<Bytef *>(packed.data()), &length,
             reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()));
    packed.truncate(qsizetype(length));
    EXPECT_EQ(inflateBLOBData(packed, data.size()), data);
    EXPECT_EQ(inflateBLOBData(packed, data.size() + 100), data) << "fewer bytes than announced are fine";
    // One byte under the output size must fail: inflation stops at the announced size instead of
    // writing beyond it.
    EXPECT_FALSE(inflateBLOBData(packed, data.size() - 1));
    EXPECT_FALSE(inflateBLOBData(packed, -1));
    // The third argument caps the size even when the announced size is large enough.
    EXPECT_FALSE(inflateBLOBData(packed, data.size(), data.size() - 1)) << "over the cap";
    EXPECT_FALSE(inflateBLOBData("not zlib", 100));
}
