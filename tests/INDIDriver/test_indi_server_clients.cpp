// The program's own INDI device "Quillbarrow" against clients that would hold it hostage, and
// against INDI's own tools as the clients that must still be served: connections that never speak,
// a steady flood of property requests, numbers that are not numbers, one request of megabytes, and
// the answers a value request gets. The real peers are indi_getprop, indi_setprop and a chained
// indiserver (indi-bin); the hostile ones are raw loopback clients. Stand-in panels publish what a
// request sets, as the real panels do. Runs in a private network namespace; skips without root,
// namespaces or indi-bin.

#include "INDITestSupport.h"
#include "QBLogCapture.h"
#include "QBNetworkSupport.h"
#include "QBTestSupport.h"

#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "INDIDriver/INDIConnection.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIPanelServer.h"
#include "INDIDriver/INDIProperty.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The device with every panel there; a field's action publishes its property as the field holds
// it, as the panels' publishers do.
class ClientPanels : public INDIPanelServer {
public:
    ~ClientPanels() override { shutdown(); }

    double number(const char *property) const {
        return std::static_pointer_cast<INDINumberItem>(
                   application()->property(QString::fromLatin1(property))->items().front())
            ->value();
    }
    QString name() const { return nameItem->value(); }
    // Every name taken, however long, for a flood whose long names must make long updates.
    bool anyName = false;

protected:
    bool hasPanel(Panel) const override { return true; }
    std::optional<QString> nameRefusal(const QString &name) const override {
        return anyName ? std::nullopt : INDIPanelServer::nameRefusal(name);
    }
    void setField(const QString &property, const QString &text) override {
        const auto vector = application()->property(property);
        if (property == QLatin1String("NAME"))
            nameItem->setValue(text);
        else
            std::static_pointer_cast<INDINumberItem>(vector->items().front())
                ->setValue(text == QLatin1String("Off") ? COOLER_OFF : doubleValue(text));
        send(vector);
    }
};

class HostileClients;

struct HostileCase {
    std::string name;
    double scale; // the time scale the case runs under
    void (*run)(HostileClients &);
};

void PrintTo(const HostileCase &c, std::ostream *out) {
    *out << c.name;
}

class HostileClients : public ::testing::TestWithParam<HostileCase> {
public:
    void SetUp() override {
        const QString why = enterPrivateNetwork();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        for (const char *tool : {"indi_getprop", "indi_setprop", "indiserver"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (indi-bin)";
        }
        ASSERT_TRUE(server.start(QStringLiteral("Quillbarrow"), false));
        port = server.port();
    }

    // Runs an INDI tool against `toPort` (our server by default) while this thread applies the
    // requests; its standard output.
    QString tool(const QString &program, const QStringList &arguments, int toPort = 0) {
        QProcess process;
        process.start(program, QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                                           QStringLiteral("-p"), QString::number(toPort ? toPort : port)} +
                                   arguments);
        EXPECT_TRUE(process.waitForStarted(10000));
        EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, sanitizerBound(30000)))
            << qPrintable(program) << " " << qPrintable(arguments.join(u' '));
        return QString::fromUtf8(process.readAllStandardOutput());
    }
    // indi_getprop waits its whole time-out for a pattern with a wildcard, and returns as soon as
    // it has the one item a full name asks for.
    QStringList getprop(const QString &pattern, int toPort = 0, int seconds = 3) {
        return tool(QStringLiteral("indi_getprop"), {QStringLiteral("-t"), QString::number(seconds), pattern},
                    toPort)
            .split(u'\n', Qt::SkipEmptyParts);
    }
    void setprop(const char *kind, const QString &assignment) {
        tool(QStringLiteral("indi_setprop"),
             {QStringLiteral("-t"), QStringLiteral("3"), QLatin1String(kind), assignment});
    }

    // Starts `indiserver` relaying our device to its own clients on the free port `relay`, and
    // waits until it takes connections there.
    void startRelay(QProcess &indiserver, int relay) {
        indiserver.setStandardOutputFile(QProcess::nullDevice());
        indiserver.setStandardErrorFile(QProcess::nullDevice());
        indiserver.start(QStringLiteral("indiserver"),
                         {QStringLiteral("-p"), QString::number(relay),
                          QStringLiteral("Quillbarrow@127.0.0.1:%1").arg(port)});
        ASSERT_TRUE(indiserver.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return acceptsConnections(relay); }, sanitizerBound(20000)));
    }

    // Asks `client` for one property and waits for the definition: the client has spoken.
    bool ask(LoopbackClient &client, const char *property) {
        const int before = int(client.received().count("</def"));
        return client.send(QByteArray("<getProperties version='1.7' device='Quillbarrow' name='") + property +
                           "'/>\n") &&
               waitUntil([&] { return client.has("</def") && client.received().count("</def") > before; });
    }

    static void silentConnectionsLeaveRoom(HostileClients &t);
    static void silentConnectionIsClosed(HostileClients &t);
    static void floodIsSlowed(HostileClients &t);
    static void floodWithoutRestIsSlowedForGood(HostileClients &t);
    static void quietClientsLeaveRoom(HostileClients &t);
    static void chainIsSlowedNotDropped(HostileClients &t);
    static void manyClientsAreBoundedTogether(HostileClients &t);
    static void nonNumbersAreRefused(HostileClients &t);
    static void oversizedRequestIsRefused(HostileClients &t);
    static void unfitNamesAreRefused(HostileClients &t);
    static void valueRequestIsAnsweredOnce(HostileClients &t);

    TimeScale scale{GetParam().scale};
    ClientPanels server;
    int port = 0;
};

void HostileClients::silentConnectionsLeaveRoom(HostileClients &t) {
    // Every place is taken by a client that never sends a byte (their time to speak is far off).
    std::vector<std::unique_ptr<LoopbackClient>> silent;
    for (int i = 0; i < INDIApplicationServer::maxClients; ++i)
        silent.push_back(std::make_unique<LoopbackClient>(t.port));
    ASSERT_TRUE(waitUntil([&] { return t.server.connectionCount() == INDIApplicationServer::maxClients; },
                          sanitizerBound(20000)));
    // A chained indiserver relays the device to its own clients...
    const int relay = freePort();
    QProcess indiserver;
    ASSERT_NO_FATAL_FAILURE(t.startRelay(indiserver, relay));
    QStringList lines;
    waitUntil(
        [&] {
            lines = t.getprop(QStringLiteral("Quillbarrow.DURATION.*"), relay);
            return lines.contains(QStringLiteral("Quillbarrow.DURATION.DURATION=0")) ||
                   indiserver.state() == QProcess::NotRunning;
        },
        sanitizerBound(30000));
    EXPECT_TRUE(lines.contains(QStringLiteral("Quillbarrow.DURATION.DURATION=0")))
        << qPrintable(lines.join(u'\n'));
    // ... and indi_getprop asking us directly is answered too.
    lines = t.getprop(QStringLiteral("Quillbarrow.COUNT.*"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Quillbarrow.COUNT.COUNT=0"))) << qPrintable(lines.join(u'\n'));
    // The places came from the silent clients that had waited longest, each told why.
    ASSERT_TRUE(waitUntil([&] { return silent[0]->closedByPeer() && silent[1]->closedByPeer(); }));
    EXPECT_TRUE(silent[0]->received().contains("a new client needs the place"))
        << silent[0]->received().toStdString();
    EXPECT_FALSE(silent.back()->closedByPeer());
    indiserver.kill();
    indiserver.waitForFinished(10000);
}

void HostileClients::silentConnectionIsClosed(HostileClients &t) {
    LoopbackClient speaker(t.port);
    ASSERT_TRUE(t.ask(speaker, "COUNT"));
    // From here a new client has a tenth of a second of real time to speak; this one never does.
    TimeScale fast(0.02);
    LimitScale quick(0.02);
    LoopbackClient silent(t.port);
    ASSERT_TRUE(waitUntil([&] { return silent.closedByPeer(); }));
    EXPECT_TRUE(
        silent.received().contains("<message message='no request within 5 seconds; connection closed'/>"))
        << silent.received().toStdString();
    EXPECT_TRUE(waitUntil([&] { return t.server.connectionCount() == 1; }));
    // A client that spoke stays, however long it then says nothing.
    EXPECT_TRUE(t.ask(speaker, "DURATION"));
    EXPECT_FALSE(speaker.closedByPeer());
}

void HostileClients::floodIsSlowed(HostileClients &t) {
    LogCapture log;
    LoopbackClient other(t.port);
    ASSERT_TRUE(t.ask(other, "COUNT"));
    LoopbackClient flooder(t.port);
    // 1,000 requests at once: a burst of 200 is read at once, the rest at the allowed rate (500 a
    // second of real time under this scale), however fast they come. The client is slowed, not
    // dropped, and every request is answered.
    constexpr int asked = 1000;
    QByteArray requests;
    for (int i = 0; i < asked; ++i)
        requests += "<getProperties version='1.7' device='Quillbarrow' name='DURATION'/>\n";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(flooder.send(requests));
    // Another client that asks one thing meanwhile is answered before the flood is.
    ASSERT_TRUE(t.ask(other, "NAME"));
    flooder.has("");
    EXPECT_LT(flooder.received().count("</defNumberVector>"), asked);
    ASSERT_TRUE(waitUntil(
        [&] { return flooder.closedByPeer() || flooder.received().count("</defNumberVector>") == asked; },
        sanitizerBound(60000)));
    EXPECT_FALSE(flooder.closedByPeer()) << flooder.received().right(500).toStdString();
    // Never faster than the rate: the 800 beyond the burst took at least 8 device seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              QKTime::scaled((asked - INDIConnection::requestBurst) / INDIConnection::requestRate) * 0.95);
    EXPECT_FALSE(log.lines().join(u'\n').contains(QStringLiteral("dropped")))
        << qPrintable(log.lines().join(u'\n'));
    // The other received only what it asked for: its own definitions, not the flood's.
    EXPECT_EQ(other.received().count("<def"), 4) << other.received().toStdString(); // two vectors, two items
    EXPECT_FALSE(flooder.received().contains("<message"));
}

void HostileClients::floodWithoutRestIsSlowedForGood(HostileClients &t) {
    LogCapture log;
    LoopbackClient other(t.port);
    ASSERT_TRUE(t.ask(other, "COUNT"));
    // A connection that asks without end, faster than the rate, and reads its answers (a chained
    // indiserver one of whose clients floods) is answered at the rate for as long as it asks. It was
    // dropped after a minute of device time; indiserver restarted the chain and gave up after ten.
    LoopbackClient flooder(t.port);
    std::atomic<bool> stop{false}, stopped{false};
    std::thread sender([&] {
        QByteArray requests;
        for (int i = 0; i < 200; ++i)
            requests += "<getProperties version='1.7' device='Quillbarrow' name='DURATION'/>\n";
        while (!stop && flooder.send(requests)) {
        }
        stopped = true;
    });
    // Answers at the rate are the clock: no more than the burst and 100 a device second come, so
    // this many took more than 70 device seconds (3.5 s of real time under this scale).
    constexpr int answers = INDIConnection::requestBurst + 70 * int(INDIConnection::requestRate);
    qsizetype counted = 0, from = 0;
    const bool answered = waitUntil(
        [&] {
            const bool closed = flooder.closedByPeer();
            for (qsizetype at; (at = flooder.received().indexOf("</defNumberVector>", from)) >= 0;) {
                ++counted;
                from = at + 1;
            }
            return closed || counted >= answers;
        },
        sanitizerBound(120000));
    EXPECT_TRUE(answered) << counted << " answers";
    EXPECT_FALSE(flooder.closedByPeer()) << flooder.received().right(300).toStdString();
    EXPECT_FALSE(flooder.received().contains("<message"));
    EXPECT_FALSE(log.lines().join(u'\n').contains(QStringLiteral("dropped")))
        << qPrintable(log.lines().join(u'\n'));
    // Meanwhile the others are answered; the sender's last requests drain at the rate.
    EXPECT_TRUE(t.ask(other, "NAME"));
    stop = true;
    EXPECT_TRUE(waitUntil([&] { return stopped.load(); }, sanitizerBound(30000)));
    sender.join();
    EXPECT_EQ(t.server.connectionCount(), 2);
}

void HostileClients::quietClientsLeaveRoom(HostileClients &t) {
    // Every place is taken by a client that asked once and then neither asks nor reads.
    std::vector<std::unique_ptr<LoopbackClient>> quiet;
    for (int i = 0; i < INDIApplicationServer::maxClients; ++i) {
        quiet.push_back(std::make_unique<LoopbackClient>(t.port));
        ASSERT_TRUE(t.ask(*quiet.back(), "COUNT"));
    }
    ASSERT_EQ(t.server.connectionCount(), INDIApplicationServer::maxClients);
    // indi_getprop gets in once they have been quiet for a while (half a second of real time
    // here, as the quiet clients never speak again); until then each newcomer is told the server
    // is full.
    LimitScale quick(0.1);
    QStringList lines;
    EXPECT_TRUE(waitUntil(
        [&] {
            lines = t.getprop(QStringLiteral("Quillbarrow.COUNT.*"));
            return lines.contains(QStringLiteral("Quillbarrow.COUNT.COUNT=0"));
        },
        sanitizerBound(30000)))
        << qPrintable(lines.join(u'\n'));
    // The place came from the client quiet for longest, told why.
    ASSERT_TRUE(waitUntil([&] { return quiet[0]->closedByPeer(); }));
    EXPECT_TRUE(quiet[0]->received().contains("nothing read for 5 seconds, and a new client needs the place"))
        << quiet[0]->received().toStdString();
    EXPECT_FALSE(quiet.back()->closedByPeer());
}

void HostileClients::chainIsSlowedNotDropped(HostileClients &t) {
    LogCapture log;
    // indiserver relays our device to its own clients over one connection.
    const int relay = freePort();
    QProcess indiserver;
    ASSERT_NO_FATAL_FAILURE(t.startRelay(indiserver, relay));
    QStringList lines;
    ASSERT_TRUE(waitUntil(
        [&] {
            lines = t.getprop(QStringLiteral("Quillbarrow.COUNT.*"), relay);
            return lines.contains(QStringLiteral("Quillbarrow.COUNT.COUNT=0"));
        },
        sanitizerBound(30000)))
        << qPrintable(lines.join(u'\n'));
    // One client of the chain listens; another asks 1,500 times at once, far beyond the burst.
    LoopbackClient bystander(relay), flooder(relay);
    ASSERT_TRUE(bystander.send("<getProperties version='1.7' device='Quillbarrow' name='COUNT'/>\n"));
    ASSERT_TRUE(waitUntil([&] { return bystander.has("</defNumberVector>"); }));
    constexpr int asked = 1500;
    QByteArray requests;
    for (int i = 0; i < asked; ++i)
        requests += "<getProperties version='1.7' device='Quillbarrow' name='DURATION'/>\n";
    ASSERT_TRUE(flooder.send(requests));
    // The chain's other clients are served meanwhile: indi_getprop and indi_eval through it. Their
    // requests wait on the chain's one connection behind the flood, which is answered at the rate:
    // under a sanitizer on a loaded machine that took longer than indi_getprop's usual 3 s.
    const int patience = sanitizerBound(20000) / 1000;
    lines = t.getprop(QStringLiteral("Quillbarrow.TIMELAPSE.TIMELAPSE"), relay, patience);
    EXPECT_TRUE(lines.contains(QStringLiteral("Quillbarrow.TIMELAPSE.TIMELAPSE=0")))
        << qPrintable(lines.join(u'\n'));
    QProcess eval;
    eval.start(QStringLiteral("indi_eval"),
               {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                QString::number(relay), QStringLiteral("-t"), QString::number(patience),
                QStringLiteral("\"Quillbarrow.COUNT.COUNT\"==0")});
    ASSERT_TRUE(eval.waitForStarted(10000));
    EXPECT_TRUE(waitUntil([&] { return eval.state() == QProcess::NotRunning; }, sanitizerBound(30000)));
    EXPECT_EQ(eval.exitCode(), 0) << eval.readAllStandardError().toStdString();
    // The flood is answered whole, at the rate, and the chain is never dropped: no client of it
    // is told of a drop meant for the connection.
    EXPECT_TRUE(waitUntil(
        [&] { return flooder.closedByPeer() || flooder.received().count("</defNumberVector>") >= asked; },
        sanitizerBound(60000)))
        << flooder.received().count("</defNumberVector>");
    EXPECT_FALSE(log.lines().join(u'\n').contains(QStringLiteral("dropped")))
        << qPrintable(log.lines().join(u'\n'));
    bystander.has("");
    EXPECT_FALSE(bystander.received().contains("requests a second"))
        << bystander.received().right(500).toStdString();
    EXPECT_FALSE(flooder.received().contains("requests a second"));
    EXPECT_EQ(indiserver.state(), QProcess::Running);
    EXPECT_EQ(t.server.connectionCount(), 1);
    indiserver.kill();
    indiserver.waitForFinished(10000);
}

void HostileClients::manyClientsAreBoundedTogether(HostileClients &t) {
    // Sixteen clients, each within every bound of its own, send 64 NAME requests of 30 KB each and
    // read nothing: every request sends a 30 KB update to every client.
    constexpr int clients = 16, each = 64;
    t.server.anyName = true;
    auto requests = std::make_shared<QByteArray>();
    for (int i = 0; i < each; ++i)
        *requests += "<newTextVector device='Quillbarrow' name='NAME'><oneText name='NAME'>" +
                     QByteArray(30000, char('a' + i % 26)) + "</oneText></newTextVector>\n";
    LoopbackClient prober(t.port);
    ASSERT_TRUE(t.ask(prober, "COUNT"));
    std::size_t mostWaiting = 0, mostQueued = 0;
    const auto sample = [&] {
        mostWaiting = std::max(mostWaiting, t.server.waitingRequestBytes());
        mostQueued = std::max(mostQueued, t.server.queuedBytes());
    };
    // What the clients together have queued is bounded: past the total the flood waits and the
    // clients that take nothing go (here an eighth of the default, so that the flood passes it).
    constexpr std::size_t totalLimit = std::size_t(4) << 20;
    t.server.setTotalQueueLimit(totalLimit);
    // Each sender owns its client and the requests, and keeps the client open (reading nothing)
    // until the test ends: one still sending when a check fails ends when the server closes its
    // side, after the test.
    std::promise<void> release;
    struct Release {
        std::promise<void> &promise;
        ~Release() { promise.set_value(); }
    } releaseAtEnd{release};
    const std::shared_future<void> released = release.get_future().share();
    for (int c = 0; c < clients; ++c) {
        std::thread([client = std::make_shared<LoopbackClient>(t.port, 4096), requests, released] {
            client->send(*requests);
            released.wait();
        }).detach();
    }
    // Once the flood is under way a client that asks one thing is answered, before the flood's
    // backlog is through: fewer than half its updates reached the prober before its answer.
    ASSERT_TRUE(waitUntil(
        [&] {
            sample();
            prober.has("");
            return prober.received().count("<setTextVector") >= 8;
        },
        sanitizerBound(30000)));
    const qsizetype before = prober.received().size();
    ASSERT_TRUE(prober.send("<getProperties version='1.7' device='Quillbarrow' name='TIMELAPSE'/>\n"));
    ASSERT_TRUE(waitUntil(
        [&] {
            sample();
            return prober.has("name='TIMELAPSE'");
        },
        sanitizerBound(30000)));
    const QByteArray received = prober.received();
    const qsizetype answer = received.indexOf("name='TIMELAPSE'", before);
    EXPECT_LT(received.left(answer).count("<setTextVector"), clients * each / 2);
    // The flood clients that fall behind past the total are dropped and their requests skipped;
    // the few left once the queues are back under it (what they hold together stays below it) have
    // their requests applied. What waited for the main thread and what was queued for the clients
    // stayed within the bounds of all clients together (a client with nothing waiting may add one
    // request).
    EXPECT_TRUE(waitUntil(
        [&] {
            sample();
            prober.has(""); // it reads all the while
            return t.server.connectionCount() < clients + 1 && t.server.waitingRequestBytes() == 0;
        },
        sanitizerBound(120000)))
        << t.server.connectionCount();
    EXPECT_FALSE(prober.closedByPeer());
    EXPECT_LE(mostWaiting, INDIApplicationServer::maxWaitingBytes + (clients + 1) * 2 * 64 * 1024);
    // Past the total only a client with a single request is served, but a flood client whose
    // backlog has just been read to its end counts as one again, so the queues can pass the total
    // until the clients that take nothing are shed; the hard bound is twice the total, past which
    // the client furthest behind is dropped at once (plus one 30 KB update a client, shared by every
    // queue, that can land before the check).
    EXPECT_LE(mostQueued, 2 * totalLimit + (clients + 1) * 64 * 1024);
    EXPECT_GT(mostQueued, std::size_t(0));
}

void HostileClients::nonNumbersAreRefused(HostileClients &t) {
    LoopbackClient watcher(t.port);
    ASSERT_TRUE(t.ask(watcher, "DURATION"));
    t.setprop("-n", QStringLiteral("Quillbarrow.DURATION.DURATION=7"));
    ASSERT_TRUE(waitUntil([&] { return t.server.number("DURATION") == 7; }));
    const char *refusal = "state='Alert' perm='rw' message='DURATION: not a number'";
    int refused = 0;
    for (const char *text : {"abc", "nan", "12abc", "inf", "5::", "1e"}) {
        SCOPED_TRACE(text);
        t.setprop("-n", QStringLiteral("Quillbarrow.DURATION.DURATION=") + QLatin1String(text));
        ++refused;
        EXPECT_TRUE(waitUntil([&] {
            return watcher.has("") && watcher.received().count(refusal) == refused;
        })) << watcher.received().toStdString();
        EXPECT_EQ(t.server.number("DURATION"), 7);
    }
    // indi_setprop sends no empty value; a raw client does.
    ASSERT_TRUE(
        watcher.send("<newNumberVector device='Quillbarrow' name='DURATION'><oneNumber name='DURATION'> "
                     "</oneNumber></newNumberVector>\n"));
    EXPECT_TRUE(
        waitUntil([&] { return watcher.has("") && watcher.received().count(refusal) == refused + 1; }));
    EXPECT_EQ(t.server.number("DURATION"), 7);
    // Decimal and sexagesimal numbers still are numbers.
    const struct {
        const char *text;
        double value;
    } numbers[] = {{"2:30", 2.5}, {"1e1", 10}, {"0:30:36", 0.51}, {"+3.", 3}, {".5", 0.5}};
    for (const auto &n : numbers) {
        SCOPED_TRACE(n.text);
        t.setprop("-n", QStringLiteral("Quillbarrow.DURATION.DURATION=") + QLatin1String(n.text));
        EXPECT_TRUE(waitUntil([&] { return std::abs(t.server.number("DURATION") - n.value) < 1e-9; }));
    }
}

void HostileClients::oversizedRequestIsRefused(HostileClients &t) {
    LogCapture log;
    LoopbackClient watcher(t.port);
    ASSERT_TRUE(t.ask(watcher, "NAME"));
    LoopbackClient writer(t.port);
    ASSERT_TRUE(writer.send("<newTextVector device='Quillbarrow' name='NAME'><oneText name='NAME'>M31"
                            "</oneText></newTextVector>\n"));
    ASSERT_TRUE(waitUntil([&] { return t.server.name() == QLatin1String("M31"); }));
    // One long name is a request like any other: read whole and answered (refused, as no file name
    // holds it), its client kept.
    const QByteArray longName(60000, 'a');
    ASSERT_TRUE(writer.send("<newTextVector device='Quillbarrow' name='NAME'><oneText name='NAME'>" +
                            longName + "</oneText></newTextVector>\n"));
    ASSERT_TRUE(waitUntil([&] { return watcher.has("message='NAME of 60000 bytes is too long"); }))
        << watcher.received().right(500).toStdString();
    EXPECT_FALSE(writer.closedByPeer());
    // Too many items, or too many bytes in all: the client is closed and nothing is applied.
    const char *dropped =
        "An INDI client is dropped: a request may hold at most 128 items and 65536 bytes; connection closed";
    QByteArray items;
    for (int i = 0; i < 200; ++i)
        items += "<oneText name='N" + QByteArray::number(i) + "'>" + QByteArray(100, 'b') + "</oneText>";
    const QByteArray big(40000, 'c');
    const QByteArray offences[] = {
        "<newTextVector device='Quillbarrow' name='NAME'>" + items + "</newTextVector>\n",
        "<newTextVector device='Quillbarrow' name='NAME'><oneText name='NAME'>" + big +
            "</oneText><oneText name='NAME'>" + big + "</oneText></newTextVector>\n",
        "<newTextVector device='Quillbarrow' name='NAME'><oneText name='" + QByteArray(30000, 'n') + "'>" +
            big + "</oneText></newTextVector>\n",
    };
    int count = 0;
    for (const QByteArray &offence : offences) {
        SCOPED_TRACE(count);
        LoopbackClient offender(t.port);
        offender.send(offence);
        ++count;
        EXPECT_TRUE(waitUntil([&] { return offender.closedByPeer(); }));
        EXPECT_TRUE(waitUntil([&] { return log.lines().count(QLatin1String(dropped)) == count; }))
            << qPrintable(log.lines().join(u'\n'));
    }
    EXPECT_EQ(t.server.name(), QStringLiteral("M31"));
    EXPECT_TRUE(t.ask(watcher, "COUNT"));
    EXPECT_EQ(watcher.received().count("state='Alert'"), 1) << "something was refused for its items";
}

void HostileClients::unfitNamesAreRefused(HostileClients &t) {
    LogCapture log;
    LoopbackClient watcher(t.port);
    ASSERT_TRUE(t.ask(watcher, "NAME"));
    // A frame's file name is the name and up to 35 bytes more here (no filter on offer: "_16x16",
    // "_10000s", "_-459F", "_10000", "-099", ".fits", and the filter's "_"), at most 255 bytes in all.
    const QString e = QString(QChar(0xe9)); // two bytes in UTF-8
    const struct {
        const char *what;
        QString name;
        bool taken;
    } cases[] = {
        {"a plain name", QStringLiteral("M42 Orion"), true},
        {"220 bytes", QString(220, u'a'), true},
        {"220 bytes of two-byte characters", e.repeated(110), true},
        {"221 bytes", QString(221, u'a'), false},
        {"222 bytes of two-byte characters", e.repeated(111), false},
        {"65,000 characters", QString(65000, u'b'), false},
        {"a slash", QStringLiteral("M42/../../x"), false},
        {"a tab", QStringLiteral("M42\tx"), false},
        {"a line separator", QStringLiteral("M42\u2028x"), false},
        {"a paragraph separator", QStringLiteral("M42\u2029x"), false},
        {"a right-to-left override", QStringLiteral("M42\u202ex"), false},
        {"a left-to-right isolate", QStringLiteral("M42\u2066x"), false},
        {"an empty name", QString(), true},
    };
    QString inForce = t.server.name();
    int answers = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(watcher.send("<newTextVector device='Quillbarrow' name='NAME'><oneText name='NAME'>" +
                                 indiEscaped(c.name).toUtf8() + "</oneText></newTextVector>\n"));
        ++answers;
        ASSERT_TRUE(waitUntil([&] {
            return watcher.has("") &&
                   watcher.received().count("<setTextVector device='Quillbarrow' name='NAME'") == answers;
        }));
        const QByteArray answer =
            watcher.received().mid(watcher.received().lastIndexOf("<setTextVector device='Quillbarrow'"));
        EXPECT_EQ(answer.contains("state='Alert'"), !c.taken) << answer.left(300).toStdString();
        if (c.taken) {
            inForce = c.name;
            // The longest frame name of that name can be made.
            QTemporaryDir folder;
            QFile file(folder.filePath(c.name + QStringLiteral("__16x16_10000s_-459F_10000-099.fits")));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(file.errorString());
        }
        EXPECT_EQ(t.server.name(), inForce) << "the name in force was not kept";
    }
    const QByteArray said = watcher.received();
    EXPECT_TRUE(
        said.contains("message='NAME of 221 bytes is too long: a frame&apos;s file name holds at most "
                      "255 bytes"))
        << said.right(600).toStdString();
    EXPECT_TRUE(said.contains("message='NAME cannot hold &quot;/&quot;"));
    EXPECT_TRUE(said.contains("message='NAME cannot hold control characters'"));
    // Neither the answers nor the log quote a refused name whole.
    EXPECT_FALSE(said.contains(QByteArray(300, 'b')));
    for (const QString &line : log.lines())
        EXPECT_LT(line.size(), 400) << qPrintable(line.left(400));
}

void HostileClients::valueRequestIsAnsweredOnce(HostileClients &t) {
    LoopbackClient watcher(t.port);
    ASSERT_TRUE(t.ask(watcher, "COUNT"));
    t.setprop("-n", QStringLiteral("Quillbarrow.DURATION.DURATION=30"));
    t.setprop("-x", QStringLiteral("Quillbarrow.NAME.NAME=M42"));
    ASSERT_TRUE(waitUntil([&] {
        return watcher.has("<oneNumber name='DURATION'>30</oneNumber>") &&
               watcher.has("<oneText name='NAME'>M42</oneText>");
    })) << watcher.received().toStdString();
    // Whatever a request sends is queued before the next request's answer: once the watcher's own
    // answer is in, every update of the two requests is too.
    ASSERT_TRUE(t.ask(watcher, "TIMELAPSE"));
    EXPECT_EQ(watcher.received().count("<setNumberVector device='Quillbarrow' name='DURATION'"), 1)
        << watcher.received().toStdString();
    EXPECT_EQ(watcher.received().count("<setTextVector device='Quillbarrow' name='NAME'"), 1);
    EXPECT_TRUE(
        watcher.received().contains("name='DURATION' group='Camera Controller' label='Duration' state='Ok'"));
}

const HostileCase hostileCases[] = {
    {"SilentConnectionsLeaveRoomForIndiserverAndIndiGetprop", 100,
     &HostileClients::silentConnectionsLeaveRoom},
    {"ASilentConnectionIsClosedAfterItsTime", 100, &HostileClients::silentConnectionIsClosed},
    {"AFloodIsSlowedNotDroppedAndTheOthersAnsweredFirst", 0.2, &HostileClients::floodIsSlowed},
    {"AFloodWithoutRestThatReadsIsSlowedNeverDropped", 0.05,
     &HostileClients::floodWithoutRestIsSlowedForGood},
    {"ClientsThatSpokeOnceAndWentQuietLeaveRoom", 0.1, &HostileClients::quietClientsLeaveRoom},
    {"AChainedIndiserverIsSlowedNotDropped", 0.1, &HostileClients::chainIsSlowedNotDropped},
    {"ManyClientsAreBoundedTogetherAndAProberIsServed", 100, &HostileClients::manyClientsAreBoundedTogether},
    {"NonNumbersAreRefused", 100, &HostileClients::nonNumbersAreRefused},
    {"AnOversizedRequestIsRefusedAndClosed", 100, &HostileClients::oversizedRequestIsRefused},
    {"NamesThatCannotNameAFileAreRefusedAndTheNameKept", 100, &HostileClients::unfitNamesAreRefused},
    {"AValueRequestIsAnsweredOnce", 100, &HostileClients::valueRequestIsAnsweredOnce},
};

} // namespace

TEST_P(HostileClients, AreBoundedAndTheOthersServed) {
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileClients, ::testing::ValuesIn(hostileCases), CaseName());
