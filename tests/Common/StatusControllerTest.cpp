// The status line.
#include "Common/QKStatusController.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <memory>

namespace {
// Collects the log lines of the "quillbarrow.status" category.
QStringList *capturedLog = nullptr;
// The handler that was installed before captureHandler; TearDown puts it back.
QtMessageHandler previousHandler = nullptr;

// Keeps lines of category "quillbarrow.status" while a test runs. All other messages, and any
// message while capturedLog is null, go on to the previous handler. QByteArray compares the
// category's characters, not its pointer.
void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (capturedLog && context.category && QByteArray(context.category) == "quillbarrow.status")
        capturedLog->append(text);
    else if (previousHandler)
        previousHandler(type, context, text);
}

// A text field stand-in: any QObject with a "text" property (QLabel and QLineEdit have one).
class FakeField : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    QString text() const { return text_; }
    // Counts every call, even one that repeats the text already shown, so writes tells how often
    // the controller pushed text to the field.
    void setText(const QString &text) {
        text_ = text;
        ++writes;
    }
    int writes = 0;

private:
    QString text_;
};

class StatusTest : public ::testing::Test {
protected:
    // Capture starts before the field is attached. Members are destroyed in reverse declaration
    // order, so the controller goes before the field it points at.
    void SetUp() override {
        capturedLog = &log;
        previousHandler = qInstallMessageHandler(captureHandler);
        status.setStatusText(&field);
    }
    void TearDown() override {
        qInstallMessageHandler(previousHandler);
        capturedLog = nullptr;
    }
    QStringList log;
    FakeField field;
    QKStatusController status;
};

// The second, identical message is a repeat: one write and one log line, yet lastMessage still
// reports the text.
TEST_F(StatusTest, SameMessageTwiceIsShownAndLoggedOnce) {
    status.message(QStringLiteral("%@ connected"), {QStringLiteral("SX")});
    status.message(QStringLiteral("%@ connected"), {QStringLiteral("SX")});
    EXPECT_EQ(field.text(), QStringLiteral("SX connected"));
    EXPECT_EQ(field.writes, 1);
    EXPECT_EQ(log, QStringList{QStringLiteral("SX connected")});
    EXPECT_EQ(status.lastMessage(), QStringLiteral("SX connected"));
}

// Only a message equal to the one just before it is dropped; the second A follows B, so all three
// get through.
TEST_F(StatusTest, MessagesABAAreAllShownAndLogged) {
    status.message(QStringLiteral("A"));
    status.message(QStringLiteral("B"));
    status.message(QStringLiteral("A"));
    EXPECT_EQ(field.writes, 3);
    EXPECT_EQ(field.text(), QStringLiteral("A"));
    EXPECT_EQ(log, (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("A")}));
}

TEST_F(StatusTest, EmptyMessageRightAfterCreationIsNotShown) {
    status.message(QString());
    EXPECT_EQ(field.writes, 0);
    EXPECT_TRUE(log.isEmpty());
}

// log() formats 2.5 with %g and writes only to the log. lastMessage stays Image done, so the
// second message() is still a repeat.
TEST_F(StatusTest, LogDoesNotResetTheLastMessage) {
    status.message(QStringLiteral("Image done"));
    status.log(QStringLiteral("Gain %g"), {2.5});
    status.message(QStringLiteral("Image done"));
    EXPECT_EQ(field.writes, 1);
    EXPECT_EQ(log, (QStringList{QStringLiteral("Image done"), QStringLiteral("Gain 2.5")}));
}

// The lone percent sign and %@, %s, %d and %n are not read as placeholders; the log holds the text
// once from each call.
TEST_F(StatusTest, OutsideTextWithPercentIsShownAsItStands) {
    const QString driverText = QStringLiteral("Power at 100% %@ %s %d %n");
    status.messageText(driverText);
    EXPECT_EQ(field.text(), driverText);
    status.logText(driverText);
    EXPECT_EQ(log, (QStringList{driverText, driverText}));
    status.messageText(driverText); // still suppressed as a repeat
    EXPECT_EQ(field.writes, 1);
}

// isEmpty returns false so the application consults the translator; a null answer leaves any other
// source untranslated.
TEST_F(StatusTest, LocalisedTextIsShownAndTheOriginalLogged) {
    class Translator : public QTranslator {
    public:
        QString translate(const char *context, const char *source, const char *, int) const override {
            if (QByteArray(context) == "Localizable" && QByteArray(source) == "Filter changed to %@")
                return QStringLiteral("Filter gewechselt zu %@");
            if (QByteArray(context) == "Localizable" && QByteArray(source) == "Image saved")
                return QStringLiteral("Fertig");
            if (QByteArray(context) == "Localizable" && QByteArray(source) == "Image done")
                return QStringLiteral("Fertig");
            return QString();
        }
        bool isEmpty() const override { return false; }
    } translator;
    QCoreApplication::installTranslator(&translator);
    status.message(QStringLiteral("Filter changed to %@"), {QStringLiteral("Red")});
    EXPECT_EQ(field.text(), QStringLiteral("Filter gewechselt zu Red"));
    EXPECT_EQ(log.last(), QStringLiteral("Filter changed to Red"));
    // Two formats that localise to the same text: the second is suppressed.
    status.message(QStringLiteral("Image saved"));
    // Repeats are judged on the localised text: both formats give Fertig, so this one is dropped,
    // leaving two writes and two log lines.
    status.message(QStringLiteral("Image done"));
    EXPECT_EQ(field.writes, 2);
    EXPECT_EQ(log.size(), 2);
    // Removed before the local translator is destroyed at the end of the test body.
    QCoreApplication::removeTranslator(&translator);
}

// After the unique_ptr deletes the field, statusText() reads null, and message() still records
// lastMessage and feeds the sink.
TEST_F(StatusTest, FieldIsHeldWeaklyAndASinkAlsoWorks) {
    QStringList sunk;
    status.setStatusSink([&](const QString &text) { sunk.append(text); });
    {
        auto temporary = std::make_unique<FakeField>();
        status.setStatusText(temporary.get());
        status.message(QStringLiteral("one"));
        EXPECT_EQ(temporary->text(), QStringLiteral("one"));
    }
    EXPECT_EQ(status.statusText(), nullptr);
    status.message(QStringLiteral("two")); // no field any more: no crash, still remembered
    EXPECT_EQ(status.lastMessage(), QStringLiteral("two"));
    EXPECT_EQ(sunk, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}
} // namespace

#include "StatusControllerTest.moc"
