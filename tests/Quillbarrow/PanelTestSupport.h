#pragma once
// Helpers the panel tests share, beside the settings store and time scale of QBTestSupport.h.

#include "Common/QKThread.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKCameraDriver.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "QBTestSupport.h"

#include <QComboBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

// Runs the main-thread queue until everything queued so far has run. The bound is generous so a
// slow (sanitizer) build does not fail a queue that is only slow.
inline void drainMainQueue() {
    bool done = false;
    dispatchMain(0, [&done] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
}

// The texts of a combo box's items, in order.
inline QStringList itemTexts(const QComboBox *combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// The calls every panel gets for one operation, in the order the application makes them.
inline QStringList panelCalls(const QString &operation) {
    QStringList calls;
    for (const char *panel :
         {"camera", "filterWheel", "focuser", "solver", "sequencer", "batch", "image", "indi"})
        calls << QString::fromLatin1(panel) + QLatin1Char('.') + operation;
    return calls;
}

// A camera driver through which a test announces and takes away the cameras it makes.
class FakeCameraDriver : public QKCameraDriver {
public:
    using QKCameraDriver::QKCameraDriver;
    QString name() const override { return QStringLiteral("Fake Camera Driver"); }
    void add(const std::shared_ptr<QKCamera> &camera) {
        delegate()->driverNotificationDeviceAdded(this, camera);
    }
    void remove(const std::shared_ptr<QKCamera> &camera) {
        delegate()->driverNotificationDeviceRemoved(this, camera);
    }
};

// Finds a panel's controls by their names in the panel widget; a test's own list of controls
// derives from it and names each control it uses.
struct PanelControls {
    explicit PanelControls(QWidget *panel) : panel(panel) {}
    template <class W> W *find(const char *name) const {
        W *widget = panel->findChild<W *>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QWidget *panel;
};
