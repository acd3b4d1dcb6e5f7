// The INDI application server with a small served device, against raw clients on the loopback
// interface of a private network namespace: property requests answered to the client that asked, the checks
// of the value update (range, permission, one-of-many, sexagesimal numbers, escaped texts), a client
// that never reads or sends what cannot be parsed dropped while the others go on, and shut-down.
// Skips without root or namespaces.

#include "INDITestSupport.h"
#include "QBTestSupport.h"

#include "INDIDriver/INDIApplicationServer.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <gtest/gtest.h>

namespace {
// Serves "Dev": TEXT (text), N (number 0..10), INFO (read-only number), MODE (one-of-many A, B).
class TestServer : public INDIApplicationServer {
public:
    TestServer() {
        device = std::make_shared<INDIDevice>(writer(), QStringLiteral("Dev"), true);
        auto group = std::make_shared<INDIGroup>(device, QStringLiteral("Main"));
        auto add = [&](std::shared_ptr<INDIProperty> property, std::shared_ptr<INDIItem> item) {
            property->appendItem(item);
            group->appendProperty(property);
            return property;
        };
        auto text = std::make_shared<INDITextProperty>(group, QStringLiteral("TEXT"), INDIState::IDLE,
                                                       INDIPermission::RW, std::nullopt);
        add(text, std::make_shared<INDITextItem>(text, QStringLiteral("T"), std::nullopt));
        auto number = std::make_shared<INDINumberProperty>(group, QStringLiteral("N"), INDIState::IDLE,
                                                           INDIPermission::RW, std::nullopt);
        add(number, std::make_shared<INDINumberItem>(number, QStringLiteral("N"), QStringLiteral("%g"), 0, 10,
                                                     0, std::nullopt));
        auto info = std::make_shared<INDINumberProperty>(group, QStringLiteral("INFO"), INDIState::IDLE,
                                                         INDIPermission::RO, std::nullopt);
        add(info, std::make_shared<INDINumberItem>(info, QStringLiteral("I"), QStringLiteral("%g"), 0, 10, 0,
                                                   std::nullopt));
        auto mode = std::make_shared<INDISwitchProperty>(group, QStringLiteral("MODE"), INDIState::IDLE,
                                                         INDIPermission::RW, INDIRule::ONE_OF_MANY_RULE,
                                                         std::nullopt);
        auto a = std::make_shared<INDISwitchItem>(mode, QStringLiteral("A"), std::nullopt);
        a->setValue(true);
        add(mode, a);
        mode->appendItem(std::make_shared<INDISwitchItem>(mode, QStringLiteral("B"), std::nullopt));
        device->setGroups({group});
    }
    ~TestServer() override { shutdown(); }
    std::vector<std::shared_ptr<INDIDevice>> devices() const override { return {device}; }
    std::shared_ptr<INDIDevice> device;
};

class AppServer : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = enterPrivateNetwork();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        ASSERT_TRUE(server.start(QStringLiteral("Test"), false));
        ASSERT_NE(server.port(), 0);
    }

    // Sends `request` on `client` and waits until `reply` has arrived there.
    bool exchange(LoopbackClient &client, const QByteArray &request, const QByteArray &reply) {
        return client.send(request) && waitUntil([&] { return client.has(reply); });
    }

    TestServer server;
};
} // namespace

TEST_F(AppServer, PropertyRequestsAreAnsweredToTheClientThatAsked) {
    LoopbackClient asking(server.port()), watching(server.port());
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 2; }));
    ASSERT_TRUE(exchange(asking,
                         "<getProperties version='1.7' device='Nope'/><getProperties version='1.7' "
                         "device='Dev' name='N'/>\n",
                         "</defNumberVector>"));
    EXPECT_EQ(asking.received().count("<def"), 2)
        << asking.received().toStdString(); // the vector and its item
    // The watcher's own answer comes after anything the first request sent: it holds only its own.
    ASSERT_TRUE(
        exchange(watching, "<getProperties version='1.7' device='Dev' name='TEXT'/>\n", "</defTextVector>"));
    EXPECT_FALSE(watching.received().contains("defNumberVector")) << watching.received().toStdString();
    ASSERT_TRUE(exchange(asking, "<getProperties version='1.7'/>\n", "name='MODE'"));
    for (const char *name : {"name='TEXT'", "name='INFO'", "perm='ro'", "rule='OneOfMany'"})
        EXPECT_TRUE(asking.received().contains(name)) << name;
    // An update goes to every client, asked for or not.
    ASSERT_TRUE(exchange(asking,
                         "<newNumberVector device='Dev' name='N'><oneNumber name='N'>4</oneNumber>"
                         "</newNumberVector>\n",
                         "<oneNumber name='N'>4</oneNumber>"));
    EXPECT_TRUE(waitUntil([&] { return watching.has("<oneNumber name='N'>4</oneNumber>"); }));
}

TEST_F(AppServer, ValueRequestsAreCheckedBeforeTheyApply) {
    LoopbackClient client(server.port());
    // A sexagesimal number is read whole; the update carries every item with state Ok.
    ASSERT_TRUE(exchange(client,
                         "<newNumberVector device='Dev' name='N'><oneNumber name='N'> 5:30:00 </oneNumber>"
                         "</newNumberVector>\n",
                         "<oneNumber name='N'>5.5</oneNumber>"));
    EXPECT_TRUE(client.received().contains("name='N' group='Main' state='Ok'"));
    // Beyond the maximum: refused with Alert, the value kept.
    ASSERT_TRUE(exchange(client,
                         "<newNumberVector device='Dev' name='N'><oneNumber name='N'>11</oneNumber>"
                         "</newNumberVector>\n",
                         "state='Alert'"));
    EXPECT_FALSE(client.received().contains(">11<"));
    // Every refusal says why in the update's message.
    EXPECT_TRUE(client.received().contains("state='Alert' perm='rw' message='N must lie between 0 and 10'"))
        << client.received().toStdString();
    // Read-only, and a request of another kind: nothing changes, each is refused with its reason;
    // the next answer shows the values as they were.
    ASSERT_TRUE(
        exchange(client,
                 "<newNumberVector device='Dev' name='INFO'><oneNumber name='I'>3</oneNumber>"
                 "</newNumberVector><newTextVector device='Dev' name='N'><oneText name='N'>x</oneText>"
                 "</newTextVector><getProperties device='Dev' name='INFO'/>\n",
                 "</defNumberVector>"));
    EXPECT_TRUE(
        client.received().contains("<defNumber name='I' format='%g' min='0.0' max='10.0' step='0.0'>0<"));
    EXPECT_FALSE(client.received().contains("name='INFO' group='Main' state='Ok'"));
    for (const char *why : {"message='INFO is read-only'", "message='N is not a Text property'"})
        EXPECT_TRUE(client.received().contains(why)) << why;
    // One of many: one switch on turns the other off; two on, or none on, are refused.
    ASSERT_TRUE(exchange(client,
                         "<newSwitchVector device='Dev' name='MODE'><oneSwitch name='B'>On</oneSwitch>"
                         "</newSwitchVector>\n",
                         "</setSwitchVector>"));
    EXPECT_TRUE(client.received().contains("<oneSwitch name='A'>Off</oneSwitch>\n  <oneSwitch name='B'>On"));
    ASSERT_TRUE(exchange(client,
                         "<newSwitchVector device='Dev' name='MODE'><oneSwitch name='A'>On</oneSwitch>"
                         "<oneSwitch name='B'>On</oneSwitch></newSwitchVector>\n",
                         "name='MODE' group='Main' state='Alert'"));
    EXPECT_TRUE(waitUntil([&] { return client.has("message='MODE takes exactly one switch on'"); }));
    // An item the property does not have: refused as a whole, the named item untouched.
    ASSERT_TRUE(exchange(client,
                         "<newSwitchVector device='Dev' name='MODE'><oneSwitch name='C'>On</oneSwitch>"
                         "</newSwitchVector>\n",
                         "message='MODE has no switch named C'"));
    ASSERT_TRUE(exchange(client,
                         "<newNumberVector device='Dev' name='N'><oneNumber name='N'>3</oneNumber><oneNumber "
                         "name='M'>4</oneNumber></newNumberVector>\n",
                         "message='N has no item named M'"));
    EXPECT_FALSE(client.received().contains("<oneNumber name='N'>3</oneNumber>"));
    // A hostile text comes back escaped.
    ASSERT_TRUE(exchange(client,
                         "<newTextVector device='Dev' name='TEXT'><oneText name='T'>&lt;/oneText&gt;&amp;'"
                         "</oneText></newTextVector>\n",
                         "</setTextVector>"));
    EXPECT_TRUE(client.received().contains("<oneText name='T'>&lt;/oneText&gt;&amp;&apos;</oneText>"))
        << client.received().toStdString();
    // A text holding a character XML cannot carry is refused: sent back, it would break the reader
    // of every client.
    ASSERT_TRUE(exchange(client,
                         "<newTextVector device='Dev' name='TEXT'><oneText name='T'>a&#0;b</oneText>"
                         "</newTextVector>\n",
                         "message='TEXT cannot hold control characters'"));
    EXPECT_FALSE(client.received().contains("<oneText name='T'>a"));
}

TEST(INDIText, CharactersXMLCannotCarryNeverReachTheWire) {
    // The XML 1.0 characters: tab, line feed, carriage return, U+0020..U+D7FF, U+E000..U+FFFD and
    // the planes beyond (as surrogate pairs); everything else is left out of what is sent.
    const QString star = QString::fromUcs4(U"\U0001F31F");
    const struct {
        QString text, sent;
        bool carried;
    } cases[] = {
        {QStringLiteral("M42"), QStringLiteral("M42"), true},
        {QStringLiteral("a\tb\nc\rd"), QStringLiteral("a\tb\nc\rd"), true},
        {QString(QChar(0)) + QStringLiteral("M42"), QStringLiteral("M42"), false},
        {QStringLiteral("M\u0001\u001f42\u007f"), QStringLiteral("M42\u007f"), false},
        {QStringLiteral("x\uFFFEy\uFFFF"), QStringLiteral("xy"), false},
        {star + QStringLiteral("<"), star + QStringLiteral("&lt;"), true},
        {QString(QChar(0xD800)) + QStringLiteral("a") + QString(QChar(0xDC00)), QStringLiteral("a"), false},
        {QStringLiteral("\u00e9\uFFFD"), QStringLiteral("\u00e9\uFFFD"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(indiIsXMLText(c.text), c.carried);
        EXPECT_EQ(indiEscaped(c.text), c.sent);
    }
}

TEST_F(AppServer, AClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
    server.setQueueLimit(64 * 1024);
    LoopbackClient sleeper(server.port(), 4096), reader(server.port());
    // Both speak once (the sleeper reads its answer, and then no more).
    ASSERT_TRUE(exchange(sleeper, "<getProperties device='Dev' name='TEXT'/>\n", "</defTextVector>"));
    ASSERT_TRUE(exchange(reader, "<getProperties device='Dev' name='TEXT'/>\n", "</defTextVector>"));
    const qsizetype start = reader.received().size();
    // Texts for every client, in rounds the reader keeps up with: the sleeper's queue grows round
    // by round until it is dropped.
    const QString text = QStringLiteral("<message device='Dev' message='%1'/>\n").arg(QString(16000, u'x'));
    const qsizetype size = text.toUtf8().size();
    int rounds = 0;
    while (server.connectionCount() == 2 && rounds < 2000) {
        server.write(text);
        ++rounds;
        ASSERT_TRUE(waitUntil([&] {
            reader.closedByPeer(); // reads what has arrived
            return reader.received().size() - start >= size * rounds;
        }));
    }
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return sleeper.closedByPeer(); }));
    EXPECT_FALSE(reader.closedByPeer());
    ASSERT_TRUE(exchange(reader,
                         "<newNumberVector device='Dev' name='N'><oneNumber name='N'>7</oneNumber>"
                         "</newNumberVector>\n",
                         "<oneNumber name='N'>7</oneNumber>"));
}

TEST_F(AppServer, AClientSendingWhatCannotBeParsedIsDroppedAlone) {
    LoopbackClient broken(server.port()), fine(server.port());
    ASSERT_TRUE(exchange(fine, "<getProperties device='Dev' name='N'/>\n", "</defNumberVector>"));
    // A mismatched end tag, then an over-long attribute from a second offender.
    broken.send("<getProperties></newTextVector>");
    LoopbackClient huge(server.port());
    huge.send("<getProperties device='" + QByteArray(100000, 'x') + "'/>");
    EXPECT_TRUE(waitUntil([&] { return broken.closedByPeer() && huge.closedByPeer(); }));
    EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
    EXPECT_TRUE(exchange(fine, "<getProperties device='Dev' name='TEXT'/>\n", "</defTextVector>"));
}

TEST_F(AppServer, ClientsBeyondTheCapAreToldWhyAndClosed) {
    // Clients that have spoken keep their places (a silent one would give its place up), and none
    // falls quiet for long enough to give its place up: opening 64 clients on a loaded machine
    // under a sanitizer takes longer than the 5 seconds a quiet client keeps its place.
    LimitScale patient(100);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.port()));
        ASSERT_TRUE(
            exchange(*clients.back(), "<getProperties device='Dev' name='N'/>\n", "</defNumberVector>"));
    }
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 64; }));
    LoopbackClient refused(server.port());
    ASSERT_TRUE(waitUntil([&] { return refused.closedByPeer(); }));
    EXPECT_TRUE(
        refused.received().contains("<message message='Too many clients: this server takes at most 64"))
        << refused.received().toStdString();
    EXPECT_EQ(server.connectionCount(), 64);
    // Those in are still served, and a place that frees up is taken again.
    ASSERT_TRUE(exchange(*clients.back(), "<getProperties device='Dev' name='TEXT'/>\n", "</defTextVector>"));
    clients.front().reset();
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 63; }));
    LoopbackClient later(server.port());
    EXPECT_TRUE(exchange(later, "<getProperties device='Dev' name='TEXT'/>\n", "</defTextVector>"));
    EXPECT_EQ(server.connectionCount(), 64);
}

TEST_F(AppServer, ShutDownStopsAcceptingAndLeavesNoThreadBehind) {
    const int port = server.port();
    {
        LoopbackClient early(port);
        ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
    }
    // A client that leaves at once is taken out of the table.
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 0; }));
    server.shutdown();
    EXPECT_FALSE(server.isListening());
    EXPECT_FALSE(acceptsConnections(port));
}
