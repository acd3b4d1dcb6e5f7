// Cameras that send more or fewer bytes than the frame, over every family that reads its frames in
// bulk transfers: a frame a row too long, a row too short, or stray bytes after a reply is never
// delivered wrong (a frame shifted by the surplus of the one before), the panel is told in words
// how many bytes were too many or too few, and the next frame once the camera is honest again is
// right.

#include "AtikDriver/GPCameraDriver.h"
#include "AtikDriver/IC24CameraDriver.h"
#include "AtikDriver/LFCameraDriver.h"
#include "AtikDriver/QuickerCameraDriver.h"
#include "AtikDriver/SciCameraDriver.h"
#include "AtikGPEmulator.h"
#include "AtikTestSupport.h"
#include "DriverAPI/QKDeviceLane.h"
#include "SXCameraEmulator.h"
#include "SXDriver/SXCameraDriver.h"
#include "SensorPattern.h"
#include "USBRecorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

enum class Fault { RowTooMany, RowTooFew, JunkAfterReply };

// One family: its driver, a camera of it, the row the camera gets wrong, and the pattern its
// whole frame at 1 x 1 holds.
struct FrameFamily {
    const char *family;
    QString camera;
    std::function<std::unique_ptr<QKDriver>(QKDriverDelegate *)> driver;
    std::function<std::shared_ptr<EmulatedUSBDevice>()> emulator;
    std::function<void(EmulatedUSBDevice &, int)> extraRows;
    std::function<std::vector<uint16_t>()> pattern;
    int rowBytes;    // one row of the frame on the wire
    int answerPipe;  // where the camera sends its answers and its frame
    double exposure; // seconds; read out by the exposure job itself
};

std::shared_ptr<EmulatedUSBDevice> misfitFX2(AtikPersonality personality) {
    return std::make_shared<AtikFX2Emulator>(personality);
}

void misfitFX2Rows(EmulatedUSBDevice &device, int rows) {
    static_cast<AtikFX2Emulator &>(device).extraRows = rows;
}

std::vector<uint16_t> misfitFX2Pattern() {
    return binnedPattern(0, 0, 64, 48, 1, 1);
}

template <class Driver> std::unique_ptr<QKDriver> makeMisfitDriver(QKDriverDelegate *delegate) {
    return std::make_unique<Driver>(delegate);
}

const FrameFamily kSX{
    "SX",
    QStringLiteral("SXVF-M9"),
    makeMisfitDriver<SXCameraDriver>,
    [] { return std::make_shared<SXCameraEmulator>(); },
    [](EmulatedUSBDevice &d, int rows) { static_cast<SXCameraEmulator &>(d).extraRows = rows; },
    [] { return binnedPattern(0, 0, 64, 48, 1, 1); },
    128,
    1,
    0.5};

// The FX2 families: answers and frames come through the data read on pipe 6.
template <class Driver>
FrameFamily fx2Family(const char *family, const char *camera, AtikPersonality personality) {
    return FrameFamily{family,
                       QString::fromUtf8(camera),
                       makeMisfitDriver<Driver>,
                       [personality] { return misfitFX2(personality); },
                       misfitFX2Rows,
                       misfitFX2Pattern,
                       128,
                       6,
                       0.5};
}

const FrameFamily kGP{
    "GP",
    QStringLiteral("Atik GP Mono"),
    makeMisfitDriver<GPCameraDriver>,
    [] { return std::make_shared<AtikGPEmulator>(); },
    [](EmulatedUSBDevice &d, int rows) { static_cast<AtikGPEmulator &>(d).extraRows = rows; },
    [] { return AtikGPEmulator::expected(1); },
    1280,
    1,
    0.1};

struct FrameLengthCase {
    FrameFamily family;
    Fault fault;
};

void PrintTo(const FrameLengthCase &c, std::ostream *out) {
    static const char *const faults[] = {"one row too many", "one row too few", "junk after a reply"};
    *out << c.family.family << ", " << faults[int(c.fault)];
}

class FrameLengths : public ::testing::TestWithParam<FrameLengthCase> {
protected:
    // The close runs on the camera's lane after the test's disconnect: a report the worker made
    // before it stopped must not reach a recorder that is gone.
    void TearDown() override { EXPECT_TRUE(QKDeviceLane::waitAllIdle(20)); }

    // Waits for the exposure's end: a frame or a failure, counted from `images` and `errors`.
    bool ended(size_t images, qsizetype errors) {
        return waitUntil(
            [&] {
                return recorder.images().size() > images ||
                       recorder.events().filter(QStringLiteral(" error 1 ")).size() > errors;
            },
            20000);
    }

    AtikMakerDataSetting makerData;
    EmulatedUSBBus bus;
    USBRecorder recorder;
};

TEST_P(FrameLengths, NoFrameIsDeliveredWrongAndTheNextHonestOneIsRight) {
    const FrameLengthCase c = GetParam();
    // A frame one row short waits out its transfer's time-out: a few seconds of device time.
    TimeScale fast(0.02);
    std::unique_ptr<QKDriver> driver = c.family.driver(&recorder);
    std::shared_ptr<EmulatedUSBDevice> emulator = c.family.emulator();
    bus.plug(emulator);
    ASSERT_TRUE(waitUntil([&] { return recorder.addedDevices().size() == 1; }));
    auto camera = std::dynamic_pointer_cast<QKCamera>(recorder.addedDevices().front());
    ASSERT_TRUE(camera);
    camera->connect(&recorder);
    ASSERT_TRUE(
        waitUntil([&] { return recorder.events().contains(c.family.camera + " connected 1"); }, 20000))
        << recorder.events().join(" | ").toStdString();
    const std::vector<uint16_t> pattern = c.family.pattern();
    const auto pixels = [](const std::shared_ptr<FITSImage> &frame) {
        return std::vector<uint16_t>(frame->gray(),
                                     frame->gray() + size_t(frame->pixelsWide()) * frame->pixelsHigh());
    };
    const auto errors = [&] { return recorder.events().filter(QStringLiteral(" error 1 ")).size(); };

    camera->startExposureDarkPreview(c.family.exposure, false, false);
    ASSERT_TRUE(ended(0, 0));
    ASSERT_EQ(recorder.images().size(), 1u) << recorder.events().join(" | ").toStdString();

    // The faulty camera: two exposures, so a surplus left behind by the first would shift the second.
    switch (c.fault) {
    case Fault::RowTooMany:
        c.family.extraRows(*emulator, 1);
        break;
    case Fault::RowTooFew:
        c.family.extraRows(*emulator, -1);
        break;
    case Fault::JunkAfterReply:
        emulator->junkPipe = c.family.answerPipe;
        emulator->junkAfterNextAnswer = 7;
        break;
    }
    for (int n = 0; n < 2; ++n) {
        const size_t images = recorder.images().size();
        const qsizetype failures = errors();
        camera->startExposureDarkPreview(c.family.exposure, false, false);
        ASSERT_TRUE(ended(images, failures)) << n;
        if (c.fault == Fault::JunkAfterReply && n == 0)
            emulator->junkAfterNextAnswer = 7;
    }
    if (c.fault != Fault::JunkAfterReply) {
        // Neither frame is delivered; each failure says in words what the camera did.
        EXPECT_EQ(recorder.images().size(), 1u);
        const QString text =
            QStringLiteral("%1 error 1 Failed to read pixels: the camera sent %2 bytes %3 than the frame")
                .arg(c.family.camera, QLocale(QLocale::English).toString(c.family.rowBytes),
                     c.fault == Fault::RowTooMany ? QStringLiteral("more") : QStringLiteral("fewer"));
        EXPECT_EQ(recorder.events().count(text), 2) << recorder.events().join(" | ").toStdString();
    }

    // Honest again: the next frame is the sensor's, not the remains of the faulty ones.
    c.family.extraRows(*emulator, 0);
    emulator->junkAfterNextAnswer = 0;
    const size_t images = recorder.images().size();
    camera->startExposureDarkPreview(c.family.exposure, false, false);
    ASSERT_TRUE(ended(images, errors()));
    ASSERT_EQ(recorder.images().size(), images + 1) << recorder.events().join(" | ").toStdString();

    // Every frame delivered, faulty camera or not, holds the sensor's pattern.
    for (const std::shared_ptr<FITSImage> &frame : recorder.images()) {
        ASSERT_TRUE(frame);
        EXPECT_EQ(pixels(frame), pattern);
    }
    camera->disconnect();
}

std::vector<FrameLengthCase> frameLengthCases() {
    std::vector<FrameLengthCase> cases;
    const FrameFamily families[] = {
        kSX,
        fx2Family<IC24CameraDriver>("IC24", "Atik 314L", AtikPersonality::IC24),
        fx2Family<SciCameraDriver>("Sci", "Atik T5", AtikPersonality::Sci),
        fx2Family<LFCameraDriver>("LF", "Atik LF", AtikPersonality::LF),
        fx2Family<QuickerCameraDriver>("Quicker", "Atik Titan", AtikPersonality::Quicker),
        kGP};
    for (const FrameFamily &family : families)
        for (const Fault fault : {Fault::RowTooMany, Fault::RowTooFew, Fault::JunkAfterReply})
            cases.push_back({family, fault});
    return cases;
}

std::string frameLengthCaseName(const ::testing::TestParamInfo<FrameLengthCase> &info) {
    static const char *const faults[] = {"RowTooMany", "RowTooFew", "JunkAfterReply"};
    return std::string(info.param.family.family) + "_" + faults[int(info.param.fault)];
}

INSTANTIATE_TEST_SUITE_P(Families, FrameLengths, ::testing::ValuesIn(frameLengthCases()),
                         frameLengthCaseName);

} // namespace
