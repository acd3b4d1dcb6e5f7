// Connecting the QSI kit's public object: the bridge's call sequence, the connect sequence on the
// wire, roles and selection with one and two cameras, and connects that fail part way.

#include "QBTestSupport.h"
#include "QSIEngineRig.h"

#include <algorithm>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<uint8_t> repeated(uint8_t code, size_t count) {
    return std::vector<uint8_t>(count, code);
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Follows the bridge's order of calls: structured exceptions, driver info, listing, selection,
// role and connect. It then reads the camera's figures and takes one binned exposure, which is
// copied out and checked against what went over the wire.
TEST(QSIEngineConnect, TheBridgeSequenceConnectsExposesAndCopiesTheAdjustedFrame) {
    QSIEngineRig rig;
    // With overscan pixels at 990 and a zero level of 1000, every copied pixel is expected to
    // shift by 1000 - 990 = 10, which ExpectedCopy is given at the end.
    rig.Camera().Record.Overscan.assign(100, 990);
    rig.Camera().Record.ZeroLevel = 1000;
    QSICameraAPI &api = rig.Make();

    ASSERT_EQ(api.put_StructuredExceptions(true), 0);
    std::string info;
    ASSERT_EQ(api.get_DriverInfo(info), 0);
    EXPECT_EQ(info, "\"7.2.0\" using libftd2xx");
    std::vector<std::string> serials, descriptions;
    int count = -1;
    ASSERT_EQ(api.get_AvailableCameras(serials, descriptions, count), 0);
    ASSERT_EQ(count, 1);
    // The listing table has 128 slots whatever the count, so only the first count entries (one
    // here) carry a camera.
    ASSERT_EQ(serials.size(), 128u);
    EXPECT_EQ(serials[0], "QSI0001");
    ASSERT_EQ(api.put_SelectCamera(serials[0]), 0);
    ASSERT_EQ(api.put_IsMainCamera(true), 0);
    // Requests are counted from here, so the expected sequence below holds only what the connect
    // itself sends and not the listing's traffic.
    const size_t before = rig.RequestCount();
    ASSERT_EQ(api.put_Connected(true), 0);

    // Open (init, features, trigger cancel, temperature and start probes), details with the
    // model block, camera defaults, settings sent and the CCD figures read back, offered
    // options, the wheel to position 0, and the two version texts.
    EXPECT_THAT(rig.Codes(before), ElementsAreArray(joined({{0x4B, 0x5C, 0x71, 0x5B, 0x59, 0x41},
                                                            repeated(0x60, 11),
                                                            {0x4C, 0x4D, 0x58, 0x4C, 0x4A},
                                                            repeated(0x60, 16)})));
    // Of all the requests with this code, only the last one sent is checked byte by byte,
    // including the bytes after the code.
    EXPECT_THAT(rig.LastRequest(0x4A), ElementsAre(0x4A, 1, 0));

    std::string description;
    int64_t columns = 0, rows = 0;
    double pixelX = 0, pixelY = 0;
    // twice starts true, so the false read back later proves that get_PowerOfTwoBinning wrote it.
    bool guide = false, cooler = false, shutter = false, wheel = false, twice = true;
    int filters = 0;
    short maxBinX = 0, maxBinY = 0;
    ASSERT_EQ(api.get_Description(description), 0);
    EXPECT_EQ(description, "QSI 683ws HW 01.02.03 FW 06.01.08");
    ASSERT_EQ(api.get_CameraXSize(columns), 0);
    ASSERT_EQ(api.get_CameraYSize(rows), 0);
    EXPECT_EQ(columns, 3326);
    EXPECT_EQ(rows, 2504);
    ASSERT_EQ(api.get_PixelSizeX(pixelX), 0);
    ASSERT_EQ(api.get_PixelSizeY(pixelY), 0);
    EXPECT_DOUBLE_EQ(pixelX, 5.4);
    EXPECT_DOUBLE_EQ(pixelY, 5.4);
    ASSERT_EQ(api.get_CanPulseGuide(guide), 0);
    ASSERT_EQ(api.get_CanSetCCDTemperature(cooler), 0);
    ASSERT_EQ(api.get_HasShutter(shutter), 0);
    ASSERT_EQ(api.get_HasFilterWheel(wheel), 0);
    EXPECT_TRUE(guide && cooler && shutter && wheel);
    ASSERT_EQ(api.get_FilterCount(filters), 0);
    EXPECT_EQ(filters, 5);
    ASSERT_EQ(api.get_MaxBinX(maxBinX), 0);
    ASSERT_EQ(api.get_MaxBinY(maxBinY), 0);
    EXPECT_EQ(maxBinX, 9);
    EXPECT_EQ(maxBinY, 9);
    ASSERT_EQ(api.get_PowerOfTwoBinning(twice), 0);
    EXPECT_FALSE(twice);

    // A 400 x 200 frame at (100, 60) of the sensor, binning 2: exposing, then reading, then idle.
    // (Stretched in a sanitizer build, whose start of the exposure alone can outlast the plain one.)
    const double ms = sanitizerBound(1);
    // The three phases named above are each given as a time and a state, scaled by ms. The last
    // phase, at 1e12, lasts for the rest of the test.
    rig.Camera().Record.Timeline = {{300 * ms, {2, 1, 0}}, {500 * ms, {5, 0, 0}}, {1e12, {7, 0, 0}}};
    const int bin = 2;
    // Start and size are given in binned pixels, so the sensor frame of 400 x 200 at (100, 60)
    // becomes start 50, 30 and size 200 x 100 at binning 2. The decoded request below shows startX
    // 50 and 200 columns.
    ASSERT_EQ(api.put_StartX(100 / bin), 0);
    ASSERT_EQ(api.put_StartY(60 / bin), 0);
    ASSERT_EQ(api.put_NumX(400 / bin), 0);
    ASSERT_EQ(api.put_NumY(200 / bin), 0);
    ASSERT_EQ(api.put_BinX(bin), 0);
    ASSERT_EQ(api.put_BinY(bin), 0);
    // The duration is 1.5 with the shutter open. The decoded duration of 150 below shows the value
    // is multiplied by 100 on the wire.
    ASSERT_EQ(api.StartExposure(1.5, true), 0);
    bool ready = false;
    int polls = 0;
    // Polls every 5 ms until the image is ready. The cap of 100000 polls turns a camera that never
    // finishes into a failure instead of a hang, and polls > 1 shows the timeline kept the image
    // unready at least once.
    while (!ready) {
        ASSERT_EQ(api.get_ImageReady(ready), 0);
        if (!ready)
            QSIPlatform::SleepMs(5);
        ASSERT_LT(++polls, 100000);
    }
    EXPECT_GT(polls, 1);
    int64_t width = 0, height = 0;
    ASSERT_EQ(api.get_NumX(width), 0);
    ASSERT_EQ(api.get_NumY(height), 0);
    // The buffer is sized from NumX x NumY as read back, which is 200 x 100 binned pixels here.
    std::vector<uint16_t> frame(static_cast<size_t>(width * height));
    ASSERT_EQ(api.get_ImageArray(frame.data()), 0);

    // Decoding the last request of this code checks what actually went to the camera rather than
    // what the getters report back.
    const EmulatedExposure exposure = DecodeExposure(rig.LastRequest(0x59));
    EXPECT_EQ(exposure.startX, 50);
    EXPECT_EQ(exposure.columns, 200);
    EXPECT_EQ(exposure.binX, 2);
    EXPECT_EQ(exposure.duration, 150);
    EXPECT_TRUE(exposure.openShutter);
    EXPECT_EQ(frame, ExpectedCopy(exposure, 1000 - 990));

    ASSERT_EQ(api.put_Connected(false), 0);
    bool connected = true;
    EXPECT_EQ(api.get_Connected(connected), 0);
    EXPECT_FALSE(connected);
}

// Roles and the selection stored per role, with one or two cameras attached.
struct SelectionCase {
    const char *name;
    // The number of emulated cameras the rig starts with; 0 leaves nothing to open.
    int cameras;
    // Chooses the role, which picks the key: SelectedMainCamera when true, SelectedGuiderCamera
    // when false.
    bool main;
    const char *storedBefore; // under the role's key; nullptr: no key
    // Whether put_Connected(true) is expected to succeed and leave the object connected.
    bool connects;
    const char *opened;      // the camera's serial after the connect
    const char *storedAfter; // under the role's key; nullptr: no key
};
// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const SelectionCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIEngineSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(QSIEngineSelection, ConnectChoosesTheCameraOfTheRole) {
    const SelectionCase &c = GetParam();
    QSIEngineRig rig(c.cameras);
    const char *key = c.main ? "SelectedMainCamera" : "SelectedGuiderCamera";
    // The other role's key is checked at the end to be absent, so a connect in one role never
    // writes the other role's selection.
    const char *otherKey = c.main ? "SelectedGuiderCamera" : "SelectedMainCamera";
    // The stored selection is written into the settings file before the object is made.
    if (c.storedBefore)
        WriteWholeFile(rig.Home.Settings(),
                       std::string("[SOFTWARE/QSI/API/]\n") + key + "=" + c.storedBefore + "\n");
    QSICameraAPI &api = rig.Make();
    // With structured exceptions off, failures come back as return codes, so the result can be
    // compared with zero instead of being caught.
    api.put_StructuredExceptions(false);
    ASSERT_EQ(api.put_IsMainCamera(c.main), 0);
    const int result = api.put_Connected(true);
    bool connected = false;
    api.get_Connected(connected);
    EXPECT_EQ(connected, c.connects);
    if (c.connects) {
        EXPECT_EQ(result, 0);
        std::string serial;
        // The serial is read twice, through get_SerialNumber and get_SelectCamera, and both must
        // name the opened camera.
        ASSERT_EQ(api.get_SerialNumber(serial), 0);
        EXPECT_EQ(serial, c.opened);
        ASSERT_EQ(api.get_SelectCamera(serial), 0);
        EXPECT_EQ(serial, c.opened);
    } else {
        EXPECT_NE(result, 0);
        EXPECT_THAT(LastError(api), HasSubstr("Cannot open camera connection"));
    }
    const std::string settings = rig.Settings();
    // When no key is expected, even the key's name must be missing from the settings text.
    if (c.storedAfter)
        EXPECT_THAT(settings, HasSubstr(std::string(key) + "=" + c.storedAfter + "\n"));
    else
        EXPECT_THAT(settings, ::testing::Not(HasSubstr(key)));
    EXPECT_THAT(settings, ::testing::Not(HasSubstr(otherKey)));
}

// With one camera the stored key neither decides which camera opens nor is replaced, so QSI0009
// stays while QSI0001 opens. An empty key is filled with the opened serial. With two cameras, a
// key naming an absent camera fails at opening and stays stored.
INSTANTIATE_TEST_SUITE_P(
    Roles, QSIEngineSelection,
    ::testing::Values(
        SelectionCase{"NoCameraFailsAndStoresNothing", 0, true, nullptr, false, "", nullptr},
        SelectionCase{"OneCameraIsOpenedWhateverTheKeyHolds", 1, true, "QSI0009", true, "QSI0001", "QSI0009"},
        SelectionCase{"OneCameraWithAnEmptyKeyIsStored", 1, true, nullptr, true, "QSI0001", "QSI0001"},
        SelectionCase{"TwoCamerasAndAnEmptyKeyOpenTheFirstAndStoreIt", 2, true, nullptr, true, "QSI0001",
                      "QSI0001"},
        SelectionCase{"TwoCamerasFollowTheKey", 2, true, "QSI0002", true, "QSI0002", "QSI0002"},
        SelectionCase{"TheGuiderFollowsItsOwnKey", 2, false, "QSI0002", true, "QSI0002", "QSI0002"},
        SelectionCase{"AKeyNamingAnAbsentCameraFailsAtOpening", 2, true, "QSI0009", false, "", "QSI0009"}),
    CaseName());

TEST(QSIEngineConnect, NoCameraFailsWithTheNotConnectedCode) {
    QSIEngineRig rig(0);
    QSICameraAPI &api = rig.Make();
    // The thrown text is the code in hex, a colon and the message. 0x80040410 is also the code the
    // core file's operations give without a camera.
    EXPECT_EQ(ThrownMessage([&] { api.put_Connected(true); }), "0x80040410:Cannot open camera connection");
}

TEST(QSIEngineConnect, AnAbsentSelectedCameraFailsWithTheCommandLayersCodeEveryTime) {
    QSIEngineRig rig(2);
    QSICameraAPI &api = rig.Make();
    api.put_StructuredExceptions(false);
    ASSERT_EQ(api.put_SelectedCamera("QSI0009"), 0);
    // Both attempts fail with the same code 200, so a failed attempt leaves nothing behind that
    // would change the next one. The selection still names QSI0009 afterwards.
    EXPECT_EQ(api.put_Connected(true), 200);
    EXPECT_EQ(api.put_Connected(true), 200);
    std::string serial;
    api.get_SelectedCamera(serial);
    EXPECT_EQ(serial, "QSI0009");
    // put_SelectedCamera stores nothing.
    EXPECT_THAT(rig.Settings(), ::testing::Not(HasSubstr("QSI0009")));
}

TEST(QSIEngineConnect, RoleAndSelectionAreRefusedWhileConnected) {
    QSIEngineRig rig(2);
    // Each of the three setters below throws with code 0x80040413 and its own text, and the role
    // and selection keep their earlier values.
    QSICameraAPI &api = rig.Connected("QSI0001");
    EXPECT_EQ(ThrownMessage([&] { api.put_IsMainCamera(false); }),
              "0x80040413:Already connected - Disconnect to change roles.");
    EXPECT_EQ(ThrownMessage([&] { api.put_SelectCamera("QSI0002"); }),
              "0x80040413:Already connected - Disconnect to change cameras.");
    EXPECT_EQ(ThrownMessage([&] { api.put_SelectedCamera("QSI0002"); }),
              "0x80040413:Camera already connected.  Set Connected false before changing selected camera.");
    bool main = false;
    std::string serial;
    api.get_IsMainCamera(main);
    api.get_SelectCamera(serial);
    EXPECT_TRUE(main);
    EXPECT_EQ(serial, "QSI0001");
}

TEST(QSIEngineConnect, ListingsFillTheirTablesAndEmptyTheRest) {
    QSIEngineRig rig(2);
    QSICameraAPI &api = rig.Make();
    // Three stale "old" entries are placed first. The listing resizes the table to 128 and empties
    // every slot past count, so they do not survive.
    std::vector<std::string> serials(3, "old"), descriptions;
    int count = 0;
    ASSERT_EQ(api.get_AvailableCameras(serials, descriptions, count), 0);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(serials.size(), 128u);
    ASSERT_EQ(descriptions.size(), 128u);
    EXPECT_EQ(serials[1], "QSI0002");
    EXPECT_EQ(descriptions[0], "QSI 683 QSI0001");
    EXPECT_TRUE(std::all_of(serials.begin() + 2, serials.end(), [](const auto &s) { return s.empty(); }));
    EXPECT_TRUE(
        std::all_of(descriptions.begin() + 2, descriptions.end(), [](const auto &s) { return s.empty(); }));
    std::vector<std::string> list;
    // The device list and the device count report the same two cameras as the listing.
    ASSERT_EQ(api.get_DeviceList(list, count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list[0], "QSI0001");
    short devices = 0;
    ASSERT_EQ(api.get_DeviceCount(devices), 0);
    EXPECT_EQ(devices, 2);
}

TEST(QSIEngineConnect, MoreCamerasThanTheTableHoldsAreCutAtTheTable) {
    QSIEngineRig rig(0);
    // Adds 130 cameras, Q1000 through Q1129. The table keeps only the first 128, so count is
    // capped at 128 and slot 127 holds Q1127 (1000 + 127).
    for (int i = 0; i < 130; ++i)
        rig.Emulator->AddCamera("Q" + std::to_string(1000 + i), "QSI 683");
    QSICameraAPI &api = rig.Make();
    std::vector<std::string> serials, descriptions;
    int count = 0;
    ASSERT_EQ(api.get_AvailableCameras(serials, descriptions, count), 0);
    EXPECT_EQ(count, 128);
    EXPECT_EQ(serials.size(), 128u);
    EXPECT_EQ(serials[127], "Q1127");
}

// A connect that fails part way leaves the engine disconnected with no image buffer.
struct FailingStep {
    const char *name;
    // The same code may appear more than once in the connect sequence, and passFirst picks which
    // request of that code fails.
    uint8_t code; // the command that fails
    // Part of the error text that the failing step must leave in LastError.
    const char *text;
    int passFirst = 0; // requests of that command answered before the failing one
};
void PrintTo(const FailingStep &c, std::ostream *out) {
    *out << c.name;
}

class QSIEngineFailingConnect : public ::testing::TestWithParam<FailingStep> {};

TEST_P(QSIEngineFailingConnect, LeavesTheEngineDisconnected) {
    QSIEngineRig rig;
    // The fault answers with status 3 once. With remaining = 1 it is used up, so the second
    // connect at the end meets no fault.
    CommandFault fault;
    fault.status = 3;
    fault.remaining = 1;
    // Only the Offers case sets this to 1. The first 0x4C of the connect passes, as Defaults, and
    // the second fails, which gives a different text for the same code.
    fault.passFirst = GetParam().passFirst;
    rig.Camera().Faults[GetParam().code] = fault;
    QSICameraAPI &api = rig.Make();
    api.put_StructuredExceptions(false);
    ASSERT_EQ(api.put_SelectCamera("QSI0001"), 0);
    EXPECT_NE(api.put_Connected(true), 0);
    EXPECT_THAT(LastError(api), HasSubstr(GetParam().text));
    bool connected = true;
    api.get_Connected(connected);
    EXPECT_FALSE(connected);
    int64_t size = 0;
    // After a failed connect even the sensor size reports NotConnected, so no half-read details
    // are exposed.
    EXPECT_EQ(api.get_CameraXSize(size), QSICode::NotConnected);
    // The next connect closes what the failed one left open and succeeds.
    EXPECT_EQ(api.put_Connected(true), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, QSIEngineFailingConnect,
    ::testing::Values(FailingStep{"Open", 0x4B, "Cannot open camera connection"},
                      FailingStep{"Details", 0x41, "Cannot get device details"},
                      FailingStep{"Defaults", 0x4C, "Cannot get advanced default settings"},
                      FailingStep{"Settings", 0x4D, "Cannot set advanced settings"},
                      FailingStep{"Offers", 0x4C, "Cannot get advanced settings from camera", 1}),
    CaseName());

TEST(QSIEngineConnect, ACameraReportingNoPixelsIsRefused) {
    // Zero columns and zero rows are tried each on a fresh rig. Either one refuses the connect
    // with the details code 0x8004040e and leaves the object disconnected.
    for (bool columns : {true, false}) {
        QSIEngineRig rig;
        (columns ? rig.Camera().Record.Columns : rig.Camera().Record.Rows) = 0;
        QSICameraAPI &api = rig.Make();
        EXPECT_EQ(ThrownMessage([&] { api.put_Connected(true); }), "0x8004040e:Cannot get device details");
        bool connected = true;
        api.get_Connected(connected);
        EXPECT_FALSE(connected);
    }
}

TEST(QSIEngineConnect, AnUnreadableVersionByteGivesZeroVersionsAndAConnectedEngine) {
    QSIEngineRig rig;
    // Removing EEPROM entry 35 is all that changes. The connect neither throws nor fails, and both
    // version fields read 00.00.00.
    rig.Camera().Record.Eeprom.erase(35);
    QSICameraAPI &api = rig.Make();
    api.put_StructuredExceptions(true);
    // The connect runs inside ThrownMessage, and an empty message shows that nothing was thrown
    // while the call still returned 0.
    EXPECT_EQ(ThrownMessage([&] { EXPECT_EQ(api.put_Connected(true), 0); }), "");
    std::string description;
    api.get_Description(description);
    EXPECT_EQ(description, "QSI 683ws HW 00.00.00 FW 00.00.00");
}

TEST(QSIEngineConnect, AWheelThatFailsToMoveLeavesTheEngineConnectedAndTheFailurePending) {
    QSIEngineRig rig;
    CommandFault fault;
    // The single failure of status 4 hits the wheel request of the connect. The connect still
    // returns 0 and stays connected, and the failure is stored until it is reported.
    fault.status = 4;
    fault.remaining = 1;
    rig.Camera().Faults[0x4A] = fault;
    QSICameraAPI &api = rig.Make();
    EXPECT_EQ(ThrownMessage([&] { EXPECT_EQ(api.put_Connected(true), 0); }), "");
    bool connected = false;
    api.get_Connected(connected);
    EXPECT_TRUE(connected);
    // The stored failure surfaces on the next get_Position. The temperature reading then throws
    // the same text again, and only after that does get_Position return 0.
    const std::string pending = ThrownMessage([&] {
        short position = 0;
        api.get_Position(position);
    });
    EXPECT_THAT(pending, HasSubstr(":Camera Error"));
    // The temperature reading reports the stored failure once and clears it.
    EXPECT_EQ(ThrownMessage([&] {
                  double t = 0;
                  api.get_CCDTemperature(t);
              }),
              pending);
    // position starts at -5, so reading 0 proves the getter wrote it.
    short position = -5;
    EXPECT_EQ(api.get_Position(position), 0);
    EXPECT_EQ(position, 0);
}

TEST(QSIEngineConnect, ConnectingAgainReopensAndOpenOnlyConnectsWithoutSetup) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    const size_t before = rig.RequestCount();
    // Connecting again while connected sends new requests, so it reopens the camera. Two
    // disconnects in a row both return 0.
    ASSERT_EQ(api.put_Connected(true), 0);
    EXPECT_GT(rig.RequestCount(), before);
    ASSERT_EQ(api.put_Connected(false), 0);
    ASSERT_EQ(api.put_Connected(false), 0);

    const size_t opening = rig.RequestCount();
    // put_ConnectedNoSetup sends only the open's probes, with no details, defaults, settings,
    // options, wheel or version requests.
    ASSERT_EQ(api.put_ConnectedNoSetup(true), 0);
    // The open's probes (the trim probe too, now that the camera's details are known), nothing more.
    EXPECT_THAT(rig.Codes(opening), ElementsAre(0x4B, 0x5C, 0x71, 0x5B, 0x59, 0x5A));
    bool connected = false;
    api.get_Connected(connected);
    EXPECT_TRUE(connected);
    // No image buffer: a readout has nowhere to go.
    api.put_StructuredExceptions(false);
    uint16_t pixel = 0;
    EXPECT_EQ(api.get_ImageArray(&pixel), QSICode::NoImageAvailable);
}

TEST(QSIEngineConnect, TheFilterWheelConnectsThroughTheCamera) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Make();
    // The wheel cannot be connected before the camera is.
    EXPECT_EQ(ThrownMessage([&] { api.put_FilterWheelConnected(true); }),
              "0x80040402:No filter wheel available");
    // The test relies on rig.Connected() connecting the same object that Make returned, since api
    // is used from here on.
    rig.Connected();
    bool connected = false;
    api.get_FilterWheelConnected(connected);
    EXPECT_TRUE(connected);
    // Disconnecting the wheel on its own leaves it reported as disconnected. Reconnecting it
    // through the camera leaves the camera connected.
    ASSERT_EQ(api.put_FilterWheelConnected(false), 0);
    api.get_FilterWheelConnected(connected);
    EXPECT_FALSE(connected);
    ASSERT_EQ(api.put_FilterWheelConnected(true), 0);
    api.get_Connected(connected);
    EXPECT_TRUE(connected);
}

} // namespace

namespace {

TEST(QSIEngineConnect, AnImageDoesNotOutliveTheConnectionItWasReadOn) {
    QSIEngineRig rig(2);
    // The second camera is given a 40 x 30 sensor, far smaller than the 300 x 300 frame read from
    // the first.
    rig.Camera(1).Record.Columns = 40;
    rig.Camera(1).Record.Rows = 30;
    QSICameraAPI &api = rig.Connected("QSI0001", false);
    // A 300 x 300 frame at binning 1, read in full so that an image buffer exists before the
    // reconnect.
    api.put_NumX(300);
    api.put_NumY(300);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    std::vector<uint16_t> frame(300 * 300);
    ASSERT_EQ(api.get_ImageArray(frame.data()), 0);

    // Reconnected to a camera with a far smaller sensor: the old image is gone.
    ASSERT_EQ(api.put_Connected(false), 0);
    ASSERT_EQ(api.put_SelectCamera("QSI0002"), 0);
    ASSERT_EQ(api.put_Connected(true), 0);
    // After connecting to the second camera, the buffer from the first is dropped. Both the image
    // copy and its size report NoImageAvailable, and LastError gives code 0x8004040f.
    EXPECT_EQ(api.get_ImageArray(frame.data()), QSICode::NoImageAvailable);
    int w = 0, h = 0, bpp = 0;
    EXPECT_EQ(api.get_ImageArraySize(w, h, bpp), QSICode::NoImageAvailable);
    EXPECT_EQ(LastError(api), "0x8004040f: No Image Available");
}

} // namespace
