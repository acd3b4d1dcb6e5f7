// The USB transport's listing and open sequence, and the host connection, over the FTDI camera
// emulator.

#include "FtdiCameraEmulator.h"
#include "HostConnection.h"
#include "QBTestSupport.h"
#include "QSIRegistry.h"
#include "QSITestSupport.h"

#include <gtest/gtest.h>

namespace {

// The four listed fields, gathered for comparison; the defaulted == compares them all.
struct ListedCamera {
    std::string serial, openSerial, description;
    int productId;
    bool operator==(const ListedCamera &) const = default;
};

// Prints serial, open serial, description and product id (in hex), separated by slashes, for
// failure messages.
std::ostream &operator<<(std::ostream &out, const ListedCamera &c) {
    return out << c.serial << "/" << c.openSerial << "/" << c.description << "/" << std::hex << c.productId;
}

// One listing case: the chips to add, each as vendor id, product id and channels, followed by the
// cameras expected, in order.
struct ListingCase {
    std::string name;
    std::vector<std::tuple<uint16_t, uint16_t, std::vector<EmulatedChannel>>> chips;
    std::vector<ListedCamera> expected;
};

// Test names and failure messages show the case's name.
void PrintTo(const ListingCase &c, std::ostream *out) {
    *out << c.name;
}

class HostIO_USBListingTest : public ::testing::TestWithParam<ListingCase> {
protected:
    TemporaryHome home;
};

TEST_P(HostIO_USBListingTest, ListsChannelAOfEachQSIChipTrimmed) {
    auto emulator = std::make_shared<FtdiCameraEmulator>();
    for (const auto &[vendor, product, channels] : GetParam().chips)
        emulator->AddChip(vendor, product, channels);
    HostIO_USB usb(emulator);
    // A stale entry is passed in. None of the expected lists contains it, so ListDevices replaces
    // the vector's contents.
    std::vector<CameraID> cameras{CameraID("stale", "stale", "stale", 1, 2)};
    EXPECT_EQ(usb.ListDevices(cameras), 0);
    std::vector<ListedCamera> listed;
    for (const CameraID &c : cameras) {
        // Every listed camera is USB with vendor 0x0403, whatever else the case varies.
        EXPECT_EQ(c.ConnectionType, CONNECTION_USB);
        EXPECT_EQ(c.VendorID, 0x0403);
        listed.push_back({c.SerialNumber, c.OpenSerialNumber, c.Description, c.ProductID});
    }
    EXPECT_EQ(listed, GetParam().expected);
}

// Only channel A of a 0x0403 chip with product id EB48 or EB49 is listed, in product id order. The
// expected values show serials upper-cased, and serials and descriptions losing their trailing A
// characters and a blank before them. For example, Q12345A lists as Q12345 and opens as Q12345A,
// "QSI 683 A" becomes "QSI 683", AAA becomes an empty serial, and CamAA becomes Cam.
INSTANTIATE_TEST_SUITE_P(
    Chips, HostIO_USBListingTest,
    ::testing::Values(ListingCase{"TwoChannelCamera",
                                  {{0x0403, 0xEB48, {{"Q12345A", "QSI 683 A"}, {"Q12345B", "QSI 683 B"}}}},
                                  {{"Q12345", "Q12345A", "QSI 683", 0xEB48}}},
                      ListingCase{"EmptySerialAndChannelBAloneAreSkipped",
                                  {{0x0403, 0xEB48, {{"", "QSI"}}}, {0x0403, 0xEB49, {{"Q9B", "QSI B"}}}},
                                  {}},
                      ListingCase{"OtherIdsAreSkippedAlthoughTheLibraryListsThem",
                                  {{0x0403, 0x6001, {{"FT1234A", "Serial cable A"}}},
                                   {0x1234, 0xEB48, {{"X1A", "Other A"}}}},
                                  {}},
                      ListingCase{"LowerCaseSerialIsListedInUpperCase",
                                  {{0x0403, 0xEB49, {{"q777a", "QSI 6 A"}}}},
                                  {{"Q777", "Q777A", "QSI 6", 0xEB49}}},
                      ListingCase{"SerialOfOnlyAIsListedEmpty",
                                  {{0x0403, 0xEB48, {{"AAA", "QSI A"}}}},
                                  {{"", "AAA", "QSI", 0xEB48}}},
                      ListingCase{"DescriptionEndingInAWithoutBlankLosesOnlyTheA",
                                  {{0x0403, 0xEB48, {{"Q5A", "CamAA"}}}},
                                  {{"Q5", "Q5A", "Cam", 0xEB48}}},
                      ListingCase{
                          "BothProductIdsInIdOrder",
                          {{0x0403, 0xEB49, {{"Q2A", "Sync A"}}}, {0x0403, 0xEB48, {{"Q1A", "Plain A"}}}},
                          {{"Q1", "Q1A", "Plain", 0xEB48}, {"Q2", "Q2A", "Sync", 0xEB49}}}),
    CaseName());

class HostIO_USBOpenTest : public ::testing::Test {
protected:
    TemporaryHome home;
    KitTimeScale scale{0.01};
    // Shared with the transport under test, so its library calls can be read back from
    // emulator->Calls.
    std::shared_ptr<FtdiCameraEmulator> emulator = std::make_shared<FtdiCameraEmulator>();

    // Names of every call the emulator recorded, in order.
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const FtdiCall &call : emulator->Calls)
            names.push_back(call.name);
        return names;
    }
    // Arguments of the last SetTimeouts call without its first one, giving pairs such as {15000,
    // 5000}; empty if no such call was made.
    std::vector<long long> lastTimeouts() const {
        auto calls = emulator->CallsNamed("SetTimeouts");
        return calls.empty() ? std::vector<long long>{}
                             : std::vector<long long>(calls.back().args.begin() + 1, calls.back().args.end());
    }
};

TEST_F(HostIO_USBOpenTest, OpenOfEB48MakesNoBitModeCalls) {
    emulator->AddCamera("Q1", "QSI 683");
    HostIO_USB usb(emulator);
    // The open uses the open serial Q1A, not the listed serial Q1.
    ASSERT_EQ(usb.Open(CameraID("Q1", "Q1A", "QSI 683", 0x0403, 0xEB48)), 0);
    EXPECT_EQ(callNames(),
              (std::vector<std::string>{"SetVIDPID", "OpenEx", "SetFlowControl", "SetChars", "Purge",
                                        "ResetDevice", "SetLatencyTimer", "SetTimeouts"}));
    // Indices follow the call order above: 1 is OpenEx, 2 SetFlowControl, 3 SetChars, 4 Purge and
    // 6 SetLatencyTimer.
    EXPECT_EQ(emulator->Calls[1].text, "Q1A");
    EXPECT_EQ(emulator->Calls[2].args, (std::vector<long long>{1, 0x0100, 0, 0}));
    EXPECT_EQ(emulator->Calls[3].args, (std::vector<long long>{1, 0, 0, 0, 0}));
    EXPECT_EQ(emulator->Calls[4].args, (std::vector<long long>{1, 3}));
    EXPECT_EQ(emulator->Calls[6].args, (std::vector<long long>{1, 16}));
    EXPECT_EQ(lastTimeouts(), (std::vector<long long>{15000, 5000}));
}

TEST_F(HostIO_USBOpenTest, OpenOfEB49SetsSynchronousFifoAfterAResetTwentyMillisecondsEarlier) {
    emulator->AddCamera("Q2", "QSI 6", 0xEB49);
    HostIO_USB usb(emulator);
    ASSERT_EQ(usb.Open(CameraID("Q2", "Q2A", "QSI 6", 0x0403, 0xEB49)), 0);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"SetVIDPID", "OpenEx", "SetBitMode", "SetBitMode",
                                                     "SetFlowControl", "SetChars", "Purge", "ResetDevice",
                                                     "SetLatencyTimer", "SetTimeouts"}));
    auto bitModes = emulator->CallsNamed("SetBitMode");
    EXPECT_EQ(bitModes[0].args, (std::vector<long long>{1, 0xFF, 0x00}));
    EXPECT_EQ(bitModes[1].args, (std::vector<long long>{1, 0xFF, 0x40}));
    // On the emulator's clock, the second SetBitMode is stamped at least 20 ms after the first.
    EXPECT_GE(bitModes[1].time - bitModes[0].time, 20.0);
}

TEST_F(HostIO_USBOpenTest, StandardPairFromTheSettingsAppliesFromTheFirstModeZeroRestore) {
    // The settings are stored before the open, yet the open still applies {15000, 5000}. The
    // stored pair takes effect only from the first SetIOTimeouts(0).
    QSIRegistry registry;
    registry.SetNumber("SOFTWARE/QSI/API/", "USBReadTimeout", 3000);
    registry.SetNumber("SOFTWARE/QSI/API/", "USBWriteTimeout", 2500);
    registry.SetNumber("SOFTWARE/QSI/API/", "USBExtendedReadTimeout", 40000);
    emulator->AddCamera("Q1", "QSI");
    HostIO_USB usb(emulator);
    ASSERT_EQ(usb.Open(CameraID("Q1", "Q1A", "QSI", 0x0403, 0xEB48)), 0);
    EXPECT_EQ(lastTimeouts(), (std::vector<long long>{15000, 5000}));
    struct Step {
        std::function<int()> call;
        std::vector<long long> applied;
    };
    // The steps run in order, each building on what the one before left. Mode 0 and the unlisted
    // mode 7 give the stored 3000/2500, mode 1 gives 1000/1000 and mode 2 gives 40000/20000. The
    // last two steps change one side of the standard pair: 1200 replaces 3000, and then 999 is
    // applied as 1000 while the read side keeps 1200.
    const std::vector<Step> steps = {
        {[&] { return usb.SetIOTimeouts(0); }, {3000, 2500}},
        {[&] { return usb.SetIOTimeouts(1); }, {1000, 1000}},
        {[&] { return usb.SetIOTimeouts(2); }, {40000, 20000}},
        {[&] { return usb.SetIOTimeouts(7); }, {3000, 2500}},
        {[&] { return usb.SetTimeouts(500, -1); }, {1000, 1000}},
        {[&] { return usb.SetStandardReadTimeouts(1200); }, {1200, 2500}},
        {[&] { return usb.SetStandardWriteTimeouts(999); }, {1200, 1000}},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(step.call(), 0);
        EXPECT_EQ(lastTimeouts(), step.applied);
    }
}

TEST_F(HostIO_USBOpenTest, OperationsOnAClosedTransportReportTheLibraryFailure) {
    // Nothing is opened, so each operation passes the library's failure on as non-zero.
    HostIO_USB usb(emulator);
    uint8_t byte = 0;
    int count = 0, other = 0;
    EXPECT_NE(usb.Write(&byte, 1, count), 0);
    EXPECT_NE(usb.Read(&byte, 1, count), 0);
    EXPECT_NE(usb.GetReadWriteQueueStatus(count, other), 0);
    EXPECT_NE(usb.Purge(), 0);
    EXPECT_EQ(usb.Close(), 0);
    // Closing an unopened transport returns 0 without calling the library's Close.
    EXPECT_TRUE(emulator->CallsNamed("Close").empty());
}

TEST_F(HostIO_USBOpenTest, UnknownSerialFailsBeforeThePurge) {
    HostIO_USB usb(emulator);
    // The expected status is the bitwise OR of two FtdiStatus values, and the open fails before
    // any Purge is recorded.
    EXPECT_EQ(usb.Open(CameraID("Q9", "Q9A", "QSI", 0x0403, 0xEB48)),
              FtdiStatus::DeviceNotFound | FtdiStatus::InvalidHandle);
    EXPECT_TRUE(emulator->CallsNamed("Purge").empty());
}

class HostConnectionTest : public ::testing::Test {
protected:
    TemporaryHome home;
    std::shared_ptr<FtdiCameraEmulator> emulator = std::make_shared<FtdiCameraEmulator>();
    // Both emulated cameras exist before each test; Q2 has product id EB49.
    void SetUp() override {
        emulator->AddCamera("Q1", "QSI 683");
        emulator->AddCamera("Q2", "QSI 690", 0xEB49);
    }
};

TEST_F(HostConnectionTest, ListingAppendsTheCamerasOfTheAdmittedTransports) {
    HostConnection connection(emulator);
    struct Case {
        int filter;
        std::vector<std::string> serials;
    };
    // ALL and USB append Q1 and Q2 after the entry passed in, while TCP, the unknown filter 5 and
    // NONE add nothing. Unlike HostIO_USB::ListDevices, this call keeps existing entries.
    for (const Case &c :
         {Case{CONNECTION_ALL, {"kept", "Q1", "Q2"}}, Case{CONNECTION_USB, {"kept", "Q1", "Q2"}},
          Case{CONNECTION_TCP, {"kept"}}, Case{5, {"kept"}}, Case{CONNECTION_NONE, {"kept"}}}) {
        std::vector<CameraID> cameras{CameraID("kept", 0x7F000001)};
        EXPECT_EQ(connection.ListDevices(cameras, c.filter), 0);
        std::vector<std::string> serials;
        for (const CameraID &camera : cameras)
            serials.push_back(camera.SerialNumber);
        EXPECT_EQ(serials, c.serials) << "filter " << c.filter;
    }
}

TEST_F(HostConnectionTest, OpenMakesTheUSBTransportActiveAndCloseClosesIt) {
    HostConnection connection(emulator);
    EXPECT_EQ(connection.Close(), 0); // before any open: nothing happens
    EXPECT_TRUE(emulator->CallsNamed("Close").empty());
    std::vector<CameraID> cameras;
    connection.ListDevices(cameras, CONNECTION_ALL);
    // Index 1 is Q2, the second camera listed.
    const CameraID copy = cameras.at(1);
    EXPECT_EQ(connection.Open(copy), 0);
    EXPECT_EQ(connection.ActiveTransport, connection.TransportFor(CONNECTION_USB));
    EXPECT_EQ(emulator->CallsNamed("OpenEx").back().text, "Q2A");
    EXPECT_EQ(connection.Close(), 0);
    // Closing reaches the library exactly once.
    EXPECT_EQ(emulator->CallsNamed("Close").size(), 1u);
}

TEST_F(HostConnectionTest, FailedUSBOpenAddsTwoHundredAndKeepsTheTransportForTheClose) {
    HostConnection connection(emulator);
    emulator->Calls.clear();
    // An unknown serial is expected to give 200 + 3.
    EXPECT_EQ(connection.Open(CameraID("Q7", "Q7A", "QSI", 0x0403, 0xEB48)), 200 + 3);
    // The USB transport stays active even though its open failed.
    EXPECT_EQ(connection.ActiveTransport, connection.TransportFor(CONNECTION_USB));
}

TEST_F(HostConnectionTest, IdentityWithoutAnEnabledTransportGives250WithoutCallingOne) {
    HostConnection connection(emulator);
    // No TCP transport is enabled here, so TransportFor gives nullptr.
    EXPECT_FALSE(connection.IsTransportEnabled(CONNECTION_TCP));
    EXPECT_EQ(connection.TransportFor(CONNECTION_TCP), nullptr);
    // A default identity, a network identity and a USB identity with connection type 7; none of
    // them has an enabled transport.
    for (const CameraID &camera : {CameraID(), CameraID("net", 0x7F000001), [] {
                                       CameraID odd("Q1", "Q1A", "QSI", 0x0403, 0xEB48);
                                       odd.ConnectionType = 7;
                                       return odd;
                                   }()}) {
        // Calls are cleared for each identity, so each one is checked on its own for making no
        // library call.
        emulator->Calls.clear();
        // Each open gives 250 and leaves no active transport.
        EXPECT_EQ(connection.Open(camera), 250);
        EXPECT_EQ(connection.ActiveTransport, nullptr);
        EXPECT_TRUE(emulator->Calls.empty());
    }
}

} // namespace
