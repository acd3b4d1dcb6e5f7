// The three INDI device drivers told of scripted devices: which panel hears of which device by its
// driver interface, what they drop, and that a panel always hears of a device going away.

#include "../simulators/SimulatorRecorders.h"
#include "INDIDeviceBench.h"
#include "QBTestSupport.h"

#include "INDIDriver/INDICameraDriver.h"
#include "INDIDriver/INDIFilterWheelDriver.h"
#include "INDIDriver/INDIFocuserDriver.h"

#include <gtest/gtest.h>

namespace {
// The three drivers as the three panels have them, each with its own recording panel.
struct Drivers {
    RecordingDriverDelegate cameraPanel, wheelPanel, focuserPanel;
    INDICameraDriver camera{&cameraPanel, nullptr};
    INDIFilterWheelDriver wheel{&wheelPanel, nullptr};
    INDIFocuserDriver focuser{&focuserPanel, nullptr};

    std::vector<INDIClientDelegate *> listeners() { return {&camera, &wheel, &focuser}; }
    void added(const std::shared_ptr<INDIDevice> &device) {
        for (auto *l : listeners())
            l->added(device);
    }
    void defined(const std::shared_ptr<INDIItem> &item) {
        for (auto *l : listeners())
            l->defined(item);
    }
    void removed(const std::shared_ptr<INDIDevice> &device) {
        for (auto *l : listeners())
            l->removed(device);
    }
    // "c", "w", "f" for each panel that was told of a device, in that order.
    QString announced() const {
        QString panels;
        if (!cameraPanel.added.empty())
            panels += 'c';
        if (!wheelPanel.added.empty())
            panels += 'w';
        if (!focuserPanel.added.empty())
            panels += 'f';
        return panels;
    }
};
} // namespace

TEST(INDIDrivers, TheInterfaceDecidesWhichPanelsHearOfTheDevice) {
    struct Case {
        const char *interface;
        const char *panels;
    };
    for (const Case &c : {Case{"6", "c"}, Case{"18", "cw"}, Case{"22", "cw"}, Case{"8", "f"}, Case{"0", ""},
                          Case{"letters", ""}, Case{"", ""}, Case{"  2", "c"}, Case{"2.9", "c"},
                          Case{"-2", "cwf"}, Case{"1e30", ""}, Case{"1e400", ""}, Case{"nan", ""}}) {
        Drivers drivers;
        DeviceBench bench(QStringLiteral("Dev"));
        drivers.added(bench.device);
        drivers.defined(bench.text("DRIVER_INFO", "DRIVER_INTERFACE", QLatin1String(c.interface)));
        EXPECT_EQ(drivers.announced(), QLatin1String(c.panels)) << "interface '" << c.interface << "'";
    }
    // A number item named like the interface is no interface.
    Drivers drivers;
    DeviceBench bench;
    drivers.added(bench.device);
    drivers.defined(bench.number("DRIVER_INFO", "DRIVER_INTERFACE", 2));
    EXPECT_EQ(drivers.announced(), QString());
}

TEST(INDIDrivers, ItemsReachTheObjectsOfTheDriversThatKeepTheDevice) {
    Drivers drivers;
    DeviceBench bench(QStringLiteral("CCD"));
    drivers.added(bench.device);
    drivers.defined(bench.number("FILTER_SLOT", "FILTER_SLOT_VALUE", 2, 1, 5));
    drivers.defined(bench.text("DRIVER_INFO", "DRIVER_INTERFACE", "18"));
    const auto wheel = drivers.wheel.device(bench.device->alias());
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->filterCount(), 5) << "items before the interface reach every driver's object";
    EXPECT_FALSE(drivers.focuser.device(bench.device->alias()));
    EXPECT_EQ(drivers.camera.device(bench.device->alias())->mask(), 18);

    // An update of the interface decides nothing; once dropped, a device does not come back.
    drivers.camera.updated(bench.text("DRIVER_INFO", "DRIVER_INTERFACE", "8"));
    drivers.focuser.defined(bench.text("DRIVER_INFO", "DRIVER_INTERFACE", "8"));
    EXPECT_EQ(drivers.announced(), "cw");

    // Messages of a kept device reach one of its panels, the camera's before the wheel's, so each
    // is said and logged once; the end of a connection reaches all.
    for (auto *l : drivers.listeners()) {
        l->messageMessage(bench.device, "Exposure done");
        l->messageMessage(nullptr, "no device");
        l->disconnectedMessage(nullptr, " Disconnected from here: gone");
    }
    EXPECT_EQ(drivers.cameraPanel.messages, QStringList({"Exposure done", " Disconnected from here: gone"}));
    EXPECT_EQ(drivers.wheelPanel.messages, QStringList{" Disconnected from here: gone"});
    EXPECT_EQ(drivers.focuserPanel.messages, QStringList{" Disconnected from here: gone"});
}

// A device's message is said by exactly one panel, the first of its families among camera, focuser
// and filter wheel, so the log holds it once.
TEST(INDIDrivers, EachMessageOfADeviceIsSaidByOnePanel) {
    struct Case {
        const char *interface;
        const char *sayer; // "c", "w" or "f"
    };
    for (const Case &c : {Case{"2", "c"}, Case{"8", "f"}, Case{"16", "w"}, Case{"18", "c"}, Case{"22", "c"},
                          Case{"24", "f"}, Case{"26", "c"}, Case{"-2", "c"}}) {
        Drivers drivers;
        DeviceBench bench(QStringLiteral("Dev"));
        drivers.added(bench.device);
        drivers.defined(bench.text("DRIVER_INFO", "DRIVER_INTERFACE", QLatin1String(c.interface)));
        for (auto *l : drivers.listeners())
            l->messageMessage(bench.device, "[INFO] Exposure done");
        QString sayers;
        if (!drivers.cameraPanel.messages.isEmpty())
            sayers += 'c';
        if (!drivers.wheelPanel.messages.isEmpty())
            sayers += 'w';
        if (!drivers.focuserPanel.messages.isEmpty())
            sayers += 'f';
        EXPECT_EQ(sayers, QLatin1String(c.sayer)) << "interface '" << c.interface << "'";
    }
}

// A server's message (or a property's message attribute) reaches the status line readable: its first
// 200 characters, then how long it was, with line ends, tabs and other control characters as
// spaces. A server may send a message of 65,000 characters or of many lines.
TEST(INDIDrivers, AMessageReachesThePanelBoundedAndWithoutControlCharacters) {
    const struct {
        QString sent, said;
    } cases[] = {
        {QStringLiteral("2026-12-14T15:00:00: [INFO] Exposure done"),
         QStringLiteral("2026-12-14T15:00:00: [INFO] Exposure done")},
        {QStringLiteral("line one\nline two\r\n\tend"), QStringLiteral("line one line two   end")},
        {QStringLiteral("a\u0085b\u009Bc\u007Fd\u2028e"), QStringLiteral("a b c d e")},
        {QString(200, u'x'), QString(200, u'x')},
        {QString(65000, u'x'), QString(200, u'x') + QStringLiteral("… (65000 characters)")},
        {QString(64999, u'\n') + QStringLiteral("x"),
         QString(200, u' ') + QStringLiteral("… (65000 characters)")},
    };
    for (const auto &c : cases) {
        Drivers drivers;
        DeviceBench bench(QStringLiteral("Dev"));
        drivers.added(bench.device);
        drivers.defined(bench.text("DRIVER_INFO", "DRIVER_INTERFACE", "2"));
        drivers.camera.messageMessage(bench.device, c.sent);
        ASSERT_EQ(drivers.cameraPanel.messages.size(), 1);
        const QString &said = drivers.cameraPanel.messages.front();
        EXPECT_TRUE(said == c.said) << "sent " << c.sent.left(80).toStdString() << "…, said "
                                    << said.left(300).toStdString() << "… (" << said.size() << ")";
    }
}

TEST(INDIDrivers, FamilyApplicationsAreNeverDevices) {
    Drivers drivers;
    DeviceBench bench(QStringLiteral("Quillbarrow Guider"));
    drivers.added(bench.device);
    drivers.defined(bench.text("DRIVER_INFO", "DRIVER_INTERFACE", "-1"));
    for (auto *l : drivers.listeners())
        l->messageMessage(bench.device, "hello");
    drivers.removed(bench.device);
    EXPECT_EQ(drivers.announced(), QString());
    EXPECT_TRUE(drivers.cameraPanel.messages.isEmpty());
    EXPECT_EQ(drivers.cameraPanel.removed, 0);
}

TEST(INDIDrivers, APanelHearsOfEveryDeviceItWasToldOfGoingAway) {
    Drivers drivers;
    DeviceBench bench(QStringLiteral("CCD"));
    const auto interface = [&](const char *value) {
        drivers.defined(bench.text("DRIVER_INFO", "DRIVER_INTERFACE", QLatin1String(value)));
    };
    drivers.added(bench.device);
    interface("2");
    interface("2"); // the same object again
    ASSERT_EQ(drivers.cameraPanel.added.size(), 2u);
    EXPECT_EQ(drivers.cameraPanel.added[0], drivers.cameraPanel.added[1]);

    // The same device announced again: the old object goes first.
    drivers.added(bench.device);
    EXPECT_EQ(drivers.cameraPanel.removed, 1);
    interface("2");
    EXPECT_NE(drivers.cameraPanel.added[2], drivers.cameraPanel.added[0]);

    // The interface loses the camera bit: removed, once.
    interface("16");
    EXPECT_EQ(drivers.cameraPanel.removed, 2);
    drivers.removed(bench.device);
    EXPECT_EQ(drivers.cameraPanel.removed, 2);

    // A device never announced is still reported removed; an unknown one is not.
    DeviceBench quiet(QStringLiteral("Quiet"));
    drivers.added(quiet.device);
    drivers.removed(quiet.device);
    drivers.removed(quiet.device);
    EXPECT_EQ(drivers.focuserPanel.removed, 1);
}

// Two servers on this computer each offer "CCD": both devices are "CCD [local]". Keyed by that alias,
// the second announcement threw the first camera away and both servers' items reached the one left,
// so one camera took the other's frames.
TEST(INDIDrivers, DevicesOfOneAliasOnTwoServersKeepTheirOwnObjects) {
    Drivers drivers;
    DeviceBench first(QStringLiteral("CCD"), true, 7624), second(QStringLiteral("CCD"), true, 7625);
    ASSERT_EQ(first.device->alias(), second.device->alias());
    for (DeviceBench *bench : {&first, &second}) {
        drivers.added(bench->device);
        drivers.defined(bench->text("DRIVER_INFO", "DRIVER_INTERFACE", "2"));
    }
    ASSERT_EQ(drivers.cameraPanel.added.size(), 2u);
    EXPECT_EQ(drivers.cameraPanel.removed, 0);
    const auto one = drivers.camera.device(first.device), two = drivers.camera.device(second.device);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one, two);
    drivers.defined(first.number("CCD_INFO", "CCD_MAX_X", 1280));
    drivers.defined(second.number("CCD_INFO", "CCD_MAX_X", 640));
    EXPECT_EQ(one->resolution().width, 1280);
    EXPECT_EQ(two->resolution().width, 640);
    // One server going away takes only its own camera.
    drivers.removed(first.device);
    EXPECT_EQ(drivers.cameraPanel.removed, 1);
    EXPECT_FALSE(drivers.camera.device(first.device));
    EXPECT_EQ(drivers.camera.device(second.device), two);
}
