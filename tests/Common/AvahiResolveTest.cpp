// How Avahi's reports become service records: the fields the INDI manager and the solver panel read.
#include "Common/QKAvahiResolve.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {
AvahiAddress ipv4(const char *text) {
    AvahiAddress a{};
    a.proto = AVAHI_PROTO_INET;
    inet_pton(AF_INET, text, &a.data.ipv4.address);
    return a;
}

TEST(AvahiResolve, AResolvedServiceHasItsHostWithoutTheClosingDotAndItsAddressAsText) {
    const AvahiAddress address = ipv4("192.168.1.5");
    const QKNetService s =
        avahiResolvedService("indiserver", "_indi._tcp", "local", "nova.local", &address, 7624);
    EXPECT_EQ(s.name, QStringLiteral("indiserver"));
    EXPECT_EQ(s.type, QStringLiteral("_indi._tcp"));
    EXPECT_EQ(s.domain, QStringLiteral("local."));
    EXPECT_EQ(s.hostName, QStringLiteral("nova.local."));
    EXPECT_EQ(s.host(), QStringLiteral("nova.local"));
    EXPECT_EQ(s.port, 7624);
    EXPECT_EQ(s.address, QStringLiteral("192.168.1.5"));

    // Names already closed by a dot keep one dot; a name in another script stays as it was sent.
    const QKNetService t =
        avahiResolvedService("Caméra du toit", "_indi._tcp", "local.", "toit.local.", nullptr, 1);
    EXPECT_EQ(t.name, QStringLiteral("Caméra du toit"));
    EXPECT_EQ(t.domain, QStringLiteral("local."));
    EXPECT_EQ(t.host(), QStringLiteral("toit.local"));
    EXPECT_TRUE(t.address.isEmpty());
}

TEST(AvahiResolve, ABrowsedServiceIsNotResolvedYet) {
    const QKNetService s = avahiBrowsedService("localhost", "_indi._tcp", "local");
    EXPECT_EQ(s.domain, QStringLiteral("local."));
    EXPECT_TRUE(s.hostName.isEmpty());
    EXPECT_EQ(s.port, 0);
    EXPECT_TRUE(s.address.isEmpty());
    EXPECT_EQ(s.host(), QStringLiteral("localhost"));
    EXPECT_EQ(avahiBrowsedService("scope", "_indi._tcp", "local.").host(), QStringLiteral("scope.local"));
}
} // namespace
