// Each device panel destroyed while its simulated device is busy reporting (the camera exposing
// short frames and cooling, the focuser stepping, the wheel turning): the panel disconnects its
// device before it goes, the device stops calling it, and what was queued for it finds it gone.
// Under AddressSanitizer a report reaching the destroyed panel shows as a use after free.

#include "PanelTestSupport.h"
#include "QBTestSupport.h"

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKFocuser.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "ui_QKCameraController.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// One panel kind: builds and starts the panel, connects its simulator and sets it reporting, and
// tells whether the device still has a delegate.
struct TeardownCase {
    const char *name;
    // Returns the panel (to destroy) and the connected, reporting device.
    std::function<std::pair<std::shared_ptr<QObject>, std::shared_ptr<QKDevice>>()> start;
    std::function<bool(const std::shared_ptr<QKDevice> &)> hasDelegate;
};
void PrintTo(const TeardownCase &c, std::ostream *out) {
    *out << c.name;
}

template <class Panel> void select(Panel &panel, QComboBox *popup, void (Panel::*selected)(QObject *)) {
    ASSERT_TRUE(waitUntil([&] { return popup->count() > 1; }));
    popup->setCurrentIndex(1);
    (panel.*selected)(nullptr);
}

std::pair<std::shared_ptr<QObject>, std::shared_ptr<QKDevice>> startCamera() {
    static QTemporaryDir folder;
    auto panel = std::make_shared<QKCameraController>();
    panel->session().setSelectFolder(false);
    panel->session().setFolder(folder.path());
    panel->initialize();
    select(*panel, panel->ui->cameraPopup, &QKCameraController::cameraSelected);
    EXPECT_TRUE(waitUntil([&] { return panel->cameraConnected; }));
    // Frames under a second come from the background queue, the cooler from the worker.
    panel->ui->coolerCombo->setEditText(QStringLiteral("-30"));
    panel->coolerChanged();
    panel->ui->durationCombo->setEditText(QStringLiteral("0.01"));
    panel->previewAction();
    EXPECT_TRUE(waitUntil([&] { return panel->session().remainingCount() == -1; }));
    return {panel, panel->device};
}

std::pair<std::shared_ptr<QObject>, std::shared_ptr<QKDevice>> startFocuser() {
    auto panel = std::make_shared<QKFocuserController>();
    panel->initialize();
    select(*panel, panel->focuserPopup(), &QKFocuserController::focuserSelected);
    EXPECT_TRUE(waitUntil([&] { return panel->focuserConnected; }));
    panel->device->moveOut(1000000);
    return {panel, panel->device};
}

std::pair<std::shared_ptr<QObject>, std::shared_ptr<QKDevice>> startWheel() {
    auto panel = std::make_shared<QKFilterWheelController>();
    panel->initialize();
    select(*panel, panel->filterWheelPopup(), &QKFilterWheelController::filterWheelSelected);
    EXPECT_TRUE(waitUntil([&] { return panel->filterWheelConnected; }));
    panel->filterPopup()->setCurrentIndex(panel->filterPopup()->count() - 1);
    panel->filterSelected();
    return {panel, panel->device};
}

template <class Kind> bool delegateOf(const std::shared_ptr<QKDevice> &device) {
    return std::dynamic_pointer_cast<Kind>(device)->delegate() != nullptr;
}

class PanelTeardown : public ::testing::TestWithParam<TeardownCase> {
protected:
    void SetUp() override {
        for (const char *key : {"useSX", "useAtik", "useASI", "useQSI", "useFLI", "useShoestring"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
    }
    TemporarySettings settings;
    TimeScale fast{0.01};
};

} // namespace

TEST_P(PanelTeardown, DestroyedWhileItsDeviceReportsLeavesTheDeviceWithoutIt) {
    const TeardownCase &c = GetParam();
    for (int round = 0; round < 3; ++round) {
        auto [panel, device] = c.start();
        ASSERT_TRUE(device) << c.name;
        ASSERT_TRUE(c.hasDelegate(device)) << c.name;
        // Let the device report for a while with its reports queued behind one another.
        processEventsFor(30);
        panel.reset();
        EXPECT_FALSE(c.hasDelegate(device)) << c.name << ", round " << round;
        // Reports already queued, and any the device still makes, find no panel.
        processEventsFor(50);
    }
}

INSTANTIATE_TEST_SUITE_P(EachDevicePanel, PanelTeardown,
                         ::testing::Values(TeardownCase{"camera", startCamera, delegateOf<QKCamera>},
                                           TeardownCase{"focuser", startFocuser, delegateOf<QKFocuser>},
                                           TeardownCase{"filterWheel", startWheel,
                                                        delegateOf<QKFilterWheel>}),
                         CaseName());

TEST(FocuserPanelTermination, DisconnectsTheSelectedFocuser) {
    TemporarySettings settings;
    TimeScale fast(0.01);
    standardDefaults().setBoolForKey(false, QStringLiteral("useShoestring"));
    auto [panel, device] = startFocuser();
    auto *focuser = static_cast<QKFocuserController *>(panel.get());
    focuser->shutdown();
    EXPECT_EQ(focuser->device, nullptr);
    EXPECT_FALSE(delegateOf<QKFocuser>(device));
    drainMainQueue();
    EXPECT_FALSE(focuser->focuserConnected);
}
