// The QSI bridge's calls into the kit, over the emulated camera: the listing, the open's report,
// the exposure's geometry on the wire, aborts, the readout's reports, the built-in wheel, the
// cooler and the failed opens.

#include "QBTestSupport.h"
#include "QSIDriverRig.h"

#include "image/FITSImage.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes the driver's and the camera's side of the bridge and records what arrives.
class BridgeRecorder : public QSICameraListener, public QSICameraProtocol {
public:
    // Keeps handles and names in step and in listing order; opened() picks a handle by its
    // position, which matches the order the cameras were plugged.
    void addedName(QSICameraRecord *handle, const QString &name) override {
        handles.push_back(handle);
        names << name;
    }
    // A successful open sends this report once, as one line. It also keeps the text, the maximum
    // binning and the slot count, so tests can check them without parsing the line.
    void model(const QString &text, int64_t width, int64_t height, double pixelWidth, double pixelHeight,
               bool guiderPort, bool cooler, bool shutter, int64_t filterCount, int64_t maxBinning,
               bool power2Binning) override {
        reports << QString("model %1 %2x%3 %4x%5 guider=%6 cooler=%7 shutter=%8 filters=%9 maxBin=%10 p2=%11")
                       .arg(text)
                       .arg(width)
                       .arg(height)
                       .arg(pixelWidth)
                       .arg(pixelHeight)
                       .arg(guiderPort)
                       .arg(cooler)
                       .arg(shutter)
                       .arg(filterCount)
                       .arg(maxBinning)
                       .arg(power2Binning);
        modelText = text;
        reportedMaxBinning = maxBinning;
        reportedFilters = filterCount;
    }
    void cooler(bool on, double temperature, double power) override {
        reports << QString("cooler %1 %2 %3").arg(on).arg(temperature).arg(power);
    }
    void filter(int64_t slot) override { reports << QString("filter %1").arg(slot); }
    void remaining(double seconds) override { reports << QString("remaining %1").arg(seconds); }
    // A null frame is recorded as "no image". The last frame is kept so a test can compare one of
    // its pixels with the emulator's.
    void image(const std::shared_ptr<FITSImage> &frame) override {
        reports << (frame ? QString("image %1x%2").arg(frame->width()).arg(frame->height()) : "no image");
        last = frame;
    }

    // list() clears handles and names, but nothing clears reports. Tests therefore skip the open's
    // model line with mid(1).
    std::vector<QSICameraRecord *> handles;
    QStringList names;
    QStringList reports;
    QString modelText;
    // -1 means no model report has arrived yet.
    int64_t reportedMaxBinning = -1;
    int64_t reportedFilters = -1;
    std::shared_ptr<FITSImage> last;
};

class QSIBridge : public QSIDriverTest {
protected:
    // Bridge tests open cameras through the helper, not through the driver, so the base teardown
    // finds no devices to disconnect. The kit is closed here first, before the base waits on the
    // lanes and unplugs the chips.
    void TearDown() override {
        QSICameraHelper::close(nullptr);
        QSIDriverTest::TearDown();
    }
    // Lists the cameras plugged so far and opens the `plugged`th.
    QSICameraRecord *opened(size_t plugged = 0) {
        // Lists again so the handles include every camera plugged so far.
        list();
        QSICameraRecord *handle = recorder.handles.at(plugged);
        EXPECT_TRUE(QSICameraHelper::open(handle, &recorder)) << log.lines().join('\n').toStdString();
        return handle;
    }
    void list() {
        // Without this, a second listing would add new handles after the old ones, and the indexes
        // would no longer match the plugged order.
        recorder.handles.clear();
        recorder.names.clear();
        QSICameraHelper::initialize(&recorder);
    }
    bool logged(const QString &part) const {
        // Matches any part of any line, for log lines whose ending changes from run to run.
        const QStringList lines = log.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString &line) { return line.contains(part); });
    }
    // Waits until the frame is ready without ending early.
    static bool readNow(QSICameraRecord *handle, double seconds = 0.1) {
        return QSICameraHelper::readPixels(handle, seconds, [](double wait) {
            QKTime::sleep(wait);
            return true;
        });
    }

    BridgeRecorder recorder;
};

TEST_F(QSIBridge, ListsNothingWhenNoCameraIsAttached) {
    list();
    EXPECT_THAT(recorder.handles, IsEmpty());
    // An empty bus still logs the count, the kit's API version and the end of the listing.
    EXPECT_TRUE(log.contains("QSICameraHelper.initialize: 0 camera(s) found"));
    EXPECT_TRUE(log.contains("QSICameraHelper.initialize: done"));
    EXPECT_TRUE(logged("QSICameraHelper.initialize: API version: "));
}

TEST_F(QSIBridge, SaysWhyACameraOfTheBusIsNotOffered) {
    // The emulator's problem list is cleared straight after the listing, so later listings do not
    // see it.
    kitEmulator().Problems = {"USB device 0403:eb48: its serial number cannot be read"};
    list();
    kitEmulator().Problems.clear();
    EXPECT_THAT(recorder.handles, IsEmpty());
    EXPECT_TRUE(log.contains("QSICameraHelper.initialize: a camera is not offered: USB device 0403:eb48: its "
                             "serial number cannot be read"))
        << log.lines().join('\n').toStdString();
}

TEST_F(QSIBridge, ListsCamerasInOrderByDescriptionAndOpensTheOneAsked) {
    plug();
    // The second camera is 1200 columns wide, so the open's report shows which camera was opened.
    plug([](EmulatedCameraRecord &r) { r.Columns = 1200; });
    list();
    ASSERT_EQ(recorder.handles.size(), 2u);
    EXPECT_EQ(recorder.handles[0]->index, 0);
    EXPECT_EQ(recorder.handles[1]->index, 1);
    EXPECT_EQ(recorder.names, QStringList({QString::fromStdString("QSI 683 " + serials[0]),
                                           QString::fromStdString("QSI 683 " + serials[1])}));
    EXPECT_TRUE(log.contains("QSICameraHelper.initialize: 2 camera(s) found"));
    EXPECT_TRUE(log.contains(
        QString::fromStdString("QSICameraHelper.initialize: " + serials[1] + " -> QSI 683 " + serials[1])));

    ASSERT_TRUE(QSICameraHelper::open(recorder.handles[1], &recorder));
    // The open sends exactly one report: the model line.
    ASSERT_EQ(recorder.reports.size(), 1);
    EXPECT_THAT(recorder.reports[0].toStdString(),
                HasSubstr(" 1200x240 5.4x5.4 guider=1 cooler=1 shutter=1 filters=5"));
    EXPECT_TRUE(recorder.modelText.startsWith("QSI 683")) << recorder.modelText.toStdString();
    // Requests reached the second chip, which is the one opened.
    EXPECT_GT(requestCount(1), 0u);

    // The kit holds one camera: opening the other fails, and the first stays connected.
    EXPECT_FALSE(QSICameraHelper::open(recorder.handles[0], &recorder));
    EXPECT_TRUE(logged("Already connected - Disconnect to change cameras."));
    // Even with the wrong handle, the kit still answers for the camera it holds.
    EXPECT_TRUE(QSICameraHelper::checkTemperature(recorder.handles[0]));

    // After closing, the other camera can be opened.
    QSICameraHelper::close(recorder.handles[0]);
    EXPECT_TRUE(log.contains("QSICameraHelper.close: disconnected"));
    EXPECT_TRUE(QSICameraHelper::open(recorder.handles[0], &recorder));
}

TEST_F(QSIBridge, ListingBeyondTheTablesAnnouncesTheFirst128AndCountsTheRest) {
    // 130 cameras are plugged and 128 are announced, so 130 - 128 = 2 are counted as left out.
    for (int i = 0; i < 130; ++i)
        plug();
    list();
    ASSERT_EQ(recorder.handles.size(), 128u);
    EXPECT_EQ(recorder.handles.back()->index, 127);
    EXPECT_EQ(recorder.names.back(), QString::fromStdString("QSI 683 " + serials[127]));
    EXPECT_TRUE(log.contains("QSICameraHelper.initialize: 2 camera(s) left out"))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains("QSICameraHelper.initialize: done"));
}

// Maximum horizontal and vertical binning for the emulated camera, its power-of-two switch, and
// the maximum the bridge should report.
struct MaxBinCase {
    const char *name;
    uint8_t horizontal, vertical;
    bool powerOfTwo;
    int64_t reported;
};
void PrintTo(const MaxBinCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIBridgeMaxBin : public QSIBridge, public ::testing::WithParamInterface<MaxBinCase> {};

// The bridge reports the smaller of the two maximums: 4 and 2 give 2, 3 and 6 give 3, 8 and 8 give
// 8.
TEST_P(QSIBridgeMaxBin, ReportsTheSmallerMaximumAndThePowerOfTwoSwitch) {
    const MaxBinCase c = GetParam();
    plug([&](EmulatedCameraRecord &r) {
        r.MaxHBinning = c.horizontal;
        r.MaxVBinning = c.vertical;
        r.TwoTimesBinning = c.powerOfTwo;
    });
    opened();
    EXPECT_EQ(recorder.reportedMaxBinning, c.reported);
    // value(0) returns an empty string if no report arrived, so the check fails instead of
    // crashing.
    EXPECT_THAT(recorder.reports.value(0).toStdString(), HasSubstr(c.powerOfTwo ? "p2=1" : "p2=0"));
}

INSTANTIATE_TEST_SUITE_P(Table, QSIBridgeMaxBin,
                         ::testing::Values(MaxBinCase{"WiderThanTall", 4, 2, false, 2},
                                           MaxBinCase{"TallerThanWide", 3, 6, false, 3},
                                           MaxBinCase{"PowersOfTwo", 8, 8, true, 8}),
                         CaseName());

TEST_F(QSIBridge, CameraWithoutWheelReportsNoSlots) {
    plug([](EmulatedCameraRecord &r) { r.HasFilter = false; });
    opened();
    EXPECT_EQ(recorder.reportedFilters, 0);
}

// x, y, width and height are in unbinned pixels. startX, startY, columns and rows are what should
// reach the wire, in binned pixels.
struct StartCase {
    const char *name;
    int x, y, width, height, bin;
    bool dark;
    int startX, startY, columns, rows;
};
void PrintTo(const StartCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIBridgeStart : public QSIBridge, public ::testing::WithParamInterface<StartCase> {};

TEST_P(QSIBridgeStart, SendsTheFrameInBinnedPixelsAndTheShutterForTheFrameType) {
    const StartCase c = GetParam();
    plug([](EmulatedCameraRecord &r) {
        r.Columns = 1100;
        r.Rows = 900;
        r.Timeline = exposureTimeline(10);
    });
    QSICameraRecord *handle = opened();
    // The arguments are the seconds, whether it is a dark, the frame's x, y, width and height, and
    // the binning.
    ASSERT_TRUE(QSICameraHelper::startExposure(handle, 0.1, c.dark, c.x, c.y, c.width, c.height, c.bin))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(handle->exposing);
    const EmulatedExposure e = lastExposure();
    EXPECT_EQ(e.startX, c.startX);
    EXPECT_EQ(e.startY, c.startY);
    EXPECT_EQ(e.columns, c.columns);
    EXPECT_EQ(e.rows, c.rows);
    EXPECT_EQ(e.binX, c.bin);
    EXPECT_EQ(e.binY, c.bin);
    // A dark keeps the shutter closed; every other frame opens it.
    EXPECT_EQ(e.openShutter, !c.dark);
    EXPECT_EQ(e.duration, 10);

    ASSERT_TRUE(readNow(handle));
    EXPECT_FALSE(handle->exposing);
    // After the model line come exactly two reports: zero seconds remaining, then a frame the size
    // of the binned geometry.
    EXPECT_EQ(recorder.reports.mid(1),
              QStringList({"remaining 0", QString("image %1x%2").arg(c.columns).arg(c.rows)}));
    ASSERT_TRUE(recorder.last);
    // Pixels are stored row by row, so index columns + 1 is the pixel at column 1 of row 1.
    EXPECT_EQ(recorder.last->gray()[size_t(c.columns) + 1], FramePixel(e, 1, 1));
}

// Each value is divided by the binning with integer division. At bin 2: 101/2 = 50, 1001/2 = 500,
// 800/2 = 400. At bin 3: 10/3 = 3, 20/3 = 6, 100/3 = 33, 50/3 = 16.
INSTANTIATE_TEST_SUITE_P(
    Table, QSIBridgeStart,
    ::testing::Values(StartCase{"OddFrameAtBinTwo", 101, 0, 1001, 800, 2, false, 50, 0, 500, 400},
                      StartCase{"DarkKeepsTheShutterClosed", 0, 0, 64, 32, 1, true, 0, 0, 64, 32},
                      StartCase{"BinThreeTruncates", 10, 20, 100, 50, 3, false, 3, 6, 33, 16}),
    CaseName());

TEST_F(QSIBridge, StartFailsForABinningBelowOneWithoutAKitCall) {
    plug();
    QSICameraRecord *handle = opened();
    const size_t before = requestCount();
    // A binning of 0 is refused: nothing reaches the camera and no exposure is marked as started.
    EXPECT_FALSE(QSICameraHelper::startExposure(handle, 1, false, 0, 0, 10, 10, 0));
    EXPECT_EQ(requestCount(), before);
    EXPECT_FALSE(handle->exposing);
}

TEST_F(QSIBridge, AbortCallsTheKitOnlyForAnExposureItStarted) {
    plug([](EmulatedCameraRecord &r) { r.Timeline = exposureTimeline(5000); });
    QSICameraRecord *handle = opened();

    // Before any start, the abort succeeds without sending a request.
    size_t before = requestCount();
    EXPECT_TRUE(QSICameraHelper::abortExposure(handle));
    EXPECT_EQ(requestCount(), before);

    ASSERT_TRUE(QSICameraHelper::startExposure(handle, 5, false, 0, 0, 100, 100, 1));
    before = requestCount();
    EXPECT_TRUE(QSICameraHelper::abortExposure(handle));
    EXPECT_THAT(codes(before), ::testing::Contains(0x44));
    EXPECT_TRUE(handle->exposing); // until a readout or an open

    // When the camera cannot abort, the abort fails and logs nothing.
    cameras[0]->Record.CanAbort = false;
    log.lines();
    const int linesBefore = int(log.lines().size());
    EXPECT_FALSE(QSICameraHelper::abortExposure(handle));
    EXPECT_EQ(int(log.lines().size()), linesBefore);
    EXPECT_THAT(codes(before), ::testing::Contains(0x44)); // only the first abort
}

// Status 3 on the readout command makes the readout fail. The bridge still reports zero remaining,
// followed by no frame.
TEST_F(QSIBridge, FailedReadoutReportsZeroRemainingAndNoFrame) {
    plug([](EmulatedCameraRecord &r) { r.Timeline = exposureTimeline(0); });
    QSICameraRecord *handle = opened();
    ASSERT_TRUE(QSICameraHelper::startExposure(handle, 0.1, false, 0, 0, 32, 32, 1));
    cameras[0]->Faults[0x45].status = 3;
    EXPECT_FALSE(readNow(handle));
    EXPECT_EQ(recorder.reports.mid(1), QStringList({"remaining 0", "no image"}));
    EXPECT_TRUE(logged("QSICameraHelper.readPixels: Error "));
}

TEST_F(QSIBridge, ReadoutThatNeverBecomesReadyIsAbortedAtItsBound) {
    LimitScale quick{kScale}; // the readout's bound is the subject: the frame is never ready
    plug([](EmulatedCameraRecord &r) { r.Timeline = {{0, {3, 0, 0}}}; }); // reading for ever
    QSICameraRecord *handle = opened();
    ASSERT_TRUE(QSICameraHelper::startExposure(handle, 0.1, false, 0, 0, 32, 32, 1));
    const size_t before = requestCount();
    // With no time asked for, the wait runs on to the bridge's 30 s bound. The bridge then sends
    // an abort and reports as a failed readout does.
    EXPECT_FALSE(readNow(handle, 0));
    EXPECT_TRUE(logged("QSICameraHelper.readPixels: frame not ready within 30 s"));
    EXPECT_THAT(codes(before), ::testing::Contains(0x44));
    EXPECT_EQ(recorder.reports.mid(1), QStringList({"remaining 0", "no image"}));

    // A wait ended early (an abort, a disconnect) ends the readout at once.
    ASSERT_TRUE(QSICameraHelper::startExposure(handle, 0.1, false, 0, 0, 32, 32, 1));
    recorder.reports.clear();
    // The callback ends the wait at once. The readout fails, but the exposure stays marked as
    // running, because only a completed readout or an open clears it.
    EXPECT_FALSE(QSICameraHelper::readPixels(handle, 0, [](double) { return false; }));
    EXPECT_EQ(recorder.reports, QStringList({"remaining 0", "no image"}));
    EXPECT_TRUE(handle->exposing);
}

// The bridge numbers slots from 1 and the wire from 0, so slot 3 is sent as 2 in byte 2. While the
// wheel turns, both the move and the first check report slot 0; once it stops, the check reports
// slot 3.
TEST_F(QSIBridge, WheelMovesToTheSlotBelowAndReportsMovingThenTheSlot) {
    plug();
    QSICameraRecord *handle = opened();
    cameras[0]->Record.Timeline = {{0, {0, 0, 1}}}; // the wheel turns
    ASSERT_TRUE(QSICameraHelper::setFilter(handle, 3));
    EXPECT_EQ(lastRequest(0x4A).at(2), 2);
    ASSERT_TRUE(QSICameraHelper::checkFilterWheel(handle));
    cameras[0]->Record.Timeline = {{0, {0, 0, 0}}};
    ASSERT_TRUE(QSICameraHelper::checkFilterWheel(handle));
    EXPECT_EQ(recorder.reports.mid(1), QStringList({"filter 0", "filter 0", "filter 3"}));

    // A slot the kit cannot take is refused before any call.
    const size_t before = requestCount();
    // Slot 0 is below the first slot, and 40000 is more than the kit can take.
    EXPECT_FALSE(QSICameraHelper::setFilter(handle, 0));
    EXPECT_FALSE(QSICameraHelper::setFilter(handle, 40000));
    EXPECT_EQ(requestCount(), before);
}

// The emulator holds values in hundredths: -1250 is reported as -12.5 degrees and 5000 as 50
// percent power. Each report shows the state that was requested, with the measured temperature and
// power.
TEST_F(QSIBridge, CoolerOffSendsNoSetPointAndReportsTheRequestedState) {
    plug([](EmulatedCameraRecord &r) {
        r.CcdTemperature = -1250;
        r.CoolerPower = 5000;
        r.SetPoint = -1000;
    });
    QSICameraRecord *handle = opened();
    size_t before = requestCount();
    ASSERT_TRUE(QSICameraHelper::setCooler(handle, true, -15));
    std::vector<uint8_t> sent = codes(before);
    // Turning the cooler on sends two cooler commands. The last one carries the set point.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x46), 2);
    const auto setPoint = lastRequest(0x46);
    // Bytes 4 and 5 hold the set point big-endian in hundredths: -15 becomes -1500.
    EXPECT_EQ(int16_t(setPoint[4] << 8 | setPoint[5]), -1500);

    before = requestCount();
    ASSERT_TRUE(QSICameraHelper::setCooler(handle, false, 20));
    sent = codes(before);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x46), 1);
    // Turning it off sends a single cooler command with byte 2 at zero, and no set point.
    EXPECT_EQ(lastRequest(0x46).at(2), 0x00);
    EXPECT_EQ(recorder.reports.mid(1), QStringList({"cooler 1 -12.5 50", "cooler 0 -12.5 50"}));
}

TEST_F(QSIBridge, OpenThatFailsAfterConnectingDisconnectsTheKitAgain) {
    // A wheel with no slots makes the slot count fail during the open. The open then fails after
    // the kit has connected.
    plug([](EmulatedCameraRecord &r) { r.NumFilters = 0; }); // a wheel without slots: its count fails
    plug();
    list();
    EXPECT_FALSE(QSICameraHelper::open(recorder.handles[0], &recorder));
    EXPECT_TRUE(logged("QSICameraHelper.open: Error 0x80040402:No Filter Wheel"))
        << log.lines().join('\n').toStdString();
    // A failed open sends no model report.
    EXPECT_THAT(recorder.reports, IsEmpty());
    // Left connected, the kit would refuse to change cameras.
    EXPECT_TRUE(QSICameraHelper::open(recorder.handles[1], &recorder))
        << log.lines().join('\n').toStdString();
}

TEST_F(QSIBridge, GuidingIsRefused) {
    plug();
    QSICameraRecord *handle = opened();
    const size_t before = requestCount();
    // Guiding always fails, and nothing is sent to the camera.
    EXPECT_FALSE(QSICameraHelper::guide(handle, 1, 1));
    EXPECT_EQ(requestCount(), before);
}

} // namespace
