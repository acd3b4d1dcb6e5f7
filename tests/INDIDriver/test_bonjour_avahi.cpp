// Bonjour through the real Avahi: a private D-Bus and an avahi-daemon, started by the test in its own
// network namespace on a veth pair, announce a fake "_indi._tcp" service; the connection manager
// finds it, resolves it and connects to it. The daemon runs in a mount namespace of its own, so its
// pid file and service folder never touch the system's. Skips without root, namespaces, veth,
// dbus-daemon or avahi-daemon.

#include "INDITestSupport.h"
#include "QBTestSupport.h"

#include "Common/QKNetService.h"
#include "INDIDriver/INDIApplicationServer.h"
#include "INDIDriver/INDIController.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
class Bonjour : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = enterPrivateNetwork();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        server_ = std::make_unique<FakeServer>(true); // made inside the namespace
        const QString skip =
            network_.start({{QStringLiteral("QBFakeINDI"), QStringLiteral("_indi._tcp"), server_->port()}});
        if (!skip.isEmpty())
            GTEST_SKIP() << qPrintable(skip);
        ASSERT_FALSE(HasFailure());
    }

    std::unique_ptr<FakeServer> server_;
    AvahiNetwork network_;
};
} // namespace

TEST_F(Bonjour, TheManagerFindsResolvesAndConnectsAnAnnouncedServer) {
    INDIController controller(true);
    controller.initialize();
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &row : controller.rows()) {
            if (row.record->name == QStringLiteral("QBFakeINDI") &&
                row.status == INDIController::RowStatus::Connected)
                return true;
        }
        return false;
    }));
    EXPECT_TRUE(server_->waitForReceived("<getProperties version='1.7'/>"));
    const auto row = controller.rows().front();
    EXPECT_EQ(row.record->type, QStringLiteral("_indi._tcp"));
    EXPECT_EQ(row.record->domain, QStringLiteral("local."));
    EXPECT_EQ(row.record->port, server_->port());
    EXPECT_TRUE(row.record->host().endsWith(QStringLiteral(".local"))) << qPrintable(row.record->host());
}

// Our own server's record carries the host name the daemon publishes it under (the one a browser
// resolves for any service of this computer), so the manager can tell it from servers of other
// computers on the same port.
TEST_F(Bonjour, OurPublishedRecordCarriesTheHostBrowsersResolve) {
    INDIApplicationServer own;
    ASSERT_TRUE(own.start(QStringLiteral("QBOwnINDI"), true));
    QKNetService published;
    for (const QKNetService &record : publishedServices())
        if (record.name == QStringLiteral("QBOwnINDI") && record.port == own.port())
            published = record;
    ASSERT_FALSE(published.hostName.isEmpty());

    INDIController controller(true);
    controller.initialize();
    QString resolved;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &row : controller.rows())
            if (row.record->name == QStringLiteral("QBFakeINDI") && !row.record->hostName.isEmpty())
                resolved = row.record->host();
        return !resolved.isEmpty();
    }));
    EXPECT_EQ(published.host(), resolved);
    QKNetService sameHost = published;
    EXPECT_TRUE(INDIController::isOwnService(sameHost));
    sameHost.hostName = QStringLiteral("elsewhere.local.");
    EXPECT_FALSE(INDIController::isOwnService(sameHost));
}
