// The libftdi1 path on a machine without QSI cameras (and possibly without a USB bus): listing
// finds no camera or reports the library's failure, opening fails, and nothing leaks or crashes.

#include "HostConnection.h"
#include "QSITestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(LibFtdiTest, ListingFindsNoCameraAndOpeningFailsCleanly) {
    TemporaryHome home;
    HostIO_USB usb; // over libftdi1
    std::vector<CameraID> cameras;
    const int status = usb.ListDevices(cameras);
    EXPECT_TRUE(cameras.empty()) << "status " << status;
    EXPECT_NE(usb.Open(CameraID("Q0", "Q0A", "QSI", 0x0403, 0xEB48)), 0);
    uint8_t byte = 0;
    int count = 0;
    EXPECT_NE(usb.Read(&byte, 1, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(usb.Close(), 0);
}

TEST(LibFtdiTest, HostConnectionOverTheLibraryListsNothingAndReportsAFailedOpen) {
    TemporaryHome home;
    HostConnection connection;
    std::vector<CameraID> cameras;
    EXPECT_EQ(connection.ListDevices(cameras, CONNECTION_ALL), 0);
    EXPECT_TRUE(cameras.empty());
    EXPECT_GT(connection.Open(CameraID("Q0", "Q0A", "QSI", 0x0403, 0xEB49)), 200);
}

} // namespace
