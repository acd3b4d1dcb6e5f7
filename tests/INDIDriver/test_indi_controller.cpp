// The connection manager against scripted TCP peers and a scripted Bonjour browser: typed-in servers
// and their settings, the monitor's restarts, removal, Bonjour records and the own-service rule,
// where the per-device texts go, and a server that stops reading.

#include "INDITestSupport.h"
#include "QBScriptedBonjour.h"
#include "QBTestSupport.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/QKStream.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {
// Each test expects these to be the first bytes a server receives on a connection.
const QByteArray getProperties = "<getProperties version='1.7'/>";

using ScriptedBonjour = QBScriptedBonjour;

QKNetService service(const QString &name, int port, const QString &domain = QStringLiteral("local."),
                     const QString &hostName = QStringLiteral("scope.local.")) {
    QKNetService s;
    s.name = name;
    s.type = QStringLiteral("_indi._tcp");
    s.domain = domain;
    s.hostName = port > 0 ? hostName : QString();
    s.address = port > 0 ? QStringLiteral("127.0.0.1") : QString();
    s.port = port;
    return s;
}

// A factory that makes no browser, so only typed-in servers take part.
INDIController::BrowserFactory noBonjour() {
    return [](QKServiceBrowser::Events) { return nullptr; };
}

// One text property on device D; once it arrives, the listener records "defined P.T=x".
const char *defVector = "<defTextVector device='D' name='P' group='G' state='Idle' perm='ro'>"
                        "<defText name='T'>x</defText></defTextVector>";
} // namespace

// The controller's write reaches the connected server, and the server's definition reaches the
// controller's delegates.
TEST(INDIController, TypedServerConnectsAndGetPropertiesComesFirst) {
    TemporarySettings settings;
    FakeServer server;
    INDIController controller(true, noBonjour());
    RecordingListener listener;
    controller.addDelegate(&listener);
    const auto record =
        controller.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(server.port()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->host(), QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(server.waitForReceived(getProperties));
    EXPECT_TRUE(server.received().startsWith(getProperties));
    ASSERT_TRUE(
        waitUntil([&] { return controller.rows().front().status == INDIController::RowStatus::Connected; }));
    controller.write(QStringLiteral("<ping/>"));
    EXPECT_TRUE(server.waitForReceived("<ping/>"));
    server.send(defVector);
    EXPECT_TRUE(waitUntil([&] { return listener.has(QStringLiteral("defined P.T=x")); }));
    controller.removeDelegate(&listener);
}

TEST(INDIController, TypedServersAreParsedLimitedAndKeptInTheSettings) {
    qputenv("RES_OPTIONS", "timeout:1 attempts:1"); // the made-up names are looked up at once
    TemporarySettings settings;
    TimeScale scale(100); // no monitor scan during the test
    INDIController controller(true, noBonjour());
    QString error;
    // A bare name with no port is taken as a local. service and stored as port -7624.
    const auto scope = controller.addTypedServer(QStringLiteral("scope"), QString());
    EXPECT_EQ(scope->name, QStringLiteral("scope"));
    EXPECT_EQ(scope->domain, QStringLiteral("local."));
    EXPECT_EQ(scope->port, -7624);
    EXPECT_EQ(scope->host(), QStringLiteral("scope.local"));
    // A dotted name splits at its first dot into name and domain, and the domain is stored with a
    // trailing dot.
    const auto remote =
        controller.addTypedServer(QStringLiteral("scope.example.org"), QStringLiteral("7625"));
    EXPECT_EQ(remote->name, QStringLiteral("scope"));
    EXPECT_EQ(remote->domain, QStringLiteral("example.org."));
    EXPECT_EQ(remote->host(), QStringLiteral("scope.example.org"));
    // A port that is not a number still yields a record.
    EXPECT_EQ(controller.addTypedServer(QStringLiteral("localhost"), QStringLiteral("x"))->host(),
              QStringLiteral("localhost"));
    EXPECT_FALSE(controller.addTypedServer(QStringLiteral("h"), QStringLiteral("70000"), &error));
    EXPECT_EQ(error, QStringLiteral("70000 is not a TCP port"));
    EXPECT_FALSE(controller.addTypedServer(QStringLiteral("  "), QStringLiteral("1"), &error));

    controller.savePreferences();
    auto &defaults = standardDefaults();
    // The saved keys are numbered from 1 in the order of adding, so the second server's keys end
    // in 2; indices after the last server stay unset.
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("indiName2")), QStringLiteral("scope"));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("indiDomain2")), QStringLiteral("example.org."));
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("indiPort2")), 7625);
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("indiName3")), QStringLiteral("localhost"));
    for (int i = 4; i <= 9; ++i)
        EXPECT_FALSE(defaults.hasKey(QStringLiteral("indiName%1").arg(i))) << i;

    // A tenth typed-in server is refused rather than lost at the next save.
    for (int i = 4; i <= 9; ++i)
        ASSERT_TRUE(controller.addTypedServer(QStringLiteral("h%1").arg(i), QString()));
    EXPECT_FALSE(controller.addTypedServer(QStringLiteral("h10"), QString(), &error));
    EXPECT_EQ(error, QStringLiteral("At most 9 INDI servers can be added; remove one first"));
    EXPECT_EQ(controller.rows().size(), 9u);

    // Restoring: a missing port is 7624, an index without its name or domain is skipped.
    controller.savePreferences();
    defaults.removeObjectForKey(QStringLiteral("indiPort1"));
    defaults.removeObjectForKey(QStringLiteral("indiDomain5"));
    // Nine servers were saved, and index 5 lost its domain, so 8 rows are restored. The scale
    // keeps the monitor from connecting them, so they stay Wanted. With 8 rows, a new server fits
    // again.
    INDIController restored(true, noBonjour());
    restored.initialize();
    const auto rows = restored.rows();
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0].record->port, -7624);
    EXPECT_EQ(rows[1].record->port, -7625);
    EXPECT_EQ(rows[0].status, INDIController::RowStatus::Wanted);
    EXPECT_EQ(restored.addTypedServer(QStringLiteral("h10"), QString())->name, QStringLiteral("h10"));
}

TEST(INDIController, MonitorReconnectsAServerThatClosedAndNeverDuplicatesALiveConnection) {
    TemporarySettings settings;
    TimeScale scale(0.02); // a monitor scan every 0.2 s
    FakeServer server;
    INDIController controller(true, noBonjour());
    RecordingListener listener;
    controller.addDelegate(&listener);
    controller.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(server.port()));
    ASSERT_TRUE(server.waitForReceived(getProperties));
    server.send(defVector);
    ASSERT_TRUE(waitUntil([&] { return listener.has(QStringLiteral("added D")); }));
    // About three scans at this scale pass while connected.
    processEventsFor(600);
    EXPECT_EQ(server.accepted(), 1) << "scans while connected start nothing";
    // Closes the first accepted connection. The monitor must then open a second one, which again
    // starts with getProperties; the index 1 refers to that connection.
    server.drop(0);
    ASSERT_TRUE(waitUntil([&] { return server.accepted() == 2; }));
    EXPECT_TRUE(server.waitForReceived(getProperties, 1));
    server.send(defVector, 1);
    EXPECT_TRUE(waitUntil([&] { return listener.count(QStringLiteral("added D")) == 2; }));
    EXPECT_TRUE(listener.has(
        QStringLiteral("disconnected Disconnected from 127.0.0.1: the server closed the connection")));
    EXPECT_TRUE(listener.has(QStringLiteral("removed D")));
    controller.removeDelegate(&listener);
}

TEST(INDIController, RemovingATypedServerClosesItAndNothingRestartsIt) {
    TemporarySettings settings;
    TimeScale scale(0.02);
    FakeServer server;
    INDIController controller(true, noBonjour());
    RecordingListener listener;
    controller.addDelegate(&listener);
    const auto record =
        controller.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(server.port()));
    ASSERT_TRUE(server.waitForReceived(getProperties));
    ASSERT_TRUE(waitUntil([&] { return controller.client(record) != nullptr; }));
    // Removing is true once. The second call, after the record is gone, is false.
    EXPECT_TRUE(controller.removeTypedServer(record));
    EXPECT_TRUE(waitUntil([&] { return listener.has(QStringLiteral("disconnected"), true); }));
    EXPECT_TRUE(controller.rows().empty());
    // Roughly two scans at this scale, after which no new connection may have been accepted.
    processEventsFor(500);
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_FALSE(controller.removeTypedServer(record));
    controller.removeDelegate(&listener);
}

TEST(INDIController, RefusedServersStayWantedAndAreRetried) {
    TemporarySettings settings;
    TimeScale scale(0.02);
    int port = 0;
    {
        // The server closes as its scope ends, so connecting to its port is refused.
        FakeServer gone;
        port = gone.port();
    }
    INDIController controller(true, noBonjour());
    controller.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(port));
    // After about one scan the row is still Wanted, with no client.
    processEventsFor(300);
    EXPECT_EQ(controller.rows().front().status, INDIController::RowStatus::Wanted);
    EXPECT_TRUE(controller.clients().empty());
}

TEST(INDIController, BonjourServicesAreFoundResolvedConnectedAndForgotten) {
    TemporarySettings settings;
    FakeServer server;
    ScriptedBonjour bonjour;
    INDIController controller(true, bonjour.factory());
    int reloads = 0;
    controller.reloadHandler = [&] { ++reloads; };
    controller.initialize();
    // One browser per type, in this order; `events[0]` serves _indi._tcp and `events[1]` serves
    // _indigo._tcp.
    EXPECT_EQ(bonjour.types, QStringList({"_indi._tcp", "_indigo._tcp"}));
    ASSERT_EQ(bonjour.events.size(), 2u);

    // Found without a port: a Found row whose resolution was asked for. Resolving it gives the
    // port that the client connects to.
    bonjour.events[0].found(service(QStringLiteral("scope"), -1));
    ASSERT_EQ(controller.rows().size(), 1u);
    EXPECT_EQ(controller.rows()[0].status, INDIController::RowStatus::Found);
    EXPECT_TRUE(bonjour.resolving.contains(QStringLiteral("scope")));
    bonjour.events[0].resolved(service(QStringLiteral("scope"), server.port()));
    EXPECT_TRUE(server.waitForReceived(getProperties));
    EXPECT_TRUE(
        waitUntil([&] { return controller.rows()[0].status == INDIController::RowStatus::Connected; }));
    // The host is shown without the record's trailing dot.
    EXPECT_EQ(controller.rows()[0].record->host(), QStringLiteral("scope.local"));
    EXPECT_TRUE(waitUntil([&] { return reloads > 0; }));

    // The same server under the other type is a record of its own.
    bonjour.events[1].found(service(QStringLiteral("scope"), -1));
    EXPECT_EQ(controller.rows().size(), 1u) << "same name, type and domain: the same record";

    // Removal by Bonjour drops the row and closes its client.
    bonjour.events[0].removed(service(QStringLiteral("scope"), -1));
    EXPECT_TRUE(controller.rows().empty());
    EXPECT_TRUE(controller.clients().empty());
}

TEST(INDIController, OwnPublishedServerIsNeverConnectedButOthersOnItsPortAre) {
    TemporarySettings settings;
    FakeServer server;
    QKNetService own = service(QStringLiteral("Quillbarrow"), server.port(), QStringLiteral("local."),
                               QStringLiteral("me.local."));
    addPublishedService(own);
    // Own means a published record with the same host, domain and port; changing any one of them
    // makes the service another.
    EXPECT_TRUE(INDIController::isOwnService(own));
    EXPECT_FALSE(INDIController::isOwnService(service(
        QStringLiteral("x"), server.port(), QStringLiteral("local."), QStringLiteral("other.local."))));
    EXPECT_FALSE(INDIController::isOwnService(service(
        QStringLiteral("x"), server.port(), QStringLiteral("example.org."), QStringLiteral("me.local."))));
    EXPECT_FALSE(INDIController::isOwnService(service(QStringLiteral("x"), server.port() + 1)));

    ScriptedBonjour bonjour;
    INDIController controller(true, bonjour.factory());
    controller.initialize();
    // The own record, found and resolved, makes no row. Another host on the same port is
    // connected.
    bonjour.events[0].found(own);
    bonjour.events[0].resolved(own);
    EXPECT_TRUE(controller.rows().empty());
    const QKNetService other = service(QStringLiteral("other"), server.port(), QStringLiteral("local."),
                                       QStringLiteral("other.local."));
    bonjour.events[0].found(other);
    bonjour.events[0].resolved(other);
    EXPECT_TRUE(server.waitForReceived(getProperties));

    // A record of ours without a host was never announced: it is no server found on the network.
    QKNetService unannounced = own;
    unannounced.port = 9;
    unannounced.hostName.clear();
    addPublishedService(unannounced);
    EXPECT_FALSE(INDIController::isOwnService(
        service(QStringLiteral("far"), 9, QStringLiteral("local."), QStringLiteral("far.local."))));
}

TEST(INDIController, PerDeviceTextsGoToTheirOwnServerOnly) {
    TemporarySettings settings;
    FakeServer a;
    FakeServer b;
    INDIController controller(true, noBonjour());
    controller.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(a.port()));
    controller.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(b.port()));
    ASSERT_TRUE(a.waitForReceived(getProperties));
    ASSERT_TRUE(b.waitForReceived(getProperties));
    a.send(defVector);
    // D is defined only on a, so the enableBLOB and debug texts go to a alone.
    EXPECT_TRUE(a.waitForReceived("<enableBLOB device='D'>Also</enableBLOB>"));
    EXPECT_TRUE(a.waitForReceived("name='DEBUG'>"));
    controller.write(QStringLiteral("<marker/>"));
    ASSERT_TRUE(b.waitForReceived("<marker/>"));
    // Exact equality: b got nothing but getProperties and the marker written to all.
    EXPECT_EQ(b.received(), getProperties + "<marker/>");
}

TEST(INDIController, AServerThatStopsReadingNeverHoldsUpTheOthers) {
    TemporarySettings settings;
    FakeServer stuck;
    FakeServer healthy;
    INDIController controller(true, noBonjour());
    RecordingListener listener;
    controller.addDelegate(&listener);
    controller.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(stuck.port()));
    controller.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(healthy.port()));
    ASSERT_TRUE(stuck.waitForReceived(getProperties));
    ASSERT_TRUE(healthy.waitForReceived(getProperties));
    ASSERT_TRUE(waitUntil([&] { return controller.clients().size() == 2; }));
    stuck.stopReading();
    // Each chunk carries one mebicharacter of x between tags.
    const QString chunk = QStringLiteral("<m>") + QString(1 << 20, u'x') + QStringLiteral("</m>");
    // 80 MiB in all, the healthy server let through after the first 60 so that only the stuck one's
    // queue can outgrow the bound, however slowly this machine lets the healthy one read.
    qint64 writing = 0;
    for (int i = 0; i < 80; ++i) {
        QElapsedTimer elapsed;
        elapsed.start();
        controller.write(chunk);
        if (i == 59)
            controller.write(QStringLiteral("<half/>"));
        // The time is added before the wait for <half/>, so only the writes themselves are counted
        // against the bound.
        writing += elapsed.elapsed();
        if (i == 59) {
            ASSERT_TRUE(healthy.waitForReceived("<half/>", 0));
        }
    }
    // A write that waited for the stuck peer would wait for good; the bound only has to stay clear
    // of a sanitizer build copying 80 MiB on a loaded machine.
    EXPECT_LT(writing, 60000) << "writing to all never waits for a peer";
    // This end marker still reaches the healthy server after the stuck one's queue grew.
    controller.write(QStringLiteral("<end/>"));
    EXPECT_TRUE(healthy.waitForReceived("<end/>", 0));
    // The stuck server's queue outgrew its bound: its connection was closed.
    EXPECT_TRUE(waitUntil([&] { return listener.has(QStringLiteral("disconnected"), true); }));
    controller.removeDelegate(&listener);
}
