// The libftdi1 adaptor and the kit above it over fake FTDI chips that behave as the real ones do:
// a chip answers a read only when its latency timer runs out, libftdi returns a USB time-out as
// an error, a chip's strings may be unreadable, serial numbers may be lower case.

#include "EmulatedQSICamera.h"
#include "FakeLibftdi.h"
#include "HostConnection.h"
#include "HostIO_USB.h"
#include "QSICameraAPI.h"
#include "QSIEngineRig.h"
#include "QSITestSupport.h"
#include "QSI_PacketLayer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class LibFtdiChip : public ::testing::Test {
protected:
    LibFtdiChip() { FakeFtdi::reset(); }
    ~LibFtdiChip() override {
        FakeFtdi::reset();
        EXPECT_EQ(FakeFtdi::liveContexts(), 0);
    }

    static std::shared_ptr<FakeFtdi::Chip> plugCamera(const std::string &serial,
                                                      uint16_t productId = 0xEB48) {
        return FakeFtdi::plug([&](FakeFtdi::Chip &chip) {
            chip.productId = productId;
            chip.serial = serial;
            chip.description = "QSI 683 Series Camera";
        });
    }

    // Opens channel A of the camera through the adaptor with the open sequence's latency timer.
    static FtdiHandle openChannel(FtdiLibrary &library, const std::string &serial) {
        FtdiHandle handle = 0;
        EXPECT_EQ(library.SetVIDPID(0x0403, 0xEB48), 0);
        EXPECT_EQ(library.OpenBySerialNumber(serial, handle), 0);
        EXPECT_EQ(library.SetLatencyTimer(handle, 16), 0);
        return handle;
    }

    TemporaryHome home;
    // Real time: a read's bytes must come within its 400 ms time-out, and at a quarter of real time
    // (100 ms) a loaded machine's scheduling delay between the read loop's transfers ran it out.
    KitTimeScale scale{1.0};
};

TEST_F(LibFtdiChip, ListingOffersReadableCamerasAndSaysWhyAnUnreadableOneIsMissing) {
    plugCamera("q0012ab");
    FakeFtdi::plug([](FakeFtdi::Chip &locked) {
        locked.serial = "Q00999";
        locked.description = "QSI 683 Series Camera";
        locked.stringsStatus = -4; // libusb cannot open it: no permission
    });
    FakeFtdi::plug([](FakeFtdi::Chip &cable) { // a plain FTDI cable of the default ids
        cable.productId = 0x6001;
        cable.release = 0x0600;
        cable.serial = "FT1234";
        cable.description = "USB Serial";
    });

    auto library = MakeLibFtdiLibrary();
    HostIO_USB usb(library);
    std::vector<CameraID> cameras;
    EXPECT_EQ(usb.ListDevices(cameras), 0);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].SerialNumber, "Q0012AB");
    EXPECT_EQ(cameras[0].OpenSerialNumber, "Q0012ABA");
    EXPECT_EQ(cameras[0].Description, "QSI 683 Series Camera");

    const auto problems = library->ListingProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0], HasSubstr("0403:eb48"));
    EXPECT_THAT(problems[0], HasSubstr("permissions"));

    // The listing's own records report success, the unreadable device among them without a serial.
    uint32_t count = 0;
    ASSERT_EQ(library->CreateDeviceInfoList(count), 0);
    std::vector<FtdiDeviceInfo> records;
    uint32_t room = count;
    EXPECT_EQ(library->GetDeviceInfoList(records, room), 0);
    EXPECT_EQ(room, count);

    // The upper-cased serial of the listing opens the lower-case chip, and the camera answers.
    ASSERT_EQ(usb.Open(cameras[0]), 0);
    EXPECT_EQ(usb.Close(), 0);

    // A bus that cannot be listed is a failure of the listing and of the records asked after it,
    // not an empty bus.
    FakeFtdi::failListing(-5);
    EXPECT_NE(library->CreateDeviceInfoList(count), 0);
    EXPECT_EQ(count, 0u);
    room = 8;
    EXPECT_NE(library->GetDeviceInfoList(records, room), 0);
    EXPECT_EQ(room, 0u);
    std::vector<CameraID> none;
    EXPECT_NE(usb.ListDevices(none), 0);
    EXPECT_THAT(none, IsEmpty());
}

TEST_F(LibFtdiChip, QueueQueriesAndReadsWaitForTheLatencyTimerWithoutTimingOut) {
    auto chip = plugCamera("Q0001");
    auto library = MakeLibFtdiLibrary();
    const FtdiHandle handle = openChannel(*library, "Q0001A");
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(library->SetTimeouts(handle, 400, 400), 0);

    // An idle chip answers a query only when its timer runs out: nothing waiting, no failure.
    uint32_t rx = 99, tx = 99, events = 99;
    EXPECT_EQ(library->GetQueueStatus(handle, rx), 0);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(library->GetStatus(handle, rx, tx, events), 0);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(tx, 0u);

    FakeFtdi::send(chip, {1, 2, 3});
    EXPECT_EQ(library->GetQueueStatus(handle, rx), 0);
    EXPECT_EQ(rx, 3u);

    // A read asking more than comes ends short at its time-out, with success, and leaves no
    // byte behind for the next one.
    uint8_t buffer[8] = {};
    uint32_t read = 0;
    FakeFtdi::send(chip, {4, 5}, 20);
    EXPECT_EQ(library->Read(handle, buffer, 8, read), 0);
    ASSERT_EQ(read, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    FakeFtdi::send(chip, {7, 8});
    EXPECT_EQ(library->Read(handle, buffer, 2, read), 0);
    ASSERT_EQ(read, 2u);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[1], 8);
    EXPECT_EQ(FakeFtdi::waiting(chip), 0u);

    // A larger reply than one USB transfer carries comes whole and in order.
    std::vector<uint8_t> large(10000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<uint8_t>(i * 13);
    FakeFtdi::send(chip, large);
    std::vector<uint8_t> got(large.size());
    EXPECT_EQ(library->Read(handle, got.data(), static_cast<uint32_t>(got.size()), read), 0);
    EXPECT_EQ(read, large.size());
    EXPECT_EQ(got, large);

    // A read time-out that ends before the chip's latency timer (its only USB read is also its
    // last): the chip's answer is still waited for, and the read ends short with success and the
    // bytes that came, none left behind for the next exchange.
    ASSERT_EQ(library->SetLatencyTimer(handle, 200), 0);
    ASSERT_EQ(library->SetTimeouts(handle, 40, 40), 0);
    FakeFtdi::send(chip, {10, 11, 12});
    EXPECT_EQ(library->Read(handle, buffer, 8, read), 0);
    ASSERT_EQ(read, 3u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{10, 11, 12}));
    EXPECT_EQ(FakeFtdi::waiting(chip), 0u);

    EXPECT_EQ(FakeFtdi::readTimeouts(), 0);
    EXPECT_EQ(library->Close(handle), 0);
}

TEST_F(LibFtdiChip, PacketExchangesDrainAndAnswerOverTheChip) {
    auto chip = plugCamera("Q0002");
    chip->Camera.On(0x01, [](const std::vector<uint8_t> &request) {
        return CameraAnswer::Reply(request[0], {0xAB, 0xCD, 0x00}, 5);
    });
    HostIO_USB usb(MakeLibFtdiLibrary());
    ASSERT_EQ(usb.Open(CameraID("Q0002", "Q0002A", "QSI", 0x0403, 0xEB48)), 0);
    ASSERT_EQ(usb.SetTimeouts(1000, 1000), 0);
    QSI_PacketLayer packets;
    for (int round = 0; round < 3; ++round) {
        const uint8_t request[] = {0x01, 0x00};
        uint8_t reply[QSI_PacketLayer::PacketBufferSize] = {};
        ASSERT_EQ(packets.Exchange(usb, request, reply, true, 0), 0) << round;
        EXPECT_EQ(reply[0], 0x01);
        EXPECT_EQ(reply[1], 3);
        EXPECT_EQ(reply[2], 0xAB);
        EXPECT_EQ(reply[3], 0xCD);
    }
    // Stale bytes before an exchange are drained, not taken for its reply.
    FakeFtdi::send(chip, {0x55, 0x66});
    const uint8_t request[] = {0x01, 0x00};
    uint8_t reply[QSI_PacketLayer::PacketBufferSize] = {};
    EXPECT_EQ(packets.Exchange(usb, request, reply, false, 0), QSIPacketError::StaleRead);
    EXPECT_EQ(packets.Exchange(usb, request, reply, false, 0), 0);
    EXPECT_EQ(reply[2], 0xAB);
    EXPECT_EQ(FakeFtdi::readTimeouts(), 0);
    EXPECT_EQ(usb.Close(), 0);
}

TEST_F(LibFtdiChip, FailuresAreReportedAndCostNoByte) {
    auto chip = plugCamera("Q0003");
    auto library = MakeLibFtdiLibrary();
    const FtdiHandle handle = openChannel(*library, "Q0003A");
    ASSERT_NE(handle, 0u);

    EXPECT_EQ(library->SetTimeouts(handle, 0, 1000), FtdiStatus::InvalidParameter);
    EXPECT_EQ(library->SetTimeouts(handle + 100, 1000, 1000), FtdiStatus::InvalidHandle);
    EXPECT_EQ(library->SetTimeouts(handle, 300, 300), 0);

    FtdiHandle other = 0;
    EXPECT_EQ(library->OpenBySerialNumber("Q9999A", other), FtdiStatus::DeviceNotFound);

    // A channel whose chip cannot be opened (in use elsewhere) fails the open.
    FakeFtdi::plug([](FakeFtdi::Chip &busy) {
        busy.serial = "Q0004";
        busy.openStatus = -5;
    });
    EXPECT_NE(library->OpenBySerialNumber("Q0004A", other), 0);

    // Bytes that came before the chip went away are handed out with the failure.
    FakeFtdi::send(chip, {9, 9});
    uint32_t rx = 0;
    ASSERT_EQ(library->GetQueueStatus(handle, rx), 0);
    ASSERT_EQ(rx, 2u);
    EXPECT_FALSE(library->Gone(handle));
    FakeFtdi::unplug(chip);
    uint8_t buffer[4] = {};
    uint32_t read = 0;
    EXPECT_EQ(library->Read(handle, buffer, 4, read), FtdiStatus::IoError);
    EXPECT_EQ(read, 2u);
    // The read's failure was libusb's "no device": the channel is known gone, so the kit tries no
    // exchange on it again.
    EXPECT_TRUE(library->Gone(handle));
    EXPECT_EQ(library->GetQueueStatus(handle, rx), FtdiStatus::IoError);
    uint32_t written = 0;
    EXPECT_EQ(library->Write(handle, buffer, 2, written), FtdiStatus::IoError);
    EXPECT_EQ(library->Close(handle), 0);
}

// A camera that stopped answering holds only its own channel: while a read of it waits for its
// time-out, a listing and another camera's exchange from other threads go through, each at once.
TEST_F(LibFtdiChip, AReadWaitingOnASilentCameraHoldsNoOtherCall) {
    plugCamera("Q0005");
    auto other = plugCamera("Q0006");
    auto library = MakeLibFtdiLibrary();
    const FtdiHandle silent = openChannel(*library, "Q0005A");
    const FtdiHandle answering = openChannel(*library, "Q0006A");
    ASSERT_NE(silent, 0u);
    ASSERT_NE(answering, 0u);
    // Forty seconds: far longer than anything below takes, however loaded the machine.
    ASSERT_EQ(library->SetTimeouts(silent, 40000, 1000), 0);
    ASSERT_EQ(library->SetTimeouts(answering, 1000, 1000), 0);

    const int readsBefore = FakeFtdi::readCalls();
    std::atomic<bool> readEnded{false};
    std::thread reader([&] {
        uint8_t buffer[8];
        uint32_t read = 0;
        library->Read(silent, buffer, sizeof buffer, read);
        readEnded = true;
    });
    // The read is waiting on the chip (the bound only keeps a fault from hanging).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FakeFtdi::readCalls() == readsBefore && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    ASSERT_GT(FakeFtdi::readCalls(), readsBefore);

    uint32_t count = 0;
    EXPECT_EQ(library->CreateDeviceInfoList(count), 0);
    EXPECT_EQ(count, 4u);
    FakeFtdi::send(other, {5, 6});
    uint8_t buffer[2] = {};
    uint32_t read = 0;
    EXPECT_EQ(library->Read(answering, buffer, 2, read), 0);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(library->Close(answering), 0);
    EXPECT_FALSE(readEnded) << "the calls above waited for the silent camera's read";

    library->Interrupt();
    reader.join();
    library->Resume();
    EXPECT_EQ(library->Close(silent), 0);
}

TEST_F(LibFtdiChip, TheKitConnectsExposesAndReadsAnImageOverTheChip) {
    KitTimeScale faster(0.02);
    auto chip = plugCamera("qsi0001");
    EmulatedQSICamera camera;
    camera.SetModelBlock(4, 5); // a 683ws
    camera.SetVersions("01.02.03", "06.01.08");
    camera.Record.SerialNumber = "QSI0001";
    camera.Teach(chip->Camera, [chip] { FakeFtdi::unplug(chip); });
    {
        QSICameraAPI api(MakeLibFtdiLibrary());
        api.put_StructuredExceptions(false);
        std::vector<std::string> serials, descriptions;
        int count = 0;
        ASSERT_EQ(api.get_AvailableCameras(serials, descriptions, count), 0);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(serials[0], "QSI0001");
        ASSERT_EQ(api.put_SelectCamera("QSI0001"), 0);
        ASSERT_EQ(api.put_Connected(true), 0);
        api.put_StartX(10);
        api.put_StartY(20);
        api.put_NumX(40);
        api.put_NumY(30);
        ASSERT_EQ(api.StartExposure(0.1, true), 0);
        std::vector<uint16_t> frame(40 * 30);
        ASSERT_EQ(api.get_ImageArray(frame.data()), 0);
        const EmulatedExposure exposure = DecodeExposure(camera.LastExposure);
        EXPECT_EQ(exposure.columns, 40);
        EXPECT_EQ(exposure.rows, 30);
        EXPECT_EQ(frame, ExpectedCopy(exposure, 10)); // the camera's overscan sits 10 below its zero
        EXPECT_EQ(api.put_Connected(false), 0);
    }
    EXPECT_THAT(camera.Malformed, IsEmpty());
    EXPECT_EQ(FakeFtdi::readTimeouts(), 0);
}

} // namespace
