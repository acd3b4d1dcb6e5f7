#pragma once
// QKSequencerController: the capture sequencer (rows of batches run one after another). The
// sequencer's rows and its runner are built later. Meanwhile `running` stays false, its Execute
// button does nothing and the batch reports are ignored.

#include <QObject>

#include <atomic>
#include <memory>

class QPushButton;
class QKCameraController;
class QKFilterWheelController;
class QKStatusController;
namespace Ui {
class QKSequencerController;
}

class QKSequencerController : public QObject {
    Q_OBJECT
public:
    explicit QKSequencerController(QObject *parent = nullptr);
    ~QKSequencerController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QKSequencerController> ui;
    // The Execute button; the camera panel enables it.
    QPushButton *executeButton() const;

    // Outlets, set by the main window before initialize; not owned.
    QKCameraController *cameraController = nullptr;
    QKFilterWheelController *filterWheelController = nullptr;
    QKStatusController *statusController = nullptr;

    // A sequence is being executed. Written on the main thread, read from any thread.
    std::atomic<bool> running{false};

    // At launch, after the plate solver. Does nothing yet.
    void initialize();
    // Preferences sheet opened / confirmed. Do nothing yet.
    void loadPreferences();
    void savePreferences();
    // The camera panel's batch ended well / badly. Ignored while no sequence runs (always, for now).
    void batchDone();
    void batchFailed();
    // Hides the sequencer panel / brings it to the front (sender ignored).
    void hide(QObject *sender);
    void panel(QObject *sender);

private:
    std::unique_ptr<QWidget> panel_;
};
