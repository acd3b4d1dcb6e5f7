// The INDI servers panel driven through its real widgets: adding, refusing, selecting and removing
// typed-in servers, the status dots, the settings, and the two launch buttons.

#include "Common/QKUserDefaults.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBINDIController.h"
#include "ui_QBINDIController.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {
INDIController::BrowserFactory noBonjour() {
    return [](QKServiceBrowser::Events) { return nullptr; };
}

QString dot(const QBINDIController &panel, int row) {
    return panel.ui->serversView->item(row, 0)->data(Qt::UserRole + 2).toString();
}

// A port that was just free: nobody listens on it now (0 when none could be had).
quint16 closedPort() {
    QTcpServer closed;
    return closed.listen(QHostAddress::LocalHost, 0) ? closed.serverPort() : 0;
}

// What the panel says of a server on `port` of this machine that refuses the connection.
QString refusedText(quint16 port) {
    return QStringLiteral("Cannot connect to 127.0.0.1:%1: the connection was refused (no INDI server "
                          "listens on port %1)")
        .arg(port);
}

void add(QBINDIController &panel, const QString &host, const QString &port) {
    panel.ui->hostText->setText(host);
    panel.ui->portText->setText(port);
    panel.ui->addButton->click();
}
} // namespace

TEST(INDIServersPanel, AddSelectAndRemoveTypedInServers) {
    TemporarySettings settings;
    TimeScale scale(100); // no monitor scans
    QTcpServer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost, 0));
    QBINDIController panel(nullptr, noBonjour());
    QTableWidget *table = panel.ui->serversView;
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_FALSE(panel.ui->removeButton->isEnabled());

    add(panel, QStringLiteral("127.0.0.1"), QString::number(peer.serverPort()));
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(table->item(0, 1)->text(), QString::number(peer.serverPort()));
    // Green once the connection is up (the reload is posted by the connection thread).
    EXPECT_TRUE(waitUntil([&] { return dot(panel, 0) == QStringLiteral("NSStatusAvailable"); }));

    add(panel, QStringLiteral("localhost"), QString());
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("localhost"));
    EXPECT_EQ(table->item(1, 1)->text(), QStringLiteral("7624"));

    table->selectRow(0);
    EXPECT_TRUE(panel.ui->removeButton->isEnabled());
    panel.ui->removeButton->click();
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("localhost"));
    EXPECT_FALSE(panel.ui->removeButton->isEnabled());

    add(panel, QStringLiteral("h"), QStringLiteral("99999"));
    EXPECT_EQ(panel.ui->messageText->text(), QStringLiteral("99999 is not a TCP port"));
    EXPECT_EQ(table->rowCount(), 1);
}

// The panel with one typed-in server on a port of this machine where nobody listens.
class RefusingServer : public ::testing::Test {
protected:
    void SetUp() override {
        port = closedPort();
        ASSERT_NE(port, 0);
        add(panel, QStringLiteral("127.0.0.1"), QString::number(port));
    }
    TemporarySettings settings;
    TimeScale scale{100}; // no monitor scans
    quint16 port = 0;
    QBINDIController panel{nullptr, noBonjour()};
};

// A server that refuses the connection stays yellow, and says why: on its dot's tool tip, and once
// on the panel's message line (not again at each retry).
TEST_F(RefusingServer, StaysYellowAndSaysWhyOnItsDotAndOnceOnTheLine) {
    const QString expected = refusedText(port);
    QTableWidget *table = panel.ui->serversView;
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_TRUE(waitUntil([&] { return !table->item(0, 0)->toolTip().isEmpty(); }));
    EXPECT_EQ(table->item(0, 0)->toolTip(), expected);
    EXPECT_EQ(dot(panel, 0), QStringLiteral("NSStatusPartiallyAvailable"));
    EXPECT_EQ(panel.ui->messageText->text(), expected);
    // Said once: the line is the observer's again after a reload for the same reason.
    panel.ui->messageText->clear();
    panel.reloadTable();
    EXPECT_TRUE(panel.ui->messageText->text().isEmpty());
}

// The line answers the observer's own click: a server's failure that the connection thread found
// just before, and whose reload has not run yet, is said by the add's reload but must not replace
// the add's refusal. It stays on the server's dot.
TEST_F(RefusingServer, ItsFailureDoesNotReplaceTheAnswerToAnotherAdd) {
    // Waits for the connection thread's verdict without running the main thread's events, so the
    // reload it posted is still to come when the observer clicks Add again.
    QElapsedTimer clock;
    clock.start();
    const auto failed = [&] {
        const auto rows = panel.rows();
        return rows.size() == 1 && !rows.front().problem.isEmpty();
    };
    while (!failed() && clock.elapsed() < sanitizerBound(10000))
        QThread::msleep(1);
    ASSERT_TRUE(failed());

    add(panel, QStringLiteral("h"), QStringLiteral("99999"));
    EXPECT_EQ(panel.ui->messageText->text(), QStringLiteral("99999 is not a TCP port"));
    QCoreApplication::processEvents(); // the posted reload
    EXPECT_EQ(panel.ui->messageText->text(), QStringLiteral("99999 is not a TCP port"));
    EXPECT_EQ(panel.ui->serversView->item(0, 0)->toolTip(), refusedText(port));
}

TEST(INDIServersPanel, BonjourServersShowGrayAndCannotBeRemoved) {
    TemporarySettings settings;
    std::vector<QKServiceBrowser::Events> events;
    QBINDIController panel(nullptr, [&](QKServiceBrowser::Events e) -> std::unique_ptr<QKServiceBrowser> {
        struct Browser : QKServiceBrowser {
            bool browse(const QString &) override { return true; }
            void resolve(const QKNetService &) override {}
        };
        events.push_back(std::move(e));
        return std::make_unique<Browser>();
    });
    panel.initialize();
    ASSERT_EQ(events.size(), 2u);
    QKNetService found;
    found.name = QStringLiteral("scope");
    found.type = QStringLiteral("_indi._tcp");
    found.domain = QStringLiteral("local.");
    found.port = -1;
    events[0].found(found);
    ASSERT_TRUE(waitUntil([&] { return panel.ui->serversView->rowCount() == 1; }));
    EXPECT_EQ(dot(panel, 0), QStringLiteral("NSStatusNone"));
    EXPECT_EQ(panel.ui->serversView->item(0, 0)->text(), QStringLiteral("scope.local"));
    panel.ui->serversView->selectRow(0);
    EXPECT_FALSE(panel.ui->removeButton->isEnabled());
    events[0].removed(found);
    EXPECT_TRUE(waitUntil([&] { return panel.ui->serversView->rowCount() == 0; }));
}

TEST(INDIServersPanel, PreferencesKeepTheFieldsAndTheTypedInServers) {
    TemporarySettings settings;
    TimeScale scale(100);
    auto &defaults = standardDefaults();
    {
        QBINDIController panel(nullptr, noBonjour());
        panel.loadPreferences();
        EXPECT_EQ(panel.ui->hostText->text(), QStringLiteral("localhost"));
        EXPECT_EQ(panel.ui->portText->text(), QStringLiteral("7624"));
        // Addresses, not names: nothing waits for a name server.
        for (int i = 1; i <= 3; ++i)
            add(panel, QStringLiteral("127.0.0.%1").arg(i), QString::number(i));
        panel.ui->hostText->setText(QStringLiteral("typed"));
        panel.ui->portText->setText(QStringLiteral("7700"));
        defaults.setObjectForKey(QStringLiteral("stale"), QStringLiteral("indiName7"));
        panel.savePreferences();
    }
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("indiHost")), QStringLiteral("typed"));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("indiPort")), QStringLiteral("7700"));
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("indiPort3")), 3);
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("indiName3")), QStringLiteral("127"));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("indiDomain3")), QStringLiteral("0.0.3."));
    EXPECT_FALSE(defaults.hasKey(QStringLiteral("indiName7")));

    QBINDIController restored(nullptr, noBonjour());
    restored.initialize();
    restored.loadPreferences();
    ASSERT_TRUE(waitUntil([&] { return restored.ui->serversView->rowCount() == 3; }));
    EXPECT_EQ(restored.ui->serversView->item(2, 0)->text(), QStringLiteral("127.0.0.3"));
    EXPECT_EQ(restored.ui->hostText->text(), QStringLiteral("typed"));
}

TEST(INDIServersPanel, LaunchButtonsStartTheApplicationsByName) {
    TemporarySettings settings;
    QBINDIController panel(nullptr, noBonjour());
    QStringList started;
    panel.launcher = [&](const QString &application, QString *) {
        started << application;
        return true;
    };
    panel.ui->lanternhallButton->click();
    panel.ui->lanterndeskButton->click();
    EXPECT_EQ(started, QStringList({"Lanternhall", "Lanterndesk"}));
    EXPECT_TRUE(panel.ui->messageText->text().isEmpty());
}

// An application that cannot be started is said in the panel, with the reason, under each button;
// a later successful start clears it.
TEST(INDIServersPanel, ApplicationsThatCannotStartAreSaidInThePanel) {
    TemporarySettings settings;
    QTemporaryDir emptyPath;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(emptyPath.path()));
    QBINDIController panel(nullptr, noBonjour());
    const struct {
        QPushButton *button;
        const char *application;
    } cases[] = {{panel.ui->lanternhallButton, "Lanternhall"}, {panel.ui->lanterndeskButton, "Lanterndesk"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.application);
        panel.ui->messageText->clear();
        c.button->click(); // the program is on no folder of the PATH
        const QString text = panel.ui->messageText->text();
        EXPECT_TRUE(text.contains(QStringLiteral("Could not start %1").arg(c.application)))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String("installed"))) << text.toStdString();
    }
    qputenv("PATH", path);

    panel.launcher = [](const QString &, QString *why) {
        *why = QStringLiteral("Permission denied");
        return false;
    };
    panel.ui->lanternhallButton->click();
    EXPECT_EQ(panel.ui->messageText->text(),
              QStringLiteral("Could not start Lanternhall: Permission denied."));
    panel.launcher = [](const QString &, QString *) { return true; };
    panel.ui->lanternhallButton->click();
    EXPECT_TRUE(panel.ui->messageText->text().isEmpty());
}

// Adds the list must refuse, in words, with nothing added: a server listed already (Enter pressed
// twice offered each of its devices twice, once under a second name) and a port of 0 (it silently
// became 7624). An empty port field still means 7624.
TEST(INDIServersPanel, ASecondEntryForOneServerAndPortZeroAreRefused) {
    TemporarySettings settings;
    TimeScale scale(100); // no monitor scans
    QTcpServer peer;      // it takes the connection: no failure of its own comes to the line
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(peer.serverPort());
    QBINDIController panel(nullptr, noBonjour());
    QTableWidget *table = panel.ui->serversView;
    add(panel, QStringLiteral("127.0.0.1"), port);
    ASSERT_EQ(table->rowCount(), 1);
    const QString twice = QStringLiteral("127.0.0.1:%1 is in the list already").arg(port);
    const struct {
        QString host, port, said;
    } refused[] = {
        {"127.0.0.1", port, twice},
        {" 127.0.0.1 ", "+" + port, twice},
        {"127.0.0.1", "0", "0 is not a TCP port"},
        {"elsewhere", " 00 ", "00 is not a TCP port"},
        {"elsewhere", "-0", "-0 is not a TCP port"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE((c.host + ":" + c.port).toStdString());
        add(panel, c.host, c.port);
        EXPECT_EQ(panel.ui->messageText->text(), c.said);
        EXPECT_EQ(table->rowCount(), 1);
    }
    add(panel, QStringLiteral("localhost"), QString());
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 1)->text(), QStringLiteral("7624"));
    add(panel, QStringLiteral("localhost"), QStringLiteral("7624"));
    EXPECT_EQ(panel.ui->messageText->text(), QStringLiteral("localhost:7624 is in the list already"));
    EXPECT_EQ(table->rowCount(), 2);
}

// A message whose state has ended goes: "At most 9 ..." once a server is removed, and a server's
// failure once that server connects or is removed. A message of another state stays.
TEST(INDIServersPanel, AMessageGoesWhenTheStateItDescribesEnds) {
    TemporarySettings settings;
    TimeScale scale(0.01); // the monitor retries the refused server every 0.1 s
    QBINDIController panel(nullptr, noBonjour());
    QTableWidget *table = panel.ui->serversView;

    const quint16 port = closedPort();
    ASSERT_NE(port, 0);
    add(panel, QStringLiteral("127.0.0.1"), QString::number(port));
    ASSERT_TRUE(waitUntil([&] { return panel.ui->messageText->text() == refusedText(port); }))
        << panel.ui->messageText->text().toStdString();
    QTcpServer late;
    ASSERT_TRUE(late.listen(QHostAddress::LocalHost, port));
    ASSERT_TRUE(waitUntil([&] { return dot(panel, 0) == QStringLiteral("NSStatusAvailable"); }));
    EXPECT_TRUE(waitUntil([&] { return panel.ui->messageText->text().isEmpty(); }))
        << panel.ui->messageText->text().toStdString();

    // A refused server removed takes its failure with it.
    const quint16 other = closedPort();
    ASSERT_NE(other, 0);
    add(panel, QStringLiteral("127.0.0.1"), QString::number(other));
    ASSERT_TRUE(waitUntil([&] { return panel.ui->messageText->text() == refusedText(other); }));
    table->selectRow(1);
    panel.ui->removeButton->click();
    EXPECT_TRUE(panel.ui->messageText->text().isEmpty()) << panel.ui->messageText->text().toStdString();

    // The full list: said, and gone once there is room again; a refusal of another kind stays. The
    // servers listen, so no failure of theirs comes to the line meanwhile.
    std::vector<std::unique_ptr<QTcpServer>> listening;
    const auto addListening = [&] {
        listening.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(listening.back()->listen(QHostAddress::LocalHost, 0));
        add(panel, QStringLiteral("127.0.0.1"), QString::number(listening.back()->serverPort()));
    };
    for (int i = 2; i <= INDIController::maxTypedServers; ++i)
        ASSERT_NO_FATAL_FAILURE(addListening());
    ASSERT_EQ(table->rowCount(), INDIController::maxTypedServers);
    add(panel, QStringLiteral("elsewhere"), QString());
    EXPECT_EQ(panel.ui->messageText->text(), INDIController::limitText());
    const QString twice = QStringLiteral("127.0.0.1:%1").arg(port);
    add(panel, QStringLiteral("127.0.0.1"), QString::number(port));
    EXPECT_EQ(panel.ui->messageText->text(), twice + " is in the list already");
    table->selectRow(table->rowCount() - 1);
    panel.ui->removeButton->click();
    EXPECT_EQ(panel.ui->messageText->text(), twice + " is in the list already");
    ASSERT_NO_FATAL_FAILURE(addListening());
    add(panel, QStringLiteral("elsewhere"), QString());
    EXPECT_EQ(panel.ui->messageText->text(), INDIController::limitText());
    table->selectRow(table->rowCount() - 1);
    panel.ui->removeButton->click();
    EXPECT_TRUE(panel.ui->messageText->text().isEmpty()) << panel.ui->messageText->text().toStdString();
}
