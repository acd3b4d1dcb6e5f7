// The INDI-backed camera, focuser and filter wheel, each driven by scripted item definitions and
// updates of one INDI device on a recording writer: what they learn, what they send and what they
// report. Their panels are the recorders of the simulator tests.

#include "../simulators/SimulatorRecorders.h"
#include "INDIDeviceBench.h"
#include "QBTestSupport.h"

#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIBLOBFile.h"
#include "INDIDriver/INDICamera.h"
#include "INDIDriver/INDIFilterWheel.h"
#include "INDIDriver/INDIFocuser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

// The reports as short texts: "connected true", "remaining 2", "image", "image none", "position none",
// "position 1200", "filter 4", "error <text>", "names", "gain", "temperature -5".
QStringList described(const Recorder &recorder) {
    QStringList lines;
    const auto value = [](const Recorded &r) {
        return r.value ? QString::number(*r.value, 'g', 15) : QStringLiteral("none");
    };
    for (const Recorded &r : recorder.reports()) {
        switch (r.kind) {
        case Report::Connected:
            lines << (r.flag ? QStringLiteral("connected true") : QStringLiteral("connected false"));
            break;
        case Report::Temperature:
            lines << QStringLiteral("temperature ") + value(r);
            break;
        case Report::Remaining:
            lines << QStringLiteral("remaining ") + value(r);
            break;
        case Report::Image:
            lines << (r.image ? QStringLiteral("image") : QStringLiteral("image none"));
            break;
        case Report::Position:
            lines << QStringLiteral("position ") + value(r);
            break;
        case Report::Filter:
            lines << QStringLiteral("filter ") + value(r);
            break;
        case Report::Error:
            lines << QStringLiteral("error ") + r.message;
            break;
        case Report::Other:
            lines << r.message;
            break;
        }
    }
    return lines;
}

// Waits until every main-thread block due within `seconds` of device time from now has run.
void runMainQueueFor(double seconds) {
    bool done = false;
    dispatchMain(seconds, [&done] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
}

// Waits until every main-thread block due within the give-up bound of `seconds` has run.
void runMainQueuePastLimit(double seconds) {
    bool done = false;
    dispatchMainAtLimit(seconds, [&done] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
}

// A small valid FITS file at `path`.
void writeFrame(const QString &path) {
    auto *pixels = static_cast<uint16_t *>(std::malloc(8 * 8 * sizeof(uint16_t)));
    for (int i = 0; i < 64; ++i)
        pixels[i] = uint16_t(100 + i);
    auto image = FITSImage::initWithPixelsWidthHeightGray(8, 8, pixels);
    ASSERT_TRUE(image->saveToReplace(path, true).ok()) << path.toStdString();
}
// A tile-compressed frame (".fits.fz", as indiserver's fpack sends it) of 32 x 32 signed 16-bit
// pixels, written by CFITSIO in tiles of 16 x 16; `pixel(i)` gives the value of pixel i.
void writeCompressedFrame(const QString &path, int algorithm, short (*pixel)(int)) {
    QFile::remove(path);
    fitsfile *f = nullptr;
    int status = 0;
    fits_create_diskfile(&f, path.toUtf8().constData(), &status);
    fits_create_img(f, SHORT_IMG, 0, nullptr, &status);
    long tile[2] = {16, 16};
    fits_set_compression_type(f, algorithm, &status);
    fits_set_tile_dim(f, 2, tile, &status);
    long axes[2] = {32, 32};
    fits_create_img(f, SHORT_IMG, 2, axes, &status);
    std::vector<short> pixels(32 * 32);
    for (int i = 0; i < 32 * 32; ++i)
        pixels[size_t(i)] = pixel(i);
    fits_write_img(f, TSHORT, 1, LONGLONG(pixels.size()), pixels.data(), &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0) << path.toStdString();
}

// The bytes of a file with the first card of `keyword` replaced, or the 4 bytes at `at` of the first
// tile (from the heap's start) set to `value` (big-endian).
void editFile(const QString &path, const QByteArray &keyword, const QByteArray &card) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    const qsizetype at = bytes.indexOf(keyword.leftJustified(8, ' ') + "=");
    ASSERT_GE(at, 0) << keyword.constData();
    bytes.replace(at, 80, card.leftJustified(80, ' '));
    file.seek(0);
    file.write(bytes);
}
} // namespace

// ---------------------------------------------------------------------------------------------------
// Connecting, the same for the three devices

namespace {
template <class Device, class Delegate> struct Kind {
    using DeviceType = Device;
    using DelegateType = Delegate;
};
using CameraKind = Kind<INDICamera, RecordingCameraDelegate>;
using FocuserKind = Kind<INDIFocuser, RecordingFocuserDelegate>;
using WheelKind = Kind<INDIFilterWheel, RecordingFilterWheelDelegate>;

template <class K> class INDIDeviceConnection : public ::testing::Test {
protected:
    DeviceBench bench;
    std::shared_ptr<typename K::DeviceType> device = std::make_shared<typename K::DeviceType>(bench.device);
    typename K::DelegateType panel;
    TimeScale scale{0.05};
    TemporarySettings settings;

    void confirm(const char *item, INDIState state) {
        device->updated(bench.switchItem(QStringLiteral("CONNECTION"), QLatin1String(item), true, state));
    }
};
struct KindNames {
    template <class K> static std::string GetName(int) {
        if constexpr (std::is_same_v<K, CameraKind>)
            return "Camera";
        else if constexpr (std::is_same_v<K, FocuserKind>)
            return "Focuser";
        else
            return "FilterWheel";
    }
};
using Kinds = ::testing::Types<CameraKind, FocuserKind, WheelKind>;
} // namespace
TYPED_TEST_SUITE(INDIDeviceConnection, Kinds, KindNames);

TYPED_TEST(INDIDeviceConnection, ConnectSendsThreeVectorsAndReportsOnlyTheServersConfirmationLater) {
    EXPECT_TRUE(this->device->connect(&this->panel));
    EXPECT_EQ(this->bench.sent(), QStringList({"CONFIG_PROCESS CONFIG_LOAD=On", "CONNECTION CONNECT=On",
                                               "CONFIG_PROCESS CONFIG_LOAD=On"}));
    EXPECT_EQ(this->panel.size(), 0u);

    this->confirm("CONNECT", INDIState::BUSY);
    runMainQueueFor(0.6);
    EXPECT_EQ(this->panel.size(), 0u);

    this->confirm("CONNECT", INDIState::OK);
    EXPECT_EQ(this->panel.size(), 0u) << "the report waits half a second, on the main thread";
    runMainQueueFor(0.6);
    EXPECT_EQ(described(this->panel), QStringList{"connected true"});

    // Another client disconnects the device: the panel hears it, stays the delegate and hears the
    // next connection too.
    this->confirm("DISCONNECT", INDIState::OK);
    this->confirm("CONNECT", INDIState::OK);
    runMainQueueFor(0.6);
    EXPECT_EQ(described(this->panel), QStringList({"connected true", "connected false", "connected true"}));
}

TYPED_TEST(INDIDeviceConnection, DisconnectReportsOnceAndDropsADelayedConnectedReport) {
    this->device->connect(&this->panel);
    this->confirm("CONNECT", INDIState::OK);
    this->bench.clear();
    this->device->disconnect();
    EXPECT_EQ(this->bench.sent(), QStringList{"CONNECTION DISCONNECT=On"});
    this->confirm("DISCONNECT", INDIState::OK);
    runMainQueueFor(0.6);
    EXPECT_EQ(described(this->panel), QStringList{"connected false"})
        << "the confirmation before the disconnect must not reach the panel after it";

    // Connected again before the old confirmation's report is due: only the new one counts.
    this->device->connect(&this->panel);
    this->confirm("CONNECT", INDIState::OK);
    this->device->disconnect();
    this->device->connect(&this->panel);
    runMainQueueFor(0.6);
    EXPECT_EQ(described(this->panel), QStringList({"connected false", "connected false"}));
}

// A driver says its disconnection in Idle (the CCD simulator does), which the device took for no
// word: its panel waited on. One said while a connect waits for its answer belongs to the connection
// before and is passed over; one in Alert is a connect that failed. The server confirming anew for
// another panel's connect is no second "connected".
TYPED_TEST(INDIDeviceConnection, ADisconnectionIsHeardInIdleOnceConnectedAndAFailedConnectInAlert) {
    this->device->connect(&this->panel);
    this->confirm("DISCONNECT", INDIState::IDLE);
    runMainQueueFor(0.1);
    EXPECT_EQ(this->panel.size(), 0u);
    this->confirm("CONNECT", INDIState::OK);
    runMainQueueFor(0.6);
    this->confirm("CONNECT", INDIState::OK);
    runMainQueueFor(0.6);
    EXPECT_EQ(described(this->panel), QStringList{"connected true"});

    this->confirm("DISCONNECT", INDIState::IDLE);
    this->confirm("DISCONNECT", INDIState::IDLE);
    EXPECT_EQ(described(this->panel), QStringList({"connected true", "connected false"}));

    this->device->connect(&this->panel);
    this->confirm("DISCONNECT", INDIState::ALERT);
    EXPECT_EQ(described(this->panel), QStringList({"connected true", "connected false", "connected false"}));
}

// A camera and a filter wheel that are one device of the server: the panel that lets go leaves it
// connected for the other (a wheel switched away disconnected the camera under a running batch),
// and the last one disconnects it, in either order.
TEST(INDIDeviceHolders, TheDeviceIsDisconnectedOnlyWhenNoPanelHoldsIt) {
    TemporarySettings settings;
    for (const bool wheelFirst : {true, false}) {
        SCOPED_TRACE(wheelFirst ? "the wheel lets go first" : "the camera lets go first");
        DeviceBench bench;
        const auto camera = std::make_shared<INDICamera>(bench.device);
        const auto wheel = std::make_shared<INDIFilterWheel>(bench.device);
        RecordingCameraDelegate cameraPanel;
        RecordingFilterWheelDelegate wheelPanel;
        camera->connect(&cameraPanel);
        wheel->connect(&wheelPanel);
        EXPECT_EQ(bench.sent().filter("CONNECTION"),
                  QStringList({"CONNECTION CONNECT=On", "CONNECTION CONNECT=On"}));
        bench.clear();
        const auto letGo = [&](bool ofWheel) {
            if (ofWheel)
                wheel->disconnect();
            else
                camera->disconnect();
        };
        letGo(wheelFirst);
        letGo(wheelFirst); // a panel that lets go twice counts once
        EXPECT_EQ(bench.sent(), QStringList());
        letGo(!wheelFirst);
        EXPECT_EQ(bench.sent(), QStringList{"CONNECTION DISCONNECT=On"});
    }
}

// ---------------------------------------------------------------------------------------------------
// Camera: what it learns from definitions and updates

class INDICameraTest : public ::testing::Test {
protected:
    explicit INDICameraTest(bool local = false) : bench(QStringLiteral("CCD"), local) {}
    void define(const std::shared_ptr<INDIItem> &item) { camera->defined(item); }
    void update(const std::shared_ptr<INDIItem> &item) { camera->updated(item); }
    void defineNumber(const char *property, const char *item, double value, double min = 0, double max = 0) {
        define(bench.number(QLatin1String(property), QLatin1String(item), value, min, max));
    }
    void connectCamera() {
        camera->connect(&panel);
        bench.clear();
    }
    static QString binningsText(const QList<QKBinning> &binnings) {
        QStringList parts;
        for (const QKBinning &b : binnings)
            parts << QStringLiteral("%1x%2").arg(b.horizontal).arg(b.vertical);
        return parts.join(QLatin1Char(' '));
    }

    TemporarySettings settings;
    DeviceBench bench;
    std::shared_ptr<INDICamera> camera = std::make_shared<INDICamera>(bench.device);
    RecordingCameraDelegate panel;
};

TEST_F(INDICameraTest, IsTheINDIDeviceByItsAliasAndName) {
    EXPECT_EQ(camera->name(), QStringLiteral("CCD [example.org]"));
    EXPECT_EQ(camera->baseName(), QStringLiteral("CCD"));
    EXPECT_TRUE(camera->isINDI());
    EXPECT_TRUE(camera->canSubframe());
}

TEST_F(INDICameraTest, BinningsNeedBothAxes) {
    struct Case {
        double hor, ver;
        const char *binnings;
    };
    for (const Case &c :
         {Case{4, 4, "1x1 2x2 4x4"}, Case{3, 3, "1x1 2x2"}, Case{4, 2, "1x1 2x2"}, Case{8, 1, "1x1"},
          Case{notANumber, 4, "1x1"}, Case{infinite, infinite, "1x1 2x2 4x4"}}) {
        auto fresh = std::make_shared<INDICamera>(bench.device);
        fresh->defined(bench.number("CCD_BINNING", "HOR_BIN", 1, 1, c.hor));
        EXPECT_EQ(binningsText(fresh->binnings()), QStringLiteral("1x1")) << "one axis is not enough";
        fresh->defined(bench.number("CCD_BINNING", "VER_BIN", 1, 1, c.ver));
        EXPECT_EQ(binningsText(fresh->binnings()), QLatin1String(c.binnings)) << c.hor << "x" << c.ver;
    }
}

TEST_F(INDICameraTest, BinningReadsTheServersWhileTheNextExposureSendsTheRequested) {
    defineNumber("CCD_BINNING", "HOR_BIN", 2, 1, 4);
    defineNumber("CCD_BINNING", "VER_BIN", 1, 1, 4);
    EXPECT_EQ(camera->binning().horizontal, 2);
    update(bench.numberUpdate("CCD_BINNING", "HOR_BIN", 4, INDIState::OK)); // another client's change
    EXPECT_EQ(camera->binning().horizontal, 4);
    camera->startExposureDarkPreview(1, false, false);
    EXPECT_TRUE(bench.sent().contains("CCD_BINNING HOR_BIN=2 VER_BIN=1"))
        << bench.sent().join(" | ").toStdString();
    bench.clear();
    camera->setBinning({2, 2});
    EXPECT_EQ(bench.sent(), QStringList{"CCD_BINNING HOR_BIN=2 VER_BIN=2"});
    EXPECT_EQ(camera->binning().horizontal, 4);
}

TEST_F(INDICameraTest, FramesAreTurnedBetweenTheServersAxisAndOurs) {
    defineNumber("CCD_INFO", "CCD_MAX_X", 1280);
    defineNumber("CCD_INFO", "CCD_MAX_Y", 1024);
    defineNumber("CCD_INFO", "CCD_PIXEL_SIZE_X", 5.2);
    EXPECT_EQ(camera->resolution().width, 1280);
    EXPECT_DOUBLE_EQ(camera->pixelSize().width, 5.2);
    QKFrame f = camera->frame();
    EXPECT_EQ((std::vector<int64_t>{f.left, f.top, f.width, f.height}),
              (std::vector<int64_t>{0, 0, 1280, 1024}));

    for (const auto &[item, value] :
         {std::pair{"X", 100.0}, {"Y", 200.0}, {"WIDTH", 300.0}, {"HEIGHT", 400.0}})
        defineNumber("CCD_FRAME", item, value);
    f = camera->frame();
    EXPECT_EQ((std::vector<int64_t>{f.left, f.top, f.width, f.height}),
              (std::vector<int64_t>{100, 424, 300, 400}));

    camera->setFrame({100, 50, 200, 100});
    EXPECT_EQ(bench.sent(), QStringList{"CCD_FRAME HEIGHT=100 WIDTH=200 X=100 Y=874"});
    EXPECT_EQ(camera->frame().width, 300) << "the getter keeps the server's frame";

    update(bench.numberUpdate("CCD_INFO", "CCD_MAX_X", 640, INDIState::OK));
    EXPECT_EQ(camera->resolution().width, 640);
    EXPECT_EQ(camera->frame().width, 640);
}

// A camera that changes its binning or sensor mode reports a new sensor size, in an update or a
// new definition: the exposures kept asking for the size first reported. The whole sensor follows
// the sensor; a subframe the user chose stays while it fits (the server's Y runs from the other edge,
// so a kept subframe's Y follows the new height). The pixel size, defined as 0 by some drivers,
// comes from updates too.
TEST_F(INDICameraTest, TheRequestedFrameFollowsTheSensorSize) {
    struct Case {
        const char *what;
        bool redefined;
        std::optional<QKFrame> chosen;
        double width, height;
        const char *sent;
    };
    const Case cases[] = {
        {"an update, no frame chosen", false, std::nullopt, 3000, 2000, "HEIGHT=2000 WIDTH=3000 X=0 Y=0"},
        {"a new definition, no frame chosen", true, std::nullopt, 3000, 2000,
         "HEIGHT=2000 WIDTH=3000 X=0 Y=0"},
        {"an update, the whole sensor chosen", false, QKFrame{0, 0, 1280, 1024}, 3000, 2000,
         "HEIGHT=2000 WIDTH=3000 X=0 Y=0"},
        {"an update, a subframe that fits", false, QKFrame{100, 50, 200, 100}, 3000, 2000,
         "HEIGHT=100 WIDTH=200 X=100 Y=1850"},
        {"a new definition, a smaller sensor the subframe fits", true, QKFrame{100, 50, 200, 100}, 640, 480,
         "HEIGHT=100 WIDTH=200 X=100 Y=330"},
        {"an update, a subframe too wide for the new sensor", false, QKFrame{1000, 50, 200, 100}, 640, 480,
         "HEIGHT=480 WIDTH=640 X=0 Y=0"},
        {"a new definition, a subframe too high for the new sensor", true, QKFrame{0, 400, 200, 100}, 640,
         480, "HEIGHT=480 WIDTH=640 X=0 Y=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceBench server(QStringLiteral("CCD"));
        const auto subject = std::make_shared<INDICamera>(server.device);
        subject->defined(server.number("CCD_INFO", "CCD_MAX_X", 1280));
        subject->defined(server.number("CCD_INFO", "CCD_MAX_Y", 1024));
        subject->defined(server.number("CCD_INFO", "CCD_PIXEL_SIZE_X", 0));
        subject->defined(server.number("CCD_INFO", "CCD_PIXEL_SIZE_Y", 0));
        if (c.chosen)
            subject->setFrame(*c.chosen);
        for (const auto &[item, value] : {std::pair{"CCD_MAX_X", c.width},
                                          {"CCD_MAX_Y", c.height},
                                          {"CCD_PIXEL_SIZE_X", 5.2},
                                          {"CCD_PIXEL_SIZE_Y", 3.8}}) {
            if (c.redefined)
                subject->defined(server.number("CCD_INFO", QLatin1String(item), value));
            else
                subject->updated(server.numberUpdate("CCD_INFO", QLatin1String(item), value, INDIState::OK));
        }
        EXPECT_EQ(subject->resolution().width, int64_t(c.width));
        EXPECT_DOUBLE_EQ(subject->pixelSize().width, 5.2);
        EXPECT_DOUBLE_EQ(subject->pixelSize().height, 3.8);
        server.clear();
        subject->startExposureDarkPreview(1, false, false);
        EXPECT_EQ(server.sent().filter(QStringLiteral("CCD_FRAME ")),
                  QStringList{QStringLiteral("CCD_FRAME ") + QLatin1String(c.sent)});
    }
}

TEST_F(INDICameraTest, AnExposureNeverAsksForAnEmptyFrame) {
    // The server reports its frame before its sensor: the frame read is the server's, the frame
    // asked for is the full sensor until the panel sets one.
    for (const auto &[item, value] : {std::pair{"X", 0.0}, {"Y", 0.0}, {"WIDTH", 640.0}, {"HEIGHT", 480.0}})
        defineNumber("CCD_FRAME", item, value);
    defineNumber("CCD_INFO", "CCD_MAX_X", 1280);
    defineNumber("CCD_INFO", "CCD_MAX_Y", 1024);
    EXPECT_EQ(camera->frame().width, 640);
    EXPECT_EQ(camera->frame().top, 1024 - 480);
    camera->startExposureDarkPreview(1, false, false);
    EXPECT_TRUE(bench.sent().contains("CCD_FRAME HEIGHT=1024 WIDTH=1280 X=0 Y=0"))
        << bench.sent().join(" | ").toStdString();
}

TEST_F(INDICameraTest, NumbersBeyondAnIntegerAreHeldNotCast) {
    struct Case {
        double value;
        int64_t expected;
    };
    for (const Case &c : {Case{notANumber, 0}, Case{infinite, std::numeric_limits<int64_t>::max()},
                          Case{-infinite, std::numeric_limits<int64_t>::min()},
                          Case{1e30, std::numeric_limits<int64_t>::max()}, Case{2.9, 2}, Case{-2.9, -2}}) {
        update(bench.numberUpdate("CCD_FRAME", "WIDTH", c.value, INDIState::OK));
        EXPECT_EQ(camera->frame().width, c.expected) << c.value;
    }
}

TEST_F(INDICameraTest, CoolerControlComesFromAWritableTemperatureOrTheCoolerSwitches) {
    define(bench.number("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", 20, -50, 50, INDIState::IDLE,
                        INDIPermission::RO));
    EXPECT_FALSE(camera->hasCooler());
    camera->setCooler(-10);
    EXPECT_TRUE(bench.sent().isEmpty());
    camera->setCoolerOff();
    EXPECT_EQ(bench.sent(), QStringList{"CCD_COOLER COOLER_OFF=On"});
    bench.clear();

    define(bench.number("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", 20, -50, 50, INDIState::IDLE,
                        INDIPermission::RW));
    EXPECT_TRUE(camera->hasCooler());
    camera->setCooler(-10);
    EXPECT_EQ(bench.sent(), QStringList({"CCD_COOLER COOLER_ON=On", "COOLER_CONNECTION CONNECT_COOLER=On",
                                         "CCD_TEMPERATURE CCD_TEMPERATURE_VALUE=-10"}));

    connectCamera();
    update(bench.numberUpdate("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", -4.5, INDIState::BUSY));
    EXPECT_EQ(described(panel), QStringList{"temperature -4.5"});
    EXPECT_EQ(camera->temperature(), -4.5);
}

TEST_F(INDICameraTest, GainIsLearntOnlyWhileConnectedAndSettingItStoresNothing) {
    defineNumber("CCD_GAIN", "GAIN", 100, 0, 300);
    EXPECT_EQ(camera->gain(), 0) << "a definition before connecting is lost";
    connectCamera();
    defineNumber("CCD_GAIN", "GAIN", 100, 0, 300);
    defineNumber("CCD_GAMMA", "GAMMA", 1.5, 1, 3);
    EXPECT_EQ(camera->gain(), 100);
    EXPECT_EQ(camera->gamma(), 1.5);
    EXPECT_EQ(described(panel), QStringList({"gain", "gamma"}));
    camera->setGain(200);
    EXPECT_EQ(bench.sent(), QStringList{"CCD_GAIN GAIN=200"});
    EXPECT_EQ(camera->gain(), 100);
}

// ---------------------------------------------------------------------------------------------------
// Camera: exposures

class INDICameraLocalTest : public INDICameraTest {
protected:
    INDICameraLocalTest() : INDICameraTest(true) {}
    void offerLocalUpload() { define(bench.switchItem("UPLOAD_MODE", "UPLOAD_LOCAL", false)); }
    // Starts a local-mode exposure and answers with a file at `path` in state Ok.
    void serverWrote(const QString &path) {
        update(bench.text("CCD_FILE_PATH", "FILE_PATH", path, INDIState::OK));
    }
};

TEST_F(INDICameraLocalTest, StartSendsTheUploadModeOnlyForADeviceOfThisComputer) {
    const QStringList last5 = {"CCD_COMPRESSION", "CCD_FRAME_TYPE", "CCD_FRAME", "CCD_BINNING",
                               "CCD_EXPOSURE"};
    offerLocalUpload();
    defineNumber("CCD_INFO", "CCD_MAX_X", 1280);
    defineNumber("CCD_INFO", "CCD_MAX_Y", 1024);
    define(bench.switchItem("CCD_COMPRESSION", "INDI_ENABLED", false));
    define(bench.switchItem("CCD_COMPRESSION", "INDI_DISABLED", true));
    camera->startExposureDarkPreview(2.5, false, true);
    EXPECT_EQ(bench.sentProperties(), QStringList({"UPLOAD_MODE", "UPLOAD_SETTINGS"}) + last5);
    const QStringList sent = bench.sent();
    EXPECT_EQ(sent[0], "UPLOAD_MODE UPLOAD_LOCAL=On");
    EXPECT_EQ(sent[1], "UPLOAD_SETTINGS UPLOAD_DIR=" + INDICamera::uploadFolder() +
                           " UPLOAD_PREFIX=" + camera->uploadPrefix());
    EXPECT_EQ(sent[3], "CCD_FRAME_TYPE FRAME_LIGHT=On");
    EXPECT_EQ(sent[6], "CCD_EXPOSURE CCD_EXPOSURE_VALUE=2.5");

    bench.clear();
    standardDefaults().setBoolForKey(false, "useINDILocalUploadMode");
    camera->startExposureDarkPreview(1, true, false);
    EXPECT_EQ(bench.sentProperties(), QStringList{"UPLOAD_MODE"} + last5);
    EXPECT_EQ(bench.sent()[0], "UPLOAD_MODE UPLOAD_CLIENT=On");
    EXPECT_EQ(bench.sent()[2], "CCD_FRAME_TYPE FRAME_DARK=On");

    DeviceBench remote(QStringLiteral("CCD"), false);
    auto far = std::make_shared<INDICamera>(remote.device);
    far->defined(remote.number("CCD_INFO", "CCD_MAX_X", 1280));
    far->defined(remote.number("CCD_INFO", "CCD_MAX_Y", 1024));
    far->defined(remote.switchItem("UPLOAD_MODE", "UPLOAD_LOCAL", false));
    far->defined(remote.switchItem("CCD_COMPRESSION", "INDI_DISABLED", false));
    far->startExposureDarkPreview(1, false, false);
    EXPECT_EQ(remote.sentProperties(), last5);
}

// Compression is turned off with the switch the server defined for it (current drivers:
// INDI_ENABLED / INDI_DISABLED; older ones CCD_COMPRESS / CCD_RAW); a server without the property is
// sent no compression request at all.
TEST_F(INDICameraTest, CompressionIsTurnedOffOnlyWithASwitchTheServerDefined) {
    const struct {
        QStringList defined;
        QStringList sent;
    } cases[] = {
        {{}, {}},
        {{"INDI_ENABLED", "INDI_DISABLED"}, {"CCD_COMPRESSION INDI_DISABLED=On"}},
        {{"CCD_COMPRESS", "CCD_RAW"}, {"CCD_COMPRESSION CCD_RAW=On"}},
        {{"SOMETHING_ELSE"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.defined.join(u' ').toStdString());
        DeviceBench server(QStringLiteral("CCD"));
        auto fresh = std::make_shared<INDICamera>(server.device);
        for (const QString &name : c.defined)
            fresh->defined(server.switchItem("CCD_COMPRESSION", name, false));
        fresh->startExposureDarkPreview(1, false, false);
        EXPECT_EQ(server.sent().filter(QRegularExpression("^CCD_COMPRESSION ")), c.sent);
    }
}

namespace {
// A socket listening on a loopback port, owned by user `uid` (a child process that took that user
// and listens until the object goes), as a server run by a service account would hold it.
class ListenerOfUser {
public:
    explicit ListenerOfUser(int uid) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            // Only system calls in the child of a threaded process.
            ::close(ready[0]);
            ::close(hold[1]);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(1);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
                ::listen(fd, 1) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
                ::_exit(1);
            const uint16_t port = ntohs(address.sin_port);
            if (::write(ready[1], &port, sizeof port) != sizeof port)
                ::_exit(1);
            char byte;
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        uint16_t port = 0;
        if (child_ > 0 && ::read(ready[0], &port, sizeof port) == sizeof port)
            port_ = port;
        ::close(ready[0]);
    }
    ~ListenerOfUser() {
        if (hold_ >= 0)
            ::close(hold_);
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t child_ = -1;
    int hold_ = -1;
    int port_ = 0;
};
} // namespace

// The upload folder is private to this user: a server of this computer that runs as another user
// (its listening socket is that user's) is asked for client upload, and the panel is told once.
TEST(INDICameraUploadMode, AServerOfAnotherUserSendsItsFramesOverTheConnection) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    TemporarySettings settings;
    ListenerOfUser other(65534);
    ASSERT_GT(other.port(), 0);
    DeviceBench bench(QStringLiteral("CCD"), true, other.port());
    auto camera = std::make_shared<INDICamera>(bench.device);
    RecordingCameraDelegate panel;
    camera->connect(&panel);
    camera->defined(bench.switchItem("UPLOAD_MODE", "UPLOAD_LOCAL", false));
    bench.clear();
    camera->startExposureDarkPreview(1, false, false);
    camera->startExposureDarkPreview(1, false, false);
    EXPECT_EQ(bench.sent().filter(QRegularExpression("^UPLOAD_")),
              QStringList({"UPLOAD_MODE UPLOAD_CLIENT=On", "UPLOAD_MODE UPLOAD_CLIENT=On"}));
    ASSERT_EQ(panel.count(Report::Error), 1u);
    EXPECT_FALSE(panel.reports(Report::Error)[0].flag) << "a notice, not a failure";
    EXPECT_TRUE(panel.reports(Report::Error)[0].message.contains("another user"));

    // A server of our own user writes into the folder as before.
    ListenerOfUser ours(static_cast<int>(::getuid()));
    DeviceBench own(QStringLiteral("CCD"), true, ours.port());
    auto local = std::make_shared<INDICamera>(own.device);
    local->defined(own.switchItem("UPLOAD_MODE", "UPLOAD_LOCAL", false));
    local->startExposureDarkPreview(1, false, false);
    EXPECT_EQ(own.sent().filter(QRegularExpression("^UPLOAD_MODE")),
              QStringList{"UPLOAD_MODE UPLOAD_LOCAL=On"});
}

TEST_F(INDICameraLocalTest, UploadPrefixIsOneCountedNamePerCamera) {
    auto other = std::make_shared<INDICamera>(bench.device);
    EXPECT_NE(camera->uploadPrefix(), other->uploadPrefix());
    EXPECT_TRUE(QRegularExpression("^qb[0-9]+-[0-9]+_$").match(camera->uploadPrefix()).hasMatch())
        << camera->uploadPrefix().toStdString();
    EXPECT_EQ(camera->uploadPrefix(), camera->uploadPrefix());
}

TEST_F(INDICameraLocalTest, RemainingTimeWhileBusyAndAFailureWhenTheServerGivesUp) {
    connectCamera();
    camera->startExposureDarkPreview(2, false, false);
    update(bench.numberUpdate("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 2, INDIState::BUSY));
    update(bench.numberUpdate("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 1, INDIState::BUSY));
    update(bench.numberUpdate("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0, INDIState::OK));
    EXPECT_EQ(described(panel), QStringList({"remaining 2", "remaining 1"}));
    panel.clear();
    update(bench.numberUpdate("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0, INDIState::ALERT));
    ASSERT_EQ(panel.count(Report::Error), 1u);
    EXPECT_TRUE(panel.reports(Report::Error)[0].flag) << "an error ends the batch";
}

TEST_F(INDICameraLocalTest, FrameAsABlobIsReportedThenDeleted) {
    connectCamera();
    camera->startExposureDarkPreview(1, false, false); // the frames answer it
    const QString path = INDIBLOBFile::folder() + "/CCD.fits";
    writeFrame(path);
    update(bench.blob("CCD1", "CCD1", path));
    EXPECT_EQ(described(panel), QStringList{"image"});
    EXPECT_EQ(panel.reports(Report::Image)[0].image->pixelsWide(), 8);
    EXPECT_FALSE(QFile::exists(path));
    update(bench.blob("CCD1", "CCD1", path));         // gone now
    update(bench.blob("CCD1", "CCD1", std::nullopt)); // could not be stored
    EXPECT_EQ(described(panel), QStringList({"image", "image none", "image none"}));
}

// A server's damaged ".fits.fz" frame is a refused frame (the camera reports no image, the program
// lives) and the next frame goes on: a Rice block size of 0 (CFITSIO divided by it when it moved to
// the image), an HCOMPRESS tile whose header gives other sizes than the tile's (CFITSIO wrote past its
// buffer), and a frame whose decoder program dies (a stand-in that crashes); then a sound frame with
// negative pixels gives its pixels (negatives as 0), as the uncompressed frame would.
TEST_F(INDICameraLocalTest, ADamagedCompressedFrameIsRefusedAndTheNextFrameGoesOn) {
    connectCamera();
    camera->startExposureDarkPreview(1, false, false); // the frames answer it
    const QString path = INDIBLOBFile::folder() + "/CCD.fits.fz";
    const auto ramp = [](int i) { return short(i % 200 - 100); };

    writeCompressedFrame(path, RICE_1, ramp);
    editFile(path, "ZVAL1", "ZVAL1   =                    0 / blocksize");
    update(bench.blob("CCD1", "CCD1", path));

    writeCompressedFrame(path, HCOMPRESS_1, ramp);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        // The first tile is the first HCOMPRESS stream (magic DD 99) in the heap: nx and ny follow.
        const qsizetype at = bytes.indexOf(QByteArray("\xDD\x99", 2), 2880 * 2);
        ASSERT_GT(at, 0);
        const char sizes[8] = {0, 0, 0x40, 0, 0, 0, 0x40, 0}; // 16384 x 16384
        bytes.replace(at + 2, 8, QByteArray(sizes, 8));
        file.seek(0);
        file.write(bytes);
    }
    update(bench.blob("CCD1", "CCD1", path));

    writeCompressedFrame(path, GZIP_1, ramp);
    const QString crasher = QDir::temp().filePath("crashing-decoder");
    {
        QFile script(crasher);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nkill -SEGV $$\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("QB_FITS_DECODER", crasher.toLocal8Bit());
    update(bench.blob("CCD1", "CCD1", path));
    qunsetenv("QB_FITS_DECODER");
    QFile::remove(crasher);

    writeCompressedFrame(path, RICE_1, ramp);
    update(bench.blob("CCD1", "CCD1", path));
    const auto images = panel.reports(Report::Image);
    ASSERT_EQ(images.size(), 4u) << described(panel).join(", ").toStdString();
    // A refused frame has no pixels: no image, or (a refused extension) the file's empty primary HDU.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(!images[i].image || !images[i].image->hasPlanes()) << "frame " << i;
    const std::shared_ptr<FITSImage> image = images[3].image;
    ASSERT_TRUE(image && image->gray());
    ASSERT_EQ(image->pixelsWide(), 32);
    ASSERT_EQ(image->pixelsHigh(), 32);
    for (int i = 0; i < 32 * 32; ++i)
        ASSERT_EQ(image->gray()[i], uint16_t(std::max(0, int(ramp(i))))) << "pixel " << i;
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(INDICameraLocalTest, ServersFileIsTakenOnlyWhenWeAskedForItThere) {
    offerLocalUpload();
    connectCamera();
    const QString folder = INDICamera::uploadFolder();
    ASSERT_FALSE(folder.isEmpty());
    const QString ours = folder + "/" + camera->uploadPrefix() + "001.fits";
    writeFrame(ours);

    // A client-mode start: the server's path is not ours to take.
    standardDefaults().setBoolForKey(false, "useINDILocalUploadMode");
    camera->startExposureDarkPreview(1, false, false);
    serverWrote(ours);
    EXPECT_EQ(panel.size(), 0u);
    EXPECT_TRUE(QFile::exists(ours));

    // Local mode: paths elsewhere, of another prefix, through a link out of the folder, or not in
    // state Ok are left alone; ours is loaded once and deleted.
    standardDefaults().setBoolForKey(true, "useINDILocalUploadMode");
    camera->startExposureDarkPreview(1, false, false);
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(camera->uploadPrefix() + "001.fits");
    writeFrame(outside);
    const QString otherPrefix = folder + "/someone_001.fits";
    writeFrame(otherPrefix);
    const QString link = folder + "/" + camera->uploadPrefix() + "link.fits";
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(outside, link));
    for (const QString &path :
         {outside, otherPrefix, link, folder + "/../" + QDir(folder).dirName() + "/someone_001.fits"})
        serverWrote(path);
    update(bench.text("CCD_FILE_PATH", "FILE_PATH", ours, INDIState::BUSY));
    EXPECT_EQ(panel.size(), 0u);
    for (const QString &path : {outside, otherPrefix, link})
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();

    serverWrote(ours);
    serverWrote(ours);
    EXPECT_EQ(described(panel), QStringList{"image"});
    EXPECT_FALSE(QFile::exists(ours));
    QFile::remove(otherPrefix);
    QFile::remove(link);
}

// A driver chained from another computer writes the frame there: the path it names is not on this
// computer. The device takes frames over the connection from then on, says so once, and the
// exposure is taken again that way.
TEST_F(INDICameraLocalTest, AFrameNotOnThisComputerTurnsTheDeviceToClientUpload) {
    offerLocalUpload();
    defineNumber("CCD_INFO", "CCD_MAX_X", 64);
    defineNumber("CCD_INFO", "CCD_MAX_Y", 48);
    connectCamera();
    camera->startExposureDarkPreview(3, true, false);
    bench.clear();
    serverWrote(INDICamera::uploadFolder() + "/" + camera->uploadPrefix() + "elsewhere.fits");
    EXPECT_EQ(bench.sent().filter(QRegularExpression("^(UPLOAD_|CCD_EXPOSURE|CCD_FRAME_TYPE)")),
              QStringList({"UPLOAD_MODE UPLOAD_CLIENT=On", "CCD_FRAME_TYPE FRAME_DARK=On",
                           "CCD_EXPOSURE CCD_EXPOSURE_VALUE=3"}));
    ASSERT_EQ(panel.count(Report::Error), 1u);
    EXPECT_FALSE(panel.reports(Report::Error)[0].flag) << "a notice, not a failure";
    EXPECT_TRUE(panel.reports(Report::Error)[0].message.contains("over the connection"));

    // The next exposure goes over the connection at once; a failure now is a failure.
    bench.clear();
    camera->startExposureDarkPreview(1, false, false);
    EXPECT_EQ(bench.sent().filter(QRegularExpression("^UPLOAD_")),
              QStringList{"UPLOAD_MODE UPLOAD_CLIENT=On"});
    update(bench.numberUpdate("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0, INDIState::ALERT));
    ASSERT_EQ(panel.count(Report::Error), 2u);
    EXPECT_TRUE(panel.reports(Report::Error)[1].flag);
}

TEST_F(INDICameraLocalTest, AbortEndsWithNoImageThroughTheServerOrAtOnce) {
    connectCamera();
    camera->abortExposure();
    EXPECT_TRUE(bench.sent().isEmpty());
    EXPECT_EQ(described(panel), QStringList{"image none"});

    panel.clear();
    define(bench.switchItem("CCD_ABORT_EXPOSURE", "ABORT", false));
    camera->abortExposure();
    EXPECT_EQ(bench.sent(), QStringList{"CCD_ABORT_EXPOSURE ABORT=On"});
    EXPECT_EQ(panel.size(), 0u);
    update(bench.switchItem("CCD_ABORT_EXPOSURE", "ABORT", true, INDIState::OK));
    EXPECT_EQ(described(panel), QStringList{"image none"});
}

TEST_F(INDICameraLocalTest, AFrameTheServerSentAfterTheAbortIsDroppedAndTheNextExposureGetsItsOwn) {
    connectCamera();
    define(bench.switchItem("CCD_ABORT_EXPOSURE", "ABORT", false));
    const QString path = INDIBLOBFile::folder() + "/CCD.fits";
    // The frame was on its way when the abort went out: it comes before or after the server
    // confirms the abort, and either way the aborted exposure ends with one empty frame.
    for (const bool frameFirst : {true, false}) {
        SCOPED_TRACE(frameFirst ? "frame before the confirmation" : "frame after the confirmation");
        panel.clear();
        camera->startExposureDarkPreview(1, false, false);
        camera->abortExposure();
        writeFrame(path);
        if (frameFirst)
            update(bench.blob("CCD1", "CCD1", path));
        update(bench.switchItem("CCD_ABORT_EXPOSURE", "ABORT", true, INDIState::OK));
        if (!frameFirst)
            update(bench.blob("CCD1", "CCD1", path));
        EXPECT_EQ(described(panel), QStringList{"image none"});
        EXPECT_FALSE(QFile::exists(path)) << "the dropped frame's file is removed";
    }
    panel.clear();
    camera->startExposureDarkPreview(1, false, false);
    writeFrame(path);
    update(bench.blob("CCD1", "CCD1", path));
    EXPECT_EQ(described(panel), QStringList{"image"});
}

// The server goes on with an exposure we asked for before a disconnect: its count-down, its failure
// and its frame, over the connection or written into our folder, reach nobody after the next connect
// (the same panel), and the frame's file is removed. The new connection's exposure gets its own.
TEST_F(INDICameraLocalTest, AnExposureOfAnEndedConnectionReachesNobodyAfterTheNextConnect) {
    offerLocalUpload();
    connectCamera();
    const QString folder = INDICamera::uploadFolder();
    ASSERT_FALSE(folder.isEmpty());
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "written into our folder" : "over the connection");
        standardDefaults().setBoolForKey(local, "useINDILocalUploadMode");
        const QString path =
            local ? folder + "/" + camera->uploadPrefix() + "001.fits" : INDIBLOBFile::folder() + "/CCD.fits";
        camera->startExposureDarkPreview(1, false, false);
        camera->disconnect();
        camera->connect(&panel);
        panel.clear();
        update(bench.numberUpdate("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0.5, INDIState::BUSY));
        writeFrame(path);
        if (local)
            serverWrote(path);
        else
            update(bench.blob("CCD1", "CCD1", path));
        update(bench.numberUpdate("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0, INDIState::ALERT));
        EXPECT_EQ(described(panel), QStringList{});
        EXPECT_FALSE(QFile::exists(path)) << "the dropped frame's file is removed";

        camera->startExposureDarkPreview(1, false, false);
        writeFrame(path);
        if (local)
            serverWrote(path);
        else
            update(bench.blob("CCD1", "CCD1", path));
        EXPECT_EQ(described(panel), QStringList{"image"});
    }
}

// ---------------------------------------------------------------------------------------------------
// Focuser

class INDIFocuserTest : public ::testing::Test {
protected:
    void define(const std::shared_ptr<INDIItem> &item) { focuser->defined(item); }
    void update(const std::shared_ptr<INDIItem> &item) { focuser->updated(item); }
    void connectFocuser() {
        focuser->connect(&panel);
        bench.clear();
    }
    TemporarySettings settings;
    DeviceBench bench{QStringLiteral("Focuser")};
    std::shared_ptr<INDIFocuser> focuser = std::make_shared<INDIFocuser>(bench.device);
    RecordingFocuserDelegate panel;
};

TEST_F(INDIFocuserTest, TypeAndSpeedComeFromTheDefinitions) {
    define(bench.number("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, 0, 5000));
    define(bench.number("ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 0, 0, 100000));
    EXPECT_EQ(focuser->type(), QKFocuserType::Timed);
    EXPECT_EQ(focuser->speed(), 0) << "no range: no speed";
    define(bench.number("FOCUS_SPEED", "FOCUS_SPEED_VALUE", 3, 1, 5));
    EXPECT_DOUBLE_EQ(focuser->speed(), 0.5);
    focuser->setSpeed(0.25);
    focuser->setSpeed(1.5);
    EXPECT_EQ(bench.sent(),
              QStringList({"FOCUS_SPEED FOCUS_SPEED_VALUE=2", "FOCUS_SPEED FOCUS_SPEED_VALUE=7"}));
    define(bench.number("REL_FOCUS_POSITION", "FOCUS_RELATIVE_POSITION", 0, 0, 1000));
    EXPECT_EQ(focuser->type(), QKFocuserType::Stepper);
}

TEST_F(INDIFocuserTest, MovesByAnAmountSendTheDirectionAndThenItsSize) {
    connectFocuser();
    focuser->moveIn(-300);
    focuser->moveOut(250);
    EXPECT_EQ(bench.sent(),
              QStringList({"FOCUS_MOTION FOCUS_INWARD=On", "FOCUS_TIMER FOCUS_TIMER_VALUE=300",
                           "FOCUS_MOTION FOCUS_OUTWARD=On", "FOCUS_TIMER FOCUS_TIMER_VALUE=250"}));
    bench.clear();
    define(bench.number("REL_FOCUS_POSITION", "FOCUS_RELATIVE_POSITION", 0, 0, 1000));
    focuser->moveIn(-300);
    focuser->moveOut(std::numeric_limits<int64_t>::min());
    EXPECT_EQ(bench.sent(),
              QStringList({"FOCUS_MOTION FOCUS_INWARD=On", "REL_FOCUS_POSITION FOCUS_RELATIVE_POSITION=300",
                           "FOCUS_MOTION FOCUS_OUTWARD=On",
                           "REL_FOCUS_POSITION FOCUS_RELATIVE_POSITION=9.22337203685478e+18"}));
    EXPECT_EQ(described(panel),
              QStringList({"position none", "position none", "position none", "position none"}));
}

TEST_F(INDIFocuserTest, ContinuousMoveRunsLegByLegUntilStoppedOrRefused) {
    define(bench.number("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, 0, 5000));
    connectFocuser();
    focuser->moveOut();
    EXPECT_EQ(bench.sent(),
              QStringList({"FOCUS_MOTION FOCUS_OUTWARD=On", "FOCUS_TIMER FOCUS_TIMER_VALUE=5000"}));
    bench.clear();
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 2500, INDIState::BUSY));
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, INDIState::OK));
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, INDIState::IDLE));
    EXPECT_EQ(bench.sent(),
              QStringList({"FOCUS_TIMER FOCUS_TIMER_VALUE=5000", "FOCUS_TIMER FOCUS_TIMER_VALUE=5000"}));
    EXPECT_EQ(described(panel), QStringList({"position none", "position 0", "position none", "position 0",
                                             "position none", "position 0"}));

    // A refused leg is not sent again, however often the server repeats the refusal.
    bench.clear();
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, INDIState::ALERT));
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, INDIState::OK));
    EXPECT_TRUE(bench.sent().isEmpty()) << bench.sent().join(" | ").toStdString();

    focuser->moveIn();
    focuser->stop();
    bench.clear();
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, INDIState::OK));
    EXPECT_TRUE(bench.sent().isEmpty());
}

TEST_F(INDIFocuserTest, PositionIsReadWhenTheFocuserStandsAndOnlyWhileConnected) {
    update(bench.numberUpdate("ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 1200, INDIState::OK));
    EXPECT_EQ(focuser->position(), 0);
    EXPECT_EQ(panel.size(), 0u);
    connectFocuser();
    update(bench.numberUpdate("ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 1200, INDIState::OK));
    update(bench.numberUpdate("ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 1300, INDIState::BUSY));
    update(bench.numberUpdate("ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 2047.6, INDIState::ALERT));
    EXPECT_EQ(focuser->position(), 2047);
    update(bench.numberUpdate("ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", notANumber, INDIState::OK));
    EXPECT_EQ(focuser->position(), 0);
    EXPECT_EQ(described(panel),
              QStringList({"position 1200", "position none", "position 2047", "position 0"}));
    focuser->stop();
    EXPECT_EQ(bench.sent(), QStringList{"FOCUS_ABORT_MOTION ABORT=On"});
}

TEST_F(INDIFocuserTest, ATimedMoveOfAFocuserWithAPositionReportsTheLastPositionTheServerGave) {
    // Each timer report in any state passes on the position the server last gave: the panel shows it.
    connectFocuser();
    define(bench.number("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, 0, 5000));
    define(bench.number("ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 1200, 0, 100000));
    focuser->moveOut(500);
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 250, INDIState::BUSY));
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, INDIState::OK));
    update(bench.numberUpdate("ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 1700, INDIState::OK));
    update(bench.numberUpdate("FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, INDIState::ALERT));
    EXPECT_EQ(described(panel),
              QStringList({"position 1200", "position none", "position 1200", "position none",
                           "position 1200", "position 1700", "position 1700"}));
    EXPECT_EQ(focuser->position(), 1700);
}

// ---------------------------------------------------------------------------------------------------
// Filter wheel

class INDIFilterWheelTest : public ::testing::Test {
protected:
    void define(const std::shared_ptr<INDIItem> &item) { wheel->defined(item); }
    void update(const std::shared_ptr<INDIItem> &item) { wheel->updated(item); }
    void slot(double value, INDIState state) {
        update(bench.numberUpdate("FILTER_SLOT", "FILTER_SLOT_VALUE", value, state));
    }
    void connectWheel() {
        wheel->connect(&panel);
        bench.clear();
    }
    TemporarySettings settings;
    DeviceBench bench{QStringLiteral("Wheel")};
    std::shared_ptr<INDIFilterWheel> wheel = std::make_shared<INDIFilterWheel>(bench.device);
    RecordingFilterWheelDelegate panel;
};

TEST_F(INDIFilterWheelTest, SlotCountAndSlotComeFromTheDefinition) {
    define(bench.number("FILTER_SLOT", "FILTER_SLOT_VALUE", 3, 1, 5));
    EXPECT_EQ(wheel->filterCount(), 5);
    EXPECT_EQ(wheel->filter(), 3);
    EXPECT_EQ(panel.size(), 0u);
    connectWheel();
    define(bench.number("FILTER_SLOT", "FILTER_SLOT_VALUE", 2.9, 1, 1e30));
    EXPECT_EQ(wheel->filter(), 2);
    EXPECT_EQ(wheel->filterCount(), std::numeric_limits<int>::max());
    EXPECT_EQ(described(panel), QStringList{"filter 2"});
}

TEST_F(INDIFilterWheelTest, MovesReportZeroUntilTheSlotAskedForArrives) {
    wheel->setFilter(4);
    EXPECT_TRUE(bench.sent().isEmpty()) << "not connected";
    define(bench.number("FILTER_SLOT", "FILTER_SLOT_VALUE", 3, 1, 5));
    connectWheel();
    wheel->setFilter(3);
    EXPECT_TRUE(bench.sent().isEmpty());
    wheel->setFilter(4);
    EXPECT_EQ(bench.sent(), QStringList{"FILTER_SLOT FILTER_SLOT_VALUE=4"});
    slot(3, INDIState::BUSY);
    slot(4, INDIState::OK);
    wheel->setFilter(8);
    EXPECT_EQ(bench.sent().last(), "FILTER_SLOT FILTER_SLOT_VALUE=8") << "the server judges the slot";
    EXPECT_EQ(described(panel), QStringList({"filter 3", "filter 0", "filter 0", "filter 4", "filter 0"}));
}

// A slot is reached only at rest (Ok, Idle): Busy carries the slot the wheel leaves, one it passes or,
// from some servers, the one asked for from the start, and the wheel still turns; Alert is a failed
// move, whichever slot it carries. A move that ends elsewhere or in Alert is a failure (never 0,
// which would leave the move under way for ever); at rest elsewhere the slot follows the failure. A
// slot another client moved the wheel to is only where it rests. Afterwards a request for a slot is
// answered without asking the server only when the wheel last said it rests there and nothing has
// made that doubtful since.
TEST_F(INDIFilterWheelTest, ASlotIsReachedOnlyAtRestAndAMoveEndingOtherwiseIsAFailure) {
    struct Step {
        double value;
        INDIState state;
    };
    struct Case {
        const char *name;
        int asked; // 0: no request of ours
        std::vector<Step> steps;
        QStringList reports; // after the connection; "error" stands for any error text
        int restsAt;         // filter() afterwards: the slot last reported at rest
        int askedAfter;      // a request after the steps ...
        bool sentAfter;      // ... goes to the server, or is answered at once
    };
    const Case cases[] = {
        {"arrived",
         5,
         {{3, INDIState::BUSY}, {5, INDIState::OK}},
         {"filter 0", "filter 0", "filter 5"},
         5,
         5,
         false},
        {"Busy carrying the slot asked for, then Ok",
         3,
         {{3, INDIState::BUSY}, {3, INDIState::BUSY}, {3, INDIState::OK}},
         {"filter 0", "filter 0", "filter 0", "filter 3"},
         3,
         3,
         false},
        {"Busy carrying the slot asked for, then asked again",
         3,
         {{3, INDIState::BUSY}},
         {"filter 0", "filter 0"},
         1,
         3,
         true},
        {"Idle at the slot asked for", 3, {{3, INDIState::IDLE}}, {"filter 0", "filter 3"}, 3, 3, false},
        {"Alert carrying the slot asked for", 3, {{3, INDIState::ALERT}}, {"filter 0", "error"}, 1, 3, true},
        {"given up in Alert elsewhere", 5, {{2, INDIState::ALERT}}, {"filter 0", "error"}, 1, 2, true},
        {"at rest elsewhere",
         5,
         {{3, INDIState::BUSY}, {2, INDIState::OK}},
         {"filter 0", "filter 0", "error", "filter 2"},
         2,
         2,
         true},
        {"idle elsewhere", 5, {{4, INDIState::IDLE}}, {"filter 0", "error", "filter 4"}, 4, 4, true},
        {"moved by another client",
         0,
         {{3, INDIState::BUSY}, {3, INDIState::OK}},
         {"filter 0", "filter 3"},
         3,
         3,
         false},
        {"turning by itself, asked the slot it carries", 0, {{3, INDIState::BUSY}}, {"filter 0"}, 1, 3, true},
        {"turning by itself, asked the slot it left", 0, {{1, INDIState::BUSY}}, {"filter 0"}, 1, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFilterWheelDelegate to;
        DeviceBench own(QStringLiteral("Wheel"));
        auto w = std::make_shared<INDIFilterWheel>(own.device);
        w->defined(own.number("FILTER_SLOT", "FILTER_SLOT_VALUE", 1, 1, 5));
        w->connect(&to);
        if (c.asked)
            w->setFilter(c.asked);
        for (const Step &step : c.steps)
            w->updated(own.numberUpdate("FILTER_SLOT", "FILTER_SLOT_VALUE", step.value, step.state));
        QStringList reports = described(to);
        for (QString &r : reports)
            if (r.startsWith("error "))
                r = "error";
        EXPECT_EQ(reports, c.reports) << described(to).join(" | ").toStdString();
        EXPECT_EQ(w->filter(), c.restsAt);
        own.clear();
        const qsizetype before = described(to).size();
        w->setFilter(c.askedAfter);
        EXPECT_EQ(own.sent(),
                  c.sentAfter
                      ? QStringList{QStringLiteral("FILTER_SLOT FILTER_SLOT_VALUE=%1").arg(c.askedAfter)}
                      : QStringList())
            << "asked for slot " << c.askedAfter;
        EXPECT_EQ(described(to).mid(before),
                  QStringList{QStringLiteral("filter %1").arg(c.sentAfter ? 0 : c.askedAfter)});
        // The slot asked for, at rest, is reached and no failure.
        w->updated(own.numberUpdate("FILTER_SLOT", "FILTER_SLOT_VALUE", c.askedAfter, INDIState::OK));
        EXPECT_EQ(described(to).last(), QStringLiteral("filter %1").arg(c.askedAfter));
        EXPECT_FALSE(described(to).mid(before).join(" ").contains("error"));
        w->disconnect();
    }
}

// A move the wheel sends no news of (no answer, Busy for ever, Busy by itself) is given up once it has
// gone kMoveBoundSeconds without a new slot, in the words every family uses, and the next request
// goes to the server. A move that ended before its bound is not given up. The bench never answers
// on its own, so the bound, lowered with device time, can only be met.
TEST_F(INDIFilterWheelTest, AMoveWithoutNewsIsGivenUpAtItsBound) {
    TimeScale fast(0.005);
    LimitScale quick(0.005);
    struct Case {
        const char *name;
        int asked;                    // 0: no request of ours
        std::vector<INDIState> steps; // each carrying slot 3
        QString words;                // empty: not given up
    };
    const Case cases[] = {
        {"no answer", 3, {}, QKFilterWheel::notReachedWords(3)},
        {"Busy for ever carrying the slot asked for",
         3,
         {INDIState::BUSY},
         QKFilterWheel::notReachedWords(3)},
        {"Busy by itself for ever",
         0,
         {INDIState::BUSY},
         QStringLiteral("Filter wheel did not come to a filter slot: its server reports it busy")},
        {"arrived", 3, {INDIState::BUSY, INDIState::OK}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFilterWheelDelegate to;
        DeviceBench own(QStringLiteral("Wheel"));
        auto w = std::make_shared<INDIFilterWheel>(own.device);
        w->defined(own.number("FILTER_SLOT", "FILTER_SLOT_VALUE", 1, 1, 5));
        w->connect(&to);
        if (c.asked)
            w->setFilter(c.asked);
        for (INDIState state : c.steps)
            w->updated(own.numberUpdate("FILTER_SLOT", "FILTER_SLOT_VALUE", 3, state));
        if (c.words.isEmpty()) {
            // Every bound queued so far has run out.
            runMainQueuePastLimit(INDIFilterWheel::kMoveBoundSeconds + 1);
            EXPECT_EQ(described(to).filter(QStringLiteral("error")), QStringList());
        } else {
            ASSERT_TRUE(waitUntil([&] { return to.count(Report::Error) > 0; }))
                << described(to).join(" | ").toStdString();
            runMainQueuePastLimit(INDIFilterWheel::kMoveBoundSeconds + 1);
            EXPECT_EQ(described(to).filter(QStringLiteral("error")), QStringList{"error " + c.words});
            EXPECT_EQ(described(to).last(), "error " + c.words)
                << "no slot follows: where it stands is unknown";
            own.clear();
            w->setFilter(3);
            EXPECT_EQ(own.sent(), QStringList{"FILTER_SLOT FILTER_SLOT_VALUE=3"});
        }
        w->disconnect();
    }
}

// The names the wheel hands out share no storage with the list its client thread changes: the panel
// reads them on the main thread while later names come in. Here one thread reads the lists it is
// handed while this one renames the slots; under ThreadSanitizer a shared list or string is a race.
TEST_F(INDIFilterWheelTest, NamesHandedOutShareNoStorageWithTheWheels) {
    define(bench.number("FILTER_SLOT", "FILTER_SLOT_VALUE", 1, 1, 5));
    connectWheel();
    const std::optional<QStringList> first = wheel->filterNames(), second = wheel->filterNames();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->constData(), second->constData());
    EXPECT_NE(first->at(0).constData(), second->at(0).constData());

    std::atomic<bool> renaming{true};
    std::atomic<int> lists{0};
    qsizetype read = 0;
    std::thread reader([&] {
        while (renaming) {
            if (const std::optional<QStringList> names = wheel->filterNames())
                for (const QString &name : *names)
                    read += name.size();
            ++lists;
        }
    });
    // The reader is reading before the renames start, and reads again while they go on, however
    // late a busy machine runs it.
    if (!waitUntil([&] { return lists > 0; })) {
        renaming = false;
        reader.join();
        FAIL() << "the reading thread never read";
    }
    const int listsBefore = lists;
    int round = 0;
    for (; round < 2000 || lists < listsBefore + 2; ++round)
        update(bench.text("FILTER_NAME", QStringLiteral("FILTER_SLOT_NAME_%1").arg(round % 9 + 1),
                          QStringLiteral("Name %1").arg(round)));
    renaming = false;
    reader.join();
    EXPECT_GT(read, 0);
    int lastNinth = round - 1;
    while (lastNinth % 9 != 8)
        --lastNinth;
    EXPECT_EQ(wheel->filterNames()->at(8), QStringLiteral("Name %1").arg(lastNinth));
}

TEST_F(INDIFilterWheelTest, NineNamesWhateverTheSlotCount) {
    define(bench.number("FILTER_SLOT", "FILTER_SLOT_VALUE", 1, 1, 12));
    define(bench.text("FILTER_NAME", "FILTER_SLOT_NAME_2", "Red"));
    define(bench.text("FILTER_NAME", "FILTER_SLOT_NAME_10", "Tenth"));
    define(bench.number("FILTER_NAME_X", "FILTER_SLOT_NAME_3", 7)); // a number named like a name
    EXPECT_EQ(wheel->filterCount(), 12);
    QStringList expected = {"Slot #1", "Red",     "Slot #3", "Slot #4", "Slot #5",
                            "Slot #6", "Slot #7", "Slot #8", "Slot #9"};
    EXPECT_EQ(wheel->filterNames(), expected);
    EXPECT_EQ(panel.size(), 0u);
    connectWheel();
    update(bench.text("FILTER_NAME", "FILTER_SLOT_NAME_9", "Ha"));
    expected[8] = "Ha";
    EXPECT_EQ(wheel->filterNames(), expected);
    EXPECT_EQ(described(panel), QStringList{"names"});
    // Names the server defines once the wheel is connected (its driver restarted) are news too:
    // the panel kept the names of the connection.
    define(bench.text("FILTER_NAME", "FILTER_SLOT_NAME_1", "L"));
    expected[0] = "L";
    EXPECT_EQ(wheel->filterNames(), expected);
    EXPECT_EQ(described(panel), (QStringList{"names", "names"}));
}
