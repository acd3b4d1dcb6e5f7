#include "Quillbarrow/QKSequencerController.h"

#include "ui_QKCameraController.h"
#include "ui_QKSequencerController.h"

#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKNumberField.h"
#include "Quillbarrow/QKStatusDot.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

namespace {

const char *const STATUS_PROPERTY = "statusImageName";

QString key(const char *prefix, int row) {
    return QString::fromLatin1(prefix) + QString::number(row);
}

// "[r:n] text" of the runner's status line.
QString rowText(qint64 repeat, int row, const char *text) {
    return QLatin1Char('[') + QString::number(repeat) + QLatin1Char(':') + QString::number(row) +
           QLatin1String("] ") + QString::fromLatin1(text);
}

// The dock the panel sits in, if the main window put it in one.
QDockWidget *dockOf(QWidget *panel) {
    for (QWidget *widget = panel->parentWidget(); widget; widget = widget->parentWidget())
        if (auto *dock = qobject_cast<QDockWidget *>(widget))
            return dock;
    return nullptr;
}

void setText(QComboBox *combo, const QString &text) {
    combo->setCurrentIndex(-1);
    combo->setEditText(text);
}

const char *const NOT_ON_WHEEL = "Not on the filter wheel";

// The closed row shows its choice as the opened list does: a filter the wheel does not offer in
// italics with the list's tooltip, plain again once the choice is one the wheel offers.
void markChoice(QComboBox *row) {
    const bool missing =
        row->currentIndex() >= 0 &&
        row->itemData(row->currentIndex(), Qt::ToolTipRole).toString() == QLatin1String(NOT_ON_WHEEL);
    // Only the slant is set: the rest of the font still comes from the panel.
    QFont font;
    font.setItalic(missing);
    row->setFont(font);
    row->setToolTip(missing ? QString::fromLatin1(NOT_ON_WHEEL) : QString());
}

} // namespace

QKSequencerController::QKSequencerController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKSequencerController>()),
      panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());
    connect(ui->executeButton, &QPushButton::clicked, this, [this] { execute(ui->executeButton); });
}

QKSequencerController::~QKSequencerController() {
    *alive_ = false;
    {
        std::lock_guard lock(wakeLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A runner inside the camera panel's time-lapse wait leaves it only on the camera's abort flag.
    if (running && cameraController)
        cameraController->session().stopWaits();
    if (thread_.joinable())
        thread_.join();
}

QPushButton *QKSequencerController::executeButton() const {
    return ui->executeButton;
}

void QKSequencerController::message(const QString &format, const QVariantList &arguments) {
    if (statusController)
        statusController->message(format, arguments);
}

void QKSequencerController::setStatusImage(QLabel *label, const QString &name) {
    label->setPixmap(statusDot(name));
    label->setToolTip(name);
    label->setProperty(STATUS_PROPERTY, name);
}

QString QKSequencerController::statusImageName() const {
    return ui->statusImage->property(STATUS_PROPERTY).toString();
}

QString QKSequencerController::rowStatusImageName(int index) const {
    if (index < 0 || size_t(index) >= statusImages.size())
        return {};
    return statusImages[size_t(index)]->property(STATUS_PROPERTY).toString();
}

// ---------------------------------------------------------------------------------------------------
// Panel

void QKSequencerController::initialize() {
    useCheckboxes = {ui->use1Checkbox, ui->use2Checkbox, ui->use3Checkbox, ui->use4Checkbox, ui->use5Checkbox,
                     ui->use6Checkbox, ui->use7Checkbox, ui->use8Checkbox, ui->use9Checkbox};
    durationCombos = {ui->duration1Combo, ui->duration2Combo, ui->duration3Combo,
                      ui->duration4Combo, ui->duration5Combo, ui->duration6Combo,
                      ui->duration7Combo, ui->duration8Combo, ui->duration9Combo};
    timeLapseCombos = {ui->timeLapse1Combo, ui->timeLapse2Combo, ui->timeLapse3Combo,
                       ui->timeLapse4Combo, ui->timeLapse5Combo, ui->timeLapse6Combo,
                       ui->timeLapse7Combo, ui->timeLapse8Combo, ui->timeLapse9Combo};
    countCombos = {ui->count1Combo, ui->count2Combo, ui->count3Combo, ui->count4Combo, ui->count5Combo,
                   ui->count6Combo, ui->count7Combo, ui->count8Combo, ui->count9Combo};
    nameTexts = {ui->name1Text, ui->name2Text, ui->name3Text, ui->name4Text, ui->name5Text,
                 ui->name6Text, ui->name7Text, ui->name8Text, ui->name9Text};
    binningPopups = {ui->binning1Popup, ui->binning2Popup, ui->binning3Popup,
                     ui->binning4Popup, ui->binning5Popup, ui->binning6Popup,
                     ui->binning7Popup, ui->binning8Popup, ui->binning9Popup};
    filterPopups = {ui->filter1Popup, ui->filter2Popup, ui->filter3Popup, ui->filter4Popup, ui->filter5Popup,
                    ui->filter6Popup, ui->filter7Popup, ui->filter8Popup, ui->filter9Popup};
    statusImages = {ui->status1Image, ui->status2Image, ui->status3Image, ui->status4Image, ui->status5Image,
                    ui->status6Image, ui->status7Image, ui->status8Image, ui->status9Image};

    const QStringList durations = durationChoices();
    const QStringList timeLapses = timeLapseChoices();
    const QStringList counts = countChoices();

    QKUserDefaults &defaults = standardDefaults();
    const auto text = [&defaults](const char *prefix, int row) {
        return defaults.stringForKeyDefaultValue(key(prefix, row), QString());
    };
    for (int i = 0; i < ROWS; ++i) {
        const int n = i + 1;
        durationCombos[i]->addItems(durations);
        timeLapseCombos[i]->addItems(timeLapses);
        countCombos[i]->addItems(counts);
        useCheckboxes[i]->setChecked(integerValue(text("sequencer", n)) != 0);
        setText(durationCombos[i], text("sequencerDuration", n));
        setText(timeLapseCombos[i], text("sequencerTimeLapse", n));
        setText(countCombos[i], text("sequencerCount", n));
        nameTexts[i]->setText(text("sequencerName", n));
        binningDefaults[i] = text("sequencerBinning", n);
        filterDefaults[i] = text("sequencerFilter", n);

        const auto refused = [this, n](const QKNumberProblem &problem) {
            const QKNumberProblem said = problem.inRow(n);
            message(said.format, said.arguments);
        };
        makeNumberPopup(durationCombos[i], QKNumberRule::duration, refused);
        makeNumberPopup(timeLapseCombos[i], QKNumberRule::timeLapse, refused);
        makeNumberPopup(countCombos[i], QKNumberRule::count, refused);

        connect(useCheckboxes[i], &QCheckBox::toggled, this, [this, i] { updateControls(useCheckboxes[i]); });
        connect(binningPopups[i], &QComboBox::activated, this,
                [this, i] { binningChanged(binningPopups[i]); });
        connect(filterPopups[i], &QComboBox::activated, this, [this, i] { filterChanged(filterPopups[i]); });
        connect(filterPopups[i], &QComboBox::currentIndexChanged, this,
                [this, i] { markChoice(filterPopups[i]); });
        // The closed row's italics would pass to its list, where only the missing entry has them.
        QFont upright;
        upright.setItalic(false);
        filterPopups[i]->view()->setFont(upright);
    }
    setText(ui->repeatCombo,
            QString::number(defaults.integerForKeyDefaultValue(QStringLiteral("repeatCount"), 1)));
    takeTypedText(ui->repeatCombo);
    setStatusImage(ui->statusImage, QStringLiteral("NSStatusNone"));
}

void QKSequencerController::save() {
    QKUserDefaults &defaults = standardDefaults();
    const bool camera = cameraController && cameraController->cameraConnected;
    const bool wheel = filterWheelController && filterWheelController->filterWheelConnected;
    const auto store = [&defaults](const QString &text, const char *prefix, int row) {
        defaults.setObjectForKey(QVariant(text), key(prefix, row));
    };
    for (size_t i = 0; i < useCheckboxes.size(); ++i) {
        const int n = int(i) + 1;
        store(useCheckboxes[i]->isChecked() ? QStringLiteral("1") : QStringLiteral("0"), "sequencer", n);
        store(durationCombos[i]->currentText(), "sequencerDuration", n);
        store(timeLapseCombos[i]->currentText(), "sequencerTimeLapse", n);
        store(countCombos[i]->currentText(), "sequencerCount", n);
        store(nameTexts[i]->text(), "sequencerName", n);
        // Without the device the pop-up holds only the empty entry; the stored choice stays. With
        // it, the row's remembered choice is stored: a pop-up not refilled yet, or a device that
        // does not offer the choice, shows none, which must not erase it.
        if (camera)
            store(binningDefaults[i], "sequencerBinning", n);
        if (wheel)
            store(filterDefaults[i], "sequencerFilter", n);
    }
    defaults.setIntegerForKey(integerValue(ui->repeatCombo->currentText()), QStringLiteral("repeatCount"));
}

void QKSequencerController::loadPreferences() {}

void QKSequencerController::savePreferences() {
    hidesOnDeactivate = standardDefaults().boolForKeyDefaultValue(QStringLiteral("hidePanels"), true);
    if (panel_->isWindow())
        panel_->setAttribute(Qt::WA_MacAlwaysShowToolWindow, !hidesOnDeactivate);
}

void QKSequencerController::binningChanged(QObject *sender) {
    for (size_t i = 0; i < binningPopups.size(); ++i)
        if (binningPopups[i] == sender)
            binningDefaults[i] = binningPopups[i]->currentText();
}

void QKSequencerController::filterChanged(QObject *sender) {
    for (size_t i = 0; i < filterPopups.size(); ++i)
        if (filterPopups[i] == sender)
            filterDefaults[i] = filterPopups[i]->currentText();
}

void QKSequencerController::updateControls(QObject *) {
    if (!panel_->isVisible())
        return;
    const bool camera = cameraController && cameraController->cameraConnected;
    const bool wheel = filterWheelController && filterWheelController->filterWheelConnected;
    // `keep`: a choice the list does not hold stays shown, after the list, marked as missing.
    const auto refill = [](QComboBox *row, const QComboBox *source, const QString &chosen, bool keep) {
        row->clear();
        row->addItem(QString());
        // The opened list draws an entry without a font of its own in the closed row's, which is
        // in italics while the row's choice is not on the wheel: the wheel's entries say they are
        // upright.
        QFont upright = row->font();
        upright.setItalic(false);
        if (source)
            for (int k = 0; k < source->count(); ++k) {
                row->addItem(source->itemText(k));
                if (keep)
                    row->setItemData(row->count() - 1, upright, Qt::FontRole);
            }
        int entry = row->findText(chosen);
        if (entry < 0 && keep && !chosen.isEmpty()) {
            row->addItem(chosen);
            entry = row->count() - 1;
            QFont font = upright;
            font.setItalic(true);
            row->setItemData(entry, font, Qt::FontRole);
            row->setItemData(entry, QString::fromLatin1(NOT_ON_WHEEL), Qt::ToolTipRole);
        }
        row->setCurrentIndex(entry);
        // The index may stay the same while what it shows changes.
        if (keep)
            markChoice(row);
    };
    for (size_t i = 0; i < useCheckboxes.size(); ++i) {
        if (running) {
            for (QWidget *control : std::initializer_list<QWidget *>{
                     useCheckboxes[i], durationCombos[i], timeLapseCombos[i], countCombos[i], nameTexts[i],
                     binningPopups[i], filterPopups[i]})
                control->setEnabled(false);
            continue;
        }
        refill(binningPopups[i], cameraController ? cameraController->ui->binningPopup : nullptr,
               binningDefaults[i], false);
        // A row keeps the filter it was given when the wheel's list changes under it (another
        // wheel, a driver restarted, a name changed by another client): shown as it is, it is
        // refused at Execute, never run under whatever filter the wheel is on.
        refill(filterPopups[i], filterWheelController ? filterWheelController->filterPopup() : nullptr,
               filterDefaults[i], true);
        useCheckboxes[i]->setEnabled(true);
        const bool used = useCheckboxes[i]->isChecked();
        for (QWidget *control : std::initializer_list<QWidget *>{durationCombos[i], timeLapseCombos[i],
                                                                 countCombos[i], nameTexts[i]})
            control->setEnabled(used);
        binningPopups[i]->setEnabled(used && camera);
        filterPopups[i]->setEnabled(used && wheel);
    }
}

void QKSequencerController::panel(QObject *sender) {
    savePreferences();
    QDockWidget *dock = dockOf(panel_.get());
    panel_->show();
    if (dock) {
        dock->show();
        dock->raise();
    }
    panel_->raise();
    panel_->activateWindow();
    updateControls(sender);
}

void QKSequencerController::hide(QObject *) {
    save();
    if (QDockWidget *dock = dockOf(panel_.get()))
        dock->hide();
    else
        panel_->hide();
}

// ---------------------------------------------------------------------------------------------------
// Runner

void QKSequencerController::setAndWake(std::atomic<bool> &flag, const std::function<void()> &alsoUnderLock) {
    {
        std::lock_guard lock(wakeLock_);
        if (alsoUnderLock)
            alsoUnderLock();
        flag = true;
    }
    wake_.notify_all();
    // The runner may be in the capture session's time-lapse wait, which looks at `failed` too.
    if (cameraController)
        cameraController->session().wakeWaits();
}

void QKSequencerController::batchDone() {
    if (running)
        setAndWake(done);
    endDeferredRun();
}

void QKSequencerController::batchFailed(const QString &why) {
    if (running)
        setAndWake(failed, [&] {
            if (batchWhy_.isEmpty())
                batchWhy_ = why;
        });
    endDeferredRun();
}

void QKSequencerController::endDeferredRun() {
    // After the batch's own last line and light, in the step that ended it.
    if (pendingEnd_)
        post(std::exchange(pendingEnd_, {}));
}

void QKSequencerController::filterWheelLost() {
    if (!running || rowFilter_.isEmpty())
        return;
    if (cameraController && cameraController->session().isRunOpen())
        return;
    batchFailed(leftFilterWhy(rowFilter_));
}

std::optional<QString> QKSequencerController::filterProblem() const {
    const QKFilterWheelController *wheel = filterWheelController;
    const bool connected = wheel && wheel->filterWheelConnected;
    for (size_t i = 0; i < useCheckboxes.size(); ++i) {
        const QString &filter = filterDefaults[i];
        if (!useCheckboxes[i]->isChecked() || filter.isEmpty())
            continue;
        const QString row = QString::number(i + 1);
        if (!connected)
            return QStringLiteral("row %1's filter %2 is not on the wheel: no filter wheel is connected")
                .arg(row, quotedShort(filter));
        if (wheel->filterPopup()->findText(filter) < 0)
            return QStringLiteral("row %1's filter %2 is not on the wheel").arg(row, quotedShort(filter));
    }
    return std::nullopt;
}

bool QKSequencerController::ending() const {
    return abortRequested_ || stopping_;
}

void QKSequencerController::execute(QObject *) {
    if (running) {
        abortAsked();
        if (cameraController)
            cameraController->session().abort();
        return;
    }
    if (useCheckboxes.empty())
        return; // not initialised: no rows to run
    if (const auto problem = sequenceNumbersProblem(*this)) {
        message(problem->format, problem->arguments);
        return;
    }
    if (const auto problem = filterProblem()) {
        message(QStringLiteral("Sequence not started: %@"), {*problem});
        return;
    }
    save();
    ui->executeButton->setText(QStringLiteral("Abort"));
    setStatusImage(statusImages[0], QStringLiteral("NSStatusPartiallyAvailable"));
    for (size_t i = 1; i < statusImages.size(); ++i)
        setStatusImage(statusImages[i], QStringLiteral("NSStatusNone"));
    setStatusImage(ui->statusImage, QStringLiteral("NSStatusPartiallyAvailable"));
    message(QStringLiteral("Waiting..."));

    // The previous runner has cleared `running` and only has its last hand-overs left to queue.
    if (thread_.joinable())
        thread_.join();
    // Set here, not by the runner, so a second press before the runner starts aborts instead of
    // starting a second run.
    running = true;
    done = false;
    failed = false;
    abortRequested_ = false;
    rowFilter_.clear();
    pendingEnd_ = nullptr;
    // From here to its end the run is the capture session's, between its batches too: the camera
    // panel locks what it locks during a batch, and a Capture from elsewhere is refused.
    if (cameraController)
        cameraController->session().sequenceStarted();
    thread_ = std::thread([this] { sequence(); });
}

void QKSequencerController::abortAsked() {
    // Kept apart from `failed` (cleared at each row), so an abort between rows or during a row's
    // filter wait is not lost; and apart from the capture session's abort flag, which outlives the
    // batch it stopped and is cleared only as the next batch starts.
    if (running)
        setAndWake(failed, [this] { abortRequested_ = true; });
}

void QKSequencerController::post(std::function<void()> work) {
    dispatchMain(0, [alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
        const std::shared_ptr<bool> token = alive.lock();
        if (token && *token)
            work();
    });
}

bool QKSequencerController::callOnMain(const std::function<void()> &work) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    post([this, work, ran] {
        work();
        {
            std::lock_guard lock(wakeLock_);
            *ran = true;
        }
        wake_.notify_all();
    });
    std::unique_lock lock(wakeLock_);
    // The hop is awaited in 10 ms steps of device time; only the panel going away ends it early
    // (the main thread is then inside the destructor and will never run it).
    while (!*ran && !stopping_)
        wake_.wait_for(lock, QKTime::scaled(0.01));
    return *ran;
}

void QKSequencerController::pause(double seconds, const std::function<bool()> &until) {
    std::unique_lock lock(wakeLock_);
    wake_.wait_for(lock, QKTime::scaled(seconds), [&] { return stopping_ || abortRequested_ || until(); });
}

QKSequencerController::RowCopy QKSequencerController::copyRow(int index, qint64 repeat) {
    RowCopy copy;
    const size_t i = size_t(index);
    copy.used = useCheckboxes[i]->isChecked();
    rowFilter_.clear();
    if (!copy.used)
        return copy;
    setStatusImage(statusImages[i], QStringLiteral("NSStatusPartiallyAvailable"));

    if (QKCameraController *camera = cameraController) {
        // The empty entry means the row leaves the camera's binning as it is.
        const QString binning = binningPopups[i]->currentText();
        const int entry = binning.isEmpty() ? -1 : camera->ui->binningPopup->findText(binning);
        if (entry >= 0) {
            camera->ui->binningPopup->setCurrentIndex(entry);
            camera->binningSelected(this);
        }
        QObject *sender = this;
        const auto copyText = [camera, sender](QComboBox *from, QComboBox *to,
                                               void (QKCameraController::*changed)(QObject *)) {
            if (from->currentText().isEmpty())
                return;
            to->setCurrentText(from->currentText());
            (camera->*changed)(sender);
        };
        copyText(durationCombos[i], camera->ui->durationCombo, &QKCameraController::durationChanged);
        copyText(timeLapseCombos[i], camera->ui->timeLapseCombo, &QKCameraController::timeLapseChanged);
        copyText(countCombos[i], camera->ui->countCombo, &QKCameraController::countChanged);
        // The name serves this batch's file names without becoming the camera's stored name.
        if (!nameTexts[i]->text().isEmpty())
            camera->ui->nameText->setText(nameTexts[i]->text());
        copy.timeLapse =
            int(std::clamp<qint64>(integerValue(camera->ui->timeLapseCombo->currentText()), 0, 86400));
    }

    // The filter the row was given, whatever its pop-up shows now.
    const QString filter = filterDefaults[i];
    if (!filter.isEmpty()) {
        QKFilterWheelController *wheel = filterWheelController;
        const int entry = wheel && wheel->filterWheelConnected ? wheel->filterPopup()->findText(filter) : -1;
        if (entry < 0) {
            // Frames under another filter would be labelled with the wrong one: the row cannot run.
            // Its filter went since Execute (renamed by another client, another wheel chosen), or
            // the wheel was lost since the last row, and the run ends with the wheel's words.
            copy.filterMissing = true;
            if (wheel && !wheel->filterWheelConnected &&
                wheel->moveOutcome == QKFilterWheelController::MoveOutcome::Lost)
                copy.missingWhy = wheel->moveWords;
            if (copy.missingWhy.isEmpty())
                copy.missingWhy =
                    QStringLiteral("Filter %1 is not on the filter wheel").arg(quotedShort(filter));
        } else {
            wheel->filterPopup()->setCurrentIndex(entry);
            wheel->filterSelected(this);
            copy.waitForWheel = true;
            copy.filter = filter;
            rowFilter_ = filter;
        }
    }
    if (!copy.filterMissing)
        message(rowText(repeat, index + 1, "Waiting..."));
    return copy;
}

QKSequencerController::WheelState QKSequencerController::wheelState(const QString &filter) const {
    const QKFilterWheelController *wheel = filterWheelController;
    if (!wheel || !wheel->filterWheelConnected)
        return WheelState::Lost;
    // The wheel panel's account of the move the row asked for, never the pop-up's look: a slot
    // passed on the way is not the row's filter, and a message is not a failure.
    switch (wheel->moveOutcome) {
    case QKFilterWheelController::MoveOutcome::Failed:
        return WheelState::Failed;
    case QKFilterWheelController::MoveOutcome::Lost:
        return WheelState::Lost;
    case QKFilterWheelController::MoveOutcome::Arrived:
        if (wheel->filterTitle == filter)
            return WheelState::Reached;
        // The slot was renamed since the row asked for it: frames under it would be carded with a
        // name the row was not given, and waiting on would never end. Any other slot at rest was
        // reached by a move the row did not ask for (another client of the wheel's server, its
        // hand control) after the row's own: nothing will bring the wheel back.
        return wheel->filterPopup()->findText(filter) < 0 ? WheelState::Gone : WheelState::Elsewhere;
    case QKFilterWheelController::MoveOutcome::None:
    case QKFilterWheelController::MoveOutcome::Moving:
        break;
    }
    return WheelState::Moving;
}

QString QKSequencerController::leftFilterWhy(const QString &filter) const {
    const QKFilterWheelController *wheel = filterWheelController;
    if (wheel) {
        if (const std::optional<QString> problem = wheel->frameProblem())
            return QStringLiteral("No frame can be taken under %1: %2").arg(filter, *problem);
        if (!wheel->filterTitle.isEmpty())
            return QStringLiteral("No frame can be taken under %1: the filter wheel now stands at %2")
                .arg(filter, wheel->filterTitle);
    }
    return QStringLiteral("No frame can be taken under %1: the filter wheel has left it").arg(filter);
}

QString QKSequencerController::joined(const QString &reason) const {
    // A device's words may begin with its name ("Scripted Wheel could not move to slot 3"), which
    // keeps its capitals.
    QStringList names;
    if (const QKFilterWheelController *wheel = filterWheelController) {
        names << wheel->filterWheelTitle;
        if (wheel->device)
            names << wheel->device->name();
    }
    if (const QKCameraController *camera = cameraController; camera && camera->device)
        names << camera->device->name();
    for (const QString &name : names)
        if (!name.isEmpty() && reason.startsWith(name))
            return reason;
    return afterColon(reason);
}

void QKSequencerController::sequence() {
    post([this] { updateControls(this); });

    qint64 repeats = 1;
    if (!callOnMain([this, &repeats] {
            repeats = integerValue(ui->repeatCombo->currentText());
            if (repeats < 1) {
                repeats = 1;
                setText(ui->repeatCombo, QStringLiteral("1"));
            }
        }))
        return;

    bool first = true;
    bool runFailed = false;
    qint64 failedRepeat = 0;
    int failedRow = 0;
    // Why the run failed, in words that follow "Sequence 1 failed: " on the run's last line, so the
    // observer reads it there and not only in the log.
    QString reason;
    const QString aborted = QStringLiteral("aborted");
    const auto batchWhy = [this] {
        std::lock_guard lock(wakeLock_);
        return batchWhy_;
    };
    for (qint64 r = 1; r <= repeats && !runFailed; ++r) {
        for (int index = 0; index < ROWS; ++index) {
            {
                std::lock_guard lock(wakeLock_);
                done = false;
                failed = false;
                batchWhy_.clear();
            }
            if (ending()) {
                runFailed = true;
                reason = aborted;
                break;
            }
            RowCopy copy;
            if (!callOnMain([&] { copy = copyRow(index, r); }))
                return;
            if (!copy.used)
                continue;

            bool rowFailed = copy.filterMissing;
            if (copy.filterMissing)
                reason = copy.missingWhy;
            if (!rowFailed && copy.waitForWheel) {
                post([this, r, index] { message(rowText(r, index + 1, "Waiting for filter wheel...")); });
                for (;;) {
                    WheelState state = WheelState::Moving;
                    QString failure;
                    // `failed` is read in the same step as the wheel: the wheel's loss sets it too, and
                    // one read after a look that still saw the wheel moving would take the run's end
                    // for another's, not the wheel's.
                    bool failedThen = false;
                    if (!callOnMain([&] {
                            state = wheelState(copy.filter);
                            if (filterWheelController)
                                failure = filterWheelController->moveWords;
                            failedThen = failed;
                        }))
                        return;
                    if (state == WheelState::Reached)
                        break;
                    if (state != WheelState::Moving || ending() || failedThen) {
                        if (ending())
                            reason = aborted;
                        else if (state == WheelState::Lost)
                            reason = !failure.isEmpty()
                                         ? failure
                                         : QStringLiteral("the filter wheel was lost before it reached %1")
                                               .arg(copy.filter);
                        else if (state == WheelState::Failed)
                            reason = failure;
                        else if (state == WheelState::Gone)
                            reason = QStringLiteral("Filter %1 is not on the filter wheel")
                                         .arg(quotedShort(copy.filter));
                        else if (state == WheelState::Elsewhere) {
                            if (!callOnMain([&] { reason = leftFilterWhy(copy.filter); }))
                                return;
                        } else
                            reason = batchWhy();
                        rowFailed = true;
                        break;
                    }
                    pause(1.0, [this] { return failed.load(); });
                }
            }

            if (!rowFailed && !first) {
                post([this, r, index] { message(rowText(r, index + 1, "Waiting to start batch...")); });
                // An abort (here or on the camera panel), the camera or the row's wheel lost, end the
                // wait at once through `failed`, which wakes it; the run ends below.
                if (cameraController)
                    cameraController->session().delay(copy.timeLapse, [this] { return failed.load(); });
            }
            if (!rowFailed && (ending() || failed)) {
                rowFailed = true;
                reason = ending() ? aborted : batchWhy();
            }

            if (!rowFailed) {
                const bool askFolder = first;
                post([this, r, index, askFolder, filter = copy.filter] {
                    // An abort given since the worker's last look must not let this batch start.
                    if (ending()) {
                        setAndWake(failed);
                        return;
                    }
                    // The wheel reached the row's filter, but someone else may have turned it since
                    // (during the time-lapse wait, or before this queued start ran): the row's
                    // frames would be taken under another filter than the row's.
                    if (!filter.isEmpty() && wheelState(filter) != WheelState::Reached) {
                        batchFailed(leftFilterWhy(filter));
                        return;
                    }
                    message(rowText(r, index + 1, "Waiting for imager..."));
                    if (!cameraController) {
                        batchFailed(QStringLiteral("no camera connected"));
                        return;
                    }
                    // Only the first batch of a run may ask for the folder; later ones reuse it.
                    // The session checks the row's filter again as the batch's first exposure
                    // starts: the folder question may stay open while the wheel is turned.
                    cameraController->session().captureRow(
                        askFolder, filter.isEmpty() ? std::nullopt : std::optional<QString>(filter));
                });
                first = false;
                std::unique_lock lock(wakeLock_);
                while (!done && !failed && !ending())
                    wake_.wait_for(lock, QKTime::scaled(1.0));
                rowFailed = failed || !done;
                const QString said = batchWhy_;
                lock.unlock();
                if (rowFailed && ending())
                    reason = aborted;
                // A batch under a filter ends early when the wheel gives up or goes (no frame
                // starts then): the run ends with the wheel's words. Any other failed batch ends
                // it with the camera panel's (the camera disconnected, a frame not saved), and so
                // does one whose camera went away, taking a wheel built into it along: the camera's
                // loss ended the run, not its wheel's.
                if (rowFailed && !ending()) {
                    QString words;
                    if (!copy.filter.isEmpty() && !callOnMain([&] {
                            const QKFilterWheelController *wheel = filterWheelController;
                            const bool cameraGone = cameraController && !cameraController->cameraConnected;
                            if (wheel && !(cameraGone && !said.isEmpty()) &&
                                (wheel->moveOutcome == QKFilterWheelController::MoveOutcome::Lost ||
                                 wheel->moveOutcome == QKFilterWheelController::MoveOutcome::Failed))
                                words = wheel->moveWords;
                        }))
                        return;
                    reason = !words.isEmpty() ? words : said;
                }
            }
            if (stopping_)
                return;

            post([this, index, rowFailed] {
                setStatusImage(statusImages[size_t(index)], rowFailed ? QStringLiteral("NSStatusUnavailable")
                                                                      : QStringLiteral("NSStatusAvailable"));
            });
            if (rowFailed) {
                runFailed = true;
                failedRow = index + 1;
                break;
            }
        }
        if (runFailed)
            failedRepeat = r;
    }
    if (stopping_)
        return;
    if (runFailed && failedRepeat == 0)
        failedRepeat = 1;
    // A stopped run always says why.
    if (runFailed && reason.isEmpty())
        reason = failedRow > 0 ? QStringLiteral("row %1 did not finish").arg(failedRow)
                               : QStringLiteral("the run did not finish");

    // The run ends in one step of the main thread: its last line, `running` cleared and the capture
    // session freed together, so nobody sees the button say Execute while the run still holds the
    // session, or the run over while the session still counts it as its own.
    post([this, runFailed, failedRepeat, reason] {
        // An abort that met a batch leaves it to end first (the camera's empty frame, a frame on its
        // way to disk): its lines come before the run's last, which batchFailed then says.
        if (cameraController && cameraController->session().isRunOpen())
            pendingEnd_ = [this, runFailed, failedRepeat, reason] {
                endRun(runFailed, failedRepeat, reason);
            };
        else
            endRun(runFailed, failedRepeat, reason);
    });
}

void QKSequencerController::endRun(bool runFailed, qint64 failedRepeat, const QString &reason) {
    const QString why = runFailed ? joined(reason) : QString();
    if (runFailed) {
        setStatusImage(ui->statusImage, QStringLiteral("NSStatusUnavailable"));
        message(QStringLiteral("Sequence %@ failed: %@"), {QString::number(failedRepeat), why});
        failed = true; // tells, after the run, that it failed
    } else {
        setStatusImage(ui->statusImage, QStringLiteral("NSStatusAvailable"));
        message(QStringLiteral("Ready"));
    }
    ui->executeButton->setText(QStringLiteral("Execute"));
    running = false;
    // The session is free for the camera panel's own Capture (which asks for the folder again)
    // and the remote clients'; a run that failed before any batch of it did is not shown on the
    // camera panel as one that finished well.
    rowFilter_.clear();
    if (cameraController)
        cameraController->session().sequenceEnded(why);
    updateControls(this);
}
