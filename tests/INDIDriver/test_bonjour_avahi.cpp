// Bonjour through the real Avahi: a private D-Bus and an avahi-daemon, started by the test in its own
// network namespace on a veth pair, announce a fake "_indi._tcp" service; the connection manager
// finds it, resolves it and connects to it. The daemon runs in a mount namespace of its own, so its
// pid file and service folder never touch the system's. Skips without root, namespaces, veth,
// dbus-daemon or avahi-daemon.

#include "INDITestSupport.h"
#include "QBTestSupport.h"

#include "INDIDriver/INDIController.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
bool run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void writeFile(const QString &path, const QString &text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

class Bonjour : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = enterPrivateNetwork();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        for (const char *tool : {"dbus-daemon", "avahi-daemon", "ip", "unshare"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty() &&
                QStandardPaths::findExecutable(QLatin1String(tool), {"/usr/sbin", "/sbin"}).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
        }
        if (!run(QStringLiteral("ip"), {"link", "add", "qbveth0", "type", "veth", "peer", "name", "qbveth1"}))
            GTEST_SKIP() << "cannot make a veth pair";
        for (const auto &[link, address] :
             {std::pair{"qbveth0", "10.77.0.1/24"}, std::pair{"qbveth1", "10.77.0.2/24"}}) {
            ASSERT_TRUE(run(QStringLiteral("ip"), {"addr", "add", address, "dev", link}));
            ASSERT_TRUE(run(QStringLiteral("ip"), {"link", "set", link, "up", "multicast", "on"}));
        }
        server_ = std::make_unique<FakeServer>(true); // made inside the namespace
        const QString dir = dir_.path();
        const QString bus = QStringLiteral("unix:path=") + dir + QStringLiteral("/bus");
        writeFile(dir + "/dbus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>" +
                      bus +
                      "</listen><auth>EXTERNAL</auth>"
                      "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                      "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        writeFile(dir + "/avahi.conf",
                  "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=qbveth0,qbveth1\n"
                  "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                  "publish-hinfo=no\npublish-workstation=no\n");
        QDir().mkpath(dir + "/services");
        writeFile(dir + "/services/fake.service",
                  QStringLiteral("<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM "
                                 "\"avahi-service.dtd\">\n<service-group><name>QBFakeINDI</name><service>"
                                 "<type>_indi._tcp</type><port>%1</port></service></service-group>\n")
                      .arg(server_->port()));
        dbus_.start(QStringLiteral("dbus-daemon"), {"--nofork", "--config-file=" + dir + "/dbus.conf"});
        ASSERT_TRUE(dbus_.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(dir + "/bus"); }, 10000));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.toUtf8());
        // The daemon's own mount namespace: a private /run/avahi-daemon and our service folder.
        avahi_.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        avahi_.start(
            QStringLiteral("unshare"),
            {"-m", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs tmpfs /run/avahi-daemon 2>/dev/null || { mkdir -p /run/avahi-daemon && "
             "mount -t tmpfs tmpfs /run/avahi-daemon; } && mount --bind \"$1/services\" /etc/avahi/services "
             "&& exec avahi-daemon -f \"$1/avahi.conf\" --no-drop-root --no-chroot --no-rlimits",
             "sh", dir});
        ASSERT_TRUE(avahi_.waitForStarted(10000));
        // Ready once a client can talk to it.
        QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.bonjour.warning=false"));
        const bool up = waitUntil(
            [&] {
                auto probe = QKServiceBrowser::makeAvahi({});
                return probe->browse(QStringLiteral("_indi._tcp"));
            },
            20000);
        QLoggingCategory::setFilterRules(QString());
        ASSERT_TRUE(up) << "avahi-daemon did not come up: " << avahi_.readAllStandardError().toStdString();
    }

    void TearDown() override {
        for (QProcess *p : {&avahi_, &dbus_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000)) {
                    p->kill();
                    p->waitForFinished(5000);
                }
            }
        }
        run(QStringLiteral("ip"), {"link", "del", "qbveth0"});
    }

    QTemporaryDir dir_;
    std::unique_ptr<FakeServer> server_;
    QProcess dbus_;
    QProcess avahi_;
};
} // namespace

TEST_F(Bonjour, TheManagerFindsResolvesAndConnectsAnAnnouncedServer) {
    INDIController controller(true);
    controller.initialize();
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto &row : controller.rows()) {
                if (row.record->name == QStringLiteral("QBFakeINDI") &&
                    row.status == INDIController::RowStatus::Connected)
                    return true;
            }
            return false;
        },
        30000));
    EXPECT_TRUE(server_->waitForReceived("<getProperties version='1.7'/>"));
    const auto row = controller.rows().front();
    EXPECT_EQ(row.record->type, QStringLiteral("_indi._tcp"));
    EXPECT_EQ(row.record->domain, QStringLiteral("local."));
    EXPECT_EQ(row.record->port, server_->port());
    EXPECT_TRUE(row.record->host().endsWith(QStringLiteral(".local"))) << qPrintable(row.record->host());
}
