#include "INDIPeer.h"

#include "QBTestSupport.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

QString enterPrivateNetwork() {
    static const QString why = []() -> QString {
        if (::geteuid() != 0)
            return QStringLiteral("needs root for a private network namespace");
        if (::unshare(CLONE_NEWNET) != 0)
            return QStringLiteral("unshare(CLONE_NEWNET) failed: %1")
                .arg(QString::fromLocal8Bit(strerror(errno)));
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        ::close(fd);
        return up ? QString() : QStringLiteral("cannot bring the loopback interface up");
    }();
    return why;
}

void usePrivateTemporaryFolder() {
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/qb-test-XXXXXX"));
    static const bool set = qputenv("TMPDIR", folder.path().toLocal8Bit());
    (void)set;
}

namespace {
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool acceptsOnLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

INDIServerPeer::INDIServerPeer(QStringList drivers) : drivers_(std::move(drivers)) {}

QString INDIServerPeer::unavailable() const {
    const QString why = enterPrivateNetwork();
    if (!why.isEmpty())
        return why;
    for (const QString &program : QStringList{QStringLiteral("indiserver")} + drivers_) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            return program + QStringLiteral(" is not installed (Debian's indi-bin)");
    }
    return {};
}

bool INDIServerPeer::start() {
    if (port_ == 0)
        port_ = freeLoopbackPort();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->start(QStringLiteral("indiserver"),
                    QStringList{QStringLiteral("-p"), QString::number(port_)} + drivers_);
    return process_->waitForStarted(10000) && waitUntil([&] { return acceptsOnLoopback(port_); }, 20000) &&
           process_->state() == QProcess::Running; // not another program that took the port
}

void INDIServerPeer::stop() {
    if (process_) {
        process_->kill();
        process_->waitForFinished(10000);
        process_.reset();
        // Its drivers may hold the listening socket until they see it gone.
        waitUntil([&] { return !acceptsOnLoopback(port_); }, 20000);
    }
}
