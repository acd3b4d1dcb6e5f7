// Cameras that send more or fewer bytes than the frame, over every family that reads its frames in
// bulk transfers: a frame a row too long, a row short, or stray bytes after a reply is never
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
#include "QSIDriver/QSICamera.h"
#include "QSIKitEmulator.h"
#include "QSITestSupport.h"
#include "SXCameraEmulator.h"
#include "SXDriver/SXCameraDriver.h"
#include "SensorPattern.h"
#include "USBRecorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

enum class Fault { RowTooMany, RowTooFew, JunkAfterReply };

// One camera of a family on its emulator, connected to the test's recorder.
class FrameRig {
public:
    virtual ~FrameRig() = default;
    // Plugs the camera in and makes its driver; the camera the driver announced. With
    // `junkLater`, the second and third exposures meet stray bytes after one of the camera's
    // answers (armed by junk(), and again after each exposure by exposed()).
    virtual std::shared_ptr<QKCamera> plug(USBRecorder &recorder, bool junkLater) = 0;
    // Every frame from now on has this many rows more (fewer when negative).
    virtual void extraRows(int rows) = 0;
    virtual void junk() {}
    virtual void exposed() {}
    // Whether `frame` holds what the camera streamed.
    virtual bool right(const FITSImage &frame) const = 0;
};

std::vector<uint16_t> grayOf(const FITSImage &frame) {
    return std::vector<uint16_t>(frame.gray(),
                                 frame.gray() + size_t(frame.pixelsWide()) * frame.pixelsHigh());
}

// A camera of the families on the emulated USB bus.
template <class Driver, class Emulator> class USBFrameRig : public FrameRig {
public:
    USBFrameRig(std::function<std::shared_ptr<Emulator>()> make, int answerPipe,
                std::vector<uint16_t> pattern)
        : _emulator(make()), _answerPipe(answerPipe), _pattern(std::move(pattern)) {}
    ~USBFrameRig() override { _driver.reset(); }

    std::shared_ptr<QKCamera> plug(USBRecorder &recorder, bool) override {
        _driver = std::make_unique<Driver>(&recorder);
        _bus.plug(_emulator);
        if (!waitUntil([&] { return recorder.addedDevices().size() == 1; }))
            return nullptr;
        return std::dynamic_pointer_cast<QKCamera>(recorder.addedDevices().front());
    }
    void extraRows(int rows) override { _emulator->extraRows = rows; }
    void junk() override {
        _junkTimes = 2;
        _emulator->junkPipe = _answerPipe;
        _emulator->junkAfterNextAnswer = 7;
    }
    // Junk goes with one answer at a time: the next one is armed after each exposure.
    void exposed() override { _emulator->junkAfterNextAnswer = --_junkTimes > 0 ? 7 : 0; }
    bool right(const FITSImage &frame) const override { return grayOf(frame) == _pattern; }

private:
    EmulatedUSBBus _bus;
    std::shared_ptr<Emulator> _emulator;
    std::unique_ptr<Driver> _driver;
    const int _answerPipe;
    const std::vector<uint16_t> _pattern;
    int _junkTimes = 0;
};

// A QSI camera through the process's one QSI kit over its FTDI emulator.
class QSIFrameRig : public FrameRig {
public:
    ~QSIFrameRig() override {
        if (_camera)
            _camera->disconnect();
        _driver.reset();
        QSICameraHelper::close(nullptr);
        if (_plugged.chip)
            _plugged.chip->Plugged = false;
    }
    std::shared_ptr<QKCamera> plug(USBRecorder &recorder, bool junkLater) override {
        if (!kitOverEmulator())
            return nullptr;
        // The image streamed after the second and third transfer commands is followed by 7 stray
        // bytes; set before the camera runs, as the emulator reads its faults on its own thread.
        // Without a cooler: no temperature poll runs between two exposures, whose success would
        // hide a readout failure the kit kept against the next exposure's start.
        _plugged = plugQSICamera([](EmulatedCameraRecord &r) {
            r.Columns = 64;
            r.Rows = 48;
            r.HasTempReg = false;
        });
        if (junkLater) {
            CommandFault &transfer = _plugged.camera->Faults[0x45];
            transfer.extra.assign(7, 0xA5);
            transfer.passFirst = 1;
            transfer.remaining = 2;
        }
        _driver = std::make_unique<QSICameraDriver>(&recorder);
        if (!waitUntil([&] { return recorder.addedDevices().size() == 1; }))
            return nullptr;
        _camera = std::dynamic_pointer_cast<QKCamera>(recorder.addedDevices().front());
        return _camera;
    }
    void extraRows(int rows) override { _plugged.camera->ImageExtraRows = rows; }
    bool right(const FITSImage &frame) const override {
        const EmulatedExposure e = DecodeExposure(_plugged.camera->LastExposure);
        if (frame.pixelsWide() != e.columns || frame.pixelsHigh() != e.rows)
            return false;
        std::vector<uint16_t> streamed;
        for (int y = 0; y < e.rows; ++y)
            for (int x = 0; x < e.columns; ++x)
                streamed.push_back(FramePixel(e, x, y));
        return grayOf(frame) == streamed;
    }

private:
    TemporaryHome _home;
    KitTimeScale _kitScale{0.02};
    PluggedQSICamera _plugged;
    std::unique_ptr<QSICameraDriver> _driver;
    std::shared_ptr<QKCamera> _camera;
};

// One family: one row of its frame on the wire, its exposure (read out by the
// exposure job itself) and its rig.
struct FrameFamily {
    const char *family;
    int rowBytes;
    double exposure;
    std::function<std::unique_ptr<FrameRig>()> rig;
};

template <class Driver> FrameFamily fx2Family(const char *family, AtikPersonality personality) {
    return FrameFamily{family, 128, 0.5, [personality] {
                           return std::make_unique<USBFrameRig<Driver, AtikFX2Emulator>>(
                               [personality] { return std::make_shared<AtikFX2Emulator>(personality); }, 6,
                               binnedPattern(0, 0, 64, 48, 1, 1));
                       }};
}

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
    void TearDown() override {
        rig.reset();
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(sanitizerBound(20000) / 1000.0));
    }

    qsizetype errors() const { return recorder.events().filter(QStringLiteral(" error 1 ")).size(); }
    std::vector<std::shared_ptr<FITSImage>> frames() const {
        std::vector<std::shared_ptr<FITSImage>> frames;
        for (const std::shared_ptr<FITSImage> &image : recorder.images())
            if (image)
                frames.push_back(image);
        return frames;
    }
    // Exposes once and waits for its end: a frame or a failure.
    bool expose(QKCamera &camera, double seconds) {
        const size_t before = frames().size();
        const qsizetype failures = errors();
        camera.startExposureDarkPreview(seconds, false, false);
        const bool ended = waitUntil([&] { return frames().size() > before || errors() > failures; });
        rig->exposed();
        return ended;
    }

    AtikMakerDataSetting makerData;
    USBRecorder recorder;
    std::unique_ptr<FrameRig> rig;
};

TEST_P(FrameLengths, NoFrameIsDeliveredWrongAndTheNextHonestOneIsRight) {
    const FrameLengthCase c = GetParam();
    // A frame one row short waits out its transfer's time-out, a few seconds: the row never comes,
    // so the time-out is certain and is lowered with the rest. Every answer the camera does give
    // is queued when asked for, on the clock the time-outs run on, before the read that waits for
    // it starts: a lowered time-out cannot run out before it.
    TimeScale fast(0.02);
    LimitScale quick(0.02);
    rig = c.family.rig();
    std::shared_ptr<QKCamera> camera = rig->plug(recorder, c.fault == Fault::JunkAfterReply);
    ASSERT_TRUE(camera);
    const QString name = camera->name();
    camera->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return recorder.events().contains(name + " connected 1"); }))
        << recorder.events().join(" | ").toStdString();

    ASSERT_TRUE(expose(*camera, c.family.exposure));
    ASSERT_EQ(frames().size(), 1u) << recorder.events().join(" | ").toStdString();
    EXPECT_TRUE(rig->right(*frames().back()));

    // The faulty camera: two exposures, so a surplus left behind by the first would shift the second.
    switch (c.fault) {
    case Fault::RowTooMany:
        rig->extraRows(1);
        break;
    case Fault::RowTooFew:
        rig->extraRows(-1);
        break;
    case Fault::JunkAfterReply:
        rig->junk();
        break;
    }
    for (int n = 0; n < 2; ++n) {
        const size_t before = frames().size();
        ASSERT_TRUE(expose(*camera, c.family.exposure)) << n;
        // A frame delivered from the faulty camera is still the sensor's.
        if (frames().size() > before) {
            EXPECT_TRUE(rig->right(*frames().back())) << n;
        }
    }
    if (c.fault != Fault::JunkAfterReply) {
        // Neither frame is delivered; each failure says in words what the camera did.
        EXPECT_EQ(frames().size(), 1u);
        const QString text =
            QStringLiteral("%1 error 1 Failed to read pixels: the camera sent %2 bytes %3 than the frame")
                .arg(name, QLocale(QLocale::English).toString(c.family.rowBytes),
                     c.fault == Fault::RowTooMany ? QStringLiteral("more") : QStringLiteral("fewer"));
        EXPECT_EQ(recorder.events().count(text), 2) << recorder.events().join(" | ").toStdString();
        // The failure alone ends each exposure: a frame-less report before it would have the panel
        // say "Aborted" though nobody aborted.
        EXPECT_FALSE(recorder.events().contains(name + " no image"))
            << recorder.events().join(" | ").toStdString();
    }

    // Honest again: the next frame is the sensor's, not the remains of the faulty ones.
    rig->extraRows(0);
    const size_t before = frames().size();
    ASSERT_TRUE(expose(*camera, c.family.exposure));
    ASSERT_EQ(frames().size(), before + 1) << recorder.events().join(" | ").toStdString();
    EXPECT_TRUE(rig->right(*frames().back()));
    camera->disconnect();
}

std::vector<FrameLengthCase> frameLengthCases() {
    std::vector<FrameLengthCase> cases;
    const FrameFamily families[] = {
        {"SX", 128, 0.5,
         [] {
             return std::make_unique<USBFrameRig<SXCameraDriver, SXCameraEmulator>>(
                 [] { return std::make_shared<SXCameraEmulator>(); }, 1, binnedPattern(0, 0, 64, 48, 1, 1));
         }},
        fx2Family<IC24CameraDriver>("IC24", AtikPersonality::IC24),
        fx2Family<SciCameraDriver>("Sci", AtikPersonality::Sci),
        fx2Family<LFCameraDriver>("LF", AtikPersonality::LF),
        fx2Family<QuickerCameraDriver>("Quicker", AtikPersonality::Quicker),
        {"GP", 1280, 0.1,
         [] {
             return std::make_unique<USBFrameRig<GPCameraDriver, AtikGPEmulator>>(
                 [] { return std::make_shared<AtikGPEmulator>(); }, 1, AtikGPEmulator::expected(1));
         }},
        // 64 columns of 2 bytes.
        {"QSI", 128, 0.1, [] { return std::make_unique<QSIFrameRig>(); }},
    };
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
