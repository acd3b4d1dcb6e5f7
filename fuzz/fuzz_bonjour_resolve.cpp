// Feeds arbitrary bytes, as what Avahi reports for a browsed and a resolved service, to the part of
// the Bonjour browser that turns a report into the service record the INDI connection manager, the
// companion links and the solver panel use. Layout: the address family (0 IPv4, 1 IPv6, else none
// given), 16 address bytes, the port (big-endian), then name, type, domain and host name separated
// by NUL bytes (a missing text is passed as null). Nothing may crash, and the record must say what
// was reported: the texts as they were given (when they are UTF-8), a domain and host name with
// their closing dot, the port, the address in its usual text form, and a host that is the host name
// without its dot.
// Fuzz links: Common

#include "Common/QKAvahiResolve.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUtf8StringView>

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
void require(bool condition) {
    if (!condition)
        std::abort();
}

// A reported text, as the record should hold it.
void checkText(const QString &field, const char *reported) {
    if (!reported) {
        require(field.isEmpty());
        return;
    }
    const QByteArray bytes(reported);
    if (QUtf8StringView(bytes).isValidUtf8())
        require(field.toUtf8() == bytes);
}

void checkDotted(const QString &field, const char *reported) {
    require(field.endsWith(QLatin1Char('.')));
    const QString given = QString::fromUtf8(reported);
    require(field == given || field == given + QLatin1Char('.'));
}

// The usual text form of an address (dotted quad; IPv6 in its shortest form).
QString addressText(int family, const uint8_t *bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    require(inet_ntop(family, bytes, text, sizeof text) != nullptr);
    return QString::fromLatin1(text);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t header = 1 + 16 + 2;
    if (size < header)
        return 0;
    AvahiAddress address{};
    const AvahiAddress *given = nullptr;
    QString expectedAddress;
    if (data[0] == 0) {
        address.proto = AVAHI_PROTO_INET;
        std::memcpy(&address.data.ipv4.address, data + 1, 4);
        expectedAddress = addressText(AF_INET, data + 1);
        given = &address;
    } else if (data[0] == 1) {
        address.proto = AVAHI_PROTO_INET6;
        std::memcpy(address.data.ipv6.address, data + 1, 16);
        expectedAddress = addressText(AF_INET6, data + 1);
        given = &address;
    }
    const uint16_t port = uint16_t(data[17] << 8 | data[18]);

    // The texts, each NUL-terminated copy owned here; fewer than four leave the rest null.
    QList<QByteArray> texts =
        QByteArray(reinterpret_cast<const char *>(data + header), qsizetype(size - header)).split('\0');
    const char *fields[4] = {};
    for (int i = 0; i < 4 && i < texts.size(); ++i)
        fields[i] = texts[i].constData();
    const auto &[name, type, domain, hostName] = fields;

    const QKNetService browsed = avahiBrowsedService(name, type, domain);
    checkText(browsed.name, name);
    checkText(browsed.type, type);
    checkDotted(browsed.domain, domain);
    require(browsed.hostName.isEmpty() && browsed.port == 0 && browsed.address.isEmpty());

    const QKNetService resolved = avahiResolvedService(name, type, domain, hostName, given, port);
    require(resolved.name == browsed.name && resolved.type == browsed.type &&
            resolved.domain == browsed.domain);
    checkDotted(resolved.hostName, hostName);
    require(resolved.port == port);
    require(resolved.address == expectedAddress);
    // What the rest of the system reads from a resolved record.
    require(resolved.host() == resolved.hostName.chopped(1));
    const QString target = resolved.address.isEmpty() ? resolved.host() : resolved.address;
    require(given ? target == expectedAddress : target == resolved.host());
    return 0;
}
