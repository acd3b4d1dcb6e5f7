#include "Quillbarrow/QKFilterWheelController.h"

#include "ui_QKFilterWheelController.h"

#include "ASIDriver/ASIFilterWheel.h"
#include "AtikDriver/EFW2FilterWheelDriver.h"
#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDevice.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKInternalFilterWheelDriver.h"
#include "FLIDriver/FLIFilterWheelDriver.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIFilterWheelDriver.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKDeviceList.h"
#include "Quillbarrow/QKSequencerController.h"
#include "SXDriver/SXFilterWheelDriver.h"
#include "simulators/SIFilterWheelDriver.h"

#include <QComboBox>
#include <QWidget>

QString QKFilterWheelController::filterSet() {
    return standardDefaults().stringForKeyDefaultValue(QStringLiteral("filterSet"),
                                                       QString::fromLatin1(DEFAULT_FILTER_SET));
}

QString QKFilterWheelController::storedFilterName(int slot) {
    const QString number = QString::number(slot);
    return standardDefaults().stringForKeyDefaultValue(QStringLiteral("set") + filterSet() +
                                                           QStringLiteral("filter") + number,
                                                       QStringLiteral("Filter #") + number);
}

QString QKFilterWheelController::slotTitle(int slot, const std::optional<QStringList> &names) {
    // A wheel may know fewer names than it has slots, or leave some empty; those slots keep the
    // stored names rather than going untitled (an empty title would also read as "no filter" in the
    // sequencer's rows).
    if (names && slot <= names->size() &&
        standardDefaults().boolForKeyDefaultValue(QStringLiteral("useINDIFilterNames"), false)) {
        const QString &name = names->at(slot - 1);
        if (!name.trimmed().isEmpty())
            return name;
    }
    return storedFilterName(slot);
}

QKFilterWheelController::QKFilterWheelController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKFilterWheelController>()),
      panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());
    connect(ui->filterWheelPopup, &QComboBox::activated, this,
            [this] { filterWheelSelected(ui->filterWheelPopup); });
    connect(ui->filterPopup, &QComboBox::activated, this, [this] { filterSelected(ui->filterPopup); });
}

QKFilterWheelController::~QKFilterWheelController() {
    life_.teardown(device);
}

QComboBox *QKFilterWheelController::filterWheelPopup() const {
    return ui->filterWheelPopup;
}

QComboBox *QKFilterWheelController::filterPopup() const {
    return ui->filterPopup;
}

void QKFilterWheelController::message(const QString &format, const QVariantList &arguments) {
    if (statusController)
        statusController->message(format, arguments);
}

void QKFilterWheelController::onMain(std::function<void()> work) {
    life_.onMain(std::move(work));
}

// ---------------------------------------------------------------------------------------------------
// Life cycle

void QKFilterWheelController::initialize() {
    QKUserDefaults &defaults = standardDefaults();
    // The built-in wheel driver comes first so that cameras with a wheel can announce it.
    drivers.push_back(std::make_unique<QKInternalFilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSimulator"), true))
        drivers.push_back(std::make_unique<SIFilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSX"), true))
        drivers.push_back(std::make_unique<SXFilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useAtik"), true))
        drivers.push_back(std::make_unique<EFW2FilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useASI"), true))
        drivers.push_back(std::make_unique<ASIFilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useFLI"), true))
        drivers.push_back(std::make_unique<FLIFilterWheelDriver>(this));
    drivers.push_back(std::make_unique<INDIFilterWheelDriver>(this, indiController));
    // Wheels reported meanwhile arrive later (queued), so this settles the no-wheel state.
    filterWheelSelected(this);
}

void QKFilterWheelController::shutdown() {
    QBPanelLife::release(device);
}

void QKFilterWheelController::loadPreferences() {}

void QKFilterWheelController::savePreferences() {
    if (!device)
        return;
    // Queued like a report of the wheel, so it is handled in order with the wheel's own reports.
    onMain([this, wheel = device, names = device->filterNames()] {
        if (wheel == device)
            handleNames(names);
    });
}

// ---------------------------------------------------------------------------------------------------
// Actions

void QKFilterWheelController::filterWheelSelected(QObject *) {
    if (device) {
        const std::shared_ptr<QKFilterWheel> previous = device;
        const bool wasConnected = filterWheelConnected;
        filterWheelConnected = false;
        device->disconnect();
        device.reset();
        // The wheel's own disconnection report will find it deselected and be dropped, so the panel
        // takes the wheel's leave here.
        disconnected(previous, wasConnected);
    }
    if (server)
        server->setFilterWheel();
    ui->filterPopup->setEnabled(false);
    const int selected = ui->filterWheelPopup->currentIndex();
    if (selected < 0)
        return;
    filterWheelTitle = ui->filterWheelPopup->itemText(selected);
    filterWheelIndex = selected;
    message(QStringLiteral("%@ selected"), {quotedShort(filterWheelTitle)});
    if (filterWheelIndex > 0 && size_t(filterWheelIndex) <= devices.size()) {
        device = devices[size_t(filterWheelIndex - 1)];
        // The wheel reports the outcome; the panel is connected only when it does.
        device->connect(this);
    }
}

void QKFilterWheelController::filterSelected(QObject *) {
    if (!device)
        return;
    const int selected = ui->filterPopup->currentIndex();
    if (selected >= 0) {
        filterIndex = selected + 1;
        // No slot is shown as reached until the wheel reports it.
        ui->filterPopup->setCurrentIndex(-1);
        beginMove(int(filterIndex));
        device->setFilter(int(filterIndex));
    }
    // FILTER goes out Busy now and Ok with the new filter once the wheel reports the slot: a
    // client waiting for Ok must not act on the filter the wheel is leaving.
    if (server)
        server->setFilter();
}

void QKFilterWheelController::updateControls(bool busy) {
    ui->filterWheelPopup->setEnabled(!busy);
    ui->filterPopup->setEnabled(!busy && filterWheelConnected && !isMoving);
    // FILTER is Busy while a batch or a sequence locks the list: a client learns when the lock is
    // lifted, or it would wait for an Ok that no report of the wheel may bring.
    const bool lifted = busy_ && !busy;
    busy_ = busy;
    if (lifted && filterWheelConnected && server)
        server->setFilter();
}

// ---------------------------------------------------------------------------------------------------
// Driver reports

void QKFilterWheelController::driverNotificationDeviceAdded(QKDriver *,
                                                            const std::shared_ptr<QKDevice> &added) {
    onMain([this, added] { handleDeviceAdded(added); });
}

void QKFilterWheelController::driverNotificationDeviceRemoved(QKDriver *,
                                                              const std::shared_ptr<QKDevice> &removed) {
    onMain([this, removed] { handleDeviceRemoved(removed); });
}

void QKFilterWheelController::driverNotificationMessage(QKDriver *, const QString &text) {
    // Texts from drivers (INDI servers among them) are shown as they stand, never as a format. They
    // are news, not a move's failure: an INDI server says "[INFO] Setting current filter to slot 2"
    // as it starts the very move asked for.
    onMain([this, text] {
        if (statusController)
            statusController->messageText(text);
    });
}

void QKFilterWheelController::handleDeviceAdded(const std::shared_ptr<QKDevice> &added) {
    const auto wheel = std::dynamic_pointer_cast<QKFilterWheel>(added);
    if (!wheel) {
        if (statusController && added)
            statusController->log(QStringLiteral("%@ is not a filter wheel; ignored"),
                                  {quotedShort(added->name())});
        return;
    }
    synchronized(&devices, [&] {
        if (!addListedDevice(devices, ui->filterWheelPopup, wheel))
            return;
        if (server)
            server->defFilterWheel();
        message(QStringLiteral("%@ detected"), {quotedShort(wheel->name())});
    });
}

void QKFilterWheelController::handleDeviceRemoved(const std::shared_ptr<QKDevice> &removed) {
    synchronized(&devices, [&] {
        // The selected wheel is always one of `devices`.
        if (device && device == removed) {
            // The wheel is gone: no disconnect is sent to it.
            const std::shared_ptr<QKFilterWheel> wheel = device;
            const bool wasConnected = filterWheelConnected;
            filterWheelConnected = false;
            disconnected(wheel, wasConnected);
            device.reset();
            ui->filterWheelPopup->setCurrentIndex(0);
            filterWheelSelected(this);
        }
        const int item = removeListedDevice(devices, ui->filterWheelPopup, removed);
        if (item == 0)
            return;
        if (filterWheelIndex > item)
            --filterWheelIndex;
        if (server)
            server->defFilterWheel();
        message(QStringLiteral("%@ removed"), {quotedShort(removed->name())});
    });
}

// ---------------------------------------------------------------------------------------------------
// Wheel reports

void QKFilterWheelController::deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &from,
                                                             bool error, const QString &text) {
    onMain([this, from, error, text] {
        // An error of the selected wheel during a move is the move given up (a time-out, a failed
        // command, an INDI Alert). Where the wheel stands is then unknown: the slot it last stood
        // at is not named, and no frame is carded with it, until the wheel reports a slot at rest
        // (which its driver may do at once) or the observer chooses a filter.
        if (error && isMoving && from && from == device) {
            endMove(MoveOutcome::Failed, text);
            filterTitle.clear();
            filterSlot = 0;
            ++filterReports;
            titleSlot_ = 0;
            ui->filterPopup->setCurrentIndex(-1);
            // The observer is told to choose a filter: the pop-up the move locked is given back
            // (no report of the wheel may follow to do it), and FILTER names none, as the panel.
            if (cameraController)
                cameraController->updateControls();
            if (server)
                server->setFilter();
        }
        if (statusController)
            statusController->messageText(text);
    });
}

void QKFilterWheelController::filterWheelNotificationConnected(const std::shared_ptr<QKFilterWheel> &wheel,
                                                               bool connected) {
    onMain([this, wheel, connected] {
        if (wheel && wheel == device)
            handleConnected(wheel, connected);
    });
}

void QKFilterWheelController::filterWheelNotificationFilter(const std::shared_ptr<QKFilterWheel> &wheel,
                                                            int filter) {
    onMain([this, wheel, filter] {
        if (wheel && wheel == device)
            handleFilter(filter);
    });
}

void QKFilterWheelController::filterWheelNotificationNames(const std::shared_ptr<QKFilterWheel> &wheel,
                                                           const std::optional<QStringList> &names) {
    onMain([this, wheel, names] {
        if (wheel && wheel == device)
            handleNames(names);
    });
}

void QKFilterWheelController::beginMove(int slot) {
    ++filterReports;
    moveTarget = slot;
    moveWords.clear();
    moveOutcome = MoveOutcome::Moving;
    isMoving = true;
}

void QKFilterWheelController::endMove(MoveOutcome outcome, const QString &words) {
    moveOutcome = outcome;
    moveWords = words;
    isMoving = false;
}

std::optional<QString> QKFilterWheelController::frameProblem() const {
    if (filterWheelConnected && isMoving) {
        const int item = moveTarget - 1;
        return item >= 0 && item < ui->filterPopup->count()
                   ? QStringLiteral("the filter wheel is moving to %1")
                         .arg(indiQuoted(ui->filterPopup->itemText(item)))
                   : QStringLiteral("the filter wheel is moving");
    }
    if (!filterWheelConnected && moveOutcome == MoveOutcome::Lost)
        return moveWords;
    if (filterWheelConnected && moveOutcome == MoveOutcome::Failed && filterTitle.isEmpty()) {
        const int item = moveTarget - 1;
        return item >= 0 && item < ui->filterPopup->count()
                   ? QStringLiteral("the filter wheel's position is not known since its move to %1 "
                                    "failed; choose a filter")
                         .arg(indiQuoted(ui->filterPopup->itemText(item)))
                   : QStringLiteral("the filter wheel's position is not known; choose a filter");
    }
    return std::nullopt;
}

void QKFilterWheelController::disconnected(const std::shared_ptr<QKFilterWheel> &wheel, bool wasConnected) {
    // Whatever takes the wheel away (an unplug, its own disconnection, a new selection), a move
    // under way ends as lost, in words a waiting sequence can give; so does one the wheel gave up
    // just before (an unplugged wheel's calls fail as it goes). Between moves the filter a running
    // batch is under is lost with it.
    const bool lost = isMoving || moveOutcome == MoveOutcome::Failed || wasConnected;
    if (isMoving || moveOutcome == MoveOutcome::Failed) {
        const int item = moveTarget - 1;
        const QString target =
            item >= 0 && item < ui->filterPopup->count() ? ui->filterPopup->itemText(item) : QString();
        endMove(
            MoveOutcome::Lost,
            target.isEmpty()
                ? QStringLiteral("the filter wheel was lost during a move")
                : QStringLiteral("the filter wheel was lost before it reached %1").arg(indiQuoted(target)));
    } else if (wasConnected) {
        endMove(MoveOutcome::Lost,
                filterTitle.isEmpty()
                    ? QStringLiteral("the filter wheel was lost")
                    : QStringLiteral("the filter wheel was lost while at %1").arg(indiQuoted(filterTitle)));
    }
    ui->filterPopup->clear();
    filterWheelConnected = false;
    message(QStringLiteral("%@ disconnected"), {quotedShort(wheel->name())});
    updateControls(false);
    if (sequencerController)
        sequencerController->updateControls(this);
    if (server)
        server->setFilterWheel();
    // A run waiting under this wheel's filter (a batch's time lapse, a sequence between its rows)
    // cannot go on: it ends now in the wheel's words, not when its wait runs out.
    if (lost) {
        if (cameraController)
            cameraController->session().filterWheelLost();
        if (sequencerController)
            sequencerController->filterWheelLost();
    }
}

void QKFilterWheelController::handleConnected(const std::shared_ptr<QKFilterWheel> &wheel, bool connected) {
    if (!connected) {
        if (filterWheelConnected) {
            // The wheel went away by itself: back to no wheel, which also takes the wheel's leave.
            ui->filterWheelPopup->setCurrentIndex(0);
            filterWheelSelected(this);
        } else {
            disconnected(wheel, false);
        }
        return;
    }

    // A new connection starts a new account: nothing is under way, nothing was lost.
    endMove(MoveOutcome::None);
    moveTarget = 0;
    titleSlot_ = 0;

    filterIndex = wheel->filter();
    const int count = wheel->filterCount();
    if (count < 1)
        message(QStringLiteral("%@ reports no filter slots"), {quotedShort(wheel->name())});
    listSlots(*wheel);
    ui->filterPopup->setCurrentIndex(filterIndex >= 1 && filterIndex <= count ? int(filterIndex - 1) : -1);
    // A move to the slot the wheel is at: its report names the slot and settles `isMoving`.
    if (ui->filterPopup->currentIndex() >= 0)
        wheel->setFilter(ui->filterPopup->currentIndex() + 1);

    filterWheelConnected = true;
    message(QStringLiteral("%@ connected"), {quotedShort(wheel->name())});
    updateControls(false);
    if (sequencerController)
        sequencerController->updateControls(this);
    if (server)
        server->setFilterWheel();
}

void QKFilterWheelController::listSlots(const QKFilterWheel &wheel) {
    ui->filterPopup->clear();
    const std::optional<QStringList> names = wheel.filterNames();
    for (int slot = 1; slot <= wheel.filterCount(); ++slot)
        ui->filterPopup->addItem(slotTitle(slot, names));
}

void QKFilterWheelController::handleFilter(int filter) {
    // A wheel may learn its slots after it reported itself connected (an INDI server can define
    // them after the connection): the list then follows the count the wheel has now.
    if (filterWheelConnected && device && device->filterCount() != ui->filterPopup->count()) {
        listSlots(*device);
        // The sequencer's rows and our INDI device's FILTER offer the slots the list now holds.
        if (sequencerController)
            sequencerController->updateControls(this);
        if (server)
            server->setFilterWheel();
    }
    if (filter > 0 && isMoving && moveTarget > 0 && filter != moveTarget) {
        // A slot passed on the way (an EFW2 reports each one): the move goes on, nothing is
        // shown as reached and the title keeps the slot the wheel last stood at.
        ui->filterPopup->setCurrentIndex(-1);
    } else if (filter > 0) {
        // A move given up keeps its words on the line until the next move is asked: the slot the
        // wheel then reports at rest is where it stopped, not a filter it changed to.
        const bool givenUp = !isMoving && moveOutcome == MoveOutcome::Failed;
        ui->filterPopup->setCurrentIndex(filter <= ui->filterPopup->count() ? filter - 1 : -1);
        const bool listed = ui->filterPopup->currentIndex() >= 0;
        if (listed) {
            filterTitle = ui->filterPopup->currentText();
            titleSlot_ = filter;
        }
        if (filter != filterSlot) {
            filterSlot = filter;
            ++filterReports;
        }
        if (isMoving)
            endMove(MoveOutcome::Arrived);
        // A slot the list does not hold (a wheel that reported no slots) has no name to show.
        if (listed && !givenUp)
            message(QStringLiteral("Filter changed to %@"), {indiQuoted(filterTitle)});
    } else {
        ui->filterPopup->setCurrentIndex(-1);
        // A move the wheel began by itself (the first slot after its connection, another INDI
        // client's request) has no target: its first slot at rest ends it.
        if (!isMoving)
            beginMove(0);
    }
    if (cameraController)
        cameraController->updateControls();
    if (server)
        server->setFilter();
}

void QKFilterWheelController::handleNames(const std::optional<QStringList> &names) {
    // Only the titles change: the number of items and the selection stay.
    const int count = ui->filterPopup->count();
    bool renamed = false;
    for (int slot = 1; slot <= count; ++slot) {
        const QString title = slotTitle(slot, names);
        if (ui->filterPopup->itemText(slot - 1) != title) {
            ui->filterPopup->setItemText(slot - 1, title);
            renamed = true;
        }
    }
    if (!renamed)
        return;
    // A slot has one name at a time, the one this list shows: the filter the wheel stands at takes
    // its new name for the frames' cards and file names and on the status line, or frames would be
    // saved under a name the panel no longer shows.
    if (titleSlot_ >= 1 && titleSlot_ <= count && !filterTitle.isEmpty() &&
        ui->filterPopup->itemText(titleSlot_ - 1) != filterTitle) {
        filterTitle = ui->filterPopup->itemText(titleSlot_ - 1);
        if (!isMoving)
            message(QStringLiteral("Filter changed to %@"), {indiQuoted(filterTitle)});
    }
    // The sequencer's rows and our INDI device's FILTER offer the names the list now holds; a row
    // whose name went keeps it, marked as not on the wheel.
    if (sequencerController)
        sequencerController->updateControls(this);
    if (server) {
        server->setFilterWheel();
        server->setFilter();
    }
}
