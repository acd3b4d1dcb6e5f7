#pragma once
// QKFilterWheelController: the filter wheel panel, a pop-up of the wheels the drivers found and a
// pop-up of the connected wheel's filters. It creates and keeps every filter wheel driver, connects
// the wheel the observer picks, names its slots from the stored filter sets (or from the wheel),
// moves the wheel on request and reports on its status line.
//
// Threads: the panel, its widgets and every field below live on the main thread. Drivers and wheels
// call the delegate operations from their own threads; each of those only captures its arguments
// and queues the work with dispatchMain(0, ...), so reports are handled in the order they were
// queued and never inside the caller.
//
// Which wheel a report is about: only the selected wheel (`device`) is listened to. A connection,
// filter or names report from any other wheel (for example the previous wheel's late report after
// the observer switched) is dropped, so it cannot clear or overwrite the state of the wheel now
// selected. Messages of drivers and devices are shown whichever device sends them, as plain text.
//
// Wheel pop-up: item 0 stands for no wheel; item k (k >= 1) stands for `devices[k - 1]`. Items are
// kept in step with `devices` by position, never looked up by title, so two wheels of one name keep
// their own items.
//
// Outlets are non-owning pointers set by the main window before initialize(); any of them may be null
// (tests leave some out), and the panel then skips what it would have asked of it.

#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "Quillbarrow/QBPanelLife.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QWidget;
class QKCameraController;
class QKDriver;
class QKFilterWheel;
class QKDevice;
class QKSequencerController;
class QKStatusController;
class INDIController;
class QBServer;
namespace Ui {
class QKFilterWheelController;
}

class QKFilterWheelController : public QObject, public QKDriverDelegate, public QKFilterWheelDelegate {
    Q_OBJECT
public:
    // "filterSet" when it was never stored: the set the preferences sheet shows as chosen, so the
    // sheet and the names on the panel agree before the sheet is first confirmed. Every reader of
    // "filterSet" goes through filterSet().
    static constexpr const char *DEFAULT_FILTER_SET = "2";
    // The stored filter name set in use ("filterSet", default DEFAULT_FILTER_SET), as stored.
    static QString filterSet();
    // The stored name of `slot` (from 1) in the set in use: "set" + set + "filter" + slot, default
    // "Filter #" + slot.
    static QString storedFilterName(int slot);

    explicit QKFilterWheelController(QObject *parent = nullptr);
    // Disconnects the selected wheel so it reports nothing more to a panel that is gone.
    ~QKFilterWheelController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QKFilterWheelController> ui;

    // The wheel chooser (item 0: no wheel) and the filter chooser (item i: slot i + 1).
    QComboBox *filterWheelPopup() const;
    QComboBox *filterPopup() const;

    // Outlets, set by the main window before initialize; not owned.
    QKCameraController *cameraController = nullptr;
    QKSequencerController *sequencerController = nullptr;
    QKStatusController *statusController = nullptr;
    INDIController *indiController = nullptr;
    QBServer *server = nullptr;

    // State (main thread), read by the camera panel, the sequencer and the INDI device.
    std::vector<std::unique_ptr<QKDriver>> drivers;      // made by initialize, kept for the run
    std::vector<std::shared_ptr<QKFilterWheel>> devices; // entry k is wheel pop-up item k + 1
    std::shared_ptr<QKFilterWheel> device;               // the selected wheel, connecting or connected
    qint64 filterWheelIndex = 0;                         // wheel pop-up item last selected (0: none)
    QString filterWheelTitle;
    bool filterWheelConnected = false;
    qint64 filterIndex = 0; // slot (from 1) read at connection, then the slot last requested
    // Name of the slot the wheel last reported at rest; kept after disconnect; empty after a move
    // given up until the wheel reports a slot at rest again.
    QString filterTitle;
    bool isMoving = false; // while a move is unsettled (moveOutcome is Moving)
    // Where the wheel stood over a stretch of time, for a frame that must be under one filter for its
    // whole exposure whoever turns the wheel (another client of an INDI server, its hand control):
    // the slot (from 1) it last reported at rest (0: none known, as after a move given up), and a
    // count of its news that a move happened (a move begun or given up, a slot at rest other than the
    // last one), which a slot reported again where the wheel rests leaves as it was.
    int filterSlot = 0;
    quint64 filterReports = 0;

    // The account of the wheel's move, the same for every family: what the sequencer waits on, what
    // says whether a frame may start and what the INDI device's FILTER follows. A move has a target
    // from its request until the wheel reports that slot (Arrived), gives it up (Failed: the
    // wheel's or driver's error during the move, such as a time-out or an INDI Alert) or goes away
    // (Lost: disconnection or removal, from the wheel or from outside). A slot reported on the way
    // to the target is passed, not reached; a driver's plain message is no failure. A loss between
    // moves is kept too (Lost after Arrived), so a batch running under the filter can end in words.
    enum class MoveOutcome { None, Moving, Arrived, Failed, Lost };
    MoveOutcome moveOutcome = MoveOutcome::None;
    int moveTarget = 0; // slot (from 1) of the move under way or last ended; 0: not asked for
    QString moveWords;  // the wheel's words for a failure or a loss; empty otherwise
    // Why no frame may start under the wheel's filter now (its move unsettled, given up with no slot
    // at rest reported since, the wheel lost while a filter was on); none when a frame may start.
    std::optional<QString> frameProblem() const;

    // At launch, second of the panels: creates the filter wheel drivers in their fixed order, then
    // settles the no-wheel state.
    void initialize();
    // At termination, after the camera panel: disconnects the selected wheel and forgets it.
    void shutdown();
    // Preferences sheet opened: nothing to do.
    void loadPreferences();
    // Preferences sheet confirmed: re-titles the filter pop-up by the (possibly changed) names.
    void savePreferences();

    // The wheel pop-up's action: leaves the previous wheel and connects the one chosen.
    void filterWheelSelected(QObject *sender = nullptr);
    // The filter pop-up's action: moves the wheel to the chosen slot.
    void filterSelected(QObject *sender = nullptr);
    // busy: the camera panel runs a batch, a sequence or a loop. Enables the wheel pop-up exactly
    // when not busy, and the filter pop-up when not busy, a wheel is connected and not moving.
    void updateControls(bool busy);

    // QKDriverDelegate (any thread).
    void driverNotificationDeviceAdded(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationDeviceRemoved(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationMessage(QKDriver *driver, const QString &message) override;

    // QKDeviceDelegate, QKFilterWheelDelegate (any thread).
    void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &device, bool error,
                                        const QString &message) override;
    void filterWheelNotificationConnected(const std::shared_ptr<QKFilterWheel> &wheel,
                                          bool connected) override;
    void filterWheelNotificationFilter(const std::shared_ptr<QKFilterWheel> &wheel, int filter) override;
    void filterWheelNotificationNames(const std::shared_ptr<QKFilterWheel> &wheel,
                                      const std::optional<QStringList> &names) override;

private:
    void handleDeviceAdded(const std::shared_ptr<QKDevice> &added);
    void handleDeviceRemoved(const std::shared_ptr<QKDevice> &removed);
    void handleConnected(const std::shared_ptr<QKFilterWheel> &wheel, bool connected);
    // Fills the slot list from the wheel's count, titled by the stored or the wheel's names.
    void listSlots(const QKFilterWheel &wheel);
    void handleFilter(int filter);
    void handleNames(const std::optional<QStringList> &names);
    // The effects of a wheel's disconnection on the panel: a move under way (or the filter a
    // connected wheel was on) is lost, the filter pop-up emptied, the panels told. `wasConnected`:
    // the wheel had reported itself connected.
    void disconnected(const std::shared_ptr<QKFilterWheel> &wheel, bool wasConnected);
    // Starts the account of a move to `slot` (0: a move the wheel began by itself).
    void beginMove(int slot);
    // Ends the move under way with `outcome` and the wheel's words.
    void endMove(MoveOutcome outcome, const QString &words = {});
    // Title of `slot` (from 1): the wheel's own name when "useINDIFilterNames" is on and the wheel
    // gave a non-empty name for it, else the stored name.
    static QString slotTitle(int slot, const std::optional<QStringList> &names);
    void message(const QString &format, const QVariantList &arguments = {});
    // Queues `work` for the main thread, where it runs only while this panel still exists.
    void onMain(std::function<void()> work);

    // Slot (from 1) whose name `filterTitle` holds; 0 when it names none of this connection's slots.
    int titleSlot_ = 0;
    bool busy_ = false; // a batch or a sequence locks the controls (the last updateControls)
    std::unique_ptr<QWidget> panel_;
    QBPanelLife life_;
};
