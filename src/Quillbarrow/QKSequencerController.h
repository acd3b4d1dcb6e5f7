#pragma once
// QKSequencerController: the sequencer panel. Up to nine rows, each a batch (used or not, duration,
// time-lapse interval, frame count, name, binning, filter), run in order as one sequence, the whole
// list as many times as the repeat count says. The panel keeps the rows in the settings store, copies
// its binning and filter lists from the camera and filter wheel panels, and runs the rows on a worker
// thread (the runner).
//
// Threads:
// - Every control, the row arrays, the remembered titles and the outlets' state are touched on the
//   main thread only.
// - The runner (`sequence`, on `thread`) only waits, polls the shared flags and calls the capture
//   session's `delay`. Every read or change of a control it needs is a hop to the main thread with
//   dispatchMain(0, ...); where it needs the result it waits for the hop.
// - Shared between the two: `running`, `done`, `failed` and the private abort and stop flags, all
//   atomic. The abort flag is the run's own: every abort asked while the run is in progress sets it
//   (the panel's Abort, and the camera panel's through abortAsked), and only Execute clears it.
//   `wakeLock_` (main thread and runner) guards the waking of the runner's waits, so a batch
//   report, an abort or the panel going away ends any wait at once, and the words of a failed batch.
// - Every wait of the runner ends at once on an abort, a failed batch, the camera or the row's wheel
//   lost between batches, or the panel going away; the runner is stopped with a flag and joined
//   before the panel is destroyed. Waits run in device time (QKTime).
//
// Row n (1 to 9) is index n - 1 of every per-row array; the arrays are filled by initialize().

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class QKCameraController;
class QKFilterWheelController;
class QKStatusController;
namespace Ui {
class QKSequencerController;
}

class QKSequencerController : public QObject {
    Q_OBJECT
public:
    static constexpr int ROWS = 9;

    explicit QKSequencerController(QObject *parent = nullptr);
    // Stops a run in progress (its waits end at once) and joins the runner.
    ~QKSequencerController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QKSequencerController> ui;
    // The Execute/Abort button; the camera panel enables it.
    QPushButton *executeButton() const;

    // Outlets, set by the main window before initialize; not owned; may be null.
    QKCameraController *cameraController = nullptr;
    QKFilterWheelController *filterWheelController = nullptr;
    QKStatusController *statusController = nullptr;

    // The rows' controls, row 1 first (filled by initialize).
    std::vector<QCheckBox *> useCheckboxes;
    std::vector<QComboBox *> durationCombos;
    std::vector<QComboBox *> timeLapseCombos;
    std::vector<QComboBox *> countCombos;
    std::vector<QLineEdit *> nameTexts;
    std::vector<QComboBox *> binningPopups;
    std::vector<QComboBox *> filterPopups;
    std::vector<QLabel *> statusImages;
    // The binning and filter title each row has chosen; kept while the device is away.
    std::array<QString, ROWS> binningDefaults;
    std::array<QString, ROWS> filterDefaults;
    // The panel hides while the application is inactive ("hidePanels").
    bool hidesOnDeactivate = true;

    // Shared with the runner. `running`: from Execute to the end of the run (after the end of a
    // batch an abort met, when one was in flight); `done`/`failed`: the current row's batch ended
    // well / badly (or the run is to stop).
    std::atomic<bool> running{false};
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};

    // At launch, after the plate solver: builds the row arrays, fills the lists, reads the rows.
    void initialize();
    // Writes the rows and the repeat count to the settings (binning and filter titles only while
    // their device is connected).
    void save();
    void loadPreferences();
    // Re-applies "hidePanels".
    void savePreferences();

    // A row binning / filter pop-up was chosen: remembers its title for that row.
    void binningChanged(QObject *sender);
    void filterChanged(QObject *sender);
    // Rebuilds the row pop-ups from the camera and wheel panels and enables the row controls; all
    // disabled while a run is in progress. Nothing while the panel is not visible.
    void updateControls(QObject *sender = nullptr);
    // Shows / hides the panel (hiding saves the rows first).
    void panel(QObject *sender);
    void hide(QObject *sender);

    // The Execute/Abort button: starts a run, or aborts the one in progress.
    void execute(QObject *sender = nullptr);
    // An abort asked outside the panel (the camera panel's Abort, which a remote client's ABORT
    // takes too) while a run is in progress: the run ends as aborted, whatever part of it is under
    // way (a row's filter wait, a batch, the wait between rows), and starts no further batch. Called
    // before the capture session is aborted, so the batch the abort ends is seen as aborted. Nothing
    // outside a run: an abort of a batch of the camera panel's own stops no later run.
    void abortAsked();
    // The camera panel's batch ended well / badly (`why`: in words that follow "failed: ", as the
    // run's last line gives them). Ignored while no run is in progress.
    // The first words of a row are kept: a camera whose built-in wheel went with it ended the run,
    // not the wheel reported gone after it.
    void batchDone();
    void batchFailed(const QString &why = {});
    // The filter wheel was lost: a run between its batches under a row's filter (its time-lapse wait
    // before the row, the row's start on its way) ends now, in the wheel's words. A batch under way
    // ends through the capture session.
    void filterWheelLost();
    // Why Execute cannot run the used rows: the first row whose filter the wheel does not offer
    // (the row keeps it, and is never run under another filter); none when every row's filter is
    // on the connected wheel.
    std::optional<QString> filterProblem() const;

    // The status image shown on the panel / on row `index` (0 to 8): "NSStatusNone",
    // "NSStatusPartiallyAvailable", "NSStatusAvailable", "NSStatusUnavailable" (empty: none yet).
    QString statusImageName() const;
    QString rowStatusImageName(int index) const;

private:
    // What the copy of one row into the panels found (main thread).
    struct RowCopy {
        bool used = false;
        bool waitForWheel = false;
        bool filterMissing = false; // the row wants a filter the wheel panel does not offer
        QString missingWhy;         // why, as words that follow "failed: "
        QString filter;
        int timeLapse = 0;
    };
    // Gone: the wheel reached the row's slot, which no longer has the row's filter name.
    // Elsewhere: it reached the row's slot and then turned to another, moved by someone else.
    enum class WheelState { Moving, Reached, Lost, Failed, Gone, Elsewhere };

    // The runner's body.
    void sequence();
    // The run's last step (main thread): its last line, `running` cleared, the session freed.
    void endRun(bool runFailed, qint64 failedRepeat, const QString &reason);
    // Queues the run's last step that waited for a batch's end, if one did.
    void endDeferredRun();
    RowCopy copyRow(int index, qint64 repeat);
    WheelState wheelState(const QString &filter) const;
    // `reason` as it follows "Sequence n failed: ": a sentence of its own in lower case, unless it
    // begins with a device's name (main thread).
    QString joined(const QString &reason) const;
    // Why no frame of the row may start under `filter` now that the wheel has left it.
    QString leftFilterWhy(const QString &filter) const;
    // Runs `work` on the main thread and waits for it; false when the panel went away first.
    bool callOnMain(const std::function<void()> &work);
    // Queues `work` on the main thread without waiting; it runs only while the panel exists.
    void post(std::function<void()> work);
    // Waits `seconds` of device time, less when the run must end or `until` holds.
    void pause(double seconds, const std::function<bool()> &until);
    // The run is to end: aborted by the observer or the panel is going away.
    bool ending() const;
    // Sets `flag` (and does `alsoUnderLock`) under the runner's wake lock, then wakes the runner.
    void setAndWake(std::atomic<bool> &flag, const std::function<void()> &alsoUnderLock = {});

    void setStatusImage(QLabel *label, const QString &name);
    void message(const QString &format, const QVariantList &arguments = {});

    std::unique_ptr<QWidget> panel_;
    std::thread thread_; // the runner of the latest run
    // An abort asked during this run (here or outside the panel); kept across rows, cleared only
    // when the next run starts.
    std::atomic<bool> abortRequested_{false};
    std::atomic<bool> stopping_{false}; // the panel is going away
    QString batchWhy_;                  // why the last batch failed; under wakeLock_
    // Main thread: the filter of the row under way (empty: none), and the run's last step while it
    // waits for the batch an abort met to end (the camera's empty frame, a frame being saved).
    QString rowFilter_;
    std::function<void()> pendingEnd_;
    std::mutex wakeLock_;
    std::condition_variable wake_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
