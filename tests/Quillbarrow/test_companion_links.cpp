// The links to the telescope application (Quillhearthrug) and the guiding application (Quillfennel)
// against scripted INDI listeners announced by a private Avahi in the test's own network namespace;
// and the program's own server found there under "Quillbarrow". The request lines are compared
// whole. Skips without root, namespaces, veth, dbus-daemon or avahi-daemon.

#include "QBNetworkSupport.h"
#include "QBTestSupport.h"

#include "Common/QKServiceBrowser.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QFClient.h"
#include "Quillbarrow/QHClient.h"

#include <gtest/gtest.h>

namespace {
// Fixture that makes two scripted listeners and announces them, with a third record of the same
// service type, "Quillhearthrug Spare", whose port 9 is neither listener's; the telescope test
// checks that this spare is never connected to.
class CompanionLinks : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty text means the private network is ready; any other text is the reason the test
        // is skipped.
        const QString why = enterPrivateNetwork();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        telescopePeer = std::make_unique<FakeServer>(true);
        guiderPeer = std::make_unique<FakeServer>(true);
        // The telescope and the guider are found by name among the three announced records; the
        // spare shares the telescope's type and a similar name, so a link that picks by type alone
        // would be caught.
        const QString skip = network.start(
            {{QStringLiteral("Quillhearthrug"), QStringLiteral("_indi._tcp"), telescopePeer->port()},
             {QStringLiteral("Quillfennel"), QStringLiteral("_indi._tcp"), guiderPeer->port()},
             {QStringLiteral("Quillhearthrug Spare"), QStringLiteral("_indi._tcp"), 9}});
        if (!skip.isEmpty())
            GTEST_SKIP() << qPrintable(skip);
        // Stops the test here if anything already failed during setup, so the test body never runs
        // on a half-built network.
        ASSERT_FALSE(HasFailure());
    }

    TimeScale scale{0.05};
    std::unique_ptr<FakeServer> telescopePeer, guiderPeer;
    AvahiNetwork network;
};
} // namespace

TEST_F(CompanionLinks, TelescopeRequestsReachTheAnnouncedTelescopeApplication) {
    QHClient telescope;
    // Set while the application is not linked yet: kept and sent once it is found.
    telescope.setFOVHeight(1.0, 0.5);
    // The field of view set before the link exists must be sent first, as the first block of the
    // expected stream shows.
    ASSERT_TRUE(waitUntil([&] { return telescope.isOpened(); }));
    // Waiting for the end of that first block fixes the order before the sync and slew are sent.
    ASSERT_TRUE(telescopePeer->waitForReceived("</newNumberVector>\n"));
    telescope.syncDec(5.5881388888, -5.3911111);
    telescope.slewDec(12.5, 45);
    telescope.setFOVHeightAngle(1.0, 0.5, 12.6);
    telescope.setFOVHeightAngle(0.25, 0.125, -0.4);
    // On failure the whole received stream is printed, to show what arrived instead.
    ASSERT_TRUE(telescopePeer->waitForReceived("-0.4</oneNumber>"))
        << telescopePeer->received().toStdString();
    // The message texts show the numbers reformatted while the oneNumber values stay as given. The
    // width and height are multiplied by 60 (1.0 becomes 60.0, 0.25 becomes 15.0). The angle is
    // rounded (12.6 becomes 13.0, -0.4 becomes -0.0). RA and DEC are written as hours or degrees,
    // minutes and seconds (5.5881388888 becomes 5:35:17.30, 12.5 becomes 12:30:00.00).
    const QByteArray expected = "<newNumberVector device='Quillhearthrug' name='FOV' message='FOV "
                                "WIDTH=60.0, HEIGHT=30.0 ANGLE=0.0 from "
                                "Quillbarrow'><oneNumber name='WIDTH'>1.0</oneNumber><oneNumber "
                                "name='HEIGHT'>0.5</oneNumber><oneNumber "
                                "name='ANGLE'>0.0</oneNumber></newNumberVector>\n"
                                "<newNumberVector device='Quillhearthrug' name='SYNC' message='SYNC "
                                "RA=5:35:17.30, DEC=-5:23:28.00 from "
                                "Quillbarrow'><oneNumber name='RA'>5.5881388888</oneNumber><oneNumber "
                                "name='DEC'>-5.3911111</oneNumber></newNumberVector>\n"
                                "<newNumberVector device='Quillhearthrug' name='SLEW' message='SLEW "
                                "RA=12:30:00.00, DEC=45:00:00.00 from "
                                "Quillbarrow'><oneNumber name='RA'>12.5</oneNumber><oneNumber "
                                "name='DEC'>45.0</oneNumber></newNumberVector>\n"
                                "<newNumberVector device='Quillhearthrug' name='FOV' message='FOV "
                                "WIDTH=60.0, HEIGHT=30.0 ANGLE=13.0 from "
                                "Quillbarrow'><oneNumber name='WIDTH'>1.0</oneNumber><oneNumber "
                                "name='HEIGHT'>0.5</oneNumber><oneNumber "
                                "name='ANGLE'>12.6</oneNumber></newNumberVector>\n"
                                "<newNumberVector device='Quillhearthrug' name='FOV' message='FOV "
                                "WIDTH=15.0, HEIGHT=7.5 ANGLE=-0.0 from "
                                "Quillbarrow'><oneNumber name='WIDTH'>0.25</oneNumber><oneNumber "
                                "name='HEIGHT'>0.125</oneNumber><oneNumber "
                                "name='ANGLE'>-0.4</oneNumber></newNumberVector>\n";
    EXPECT_EQ(telescopePeer->received().toStdString(), expected.toStdString());
    // The other service of the same type was never connected to.
    EXPECT_EQ(telescopePeer->accepted(), 1);
}

TEST_F(CompanionLinks, GuidingRequestsFollowTheGuidersAnnouncement) {
    QFClient guider;
    std::vector<bool> changes;
    // Records each link change, so the up, down, up sequence can be checked at the end.
    QObject::connect(&guider, &QFClient::connectionChanged, [&](bool on) { changes.push_back(on); });
    guider.resume(); // not linked yet: nothing is sent
    ASSERT_TRUE(waitUntil([&] { return guider.isConnected(); }));
    guider.dither();
    guider.suspend();
    guider.resume();
    // The first resume, sent before the link existed, must be absent, so the stream starts with
    // DITHER.
    ASSERT_TRUE(guiderPeer->waitForReceived("RESUME from"));
    EXPECT_EQ(
        guiderPeer->received().toStdString(),
        "<newSwitchVector device='Quillfennel' name='GUIDE' message='DITHER from Quillbarrow'><oneSwitch "
        "name='DITHER'>On</oneSwitch></newSwitchVector>\n"
        "<newSwitchVector device='Quillfennel' name='GUIDE' message='SUSPEND from Quillbarrow'><oneSwitch "
        "name='SUSPEND'>On</oneSwitch></newSwitchVector>\n"
        "<newSwitchVector device='Quillfennel' name='GUIDE' message='RESUME from Quillbarrow'><oneSwitch "
        "name='RESUME'>On</oneSwitch></newSwitchVector>\n");

    // The guider goes away: the link goes down and requests are not sent; it comes back: up again.
    network.withdraw(QStringLiteral("Quillfennel"));
    ASSERT_TRUE(waitUntil([&] { return !guider.isConnected(); }));
    // Sent while the link is down; the check below requires that it never arrives after the
    // reconnect.
    guider.dither();
    network.announce({QStringLiteral("Quillfennel"), QStringLiteral("_indi._tcp"), guiderPeer->port()});
    ASSERT_TRUE(waitUntil([&] { return guider.isConnected(); }));
    guider.suspend();
    // The same index 1 is given to the wait and to received, so the DITHER check reads the same
    // stream the SUSPEND arrived on.
    ASSERT_TRUE(guiderPeer->waitForReceived("SUSPEND from", 1));
    EXPECT_FALSE(guiderPeer->received(1).contains("DITHER"));
    // Exactly three changes: the resume sent before any link added none.
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST_F(CompanionLinks, TheServerIsAnnouncedAsQuillbarrowOnItsPort) {
    QBServer server;
    ASSERT_TRUE(server.serve());
    std::optional<QKNetService> found;
    std::unique_ptr<QKServiceBrowser> browser;
    // Only a record named "Quillbarrow" is resolved, so found can only be set from the server's
    // own announcement.
    browser = QKServiceBrowser::makeAvahi({[&](const QKNetService &service) {
                                               if (service.name == QStringLiteral("Quillbarrow"))
                                                   browser->resolve(service);
                                           },
                                           [&](const QKNetService &service) { found = service; },
                                           {}});
    ASSERT_TRUE(browser->browse(QStringLiteral("_indi._tcp")));
    ASSERT_TRUE(waitUntil([&] { return found.has_value(); }));
    EXPECT_EQ(found->port, server.port());
    // A zero port would let the equality above pass against an unset record.
    EXPECT_NE(server.port(), 0);
    // Our own INDI client knows the record and never connects to it.
    bool listed = false;
    // The server's record must also be among the program's own published services, matched by both
    // name and port.
    for (const QKNetService &own : publishedServices())
        listed = listed || (own.name == QStringLiteral("Quillbarrow") && own.port == server.port());
    EXPECT_TRUE(listed);
}
