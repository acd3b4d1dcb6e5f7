// The preferences sheet: what it shows for an empty and for a filled settings store, what OK writes
// back, the order of the panels' calls, Cancel, and the refusal of header rows FITS cannot carry.

#include "Common/QKUserDefaults.h"
#include "PanelTestSupport.h"
#include "Quillbarrow/QBApplicationDelegate.h"
#include "Quillbarrow/QBMainWindow.h"
#include "Quillbarrow/QBPreferencesSheet.h"
#include "ui_QBPreferences.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

#include <map>

namespace {

// Fixture for every test below. Each test gets a window whose delegate reports every panel call,
// in order, into calls. open and ok clear calls first, so a test sees only what that one action
// did. settings is declared before window, so the store exists before the window is built and
// outlives it.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = window.delegate();
        // Calls are appended in the order the delegate makes them, and tests compare the whole
        // list, so a change of order fails as surely as a missing call.
        delegate->callObserver = [this](const QString &call) { calls << call; };
        // ui is borrowed through get() from the sheet's own form. It stays valid only while the
        // sheet keeps that form.
        ui = window.preferenceSheet()->ui.get();
    }
    // Maps an absent key to "<absent>", so a test can tell a key never written (debayerOffsetX
    // with debayering off) from one written as an empty string (devicePort).
    QString stored(const QString &key) const {
        return standardDefaults().stringForKey(key).value_or(QStringLiteral("<absent>"));
    }
    void open() {
        calls.clear();
        delegate->preferences(nullptr);
        // An ASSERT inside a void helper returns only from the helper. The calling test keeps
        // running after a failure here.
        ASSERT_TRUE(window.preferenceSheet()->isVisible());
    }
    void ok() {
        calls.clear();
        // Calls preferencesOK directly with a null sender instead of clicking the button. The
        // refusal tests rely on it leaving the sheet open and writing nothing.
        delegate->preferencesOK(nullptr);
    }

    TemporarySettings settings;
    QBMainWindow window;
    QBApplicationDelegate *delegate = nullptr;
    Ui::QBPreferences *ui = nullptr;
    QStringList calls;
};

// One checkbox of the sheet: a pointer to its member in the form, its store key, and what it shows
// when the store is empty. That shown value doubles as the default the tests flip against.
struct BoolRow {
    QCheckBox *Ui::QBPreferences::*box;
    const char *key;
    bool emptyStoreShows;
};
const BoolRow boolRows[] = {
    {&Ui::QBPreferences::debayerImages, "debayerImages", false},
    {&Ui::QBPreferences::encodeDuration, "encodeDuration", true},
    {&Ui::QBPreferences::encodeBinning, "encodeBinning", true},
    {&Ui::QBPreferences::encodeFilter, "encodeFilter", true},
    {&Ui::QBPreferences::encodeTemperature, "encodeTemperature", false},
    {&Ui::QBPreferences::useFahrenheit, "useFahrenheit", false},
    {&Ui::QBPreferences::useDefaultFolder, "useDefaultFolder", false},
    {&Ui::QBPreferences::crosshair, "crosshair", false},
    {&Ui::QBPreferences::hidePanels, "hidePanels", true},
    {&Ui::QBPreferences::resetImageIndex, "resetImageIndex", true},
    {&Ui::QBPreferences::useStepperMode, "useStepperMode", false},
    {&Ui::QBPreferences::useSimulator, "useSimulator", true},
    {&Ui::QBPreferences::useAtik, "useAtik", true},
    {&Ui::QBPreferences::useSX, "useSX", true},
    {&Ui::QBPreferences::useASI, "useASI", true},
    {&Ui::QBPreferences::useRawASI, "useRawASI", true},
    {&Ui::QBPreferences::useQSI, "useQSI", true},
    {&Ui::QBPreferences::useFLI, "useFLI", true},
    {&Ui::QBPreferences::useShoestring, "useShoestring", true},
    {&Ui::QBPreferences::useINDILocalUploadMode, "useINDILocalUploadMode", true},
    {&Ui::QBPreferences::useINDIFilterNames, "useINDIFilterNames", false},
};

} // namespace

// Whatever the observer sets on the sheet, the sheet's own OK button stores, and the next opening
// shows again: every box, both filter-set buttons and every text field of the sheet.
TEST_F(PreferencesTest, EveryControlOfTheSheetIsStoredByOkAndShownAgain) {
    // Every checkbox and line edit is found by type. A control added to the sheet is then covered
    // without touching this test.
    QBPreferencesSheet *sheet = window.preferenceSheet();
    const QList<QCheckBox *> boxes = sheet->findChildren<QCheckBox *>();
    const QList<QLineEdit *> fields = sheet->findChildren<QLineEdit *>();
    // Without these checks the loops below would pass on an empty list.
    ASSERT_FALSE(boxes.isEmpty());
    ASSERT_FALSE(fields.isEmpty());
    // A text each field can keep: header keywords and values, filter names, speeds and the port all
    // take a short number; the debayer offsets are stored as 0 or 1.
    const auto typed = [this](QLineEdit *field) {
        // The offsets keep only 0 or 1, so "7" would come back as "1" and not match what was
        // typed. The offsets are therefore typed as "1".
        return field == ui->debayerOffsetXText || field == ui->debayerOffsetYText ? QStringLiteral("1")
                                                                                  : QStringLiteral("7");
    };

    open();
    std::map<QCheckBox *, bool> checked;
    // Flipping each box from what it shows guarantees every box differs from what was stored,
    // whatever the starting state.
    for (QCheckBox *box : boxes) {
        box->setChecked(!box->isChecked());
        checked[box] = box->isChecked();
    }
    ui->debayerImages->setChecked(true); // the offsets are stored only while debayering
    checked[ui->debayerImages] = true;
    // Choosing the set not currently shown makes the radio choice a real change that OK must
    // store.
    const bool set1 = !ui->set1Radio->isChecked();
    (set1 ? ui->set1Radio : ui->set2Radio)->setChecked(true);
    for (QLineEdit *field : fields)
        field->setText(typed(field));
    // Clicking the real OK button also tests the button's connection, unlike ok(), which calls the
    // delegate directly.
    ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    // If OK refused something, the sheet stays open and the failure prints the alert's text to
    // show why.
    ASSERT_FALSE(sheet->isVisible()) << (delegate->preferencesAlert()
                                             ? delegate->preferencesAlert()->text().toStdString()
                                             : "");

    // Unconfirmed changes are forgotten at the next opening, which shows what was stored.
    for (QCheckBox *box : boxes)
        box->setChecked(!checked[box]);
    (set1 ? ui->set2Radio : ui->set1Radio)->setChecked(true);
    for (QLineEdit *field : fields)
        field->setText(QStringLiteral("unsaved"));
    // This opening must overwrite both the "unsaved" texts and the flipped boxes with what OK
    // stored.
    open();
    for (QCheckBox *box : boxes)
        EXPECT_EQ(box->isChecked(), checked[box]) << box->objectName().toStdString();
    EXPECT_EQ(ui->set1Radio->isChecked(), set1);
    for (QLineEdit *field : fields)
        EXPECT_EQ(field->text().toStdString(), typed(field).toStdString())
            << field->objectName().toStdString();
}

// An empty store shows the defaults, and OK on the untouched sheet stores exactly them, including
// "filterSet" = "2" and "useRawASI" = true. Then every box is flipped, OK stores the flip, and the
// next opening shows it.
TEST_F(PreferencesTest, EmptyStoreShowsTheDefaultsAndEditsRoundTrip) {
    open();
    // Opening makes exactly one loadPreferences call per panel, in panelCalls' order, and nothing
    // else.
    EXPECT_EQ(calls, panelCalls(QStringLiteral("loadPreferences")));
    for (const BoolRow &row : boolRows)
        EXPECT_EQ((ui->*row.box)->isChecked(), row.emptyStoreShows) << row.key;
    EXPECT_EQ(ui->debayerOffsetXText->text(), QStringLiteral("0"));
    EXPECT_EQ(ui->debayerOffsetYText->text(), QStringLiteral("0"));
    EXPECT_EQ(ui->speedMinText->text(), QStringLiteral("0"));
    EXPECT_EQ(ui->speedMaxText->text(), QStringLiteral("100"));
    // With nothing stored, set 2 is chosen and the port field is empty.
    EXPECT_FALSE(ui->set1Radio->isChecked());
    EXPECT_TRUE(ui->set2Radio->isChecked());
    EXPECT_EQ(ui->devicePortText->text(), QString());

    // The panels apply the settings after the sheet has closed, and the store reaches the disk last.
    bool sheetOpenDuringSave = true;
    // Replaces the fixture's observer so it also records the sheet's visibility at the camera's
    // save. The flag starts true, so a save that never happens also fails the check below.
    delegate->callObserver = [&](const QString &call) {
        calls << call;
        if (call == QLatin1String("camera.savePreferences"))
            sheetOpenDuringSave = window.preferenceSheet()->isVisible();
    };
    ok();
    EXPECT_FALSE(window.preferenceSheet()->isVisible());
    EXPECT_FALSE(sheetOpenDuringSave);
    // Each panel's savePreferences comes first and settings.synchronize comes last.
    EXPECT_EQ(calls, panelCalls(QStringLiteral("savePreferences")) << QStringLiteral("settings.synchronize"));
    // Each key is read with the opposite of its expected value as the fallback, so only a key
    // actually written passes. For example, hidePanels expects true; read absent with false as the
    // fallback, it would fail.
    for (const BoolRow &row : boolRows)
        EXPECT_EQ(
            standardDefaults().boolForKeyDefaultValue(QString::fromLatin1(row.key), !row.emptyStoreShows),
            row.emptyStoreShows)
            << row.key;
    EXPECT_EQ(stored(QStringLiteral("filterSet")), QStringLiteral("2"));
    EXPECT_EQ(standardDefaults().doubleForKey(QStringLiteral("speedMax")), 100.0);
    EXPECT_EQ(stored(QStringLiteral("devicePort")), QString()); // written even when empty
    EXPECT_EQ(stored(QStringLiteral("debayerOffsetX")), QStringLiteral("<absent>")); // debayering off
    // The write runs on the store's own thread: wait for it, as the application's exit does.
    ASSERT_TRUE(standardDefaults().flush());
    // Checks the file itself, after flush, not just the in-memory store.
    QFile onDisk(settings.file());
    ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
    EXPECT_TRUE(onDisk.readAll().contains("useRawASI=1"));

    // Every box is set to the opposite of what an empty store shows, so each key now holds a value
    // that differs from its default.
    open();
    for (const BoolRow &row : boolRows)
        (ui->*row.box)->setChecked(!row.emptyStoreShows);
    ui->set1Radio->setChecked(true);
    ui->speedMinText->setText(QStringLiteral("12.5"));
    ui->speedMaxText->setText(QStringLiteral("80"));
    ui->devicePortText->setText(QStringLiteral("/dev/ttyUSB0"));
    ok();
    // This time the fallback equals the default, so a key left unwritten would read as the default
    // and fail the check.
    for (const BoolRow &row : boolRows)
        EXPECT_EQ(
            standardDefaults().boolForKeyDefaultValue(QString::fromLatin1(row.key), row.emptyStoreShows),
            !row.emptyStoreShows)
            << row.key;
    EXPECT_EQ(stored(QStringLiteral("filterSet")), QStringLiteral("1"));

    // These changes are never confirmed: the boxes are reset and speedMin is cleared. The next
    // opening must show the stored values again, such as "12.5".
    for (const BoolRow &row : boolRows)
        (ui->*row.box)->setChecked(row.emptyStoreShows);
    // speedMin is cleared but never confirmed, so the reopening below must bring back the stored
    // "12.5".
    ui->speedMinText->clear();
    open();
    for (const BoolRow &row : boolRows)
        EXPECT_EQ((ui->*row.box)->isChecked(), !row.emptyStoreShows) << row.key;
    EXPECT_TRUE(ui->set1Radio->isChecked());
    EXPECT_EQ(ui->speedMinText->text(), QStringLiteral("12.5"));
    EXPECT_EQ(ui->speedMaxText->text(), QStringLiteral("80"));
    EXPECT_EQ(ui->devicePortText->text(), QStringLiteral("/dev/ttyUSB0"));
}

TEST_F(PreferencesTest, OnlyTheText2SelectsFilterSet2) {
    // An absent key and "2" select set 2. Any other text, including "1", "3" and the empty string,
    // selects set 1.
    const struct {
        const char *stored; // null: absent
        bool set2;
    } cases[] = {{nullptr, true}, {"2", true}, {"1", false}, {"3", false}, {"", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        if (c.stored)
            standardDefaults().setObjectForKey(QString::fromLatin1(c.stored), QStringLiteral("filterSet"));
        else
            standardDefaults().removeObjectForKey(QStringLiteral("filterSet"));
        open();
        EXPECT_EQ(ui->set2Radio->isChecked(), c.set2);
        EXPECT_EQ(ui->set1Radio->isChecked(), !c.set2);
        // Cancel closes the sheet, so each case starts from a fresh opening.
        delegate->preferencesCancel(nullptr);
    }
}

TEST_F(PreferencesTest, FilterNamesAndHeaderRowsAreStoredRowByRowAndEmptiedRowsRemoved) {
    // Keys stored before the opening show that it fills the rows from the store, and they let the
    // test show that clearing a row removes its key.
    standardDefaults().setObjectForKey(QStringLiteral("Old"), QStringLiteral("set1filter2"));
    standardDefaults().setObjectForKey(QStringLiteral("OLDKEY"), QStringLiteral("fitsHeader4"));
    standardDefaults().setObjectForKey(QStringLiteral("old"), QStringLiteral("fitsHeaderValue4"));
    open();
    EXPECT_EQ(ui->set1Filter2Text->text(), QStringLiteral("Old"));
    EXPECT_EQ(ui->name4->text(), QStringLiteral("OLDKEY"));

    ui->set1Filter1Text->setText(QStringLiteral("Luminance"));
    ui->set1Filter2Text->clear();
    ui->set2Filter9Text->setText(QStringLiteral(" H-alpha "));
    ui->name1->setText(QStringLiteral("OBSERVER"));
    ui->value1->setText(QStringLiteral("A. Smith"));
    ui->name2->setText(QStringLiteral("COMMENT"));
    ui->value2->setText(QStringLiteral("Cloudy after midnight"));
    ui->name3->setText(QStringLiteral("OBS-ID"));
    ui->name4->clear(); // a value alone means nothing: both keys go
    // value5 is given without a name5. Neither key of row 5 is stored.
    ui->value5->setText(QStringLiteral("orphan"));
    ok();
    EXPECT_FALSE(window.preferenceSheet()->isVisible());

    // " H-alpha " keeps its spaces. Row 3, with a name and no value, stores its value as "".
    // set2filter1 was never typed, so it stays absent.
    const struct {
        const char *key;
        const char *value; // null: absent
    } expected[] = {
        {"set1filter1", "Luminance"},  {"set1filter2", nullptr},      {"set2filter9", " H-alpha "},
        {"set2filter1", nullptr},      {"fitsHeader1", "OBSERVER"},   {"fitsHeaderValue1", "A. Smith"},
        {"fitsHeader2", "COMMENT"},    {"fitsHeader3", "OBS-ID"},     {"fitsHeaderValue3", ""},
        {"fitsHeader4", nullptr},      {"fitsHeaderValue4", nullptr}, {"fitsHeader5", nullptr},
        {"fitsHeaderValue5", nullptr},
    };
    // Each key is compared as text, with "<absent>" standing for a key that was removed or never
    // written.
    for (const auto &e : expected)
        EXPECT_EQ(stored(QString::fromLatin1(e.key)),
                  e.value ? QString::fromLatin1(e.value) : QStringLiteral("<absent>"))
            << e.key;

    // A later opening refills the rows from the store.
    ui->set2Filter9Text->clear();
    // These keys exist in the store, so the opening refills the cleared fields. Compare the Cancel
    // test, where a field with no key keeps its text.
    ui->value1->clear();
    open();
    EXPECT_EQ(ui->set2Filter9Text->text(), QStringLiteral(" H-alpha "));
    EXPECT_EQ(ui->value1->text(), QStringLiteral("A. Smith"));
}

// A keyword FITS does not allow or keeps for itself, or a value it cannot carry, is refused at OK:
// the sheet stays open with the typing, a message says which row, no panel is called and nothing
// is stored.
TEST_F(PreferencesTest, HeaderRowsFitsCannotCarryAreRefusedAtOk) {
    // Each case gives a keyword, a value, and a phrase the alert must contain. There are reserved
    // words, keywords FITS does not allow (lowercase, longer than eight characters, with a space),
    // a blank keyword, and a non-ASCII value.
    const struct {
        const char *keyword;
        const char *value;
        const char *message;
    } cases[] = {
        {"SIMPLE", "T", "reserved"},     {"NAXIS2", "1", "reserved"},     {"END", "", "reserved"},
        {"BITPIX", "16", "reserved"},    {"observer", "me", "at most 8"}, {"OBSERVERS", "us", "at most 8"},
        {"OBS NAME", "me", "at most 8"}, {"   ", "me", "blanks"},         {"SITE", "20\u00b0C", "ASCII"},
    };
    // KEPT is stored before the loop, so each refusal can be shown to leave row 6's stored keyword
    // untouched.
    standardDefaults().setObjectForKey(QStringLiteral("KEPT"), QStringLiteral("fitsHeader6"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keyword);
        open();
        // A filter name is typed in the same edit. Its key staying absent shows that the refusal
        // stores nothing at all, not just the bad row.
        ui->set1Filter1Text->setText(QStringLiteral("Red"));
        ui->name6->setText(QString::fromUtf8(c.keyword));
        ui->value6->setText(QString::fromUtf8(c.value));
        ok();
        EXPECT_TRUE(window.preferenceSheet()->isVisible());
        // No calls at all means no panel saved and the store was not synchronized.
        EXPECT_TRUE(calls.isEmpty()) << calls.join(QLatin1Char(' ')).toStdString();
        QMessageBox *alert = delegate->preferencesAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->isVisible());
        // The alert names row 6, the row that holds the bad entry.
        EXPECT_TRUE(alert->text().contains(QLatin1String("row 6"))) << alert->text().toStdString();
        EXPECT_TRUE(alert->text().contains(QLatin1String(c.message))) << alert->text().toStdString();
        EXPECT_EQ(ui->name6->text(), QString::fromUtf8(c.keyword));
        EXPECT_EQ(stored(QStringLiteral("fitsHeader6")), QStringLiteral("KEPT"));
        EXPECT_EQ(stored(QStringLiteral("set1filter1")), QStringLiteral("<absent>"));
        // The alert is closed and the sheet cancelled, so the next case opens a fresh sheet.
        alert->close();
        delegate->preferencesCancel(nullptr);
    }
    // Once the row is mended, OK goes through.
    open();
    ui->name6->setText(QStringLiteral("SITE"));
    // The degree sign is replaced by a plain space, and the row then passes.
    ui->value6->setText(QStringLiteral("20 C"));
    ok();
    EXPECT_FALSE(window.preferenceSheet()->isVisible());
    EXPECT_EQ(stored(QStringLiteral("fitsHeader6")), QStringLiteral("SITE"));
    EXPECT_EQ(stored(QStringLiteral("fitsHeaderValue6")), QStringLiteral("20 C"));
}

// The focuser speeds are percentages: anything else is refused at OK with a message naming the
// field, the sheet stays open with the typing, and the stored speeds stay as they were.
TEST_F(PreferencesTest, FocuserSpeedsOutsideZeroToHundredAreRefusedAtOk) {
    // Stored speeds of 10 and 90 give something to check as unchanged after each refusal.
    standardDefaults().setDoubleForKey(10, QStringLiteral("speedMin"));
    standardDefaults().setDoubleForKey(90, QStringLiteral("speedMax"));
    // The message quotes the typed text exactly, inside curly quotes. This holds even for empty
    // text, as in the third case.
    const struct {
        const char *lowest, *highest;
        const char *message;
    } cases[] = {
        {"abc", "80", "Lowest speed must be a number from 0 to 100, not \u201cabc\u201d."},
        {"-1", "80", "Lowest speed must be a number from 0 to 100, not \u201c-1\u201d."},
        {"", "80", "Lowest speed must be a number from 0 to 100, not \u201c\u201d."},
        {"5", "101", "Highest speed must be a number from 0 to 100, not \u201c101\u201d."},
        {"5", "50 %", "Highest speed must be a number from 0 to 100, not \u201c50 %\u201d."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        open();
        ui->speedMinText->setText(QString::fromUtf8(c.lowest));
        ui->speedMaxText->setText(QString::fromUtf8(c.highest));
        ok();
        EXPECT_TRUE(window.preferenceSheet()->isVisible());
        EXPECT_TRUE(calls.isEmpty());
        QMessageBox *alert = delegate->preferencesAlert();
        ASSERT_NE(alert, nullptr);
        // The whole message is compared, so its words, the field's name and the quoted text must
        // match exactly.
        EXPECT_EQ(alert->text().toStdString(), c.message);
        EXPECT_EQ(ui->speedMinText->text(), QString::fromUtf8(c.lowest));
        EXPECT_EQ(standardDefaults().doubleForKey(QStringLiteral("speedMin")), 10);
        EXPECT_EQ(standardDefaults().doubleForKey(QStringLiteral("speedMax")), 90);
        alert->close();
        delegate->preferencesCancel(nullptr);
    }
    open();
    // The leading space is accepted, and both ends of the range, 0 and 100, are allowed.
    ui->speedMinText->setText(QStringLiteral(" 0"));
    ui->speedMaxText->setText(QStringLiteral("100"));
    ok();
    EXPECT_FALSE(window.preferenceSheet()->isVisible());
    EXPECT_EQ(standardDefaults().doubleForKey(QStringLiteral("speedMin")), 0);
    EXPECT_EQ(standardDefaults().doubleForKey(QStringLiteral("speedMax")), 100);
}

TEST_F(PreferencesTest, DebayerOffsetsAreStoredAsZeroOrOneOnlyWhileDebayering) {
    // Worked cases: "5" and "-1" are stored as "1"; "abc" and "0" as "0"; " 1" as "1"; "0.9" as
    // "0".
    const struct {
        bool debayer;
        const char *x, *y;
        const char *storedX, *storedY;
    } cases[] = {
        {true, "5", "-1", "1", "1"},
        {true, "abc", "0", "0", "0"},
        {false, "1", "1", "0", "0"}, // off: the stored offsets stay as they were
        {true, " 1", "0.9", "1", "0"},
    };
    // The cases share one store and run in order. The third case's expected "0"s are what the
    // second case stored.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.x) + "," + c.y);
        open();
        ui->debayerImages->setChecked(c.debayer);
        ui->debayerOffsetXText->setText(QString::fromLatin1(c.x));
        ui->debayerOffsetYText->setText(QString::fromLatin1(c.y));
        ok();
        // The debayer box itself is stored either way. Only the offsets depend on it.
        EXPECT_EQ(standardDefaults().boolForKey(QStringLiteral("debayerImages")), c.debayer);
        EXPECT_EQ(stored(QStringLiteral("debayerOffsetX")), QString::fromLatin1(c.storedX));
        EXPECT_EQ(stored(QStringLiteral("debayerOffsetY")), QString::fromLatin1(c.storedY));
    }
}

TEST_F(PreferencesTest, CancelWritesNothingAndTheNextOpeningRefillsStoredKeysOnly) {
    standardDefaults().setObjectForKey(QStringLiteral("Blue"), QStringLiteral("set1filter3"));
    open();
    ui->set1Filter3Text->setText(QStringLiteral("Green"));
    ui->set1Filter4Text->setText(QStringLiteral("Typed"));
    ui->hidePanels->setChecked(false);
    // Calls are cleared after the edits, so the check below sees only what Escape caused.
    calls.clear();
    // Escape closes the sheet as Cancel does.
    QTest::keyClick(window.preferenceSheet(), Qt::Key_Escape);
    EXPECT_FALSE(window.preferenceSheet()->isVisible());
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(stored(QStringLiteral("set1filter3")), QStringLiteral("Blue"));
    EXPECT_EQ(stored(QStringLiteral("set1filter4")), QStringLiteral("<absent>"));
    // Unchecking hidePanels without OK writes nothing, so the key stays absent rather than false.
    EXPECT_EQ(stored(QStringLiteral("hidePanels")), QStringLiteral("<absent>"));

    // The opening refills only keys that exist in the store. set1filter3 goes back to "Blue",
    // while set1filter4 has no key.
    open();
    EXPECT_EQ(ui->set1Filter3Text->text(), QStringLiteral("Blue"));
    EXPECT_EQ(ui->set1Filter4Text->text(), QStringLiteral("Typed")); // no key: the field keeps its text
    // With hidePanels absent, the box shows its empty-store value, checked, again.
    EXPECT_TRUE(ui->hidePanels->isChecked());
}
