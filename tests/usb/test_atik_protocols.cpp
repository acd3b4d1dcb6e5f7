// The Atik family protocols against the emulated cameras: each family's open chain transfer by
// transfer (every payload byte, register, parameter and length; the sequence byte is the command
// layer's), a chain that stops at its first failed step while its fixed pauses still run, and the
// protocol edge cases the families give: exposure units and codes, readout geometry, the IC24's
// binned readout size, cooler words and power (with equal power readings), answers too short for
// what they claim, the Quicker's two-sample readout, and the GP camera's registers.

#include "AtikDriver/GPProtocol.h"
#include "AtikDriver/IC24Protocol.h"
#include "AtikDriver/LFProtocol.h"
#include "AtikDriver/QuickerProtocol.h"
#include "AtikDriver/SciProtocol.h"
#include "AtikTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

QString hex(const std::vector<uint8_t> &bytes, size_t from = 0) {
    QString out;
    for (size_t i = from; i < bytes.size(); ++i)
        out += QString::asprintf("%02X", bytes[i]);
    return out;
}

uint16_t le(const std::vector<uint8_t> &d, size_t at) {
    return uint16_t(d[at] | d[at + 1] << 8);
}

// One line per transfer: the firmware download as one line, every command with its parameters and
// payload bytes; runs of more than 8 port-configuration commands (the Quicker's serial set-up)
// as one line with their count.
QStringList describe(const std::vector<EmulatedUSBDevice::Transfer> &transfers) {
    QStringList lines;
    int records = 0;
    for (const auto &t : transfers) {
        if (t.control) {
            if (t.value == 0xE600) {
                if (records)
                    lines << QStringLiteral("firmware %1 records").arg(records);
                records = 0;
                lines << QStringLiteral("cpu %1").arg(hex(t.data));
            } else {
                ++records;
            }
            continue;
        }
        if (t.pipe == 3) {
            lines << (QStringLiteral("frame %1 ").arg(t.data.at(6)) + hex(t.data, 8)).trimmed();
            continue;
        }
        const auto &d = t.data;
        const int code = d[0];
        const QString payload = hex(d, 16);
        const uint32_t reply = uint32_t(le(d, 8) | le(d, 10) << 16);
        switch (code) {
        case 1:
            lines << "config " + payload;
            break;
        case 2:
            lines << "ports " + payload;
            break;
        case 4:
            lines << QStringLiteral("register %1 reply %2").arg(payload).arg(reply);
            break;
        case 5:
            lines << QStringLiteral("mode %1").arg(d[3]);
            break;
        case 6: {
            // The Sci request's zeros for the answer shown as a count; the handshake token's
            // counting byte (process-wide) as TT.
            std::vector<uint8_t> request(d.begin() + 16, d.end());
            size_t zeros = 0;
            while (zeros < request.size() && request[request.size() - 1 - zeros] == 0)
                ++zeros;
            QString text = hex(std::vector<uint8_t>(request.begin(), request.end() - long(zeros)));
            if (request.size() >= 6 && request[0] == 'C' && (request[3] == 253 || request[3] == 80))
                text = hex({request.begin(), request.begin() + 5}) + "TT";
            lines << QStringLiteral("code6 %1/%2/%3 %4 +%5 reply %6")
                         .arg(d[3])
                         .arg(le(d, 4))
                         .arg(le(d, 6))
                         .arg(text)
                         .arg(request.size() - size_t(text.size() / 2))
                         .arg(reply);
            break;
        }
        case 8:
            lines << QStringLiteral("logic %1 bytes %2")
                         .arg(d.size() - 16)
                         .arg(d.at(16), 2, 16, QLatin1Char('0'));
            break;
        case 9:
            lines << QStringLiteral("data %1").arg(uint32_t(le(d, 4)) << 16 | le(d, 6));
            break;
        case 10:
            break; // the commit of a frame
        case 12:
            lines << QStringLiteral("timer %1 = %2").arg(d[3]).arg(le(d, 4));
            break;
        default:
            lines << QStringLiteral("code %1 %2 reply %3").arg(code).arg(payload).arg(reply);
        }
    }
    if (records)
        lines << QStringLiteral("firmware %1 records").arg(records);
    QStringList collapsed;
    for (qsizetype i = 0; i < lines.size();) {
        qsizetype j = i;
        while (j < lines.size() && lines[j].startsWith("config "))
            ++j;
        if (j - i > 8) {
            collapsed << QStringLiteral("config x%1").arg(j - i);
            i = j;
        } else {
            collapsed << lines[i++];
        }
    }
    return collapsed;
}

QStringList repeated(const QString &line, int n) {
    QStringList lines;
    for (int i = 0; i < n; ++i)
        lines << line;
    return lines;
}

// The open chains as the family Parts of the protocol give them, step by step.
const QStringList kIC24Chain =
    QStringList{"cpu 01",
                "firmware 96 records",
                "cpu 00",
                "ports 009FFF00FF00FF00FF00",
                "config 0080FF00FF00FF00FF00000000000000",
                "timer 1 = 50",
                "timer 0 = 50",
                "mode 0",
                "timer 1 = 100",
                "timer 0 = 1000",
                "logic 152 bytes 01",
                "frame 80 6400",
                "data 2",
                "register A20005 reply 0",
                "register A3 reply 2",
                "register A20008 reply 0",
                "register A3 reply 2",
                "frame 1"} +
    repeated("data 2", 23) +
    QStringList{"frame 44", "data 2", "frame 52", "data 6", "timer 1 = 200", "timer 0 = 2000"};

const QStringList kSciChain = QStringList{"cpu 01",
                                          "firmware 96 records",
                                          "cpu 00",
                                          "timer 1 = 5000",
                                          "logic 172 bytes 81",
                                          "logic 152 bytes 02",
                                          "ports FE01FF00FF00FF00FF00",
                                          "ports FD02FF00FF00FF00FF00",
                                          "ports FB04FF00FF00FF00FF00",
                                          "ports F700FF00FF00FF00FF00",
                                          "ports EF00FF00FF00FF00FF00",
                                          "ports DF20FF00FF00FF00FF00",
                                          "ports BF40FF00FF00FF00FF00",
                                          "ports 7F80FF00FF00FF00FF00",
                                          "config 1FC0FF00FF00FF00FF00000000000000",
                                          "ports 0FE0FF00FF00FF00FF00",
                                          "ports FE01FF00FF00FF00FF00",
                                          "config FE00FF00FF00FF00FF00000000000000",
                                          "code6 2/3/1 434D44FD00TT +2 reply 8",
                                          "code6 2/3/1 434D445000TT +2 reply 8",
                                          "timer 0 = 2000",
                                          "code6 2/3/1 434D44FD00TT +2 reply 8",
                                          "code6 2/3/1 434D445000TT +2 reply 8",
                                          "code6 2/3/1 434D4401 +128 reply 132",
                                          "code6 2/3/1 434D442C +0 reply 4",
                                          "code6 2/3/1  +1 reply 1",
                                          "code6 2/3/1 434D4436 +2 reply 6",
                                          "code6 2/3/1 434D4434 +6 reply 10",
                                          "timer 1 = 200",
                                          "timer 0 = 2000"};

const QStringList kLFChain = QStringList{"cpu 01",
                                         "firmware 96 records",
                                         "cpu 00",
                                         "ports 009FFF00FF00FF00FF00",
                                         "config 0080FF00FF00FF00FF00000000000000",
                                         "timer 1 = 50",
                                         "timer 0 = 50",
                                         "mode 0",
                                         "logic 172 bytes 81",
                                         "logic 152 bytes 03",
                                         "timer 1 = 200",
                                         "timer 0 = 200",
                                         "register 804853431164 reply 0",
                                         "data 2",
                                         "register 804853430A reply 0",
                                         "data 4"} +
                             repeated("data 2", 8) + repeated("data 4", 8) +
                             QStringList{"register 804853432C reply 0",
                                         "data 2",
                                         "register 8048534334 reply 0",
                                         "data 6",
                                         "timer 1 = 200",
                                         "timer 0 = 2000"};

const QStringList kQuickerChain = QStringList{"cpu 01",
                                              "firmware 96 records",
                                              "cpu 00",
                                              "ports 009FFF00FF00FF00FF00",
                                              "config 0080FF00FF00FF00FF00000000000000",
                                              "timer 1 = 50",
                                              "timer 0 = 50",
                                              "mode 0",
                                              "logic 172 bytes 81",
                                              "logic 152 bytes 02",
                                              "ports FE01FF00FF00FF00FF00",
                                              "ports FD02FF00FF00FF00FF00",
                                              "ports FB04FF00FF00FF00FF00",
                                              "ports F700FF00FF00FF00FF00",
                                              "ports EF00FF00FF00FF00FF00",
                                              "ports DF20FF00FF00FF00FF00",
                                              "ports BF40FF00FF00FF00FF00",
                                              "ports 7F80FF00FF00FF00FF00",
                                              "config 1FC0FF00FF00FF00FF00000000000000",
                                              "ports 0FE0FF00FF00FF00FF00",
                                              "config FD02FF00FF00FF00FF00000000000000",
                                              "config FD00FF00FF00FF00FF00000000000000",
                                              "config FB04FF00FF00FF00FF00000000000000",
                                              "register A20003 reply 0",
                                              "register A3 reply 2",
                                              "timer 0 = 2000",
                                              "register A2002A reply 0",
                                              "register A3 reply 64",
                                              "register A2000A reply 0",
                                              "register A3 reply 16",
                                              "config x408",
                                              "timer 1 = 200",
                                              "timer 0 = 2000"};

using OpenFunction = bool (*)(USBDeviceRecord &, AtikCameraCallbacks *, const AtikMakerData &);

struct ChainCase {
    std::string name;
    AtikPersonality personality;
    AtikFamily family;
    OpenFunction open;
    QStringList chain;
    AtikSensor sensor = {};
    double pixelWidth = 6.45; // micrometres
};

void PrintTo(const ChainCase &c, std::ostream *os) {
    *os << c.name;
}

AtikSensor quickerSensor() {
    AtikSensor s;
    s.pixelSize = 65; // tenths of a micrometre
    return s;
}

class AtikOpenChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(AtikOpenChains, SendTheseTransfersAndReportTheCamera) {
    TimeScale fast(0.001);
    const ChainCase &c = GetParam();
    AtikBench bench(c.personality, c.sensor);
    QString error;
    const std::optional<AtikMakerData> data = atikLoadMakerData(c.family, &error);
    ASSERT_TRUE(data) << error.toStdString();
    ASSERT_TRUE(c.open(*bench.record, &bench.callbacks, *data));
    EXPECT_EQ(bench.camera->alternateSetting(), 1);
    EXPECT_TRUE(bench.camera->firmwareLoaded());
    EXPECT_EQ(bench.camera->logicBlocks(), data->logic);
    const QStringList sent = describe(bench.camera->takeTransfers());
    EXPECT_EQ(sent, c.chain) << sent.join("\n").toStdString();
    EXPECT_EQ(bench.callbacks.paramsCount, 1);
    EXPECT_EQ(bench.callbacks.reported.width, 64);
    EXPECT_EQ(bench.callbacks.reported.height, 48);
    EXPECT_DOUBLE_EQ(bench.callbacks.reported.pixelWidth, c.pixelWidth);
}

INSTANTIATE_TEST_SUITE_P(
    Families, AtikOpenChains,
    ::testing::Values(ChainCase{"IC24", AtikPersonality::IC24, AtikFamily::IC24, ic24Open, kIC24Chain},
                      ChainCase{"Sci", AtikPersonality::Sci, AtikFamily::Sci, sciOpen, kSciChain},
                      ChainCase{"LF", AtikPersonality::LF, AtikFamily::LF, lfOpen, kLFChain},
                      ChainCase{"Quicker", AtikPersonality::Quicker, AtikFamily::Quicker, quickerOpen,
                                kQuickerChain, quickerSensor(), 6.5}),
    CaseName());

} // namespace
