#include "Quillbarrow/QBApplicationDelegate.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIController.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBSolverController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"
#include "Quillbarrow/QKWhatsNew.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcShell, "quillbarrow.shell")

QBApplicationDelegate::QBApplicationDelegate(QObject *parent) : QObject(parent) {}

void QBApplicationDelegate::call(const char *name, const std::function<void()> &work) {
    if (callObserver)
        callObserver(QString::fromLatin1(name));
    work();
}

void QBApplicationDelegate::applicationDidFinishLaunching() {
    auto &defaults = standardDefaults();
    if (defaults.initialize()) {
        preferences(this);
        showWhatsNew(this);
        call("settings.synchronize", [&defaults] {
            // Losing the write only means the first-launch welcome comes again; say so in the log.
            if (!defaults.synchronize())
                qCWarning(lcShell) << "Could not write the settings to" << defaults.storeFile();
        });
    }
    call("camera.initialize", [this] { cameraController->initialize(); });
    call("filterWheel.initialize", [this] { filterWheelController->initialize(); });
    call("focuser.initialize", [this] { focuserController->initialize(); });
    call("solver.initialize", [this] { solverController->initialize(); });
    call("sequencer.initialize", [this] { sequencerController->initialize(); });
    call("batch.initialize", [this] { batchController->initialize(); });
    call("image.initialize", [this] { imageController->initialize(); });
    call("indi.initialize", [this] { indiController->initialize(); });
}

void QBApplicationDelegate::applicationWillTerminate() {
    call("camera.shutdown", [this] { cameraController->shutdown(); });
    call("filterWheel.shutdown", [this] { filterWheelController->shutdown(); });
}

void QBApplicationDelegate::preferences(QObject *) {
    call("camera.loadPreferences", [this] { cameraController->loadPreferences(); });
    call("filterWheel.loadPreferences", [this] { filterWheelController->loadPreferences(); });
    call("focuser.loadPreferences", [this] { focuserController->loadPreferences(); });
    call("solver.loadPreferences", [this] { solverController->loadPreferences(); });
    call("sequencer.loadPreferences", [this] { sequencerController->loadPreferences(); });
    call("batch.loadPreferences", [this] { batchController->loadPreferences(); });
    call("image.loadPreferences", [this] { imageController->loadPreferences(); });
    call("indi.loadPreferences", [this] { indiController->loadPreferences(); });
}

void QBApplicationDelegate::showWhatsNew(QObject *) {
    call("whatsNew.show", [this] {
        if (whatsNewPresenter)
            whatsNewPresenter();
        else
            whatsNew->show();
    });
}
