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
#include "AtikGPEmulator.h"
#include "AtikTestSupport.h"
#include "image/FITSPlanePool.h"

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
const QStringList kFirmware{"cpu 01", "firmware 766 records", "cpu 00"};
// The start of the IC24, LF and Quicker opens.
const QStringList kBoot =
    kFirmware + QStringList{"ports 009FFF00FF00FF00FF00", "config 0080FF00FF00FF00FF00000000000000",
                            "timer 1 = 50", "timer 0 = 50", "mode 0"};
// The port set-up of the Sci and Quicker opens: bits 0 to 7 set to 1, 1, 1, 0, 0, 1, 1, 1, then
// the two port tables.
const QStringList kPortSetUp{
    "ports FE01FF00FF00FF00FF00", "ports FD02FF00FF00FF00FF00", "ports FB04FF00FF00FF00FF00",
    "ports F700FF00FF00FF00FF00", "ports EF00FF00FF00FF00FF00", "ports DF20FF00FF00FF00FF00",
    "ports BF40FF00FF00FF00FF00", "ports 7F80FF00FF00FF00FF00", "config 1FC0FF00FF00FF00FF00000000000000",
    "ports 0FE0FF00FF00FF00FF00"};
const QStringList kHandshake{"code6 2/3/1 434D44FD00TT +2 reply 8", "code6 2/3/1 434D445000TT +2 reply 8"};
const QStringList kLastTimers{"timer 1 = 200", "timer 0 = 2000"};

// The identity pieces: a value, two texts ("Atik" and the model, one character a piece, with the
// ending 0), eight values.
const QStringList kIC24Chain = kBoot +
                               QStringList{"timer 1 = 100",
                                           "timer 0 = 1000",
                                           "logic 152 bytes 01",
                                           "frame 80 6400",
                                           "data 2",
                                           "register A20005 reply 0",
                                           "register A3 reply 2",
                                           "register A20008 reply 0",
                                           "register A3 reply 2",
                                           "frame 1"} +
                               repeated("data 2", 1 + 5 + 9 + 8) +
                               QStringList{"frame 44", "data 2", "frame 52", "data 6"} + kLastTimers;

const QStringList kSciChain =
    kFirmware + QStringList{"timer 1 = 5000", "logic 172 bytes 81", "logic 152 bytes 02"} + kPortSetUp +
    QStringList{"ports FE01FF00FF00FF00FF00", "config FE00FF00FF00FF00FF00000000000000"} + kHandshake +
    QStringList{"timer 0 = 2000"} + kHandshake +
    QStringList{"code6 2/3/1 434D4401 +128 reply 132", "code6 2/3/1 434D442C +0 reply 4",
                "code6 2/3/1  +1 reply 1", "code6 2/3/1 434D4436 +2 reply 6",
                "code6 2/3/1 434D4434 +6 reply 10"} +
    kLastTimers;

// Answers of 16-bit units: a value is 4 raw bytes, a character 2.
const QStringList kLFChain =
    kBoot +
    QStringList{"logic 172 bytes 81",
                "logic 152 bytes 03",
                "timer 1 = 200",
                "timer 0 = 200",
                "register 804853431164 reply 0",
                "data 2",
                "register 804853430A reply 0",
                "data 4"} +
    repeated("data 2", 5 + 3) + repeated("data 4", 8) +
    QStringList{"register 804853432C reply 0", "data 2", "register 8048534334 reply 0", "data 6"} +
    kLastTimers;

// The serial set-up: 8 words of 51 port-configuration commands each.
const QStringList kQuickerChain = kBoot + QStringList{"logic 172 bytes 81", "logic 152 bytes 02"} +
                                  kPortSetUp +
                                  QStringList{"config FD02FF00FF00FF00FF00000000000000",
                                              "config FD00FF00FF00FF00FF00000000000000",
                                              "config FB04FF00FF00FF00FF00000000000000",
                                              "register A20003 reply 0",
                                              "register A3 reply 2",
                                              "timer 0 = 2000",
                                              "register A2002A reply 0",
                                              "register A3 reply 64",
                                              "register A2000A reply 0",
                                              "register A3 reply 16",
                                              "config x408"} +
                                  kLastTimers;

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

struct StopCase {
    std::string name;
    AtikPersonality personality;
    AtikFamily family;
    OpenFunction open;
    std::function<void(AtikFX2Emulator &)> fault;
    QStringList sent;
    double pauses; // seconds of device time the chain still sleeps
};

void PrintTo(const StopCase &c, std::ostream *os) {
    *os << c.name;
}

class AtikStoppedChains : public ::testing::TestWithParam<StopCase> {};

TEST_P(AtikStoppedChains, StopAtTheFirstFailedStepAndStillPause) {
    const double scale = 0.05;
    TimeScale fast(scale);
    const StopCase &c = GetParam();
    AtikBench bench(c.personality);
    QString error;
    const std::optional<AtikMakerData> data = atikLoadMakerData(c.family, &error);
    ASSERT_TRUE(data);
    c.fault(*bench.camera);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.open(*bench.record, &bench.callbacks, *data));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(describe(bench.camera->takeTransfers()), c.sent);
    EXPECT_GE(elapsed, c.pauses * scale);
    EXPECT_EQ(bench.callbacks.paramsCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, AtikStoppedChains,
    ::testing::Values(StopCase{"IC24FirmwareRefused",
                               AtikPersonality::IC24,
                               AtikFamily::IC24,
                               ic24Open,
                               [](AtikFX2Emulator &e) { e.refuseFirmware = true; },
                               {"cpu 01"},
                               0.2},
                      StopCase{"SciLogicRefused",
                               AtikPersonality::Sci,
                               AtikFamily::Sci,
                               sciOpen,
                               [](AtikFX2Emulator &e) { e.refuseCode = 8; },
                               {"cpu 01", "firmware 766 records", "cpu 00", "timer 1 = 5000"},
                               0.6},
                      StopCase{"LFLogicRefused", AtikPersonality::LF, AtikFamily::LF, lfOpen,
                               [](AtikFX2Emulator &e) { e.refuseCode = 8; }, kBoot, 0.4},
                      StopCase{"QuickerLogicRefused", AtikPersonality::Quicker, AtikFamily::Quicker,
                               quickerOpen, [](AtikFX2Emulator &e) { e.refuseCode = 8; }, kBoot, 0.4},
                      StopCase{"IC24HandshakeNeverAnswered", AtikPersonality::IC24, AtikFamily::IC24,
                               ic24Open, [](AtikFX2Emulator &e) { e.wrongHandshake = true; },
                               kBoot + QStringList{"timer 1 = 100", "timer 0 = 1000", "logic 152 bytes 01"} +
                                   // An answer equal to an earlier try's is read as late: one
                                   // more read looks for this try's answer behind it.
                                   QStringList{"frame 80 6400", "data 2", "frame 80 6500", "data 2", "data 2",
                                               "frame 80 6600", "data 2", "data 2", "frame 80 6700", "data 2",
                                               "data 2", "frame 80 6800", "data 2", "data 2"},
                               0.3}),
    CaseName());

// An open IC24, Sci, LF or Quicker camera on its emulator.
struct OpenBench : AtikBench {
    OpenBench(AtikPersonality personality, AtikFamily family, OpenFunction open, AtikSensor sensor = {},
              uint16_t product = 0)
        : AtikBench(personality, sensor, product) {
        QString error;
        const std::optional<AtikMakerData> data = atikLoadMakerData(family, &error);
        opened = data && open(*record, &callbacks, *data);
        camera->takeTransfers();
    }
    bool opened = false;
};

// The IC24 and LF cameras keep their answers across a close. A disconnect that cuts a cooler check
// after its op went out leaves the answer queued in the camera, ahead of the next connection's
// first answers; the next open must read past it, not fail the connection until a power cycle.
struct StaleCase {
    const char *name;
    AtikPersonality personality;
    AtikFamily family;
    OpenFunction open;
    bool (*checkCooler)(USBDeviceRecord &);
    void (*close)(USBDeviceRecord &);
};
void PrintTo(const StaleCase &c, std::ostream *out) {
    *out << c.name;
}

class AtikAnswerLeftInTheCamera : public ::testing::TestWithParam<StaleCase> {};

TEST_P(AtikAnswerLeftInTheCamera, DoesNotFailTheNextOpen) {
    TimeScale fast(0.01);
    const StaleCase &c = GetParam();
    OpenBench bench(c.personality, c.family, c.open);
    ASSERT_TRUE(bench.opened);
    bench.camera->stallReads = 1; // the acknowledgement of the op: its answer stays unread
    EXPECT_FALSE(c.checkCooler(*bench.record));
    c.close(*bench.record);

    QString error;
    const std::optional<AtikMakerData> data = atikLoadMakerData(c.family, &error);
    ASSERT_TRUE(data) << error.toStdString();
    EXPECT_TRUE(c.open(*bench.record, &bench.callbacks, *data));
    // In step again: the cooler's answers are its own.
    EXPECT_TRUE(c.checkCooler(*bench.record));
    c.close(*bench.record);
}

// While connected the same cut (an abort ends the waits of the cooler check in flight) would shift
// every later answer: the next operation reads past what was left.
TEST_P(AtikAnswerLeftInTheCamera, IsReadPastByTheNextOperation) {
    TimeScale fast(0.01);
    const StaleCase &c = GetParam();
    OpenBench bench(c.personality, c.family, c.open);
    ASSERT_TRUE(bench.opened);
    ASSERT_TRUE(c.checkCooler(*bench.record));
    const double temperature = bench.callbacks.temperature;
    const std::optional<double> power = bench.callbacks.power;
    bench.callbacks.temperature = -1000;

    bench.camera->stallReads = 1;
    EXPECT_FALSE(c.checkCooler(*bench.record));
    for (int check = 0; check < 2; ++check) {
        EXPECT_TRUE(c.checkCooler(*bench.record));
        EXPECT_EQ(bench.callbacks.temperature, temperature);
        EXPECT_EQ(bench.callbacks.power, power);
    }
    c.close(*bench.record);
}

INSTANTIATE_TEST_SUITE_P(Families, AtikAnswerLeftInTheCamera,
                         ::testing::Values(StaleCase{"IC24", AtikPersonality::IC24, AtikFamily::IC24,
                                                     ic24Open, ic24CheckCooler, ic24Close},
                                           StaleCase{"LF", AtikPersonality::LF, AtikFamily::LF, lfOpen,
                                                     lfCheckCooler, lfClose}),
                         CaseName());

TEST(AtikIC24Protocol, ReadoutsCarryTheExposureBlockAndReadTheBinnedFrame) {
    TimeScale fast(0.01);
    OpenBench bench(AtikPersonality::IC24, AtikFamily::IC24, ic24Open);
    ASSERT_TRUE(bench.opened);
    struct Case {
        double seconds;
        bool dark;
        AtikReadout readout;
        QString block; // the op 6 frame
        QString data;  // the pixel read
    };
    const Case cases[] = {
        // 0.01 s in microseconds; a dark frame adds 0x1000 to the flags.
        {0.01, false, {0, 0, 64, 48, 1, 1}, "frame 6 10270100010000000000400030000304", "data 6144"},
        {0.01, true, {0, 0, 64, 48, 1, 1}, "frame 6 10270100010000000000400030000314", "data 6144"},
        // 0.5 s in milliseconds, binned 2 x 2: the binned frame's 32 x 24 pixels are read.
        {0.5, false, {4, 6, 64 - 4, 48 - 6, 2, 2}, "frame 6 F40102000200040006003C002A000300", "data 1260"},
        {0, false, {0, 0, 64, 48, 4, 4}, "frame 6 00000400040000000000400030000300", "data 384"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(ic24StartExposure(*bench.record, c.dark));
        bench.camera->takeTransfers();
        // A plane of the binned frame's size kept in the frame pool, as a frame let go leaves one.
        const int64_t samples =
            int64_t(c.readout.width / c.readout.xBinning) * (c.readout.height / c.readout.yBinning);
        FITSPlanePool::clear();
        uint16_t *kept = FITSPlanePool::take(samples);
        FITSPlanePool::give(kept, samples);
        ASSERT_TRUE(ic24ReadPixels(*bench.record, c.readout, c.seconds)) << c.seconds;
        const QStringList sent = describe(bench.camera->takeTransfers());
        ASSERT_EQ(sent.size(), 3) << sent.join(" | ").toStdString();
        EXPECT_EQ(sent[0], "frame 2 0100");
        EXPECT_EQ(sent[1].toStdString(), c.block.toStdString());
        EXPECT_EQ(sent[2], c.data);
        const auto &frame = bench.callbacks.images.back();
        EXPECT_EQ(frame->pixelsWide(), c.readout.width / c.readout.xBinning);
        EXPECT_EQ(frame->pixelsHigh(), c.readout.height / c.readout.yBinning);
        EXPECT_EQ(bench.callbacks.pixels(bench.callbacks.images.size() - 1),
                  bench.camera->expected(c.readout.x, c.readout.y, c.readout.width, c.readout.height,
                                         c.readout.xBinning, c.readout.yBinning));
        // The pixels were read into the kept plane, not into new memory.
        EXPECT_EQ(frame->gray(), kept);
    }
    // A frame outside the sensor is refused before anything is sent.
    EXPECT_FALSE(ic24ReadPixels(*bench.record, {8, 0, 64, 48, 1, 1}, 0.1));
    EXPECT_TRUE(bench.camera->takeTransfers().empty());
}

TEST(AtikCoolers, PowerWithEqualReadingsIsZeroAndSetPointsTravelAsRawWords) {
    TimeScale fast(0.01);
    AtikSensor flat;
    flat.powerMinimum = flat.powerMaximum = 100;
    struct Family {
        AtikPersonality personality;
        AtikFamily family;
        OpenFunction open;
        bool (*set)(USBDeviceRecord &, bool, double);
        bool (*check)(USBDeviceRecord &);
        int raw; // the set point -20 C as sent
    };
    const Family families[] = {
        {AtikPersonality::IC24, AtikFamily::IC24, ic24Open, ic24SetCooler, ic24CheckCooler, 496},
        {AtikPersonality::Sci, AtikFamily::Sci, sciOpen, sciSetCooler, sciCheckCooler, 496},
        {AtikPersonality::LF, AtikFamily::LF, lfOpen, lfSetCooler, lfCheckCooler, 124},
    };
    for (const Family &f : families) {
        OpenBench bench(f.personality, f.family, f.open, flat);
        ASSERT_TRUE(bench.opened);
        ASSERT_TRUE(f.set(*bench.record, true, -20));
        EXPECT_EQ(bench.camera->coolerRaw(), f.raw);
        ASSERT_TRUE(f.check(*bench.record));
        EXPECT_TRUE(bench.callbacks.coolerOn);
        EXPECT_EQ(bench.callbacks.power, 0.0);
        EXPECT_NEAR(bench.callbacks.temperature, -20, 0.35);
        ASSERT_TRUE(f.set(*bench.record, false, 0));
        EXPECT_FALSE(bench.camera->coolerOn());
    }
}

TEST(AtikExposureUnits, EachFamilyRoundsToItsOwnSteps) {
    struct Case {
        double seconds;
        int units;
        bool microseconds;
        double used;
    };
    for (const Case &c :
         {Case{0.01, 10000, true, 0.01}, Case{0.05, 50, false, 0.05}, Case{10, 3000, false, 3.0},
          Case{0, 0, false, 0}, Case{0.0000001, 1, true, 0.000001}}) {
        double seconds = c.seconds;
        bool micro = false;
        EXPECT_EQ(atikExposureUnits(seconds, micro), c.units) << c.seconds;
        EXPECT_EQ(micro, c.microseconds) << c.seconds;
        EXPECT_NEAR(seconds, c.used, 1e-9) << c.seconds;
    }
    for (const Case &c :
         {Case{0.005, 5, false, 0.005}, Case{0.01, 10, false, 0.01}, Case{0.5, 59, false, 0.5},
          Case{2.46, 255, false, 2.46}, Case{3, 255, false, 2.46}, Case{0, 0, false, 0}}) {
        double seconds = c.seconds;
        EXPECT_EQ(lfExposureCode(seconds), c.units) << c.seconds;
        EXPECT_NEAR(seconds, c.used, 1e-9) << c.seconds;
    }
    for (const Case &c : {Case{0.1, 292, false, 292 * 1024 / 3e6}, Case{0.0001, 1, false, 1024 / 3e6},
                          Case{2.0, 4095, false, 4095 * 1024 / 3e6}}) {
        double seconds = c.seconds;
        EXPECT_EQ(quickerExposureUnits(seconds), c.units) << c.seconds;
        EXPECT_NEAR(seconds, c.used, 1e-12) << c.seconds;
    }
    EXPECT_EQ(lfTemperatureToRaw(-20), 124);
    EXPECT_FLOAT_EQ(lfRawToTemperature(0), -60);
    EXPECT_FLOAT_EQ(lfRawToTemperature(1023), 270);
}

TEST(AtikReadouts, SciAndLFFramesAndBinnedSizes) {
    TimeScale fast(0.01);
    AtikSensor wide;
    wide.width = 1100;
    wide.height = 1002;
    {
        OpenBench bench(AtikPersonality::Sci, AtikFamily::Sci, sciOpen, wide);
        ASSERT_TRUE(bench.opened);
        // 1001 columns at binning 2 read 501 columns (rounded up), 1001 rows 500.
        ASSERT_TRUE(sciReadPixels(*bench.record, {0, 0, 1001, 1001, 2, 2}, 0.01));
        EXPECT_EQ(bench.callbacks.images.back()->pixelsWide(), 501);
        EXPECT_EQ(bench.callbacks.images.back()->pixelsHigh(), 500);
        const QStringList sent = describe(bench.camera->takeTransfers());
        ASSERT_EQ(sent.size(), 2);
        // Units 10000 (0x2710) in microseconds: byte 14 = 4, byte 15 = 3.
        EXPECT_EQ(sent[0], "code6 2/3/1 434D44062710000200020000000003E903E90403 +0 reply 20");
        EXPECT_EQ(sent[1], "data 501000");
        EXPECT_EQ(bench.callbacks.remainingTimes, (std::vector<double>{0.01, 0}));
        // 0 reads at once: units 0, byte 15 = 0x43, no time reported before the 0.
        bench.callbacks.remainingTimes.clear();
        ASSERT_TRUE(sciReadPixels(*bench.record, {0, 0, 100, 100, 1, 1}, 0));
        EXPECT_EQ(bench.callbacks.remainingTimes, (std::vector<double>{0}));
        EXPECT_TRUE(describe(bench.camera->takeTransfers())[0].endsWith("0043 +0 reply 20"));
    }
    {
        OpenBench bench(AtikPersonality::LF, AtikFamily::LF, lfOpen, wide);
        ASSERT_TRUE(bench.opened);
        // A frame at 0, 0 of 100 x 50 travels as 1, 1, 101, 51; 1001 columns at binning 2 read 500.
        ASSERT_TRUE(lfReadPixels(*bench.record, {0, 0, 100, 50, 1, 1}, 0.5));
        ASSERT_TRUE(lfReadPixels(*bench.record, {0, 0, 1001, 10, 2, 2}, 0));
        const QStringList sent = describe(bench.camera->takeTransfers());
        EXPECT_TRUE(
            sent.contains("register 804853430624" + QString("3B0101010001006500330000") + "03 reply 0") ||
            sent.contains("register 80485343063B0101010001006500330000" + QString("03 reply 0")))
            << sent.join(" | ").toStdString();
        EXPECT_EQ(bench.callbacks.images.back()->pixelsWide(), 500);
        EXPECT_EQ(bench.callbacks.pixels(0), bench.camera->expected(0, 0, 100, 50, 1, 1));
    }
}

TEST(AtikQuicker, RegistersTwoSampleReadoutAndIdentityBounds) {
    TimeScale fast(0.01);
    AtikSensor sensor;
    sensor.pixelSize = 65;
    sensor.twoSample = true;
    sensor.width = 1001;
    sensor.height = 601;
    OpenBench bench(AtikPersonality::Quicker, AtikFamily::Quicker, quickerOpen, sensor);
    ASSERT_TRUE(bench.opened);
    FITSPlanePool::clear();
    uint16_t *kept = FITSPlanePool::take(500 * 300);
    FITSPlanePool::give(kept, 500 * 300);
    ASSERT_TRUE(quickerReadPixels(*bench.record, {0, 0, 0, 0, 2, 2}, 0.1));
    const QStringList sent = describe(bench.camera->takeTransfers());
    // Binning 2 x 2 writes 0x110 twice (payload 81 10); 0.1 s is 292 units (0x124).
    EXPECT_EQ(sent.mid(0, 5),
              (QStringList{"timer 0 = 30000", "code6 1/0/1 8110 +0 reply 2", "code6 1/0/1 8110 +0 reply 2",
                           "code6 1/0/1 27A0 +0 reply 2", "code6 1/0/1 5124 +0 reply 2"}));
    EXPECT_EQ(sent.back(), "timer 0 = 1000");
    const auto &frame = bench.callbacks.images.back();
    EXPECT_EQ(frame->pixelsWide(), 500);
    EXPECT_EQ(frame->pixelsHigh(), 300);
    EXPECT_EQ(frame->gray(), kept); // the two samples combined into a kept frame plane
    // Offset code 1: each pixel starts at 257 x 32 and adds twice the sample step.
    EXPECT_EQ(bench.callbacks.pixels(0), bench.camera->expected(0, 0, 1001, 601, 2, 2));
    EXPECT_NEAR(bench.callbacks.remainingTimes.at(0), 292 * 1024 / 3e6, 1e-9);

    uint16_t pixels[3] = {8224, 8224, 100};
    const uint16_t samples[6] = {1000, 1100, 1100, 1000, 0, 60000};
    quickerCombineSamples(pixels, samples, 3);
    EXPECT_EQ(pixels[0], 8424);
    EXPECT_EQ(pixels[1], 8024);
    EXPECT_EQ(pixels[2], 65535);
    uint16_t low[1] = {100};
    const uint16_t down[2] = {60000, 0};
    quickerCombineSamples(low, down, 1);
    EXPECT_EQ(low[0], 0);

    // Identity texts that do not end within the record, or leave no room for the geometry.
    std::vector<uint8_t> id(64, 'x');
    EXPECT_FALSE(quickerParseIdentity(id));
    id.assign(64, 'x');
    id[10] = 0;
    id[60] = 0;
    EXPECT_FALSE(quickerParseIdentity(id));
    std::vector<uint8_t> answer(128, 0);
    for (size_t i = 4; i < 128; i += 2)
        answer[i + 1] = 'x'; // one text of 16-bit characters that never ends
    EXPECT_FALSE(sciParseIdentity(answer));
}

// Exposures the host times itself (Sci and LF from 1 s, Quicker from 1.3 s): the start sends the
// family's ops, and the readout with 0 ends the exposure and reads its frame.
TEST(AtikHostTimedExposures, StartWithTheFamilysOpsAndEndWithAReadoutOfZero) {
    TimeScale fast(0.01);
    struct Family {
        AtikPersonality personality;
        AtikFamily family;
        OpenFunction open;
        bool (*start)(USBDeviceRecord &, bool);
        bool (*read)(USBDeviceRecord &, const AtikReadout &, double);
        QStringList started; // the start on the wire
    };
    const Family families[] = {
        // "CMD" frames in code 6 (parameter byte 2, words 3 and 1), reply length = request length:
        // op 2 with {0x00, 0x00}, then op 4, then op 5.
        {AtikPersonality::Sci,
         AtikFamily::Sci,
         sciOpen,
         sciStartExposure,
         sciReadPixels,
         {"code6 2/3/1 434D4402 +2 reply 6", "code6 2/3/1 434D4404 +0 reply 4",
          "code6 2/3/1 434D4405 +0 reply 4"}},
        // "HSC" frames written to register 64 (address byte 0x80): op 2 with the 16-bit value 0,
        // then op 4, then op 5.
        {AtikPersonality::LF,
         AtikFamily::LF,
         lfOpen,
         lfStartExposure,
         lfReadPixels,
         {"register 80485343020000 reply 0", "register 8048534304 reply 0", "register 8048534305 reply 0"}},
        // 12-bit registers in code 6 (parameter byte 1, words 0 and 1, reply 2), byte 0 = register
        // << 4 | value >> 8, byte 1 the value's low byte (shown without it, as "+1", when it is 0):
        // register 2 = 0x600, 5 = 0, 2 = 0x400, 5 = 0, then 2 = 0x200, 5 = 0.
        {AtikPersonality::Quicker,
         AtikFamily::Quicker,
         quickerOpen,
         quickerStartExposure,
         quickerReadPixels,
         {"code6 1/0/1 26 +1 reply 2", "code6 1/0/1 50 +1 reply 2", "code6 1/0/1 24 +1 reply 2",
          "code6 1/0/1 50 +1 reply 2", "code6 1/0/1 22 +1 reply 2", "code6 1/0/1 50 +1 reply 2"}},
    };
    for (const Family &f : families) {
        OpenBench bench(f.personality, f.family, f.open);
        ASSERT_TRUE(bench.opened);
        ASSERT_TRUE(f.start(*bench.record, false));
        EXPECT_EQ(describe(bench.camera->takeTransfers()), f.started);
        const AtikReadout whole{0, 0, 64, 48, 1, 1};
        ASSERT_TRUE(f.read(*bench.record, whole, 0));
        // No exposure time is reported before the readout's 0: the host timed it.
        EXPECT_EQ(bench.callbacks.remainingTimes, (std::vector<double>{0}));
        ASSERT_EQ(bench.callbacks.images.size(), 1u);
        EXPECT_EQ(bench.callbacks.pixels(0), bench.camera->expected(0, 0, 64, 48, 1, 1));
    }
}

TEST(AtikQuicker, ACameraOfTheTableThatIsNoTitanFailsToOpen) {
    TimeScale fast(0.001);
    AtikSensor other;
    other.modelID = 0xDFAB;
    OpenBench bench(AtikPersonality::Quicker, AtikFamily::Quicker, quickerOpen, other);
    EXPECT_FALSE(bench.opened);
    EXPECT_EQ(bench.callbacks.paramsCount, 0);
}

TEST(AtikIC24Protocol, The383LPlusAlwaysReportsItsOwnSensor) {
    TimeScale fast(0.001);
    OpenBench bench(AtikPersonality::IC24, AtikFamily::IC24, ic24Open, {}, 0xDF31);
    ASSERT_TRUE(bench.opened);
    EXPECT_EQ(bench.callbacks.reported.width, 3326);
    EXPECT_EQ(bench.callbacks.reported.height, 2504);
}

TEST(AtikGPProtocol, FrameRatesModesAndTemperature) {
    TimeScale fast(0.01);
    auto camera = std::make_shared<AtikGPEmulator>();
    auto record = std::make_shared<USBDeviceRecord>(camera, camera->identity());
    AtikCallbacks callbacks;
    ASSERT_TRUE(gpOpen(*record, &callbacks, {}));
    EXPECT_EQ(camera->registerValue(0x000), 0x80000000u);
    EXPECT_EQ(camera->registerValue(0x804), 0xC0000000u); // automatic exposure off
    EXPECT_FLOAT_EQ(camera->floatRegister(0x938), 2.0f);
    EXPECT_EQ(callbacks.reported.width, 1280);
    EXPECT_EQ(callbacks.reported.bitsPerPixel, 8);
    struct Case {
        double seconds;
        float rate;
    };
    for (const Case &c : {Case{0.05, 15}, Case{0.1, 7.5}, Case{0.2, 3.75}, Case{0.5, 1.875}}) {
        ASSERT_TRUE(gpReadPixels(*record, {0, 0, 0, 0, 1, 1}, c.seconds)) << c.seconds;
        EXPECT_FLOAT_EQ(camera->floatRegister(0x968), c.rate) << c.seconds;
        EXPECT_FLOAT_EQ(camera->floatRegister(0x918), float(c.seconds)) << c.seconds;
    }
    // From the last threshold (0.532782 s) on nothing is sent; just below it, 1.875 frames a second.
    const int shots = camera->oneShots();
    for (const double refused : {0.532782, 0.54}) {
        EXPECT_FALSE(gpReadPixels(*record, {0, 0, 0, 0, 1, 1}, refused)) << refused;
        EXPECT_EQ(camera->oneShots(), shots) << refused;
    }
    ASSERT_TRUE(gpReadPixels(*record, {0, 0, 0, 0, 1, 1}, 0.53278));
    EXPECT_FLOAT_EQ(camera->floatRegister(0x968), 1.875f);
    // 2 x 2 is the 640 x 480 mode; 1 x 2 the full one. 8-bit pixels are widened to the high byte,
    // in a plane of the frame pool.
    FITSPlanePool::clear();
    uint16_t *kept = FITSPlanePool::take(640 * 480);
    FITSPlanePool::give(kept, 640 * 480);
    ASSERT_TRUE(gpReadPixels(*record, {0, 0, 0, 0, 2, 2}, 0.01));
    EXPECT_EQ(callbacks.images.back()->pixelsWide(), 640);
    EXPECT_EQ(callbacks.images.back()->gray(), kept);
    EXPECT_EQ(callbacks.pixels(callbacks.images.size() - 1), AtikGPEmulator::expected(2));
    ASSERT_TRUE(gpReadPixels(*record, {0, 0, 0, 0, 1, 2}, 0.01));
    EXPECT_EQ(callbacks.images.back()->pixelsWide(), 1280);
    ASSERT_TRUE(gpCheckTemperature(*record));
    EXPECT_NEAR(callbacks.temperature, 22.45, 1e-9);
    EXPECT_FALSE(callbacks.power);

    // A frame cut short: pipe 1 is cleared and the rest of the frame read away, so the next
    // exposure's frame starts with its own first pixel.
    camera->clearKeepsData = true;
    camera->cutRead = 1000;
    const size_t delivered = callbacks.images.size();
    EXPECT_FALSE(gpReadPixels(*record, {0, 0, 0, 0, 2, 2}, 0.01));
    EXPECT_EQ(callbacks.images.size(), delivered);
    EXPECT_EQ(camera->clearedPipes(), std::vector<int>{1});
    ASSERT_TRUE(gpReadPixels(*record, {0, 0, 0, 0, 2, 2}, 0.01));
    EXPECT_EQ(callbacks.pixels(callbacks.images.size() - 1), AtikGPEmulator::expected(2));
}

} // namespace
