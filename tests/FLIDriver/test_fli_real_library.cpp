// The FLI drivers over Debian's libfli itself. There is no USB bus here, so the library finds no
// device: a camera the emulated bus announces cannot be opened, and the failure reaches the log
// and the panel.

#include "EmulatedFLIDevice.h"
#include "RecordingDelegate.h"

#include "QBTestSupport.h"

#include "FLIDriver/FLICameraDriver.h"
#include "FLIDriver/FLIFilterWheelDriver.h"

#include <QRegularExpression>

#include <mutex>

namespace {

QStringList &logged() {
    static QStringList lines;
    return lines;
}
std::mutex logLock;

void keep(QtMsgType, const QMessageLogContext &, const QString &text) {
    std::lock_guard guard(logLock);
    logged() << text;
}

TEST(FLIRealLibrary, EmulatedArrivalFailsToOpenWithTheLibrarysCode) {
    const QtMessageHandler previous = qInstallMessageHandler(&keep);
    {
        EmulatedUSBBus usb;
        RecordingDelegate delegate;
        FLICameraDriver cameras(&delegate);
        FLIFilterWheelDriver wheels(&delegate);
        usb.plug(std::make_shared<EmulatedFLIDevice>(EmulatedFLIDevice::kProLine, 0x01020304));
        usb.plug(std::make_shared<EmulatedFLIDevice>(EmulatedFLIDevice::kFilterWheel, 0x01020305));
        ASSERT_TRUE(waitUntil([&] { return delegate.addedDevices().size() == 2; }));
        auto camera = std::dynamic_pointer_cast<QKCamera>(delegate.addedDevices()[0]);
        auto wheel = std::dynamic_pointer_cast<QKFilterWheel>(delegate.addedDevices()[1]);
        ASSERT_TRUE(camera && wheel);
        camera->connect(&delegate); // the open runs on the camera's lane and reports its failure
        wheel->connect(&delegate);  // the same on the wheel's lane
        ASSERT_TRUE(waitUntil([&] { return delegate.events().filter(" error 1 ").size() == 2; }))
            << delegate.events().join(" | ").toStdString();
        // With the library's own code, or its time-out in words.
        const QString why =
            QStringLiteral(": (libfli cannot open it \\(error -?[0-9]+\\)|the device does not answer)$");
        EXPECT_EQ(delegate.events()
                      .filter(QRegularExpression("^FLI ProLine error 1 Failed to open camera" + why))
                      .size(),
                  1)
            << delegate.events().join(" | ").toStdString();
        EXPECT_EQ(
            delegate.events()
                .filter(QRegularExpression("^FLI Filterwheel error 1 Failed to open filter wheel" + why))
                .size(),
            1)
            << delegate.events().join(" | ").toStdString();
    }
    qInstallMessageHandler(previous);
    std::lock_guard guard(logLock);
    // The library lists nothing, so the location ID names the device.
    EXPECT_EQ(logged().filter(QRegularExpression("^FLIOpen failed 01020304 -> -?[0-9]+$")).size(), 1)
        << logged().join(" | ").toStdString();
    EXPECT_EQ(logged().filter(QRegularExpression("^FLIOpen failed 01020305 -> -?[0-9]+$")).size(), 1);
}

} // namespace
