// The help documents the application carries, What's New, the help viewer, and the product page
// and contact links.

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBApplicationDelegate.h"
#include "Quillbarrow/QBHelpViewer.h"
#include "Quillbarrow/QBMainWindow.h"
#include "Quillbarrow/QKWhatsNew.h"
#include "ui_QBPreferences.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QPdfView>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// Receives what the application hands to the desktop's default programs.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    UrlRecorder() {
        for (const char *scheme : {"http", "https", "mailto", "file", "javascript"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlRecorder() override {
        for (const char *scheme : {"http", "https", "mailto", "file", "javascript"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

} // namespace

TEST(HelpTest, EveryDocumentIsAReadablePdfWithPagesAndATitle) {
    for (const char *name : {"GettingStarted", "PremiersPas", "WhatsNew"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<QPdfDocument> document = QBHelpViewer::loadDocument(QString::fromLatin1(name));
        ASSERT_NE(document, nullptr);
        EXPECT_GT(document->pageCount(), 0);
        EXPECT_TRUE(document->metaData(QPdfDocument::MetaDataField::Title)
                        .toString()
                        .contains(QLatin1String("Quillbarrow")));
    }
    EXPECT_EQ(QBHelpViewer::loadDocument(QStringLiteral("NoSuchGuide")), nullptr);
}

// The documents tell what this release does: each names the device families and services it
// drives (as the README lists them) and none says that they are still to come.
TEST(HelpTest, DocumentsTellWhatTheReleaseDoes) {
    // The words of a document, from its PDF as the application carries it.
    const auto textOf = [](const char *name) {
        std::unique_ptr<QPdfDocument> document = QBHelpViewer::loadDocument(QString::fromLatin1(name));
        QString text;
        for (int page = 0; document && page < document->pageCount(); ++page)
            text += document->getAllText(page).text() + u' ';
        return text.simplified();
    };
    // The README's device families and services: names as written, and two words in any case.
    const QStringList families = {"Starlight Xpress", "Atik", "Shoestring", "ZWO", "QSI", "FLI", "INDI"};
    const QStringList services = {"simulat", "plate solv"};
    const QStringList outdated = {"not in this release", "find no devices", "pas encore dans cette version",
                                  "ne trouvent aucun appareil"};
    for (const char *name : {"GettingStarted", "PremiersPas", "WhatsNew"}) {
        SCOPED_TRACE(name);
        const QString text = textOf(name);
        ASSERT_FALSE(text.isEmpty());
        for (const QString &word : families)
            EXPECT_TRUE(text.contains(word)) << word.toStdString();
        for (const QString &word : services)
            EXPECT_TRUE(text.contains(word, Qt::CaseInsensitive)) << word.toStdString();
        for (const QString &words : outdated)
            EXPECT_FALSE(text.contains(words, Qt::CaseInsensitive)) << words.toStdString();
    }
    // The guides tell how to get stepper mode for automatic focusing, as the preferences sheet
    // labels it.
    QDialog sheet;
    Ui::QBPreferences preferences;
    preferences.setupUi(&sheet);
    for (const char *name : {"GettingStarted", "PremiersPas"})
        EXPECT_TRUE(textOf(name).contains(preferences.useStepperMode->text())) << name;
}

// What's New runs modally and returns when closed; a second showing reloads the document.
TEST(HelpTest, WhatsNewShowsTheDocumentModallyUntilClosed) {
    TemporarySettings settings;
    QBMainWindow window;
    window.show();
    QKWhatsNew *whatsNew = window.whatsNew();
    for (int showing = 1; showing <= 2; ++showing) {
        SCOPED_TRACE(showing);
        int pagesShown = -1;
        bool sawModal = false;
        // Closes the panel once it runs modally, as the user would with its close button.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || modal != whatsNew->panel())
                return;
            sawModal = true;
            pagesShown = whatsNew->view()->document() ? whatsNew->view()->document()->pageCount() : 0;
            closer.stop();
            modal->close();
        });
        closer.start(10);
        QTimer giveUp; // a bound, should the panel never come up
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [&] {
            if (whatsNew->panel())
                whatsNew->panel()->close();
        });
        giveUp.start(10000);
        window.delegate()->showWhatsNew(nullptr);
        EXPECT_TRUE(sawModal);
        EXPECT_GT(pagesShown, 0);
        EXPECT_FALSE(whatsNew->panel()->isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

TEST(HelpTest, GuidesOpenInTheHelpViewer) {
    TemporarySettings settings;
    QBMainWindow window;
    UrlRecorder recorder;
    const struct {
        void (QBApplicationDelegate::*action)(QObject *);
        const char *title;
    } cases[] = {{&QBApplicationDelegate::showGettingStarted, "Getting Started with Quillbarrow"},
                 {&QBApplicationDelegate::showPremiersPass, "Premiers pas avec Quillbarrow"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        (window.delegate()->*c.action)(nullptr);
        QBHelpViewer *viewer = window.helpViewer();
        ASSERT_NE(viewer->window(), nullptr);
        EXPECT_TRUE(viewer->window()->isVisible());
        EXPECT_EQ(viewer->window()->windowTitle(), QString::fromUtf8(c.title));
        ASSERT_NE(viewer->view()->document(), nullptr);
        EXPECT_GT(viewer->view()->document()->pageCount(), 0);
    }
    EXPECT_TRUE(recorder.opened.isEmpty());
}

// Neither address is built in; what the settings hold goes to the desktop only when it is a web
// page or a single mail address.
TEST(HelpTest, ProductPageAndContactGoToTheDesktopOnlyWhenSetAndSound) {
    TemporarySettings settings;
    QBMainWindow window;
    UrlRecorder recorder;
    const struct {
        const char *key;
        const char *value; // null: absent
        void (QBApplicationDelegate::*action)(QObject *);
        const char *opened;  // null: nothing opened
        const char *message; // part of the status line's message when nothing is opened
    } cases[] = {
        {"productPage", nullptr, &QBApplicationDelegate::showProductPage, nullptr, "No product page"},
        {"productPage", "http://quillbarrow.example.org/", &QBApplicationDelegate::showProductPage,
         "http://quillbarrow.example.org/", nullptr},
        {"productPage", "file:///etc/passwd", &QBApplicationDelegate::showProductPage, nullptr,
         "not a web address"},
        {"productPage", "javascript:alert(1)", &QBApplicationDelegate::showProductPage, nullptr,
         "not a web address"},
        {"contactAddress", nullptr, &QBApplicationDelegate::contactUs, nullptr, "No contact address"},
        {"contactAddress", "observers@example.org", &QBApplicationDelegate::contactUs,
         "mailto:observers@example.org", nullptr},
        {"contactAddress", "a@example.org?cc=b@example.org", &QBApplicationDelegate::contactUs, nullptr,
         "not a mail address"},
        {"contactAddress", "a@example.org,b@example.org", &QBApplicationDelegate::contactUs, nullptr,
         "not a mail address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value : "absent"));
        recorder.opened.clear();
        window.windowStatus()->setLastMessage(QString());
        if (c.value)
            standardDefaults().setObjectForKey(QString::fromLatin1(c.value), QString::fromLatin1(c.key));
        else
            standardDefaults().removeObjectForKey(QString::fromLatin1(c.key));
        (window.delegate()->*c.action)(nullptr);
        if (c.opened) {
            ASSERT_EQ(recorder.opened.size(), 1);
            EXPECT_EQ(recorder.opened.front(), QUrl(QString::fromLatin1(c.opened)));
        } else {
            EXPECT_TRUE(recorder.opened.isEmpty());
            EXPECT_TRUE(window.windowStatus()->lastMessage().contains(QLatin1String(c.message)))
                << window.windowStatus()->lastMessage().toStdString();
        }
    }
}

#include "test_help.moc"
