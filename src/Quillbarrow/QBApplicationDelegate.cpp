/*
 * The delegate runs the application's lifecycle and its preferences sheet. At launch it may fill
 * and open the preferences sheet, show What's New and flush the settings, all when the settings
 * store's initialize() returns true, and then it initializes each panel controller in a fixed
 * order. At quit it shuts down the camera, filter wheel and focuser, then waits up to 15 seconds
 * for the device lanes. `preferences` fills the shared controls from standardDefaults before each
 * panel loads its own. `preferencesOK` validates the header rows and speeds, writes everything
 * back, has each panel save, then writes the store to disk. Every panel call goes through `call`,
 * so an observer sees its name.
 */
#include "Quillbarrow/QBApplicationDelegate.h"

#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDeviceLane.h"
#include "INDIDriver/INDIController.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBHelpViewer.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBPreferencesSheet.h"
#include "Quillbarrow/QBSolverController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKNumberField.h"
#include "Quillbarrow/QKSequencerController.h"
#include "Quillbarrow/QKWhatsNew.h"
#include "Quillbarrow/VersionCheck.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <array>
#include <utility>

#include <QLoggingCategory>

// Every warning in this file goes to this category, so Qt logging rules can filter them by its
// name.
Q_LOGGING_CATEGORY(lcShell, "quillbarrow.shell")

QBApplicationDelegate::QBApplicationDelegate(QObject *parent) : QObject(parent) {}

// The name reaches callObserver before work runs, so an observer sees it even when work never
// returns; work runs synchronously on the caller's thread, and an empty observer only skips the
// report.
void QBApplicationDelegate::call(const char *name, const std::function<void()> &work) {
    if (callObserver)
        callObserver(QString::fromLatin1(name));
    work();
}

void QBApplicationDelegate::applicationDidFinishLaunching() {
    // The version check runs at the next opportunity, on its own; it never holds the launch up.
    if (versionCheck)
        QTimer::singleShot(0, versionCheck, &VersionCheck::checkVersion);
    auto &defaults = standardDefaults();
    // The sheet, What's New and the disk write happen only when initialize() returns true; all
    // three run before any panel's initialize below, so on that launch each panel's
    // loadPreferences precedes its initialize.
    if (defaults.initialize()) {
        preferences(this);
        showWhatsNew(this);
        // The lambda runs inside call before call returns, so capturing the reference to the store
        // is enough.
        call("settings.synchronize", [&defaults] {
            // Losing the write only means the first-launch welcome comes again; say so in the log.
            if (!defaults.synchronize())
                qCWarning(lcShell) << "Could not write the settings to" << defaults.storeFile();
        });
    }
    // Panels start in this fixed order with INDI last; each controller pointer is used unchecked,
    // so all must be set before launching finishes.
    call("camera.initialize", [this] { cameraController->initialize(); });
    call("filterWheel.initialize", [this] { filterWheelController->initialize(); });
    call("focuser.initialize", [this] { focuserController->initialize(); });
    call("solver.initialize", [this] { solverController->initialize(); });
    call("sequencer.initialize", [this] { sequencerController->initialize(); });
    call("batch.initialize", [this] { batchController->initialize(); });
    call("image.initialize", [this] { imageController->initialize(); });
    call("indi.initialize", [this] { indiController->initialize(); });
}

// Camera, filter wheel and focuser are shut down in that order, then the call blocks for up to 15
// seconds on the device lanes; no other panel gets a shutdown call.
void QBApplicationDelegate::applicationWillTerminate() {
    call("camera.shutdown", [this] { cameraController->shutdown(); });
    call("filterWheel.shutdown", [this] { filterWheelController->shutdown(); });
    call("focuser.shutdown", [this] { focuserController->shutdown(); });
    // The devices close on their lanes; they end before the process does (the waits they may be
    // in are cut by the disconnects, so this is short), never longer than a device time-out.
    if (!QKDeviceLane::waitAllIdle(15.0))
        qCWarning(lcShell) << "A device was still closing when the application ended";
}

namespace {

using Row = std::array<QLineEdit *, 9>;

// Each helper gathers nine per-row outlets into an array, so the loops address row r as element r
// - 1.
Row set1Fields(const QBApplicationDelegate &d) {
    return {d.set1Filter1Text, d.set1Filter2Text, d.set1Filter3Text, d.set1Filter4Text, d.set1Filter5Text,
            d.set1Filter6Text, d.set1Filter7Text, d.set1Filter8Text, d.set1Filter9Text};
}

Row set2Fields(const QBApplicationDelegate &d) {
    return {d.set2Filter1Text, d.set2Filter2Text, d.set2Filter3Text, d.set2Filter4Text, d.set2Filter5Text,
            d.set2Filter6Text, d.set2Filter7Text, d.set2Filter8Text, d.set2Filter9Text};
}

// Keyword fields pair with headerValues by position: element i of both arrays belongs to row i +
// 1.
Row headerNames(const QBApplicationDelegate &d) {
    return {d.name1, d.name2, d.name3, d.name4, d.name5, d.name6, d.name7, d.name8, d.name9};
}

Row headerValues(const QBApplicationDelegate &d) {
    return {d.value1, d.value2, d.value3, d.value4, d.value5, d.value6, d.value7, d.value8, d.value9};
}

// The check boxes that map one to one onto a boolean setting, read and written the same way.
// (debayerImages is shown the same way but stored with its offsets, so it is not listed here.)
struct BoolSetting {
    // A pointer to member, so the one table serves any delegate and is applied as this->*box.
    QCheckBox *QBApplicationDelegate::*box;
    // In every entry the key spells the same as the member it stores.
    const char *key;
    // Used only when reading: a missing key shows this value, while storing always writes the
    // box's state.
    bool defaultValue;
};

// preferences and preferencesOK both walk all 20 entries, so a box added here is read and written
// with no other change; its outlet must be set, since the walk dereferences it.
constexpr BoolSetting boolSettings[] = {
    {&QBApplicationDelegate::encodeDuration, "encodeDuration", true},
    {&QBApplicationDelegate::encodeBinning, "encodeBinning", true},
    {&QBApplicationDelegate::encodeFilter, "encodeFilter", true},
    {&QBApplicationDelegate::encodeTemperature, "encodeTemperature", false},
    {&QBApplicationDelegate::useFahrenheit, "useFahrenheit", false},
    {&QBApplicationDelegate::useDefaultFolder, "useDefaultFolder", false},
    {&QBApplicationDelegate::crosshair, "crosshair", false},
    {&QBApplicationDelegate::hidePanels, "hidePanels", true},
    {&QBApplicationDelegate::resetImageIndex, "resetImageIndex", true},
    {&QBApplicationDelegate::useStepperMode, "useStepperMode", false},
    {&QBApplicationDelegate::useSimulator, "useSimulator", true},
    {&QBApplicationDelegate::useAtik, "useAtik", true},
    {&QBApplicationDelegate::useSX, "useSX", true},
    {&QBApplicationDelegate::useASI, "useASI", true},
    {&QBApplicationDelegate::useRawASI, "useRawASI", true},
    {&QBApplicationDelegate::useQSI, "useQSI", true},
    {&QBApplicationDelegate::useFLI, "useFLI", true},
    {&QBApplicationDelegate::useShoestring, "useShoestring", true},
    {&QBApplicationDelegate::useINDILocalUploadMode, "useINDILocalUploadMode", true},
    {&QBApplicationDelegate::useINDIFilterNames, "useINDIFilterNames", false},
};

// For example rowKey("set1filter", 3) gives "set1filter3"; rows are 1-based, so keys run from 1 to
// 9.
QString rowKey(const char *prefix, int row) {
    return QString::fromLatin1(prefix) + QString::number(row);
}

void showBool(QCheckBox *box, const char *key, bool defaultValue) {
    box->setChecked(standardDefaults().boolForKeyDefaultValue(QString::fromLatin1(key), defaultValue));
}

void storeBool(QCheckBox *box, const char *key) {
    // Only a box that is on stands for true; off and mixed both store false.
    standardDefaults().setBoolForKey(box->checkState() == Qt::Checked, QString::fromLatin1(key));
}

// A missing key leaves the field as it is.
void showText(QLineEdit *field, const QString &key) {
    field->setText(standardDefaults().stringForKeyDefaultValue(key, field->text()));
}

// An empty field removes its key, so the reader falls back to its own default.
void storeTextOrRemove(QLineEdit *field, const QString &key) {
    // A field holding only spaces is not empty and is stored as typed.
    if (field->text().isEmpty())
        standardDefaults().removeObjectForKey(key);
    else
        standardDefaults().setObjectForKey(field->text(), key);
}

} // namespace

// Only reads settings, never writes them, so calling it again refreshes every control and discards
// any unsaved typing.
void QBApplicationDelegate::preferences(QObject *) {
    auto &defaults = standardDefaults();
    showBool(debayerImages, "debayerImages", false);
    // The offsets are shown even with debayering off, so the values preferencesOK left in place
    // reappear.
    debayerOffsetXText->setText(QString::number(defaults.integerForKey(QStringLiteral("debayerOffsetX"))));
    debayerOffsetYText->setText(QString::number(defaults.integerForKey(QStringLiteral("debayerOffsetY"))));
    for (const BoolSetting &setting : boolSettings)
        showBool(this->*setting.box, setting.key, setting.defaultValue);
    // A missing speed shows 0 or 100; QString::number prints the shortest form, so 100.0 shows as
    // "100".
    speedMinText->setText(
        QString::number(defaults.doubleForKeyDefaultValue(QStringLiteral("speedMin"), 0.0)));
    speedMaxText->setText(
        QString::number(defaults.doubleForKeyDefaultValue(QStringLiteral("speedMax"), 100.0)));
    // Only "2" selects set 2; any other text, empty included, selects set 1.
    const bool set2 = defaults.stringForKeyDefaultValue(QStringLiteral("filterSet"), QStringLiteral("2")) ==
                      QLatin1String("2");
    // A missing filterSet falls back to "2", so a fresh store shows set 2, while preferencesOK
    // writes "1" whenever set 1 is chosen.
    set1Radio->setChecked(!set2);
    set2Radio->setChecked(set2);
    // set2Rows is named apart from the bool set2 above.
    const Row set1 = set1Fields(*this), set2Rows = set2Fields(*this);
    const Row names = headerNames(*this), values = headerValues(*this);
    for (int row = 1; row <= 9; ++row) {
        showText(set1[row - 1], rowKey("set1filter", row));
        showText(set2Rows[row - 1], rowKey("set2filter", row));
        showText(names[row - 1], rowKey("fitsHeader", row));
        showText(values[row - 1], rowKey("fitsHeaderValue", row));
    }
    devicePortText->setText(defaults.stringForKeyDefaultValue(QStringLiteral("devicePort"), QString()));

    // Panels fill their own controls after the shared ones, in the same order as initialize.
    call("camera.loadPreferences", [this] { cameraController->loadPreferences(); });
    call("filterWheel.loadPreferences", [this] { filterWheelController->loadPreferences(); });
    call("focuser.loadPreferences", [this] { focuserController->loadPreferences(); });
    call("solver.loadPreferences", [this] { solverController->loadPreferences(); });
    call("sequencer.loadPreferences", [this] { sequencerController->loadPreferences(); });
    call("batch.loadPreferences", [this] { batchController->loadPreferences(); });
    call("image.loadPreferences", [this] { imageController->loadPreferences(); });
    call("indi.loadPreferences", [this] { indiController->loadPreferences(); });

    // Window-modal and non-blocking: the caller (the launch, too) goes on at once.
    preferenceSheet->open();
}

// Rows are scanned in order and the first fault wins, so a fault in row 2 is reported before one
// in row 5.
QString QBApplicationDelegate::headerRowsProblem() const {
    const Row names = headerNames(*this), values = headerValues(*this);
    for (int row = 1; row <= 9; ++row) {
        const QString keyword = names[row - 1]->text();
        // The emptiness test is on the untrimmed text: a row of spaces is not skipped and goes to
        // keywordProblem, while a truly empty row is skipped whatever its value, as preferencesOK
        // removes both keys for it.
        if (keyword.isEmpty())
            continue;
        const QString problem = QBPreferencesSheet::keywordProblem(keyword);
        if (!problem.isEmpty())
            return tr("The FITS header keyword \u201c%1\u201d in row %2 cannot be used: %3.")
                .arg(keyword.trimmed(), QString::number(row), problem);
        // A value is checked only once its keyword has passed.
        if (!QBPreferencesSheet::valueIsAscii(values[row - 1]->text()))
            return tr("The FITS header value in row %1 holds characters a FITS header cannot carry; use "
                      "plain "
                      "ASCII letters, digits and signs.")
                .arg(row);
    }
    // Empty means all nine rows can be stored.
    return {};
}

// An alert still showing is scheduled for deletion before the new one replaces it, so repeated
// refusals do not pile up.
void QBApplicationDelegate::refusePreferences(const QString &message) {
    if (preferencesAlert_)
        preferencesAlert_->deleteLater();
    preferencesAlert_ =
        new QMessageBox(QMessageBox::Warning, tr("Preferences"), message, QMessageBox::Ok, preferenceSheet);
    // Plain text keeps a typed keyword from being read as markup.
    preferencesAlert_->setTextFormat(Qt::PlainText);
    // Deleted when closed, and the QPointer then turns null.
    preferencesAlert_->setAttribute(Qt::WA_DeleteOnClose);
    preferencesAlert_->open();
}

QMessageBox *QBApplicationDelegate::preferencesAlert() const {
    // Null once the alert has been closed, because the QPointer clears itself on deletion.
    return preferencesAlert_.data();
}

void QBApplicationDelegate::preferencesOK(QObject *) {
    // Refuse a row FITS cannot carry, or a speed that is no percentage, before anything changes: the sheet
    // stays open with the observer's typing, and the settings stay as they were.
    if (const QString problem = headerRowsProblem(); !problem.isEmpty())
        return refusePreferences(problem);
    // The minimum is checked before the maximum, and the first field that breaks its rule stops
    // the save; the message gets a closing period.
    for (const auto &[field, rule] : {std::pair{speedMinText, &QKNumberRule::lowestSpeed},
                                      std::pair{speedMaxText, &QKNumberRule::highestSpeed}})
        if (const auto problem = numberProblem(field->text(), *rule))
            return refusePreferences(problem->text() + QLatin1Char('.'));

    // Hidden only after every check has passed, so a refusal leaves the sheet open.
    preferenceSheet->hide();

    auto &defaults = standardDefaults();
    // The stored state is read before being overwritten, so a change can be detected below.
    const bool debayered = defaults.boolForKeyDefaultValue(QStringLiteral("debayerImages"), false);
    if (debayerImages->checkState() == Qt::Checked) {
        defaults.setBoolForKey(true, QStringLiteral("debayerImages"));
        // Offsets are stored as 0 or 1: any nonzero value, for example "3", becomes 1.
        defaults.setIntegerForKey(integerValue(debayerOffsetXText->text()) != 0 ? 1 : 0,
                                  QStringLiteral("debayerOffsetX"));
        defaults.setIntegerForKey(integerValue(debayerOffsetYText->text()) != 0 ? 1 : 0,
                                  QStringLiteral("debayerOffsetY"));
    } else {
        // The offsets keep their stored values for when debayering is turned on again.
        defaults.setBoolForKey(false, QStringLiteral("debayerImages"));
    }
    // A debayered frame is four planes, a gray one one: the camera's next frames need others.
    if (cameraController && (debayerImages->checkState() == Qt::Checked) != debayered)
        cameraController->session().nextFrameChanged();
    // Every table entry is written, whatever its default.
    for (const BoolSetting &setting : boolSettings)
        storeBool(this->*setting.box, setting.key);
    defaults.setDoubleForKey(doubleValue(speedMinText->text()), QStringLiteral("speedMin"));
    defaults.setDoubleForKey(doubleValue(speedMaxText->text()), QStringLiteral("speedMax"));
    // Decided by set1Radio alone: set 1 writes "1", anything else "2".
    defaults.setObjectForKey(set1Radio->isChecked() ? QStringLiteral("1") : QStringLiteral("2"),
                             QStringLiteral("filterSet"));
    const Row set1 = set1Fields(*this), set2 = set2Fields(*this);
    const Row names = headerNames(*this), values = headerValues(*this);
    for (int row = 1; row <= 9; ++row) {
        storeTextOrRemove(set1[row - 1], rowKey("set1filter", row));
        storeTextOrRemove(set2[row - 1], rowKey("set2filter", row));
        const QString nameKey = rowKey("fitsHeader", row), valueKey = rowKey("fitsHeaderValue", row);
        // An empty keyword removes both keys and drops any value typed in that row; a named row
        // stores its value even when that value is empty.
        if (names[row - 1]->text().isEmpty()) {
            defaults.removeObjectForKey(nameKey);
            defaults.removeObjectForKey(valueKey);
        } else {
            defaults.setObjectForKey(names[row - 1]->text(), nameKey);
            defaults.setObjectForKey(values[row - 1]->text(), valueKey);
        }
    }
    // Stored even when empty, unlike the filter rows, so an empty port becomes an empty string
    // rather than a missing key.
    defaults.setObjectForKey(devicePortText->text(), QStringLiteral("devicePort"));

    // Panels save after every shared key is written, in the launch order.
    call("camera.savePreferences", [this] { cameraController->savePreferences(); });
    call("filterWheel.savePreferences", [this] { filterWheelController->savePreferences(); });
    call("focuser.savePreferences", [this] { focuserController->savePreferences(); });
    call("solver.savePreferences", [this] { solverController->savePreferences(); });
    call("sequencer.savePreferences", [this] { sequencerController->savePreferences(); });
    call("batch.savePreferences", [this] { batchController->savePreferences(); });
    call("image.savePreferences", [this] { imageController->savePreferences(); });
    call("indi.savePreferences", [this] { indiController->savePreferences(); });

    // Written to disk only now, after every panel has applied the settings.
    call("settings.synchronize", [&defaults] {
        // A failed write only logs; the sheet is already hidden and the in-memory settings stay
        // changed.
        if (!defaults.synchronize())
            qCWarning(lcShell) << "Could not write the settings to" << defaults.storeFile();
    });
}

// The sheet is hidden without any write or panel call.
void QBApplicationDelegate::preferencesCancel(QObject *) {
    // Nothing is written; the controls keep the typing until the next opening refills them.
    preferenceSheet->hide();
}

void QBApplicationDelegate::showWhatsNew(QObject *) {
    // Goes through call, so an observer sees "whatsNew.show"; a set presenter replaces the dialog.
    call("whatsNew.show", [this] {
        if (whatsNewPresenter)
            whatsNewPresenter();
        else
            whatsNew->show();
    });
}

void QBApplicationDelegate::showGettingStarted(QObject *) {
    // The document name is passed to the viewer as it stands; showPremiersPass does the same with
    // its own name.
    helpViewer->showDocument(QStringLiteral("GettingStarted"));
}

void QBApplicationDelegate::showPremiersPass(QObject *) {
    helpViewer->showDocument(QStringLiteral("PremiersPas"));
}

void QBApplicationDelegate::showProductPage(QObject *) {
    const QString text =
        standardDefaults().stringForKeyDefaultValue(QStringLiteral("productPage"), QString());
    // Trimmed, so a value of only spaces counts as unset.
    if (text.trimmed().isEmpty()) {
        statusController->message(QStringLiteral("No product page is set (setting \"productPage\")"));
        return;
    }
    // Strict mode makes a malformed address invalid rather than correcting it.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        // The message shows the text as stored, untrimmed.
        statusController->message(QStringLiteral("The product page %@ is not a web address"), {text});
        return;
    }
    QDesktopServices::openUrl(url);
}

void QBApplicationDelegate::contactUs(QObject *) {
    const QString address =
        standardDefaults().stringForKeyDefaultValue(QStringLiteral("contactAddress"), QString()).trimmed();
    // Trimmed before the test, so surrounding spaces are tolerated.
    if (address.isEmpty()) {
        statusController->message(QStringLiteral("No contact address is set (setting \"contactAddress\")"));
        return;
    }
    // One plain address: nothing that would add recipients, headers or a body to the message.
    static const QRegularExpression plainAddress(
        QStringLiteral("^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$"));
    if (!plainAddress.match(address).hasMatch()) {
        statusController->message(QStringLiteral("The contact address %@ is not a mail address"), {address});
        return;
    }
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    // The address is set as the path alone, so the mailto URL carries no query part.
    url.setPath(address);
    QDesktopServices::openUrl(url);
}
