/*
 * Provides the network fixtures of the peer tests on raw POSIX sockets and Qt processes.
 * FakeServer binds a kernel-chosen port and runs one accept thread, which gives each connection
 * its own reader thread. Those readers and the test's queries and waits all share one mutex and
 * one condition variable, and connections are addressed by accept order. LoopbackClient reads only
 * when asked and never blocks on it. AvahiNetwork needs enterPrivateNetwork to succeed first, then
 * builds a veth pair, a private dbus-daemon and an avahi-daemon in its own mount namespace; stop
 * ends the daemons and deletes the pair.
 */
#include "QBNetworkSupport.h"

#include "Common/QKServiceBrowser.h"
#include "QBTestSupport.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

FakeServer::FakeServer(bool everyAddress) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Value-initialised, so sin_port is 0 and bind lets the kernel pick a free port, which
    // getsockname reads back into port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, so port_ and the listening socket are ready before the first accept.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
    // The accept loop and every reader check stopping_ on their own short timeouts (50 ms and 20
    // ms), so no notify is needed here.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // The peers are moved out under the lock and joined without it, because each reader takes
    // mutex_ itself and joining while holding it could deadlock.
    std::vector<std::unique_ptr<Peer>> peers;
    {
        std::lock_guard lock(mutex_);
        peers.swap(peers_);
    }
    for (auto &peer : peers) {
        ::shutdown(peer->fd, SHUT_RDWR);
        peer->reader.join();
        ::close(peer->fd);
    }
}

void FakeServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // A 50 ms poll timeout bounds how long stopping_ goes unseen; a failed accept just
        // retries.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto peer = std::make_unique<Peer>();
        peer->fd = fd;
        // The reader keeps a raw pointer because the unique_ptr moves into peers_; the Peer stays
        // at this address until the destructor has joined the thread.
        Peer *raw = peer.get();
        peer->reader = std::thread([this, raw] {
            char buffer[65536];
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    // While reading is false the thread only waits here, so nothing drains the
                    // socket and its buffers fill. A recv already blocked when stopReading runs
                    // still appends one more chunk.
                    changed_.wait_for(lock, std::chrono::milliseconds(20),
                                      [&] { return raw->reading || stopping_; });
                    if (stopping_)
                        return;
                    if (!raw->reading)
                        continue;
                }
                // recv runs without the lock, so a read that blocks never stalls send, received or
                // the waits.
                const ssize_t n = ::recv(raw->fd, buffer, sizeof buffer, 0);
                // Orderly close, error or shutdown ends the reader; what it has received is kept.
                if (n <= 0)
                    return;
                std::lock_guard lock(mutex_);
                raw->received.append(buffer, n);
                // Wakes waitForReceived so it searches the new bytes.
                changed_.notify_all();
            }
        });
        // Published only after its reader exists, so index equals accept order.
        std::lock_guard lock(mutex_);
        peers_.push_back(std::move(peer));
        accepted_++;
        changed_.notify_all();
    }
}

QByteArray FakeServer::received(int index) const {
    std::lock_guard lock(mutex_);
    // An index not accepted yet gives an empty array rather than failing.
    return index < int(peers_.size()) ? peers_[index]->received : QByteArray();
}

bool FakeServer::waitForReceived(const QByteArray &needle, int index, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    qsizetype from = 0; // what was searched already need not be searched again
    // The predicate runs under the lock at each notify, and wait_for returns its last value, so a
    // timeout gives false.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        if (index >= int(peers_.size()))
            return false;
        const QByteArray &received = peers_[index]->received;
        if (received.indexOf(needle, from) >= 0)
            return true;
        // With 100 bytes received and a 4-byte needle, from becomes 96, so a match that starts in
        // the last old bytes and ends in new data is still found.
        from = std::max<qsizetype>(0, received.size() - needle.size());
        return false;
    });
}

bool FakeServer::send(const QByteArray &bytes, int index) {
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (index >= int(peers_.size()))
            return false;
        // Only the descriptor is taken under the lock; a send that blocks on a peer that stopped
        // reading then holds up no reader.
        fd = peers_[index]->fd;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        // Loops over partial writes; MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE. On false, part of the bytes may already have gone.
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void FakeServer::drop(int index) {
    std::lock_guard lock(mutex_);
    if (index < int(peers_.size()))
        ::shutdown(peers_[index]->fd, SHUT_RDWR);
}

void FakeServer::stopReading(int index) {
    std::lock_guard lock(mutex_);
    if (index < int(peers_.size()))
        peers_[index]->reading = false;
}

// Moves this process into a network namespace of its own with the loopback interface up; the reason
// when it cannot.
QString enterPrivateNetwork() {
    // A function-local static runs the lambda once, so later calls return the same reason, or the
    // empty success, without trying again.
    static const QString why = []() -> QString {
        if (qEnvironmentVariableIsSet("QB_NO_PEER_TESTS"))
            return QStringLiteral("tests against daemons in a private network are off (QB_NO_PEER_TESTS)");
        if (::geteuid() != 0)
            return QStringLiteral("needs root for a private network namespace");
        if (::unshare(CLONE_NEWNET) != 0)
            return QStringLiteral("unshare(CLONE_NEWNET) failed: %1")
                .arg(QString::fromLocal8Bit(strerror(errno)));
        // The datagram socket serves only as a handle for the interface ioctls.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // Reads the flags, adds IFF_UP and writes them back; the comma operator sets them only
        // when the read succeeded.
        const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        ::close(fd);
        return up ? QString() : QStringLiteral("cannot bring the loopback interface up");
    }();
    return why;
}

LoopbackClient::LoopbackClient(int port, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, so the small buffer applies from the start of the connection.
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect; false when nothing listens on the port.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

LoopbackClient::~LoopbackClient() {
    ::close(fd_);
}

bool LoopbackClient::send(const QByteArray &text) {
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd_, text.constData() + done, size_t(text.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool LoopbackClient::has(const QByteArray &needle) {
    // Drains what has arrived first, then searches everything received so far.
    closedByPeer();
    return received_.contains(needle);
}

bool LoopbackClient::closedByPeer() {
    char buffer[65536];
    while (!closed_) {
        // Non-blocking reads until nothing waits: 0 means the peer closed, any error but EAGAIN or
        // EINTR counts as closed too, and once closed_ is set it is never read again.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            received_.append(buffer, n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            closed_ = true;
        else
            break;
    }
    return closed_;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

namespace {
bool run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    // False on a 20-second timeout, a crash or a nonzero exit code.
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void writeFile(const QString &path, const QString &text) {
    QFile file(path);
    // ASSERT_TRUE returns only from writeFile, so the calling code goes on after recording the
    // failure.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}
} // namespace

AvahiNetwork::~AvahiNetwork() {
    stop();
}

void AvahiNetwork::writeService(const Service &service) {
    writeFile(dir_.path() + "/services/" + service.name + ".service",
              QStringLiteral("<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM "
                             "\"avahi-service.dtd\">\n<service-group><name>%1</name><service>"
                             "<type>%2</type><port>%3</port></service></service-group>\n")
                  .arg(service.name, service.type)
                  .arg(service.port));
}

// withdraw finds the file by the same name + ".service" rule.
void AvahiNetwork::announce(const Service &service) {
    writeService(service);
    // The daemon rereads its service folder on SIGHUP. (The shell has exec'd into it, so its pid is
    // the daemon's.)
    ::kill(pid_t(avahi_.processId()), SIGHUP);
}

void AvahiNetwork::withdraw(const QString &name) {
    QFile::remove(dir_.path() + "/services/" + name + ".service");
    ::kill(pid_t(avahi_.processId()), SIGHUP);
}

QString AvahiNetwork::start(const std::vector<Service> &services) {
    const QString why = enterPrivateNetwork();
    // Every skip reason is returned before anything is created, so stop then has nothing to undo.
    if (!why.isEmpty())
        return why;
    for (const char *tool : {"dbus-daemon", "avahi-daemon", "ip", "unshare"}) {
        // Looked up on PATH, then in /usr/sbin and /sbin, where daemons and ip are often installed
        // outside PATH.
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty() &&
            QStandardPaths::findExecutable(QLatin1String(tool), {"/usr/sbin", "/sbin"}).isEmpty())
            return QLatin1String(tool) + QStringLiteral(" is not installed");
    }
    if (!run(QStringLiteral("ip"), {"link", "add", "qbveth0", "type", "veth", "peer", "name", "qbveth1"}))
        return QStringLiteral("cannot make a veth pair");
    // Set right after the pair exists, so stop deletes it even if a later step fails.
    linked_ = true;
    for (const auto &[link, address] :
         {std::pair{"qbveth0", "10.77.0.1/24"}, std::pair{"qbveth1", "10.77.0.2/24"}}) {
        EXPECT_TRUE(run(QStringLiteral("ip"), {"addr", "add", address, "dev", link}));
        EXPECT_TRUE(run(QStringLiteral("ip"), {"link", "set", link, "up", "multicast", "on"}));
    }
    const QString dir = dir_.path();
    // One bus address for the whole process: D-Bus keeps the system bus address it read first.
    const QString busPath = QDir::tempPath() + QStringLiteral("/quillbarrow-test-bus-%1").arg(::getpid());
    // Removes a stale socket, so the wait below sees only the new daemon's.
    QFile::remove(busPath);
    const QString bus = QStringLiteral("unix:path=") + busPath;
    writeFile(dir + "/dbus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>" +
                  bus +
                  "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    writeFile(dir + "/avahi.conf", "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=qbveth0,qbveth1\n"
                                   "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                                   "publish-hinfo=no\npublish-workstation=no\n");
    QDir().mkpath(dir + "/services");
    for (const Service &service : services)
        writeService(service);
    dbus_.start(QStringLiteral("dbus-daemon"), {"--nofork", "--config-file=" + dir + "/dbus.conf"});
    EXPECT_TRUE(dbus_.waitForStarted(10000));
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(busPath); }));
    // Set before the avahi environment is read below, so the daemon and this process's probes both
    // reach the private bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.toUtf8());
    // The daemon's own mount namespace: a private /run/avahi-daemon and our service folder.
    avahi_.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // sh fills $0, so $1 is the temporary folder. The tmpfs and bind mounts live in a private
    // mount namespace and do not propagate out. mkdir runs only when the first mount fails, and
    // exec makes the shell's pid the daemon's.
    avahi_.start(
        QStringLiteral("unshare"),
        {"-m", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs tmpfs /run/avahi-daemon 2>/dev/null || { mkdir -p /run/avahi-daemon && "
         "mount -t tmpfs tmpfs /run/avahi-daemon; } && mount --bind \"$1/services\" /etc/avahi/services "
         "&& exec avahi-daemon -f \"$1/avahi.conf\" --no-drop-root --no-chroot --no-rlimits",
         "sh", dir});
    EXPECT_TRUE(avahi_.waitForStarted(10000));
    // Ready once a client can talk to it.
    QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.bonjour.warning=false"));
    const bool up = waitUntil([&] {
        auto probe = QKServiceBrowser::makeAvahi({});
        // A fresh browser on each try; ready once browse succeeds.
        return probe->browse(QStringLiteral("_indi._tcp"));
    });
    QLoggingCategory::setFilterRules(QString());
    EXPECT_TRUE(up) << "avahi-daemon did not come up: " << avahi_.readAllStandardError().toStdString();
    // Empty even after a failed EXPECT: the test is already marked failed.
    return QString();
}

void AvahiNetwork::stop() {
    // avahi before dbus; SIGTERM first, then SIGKILL after 5 seconds. Processes not running are
    // skipped, so a second call from the destructor does nothing.
    for (QProcess *p : {&avahi_, &dbus_}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
    if (linked_)
        run(QStringLiteral("ip"), {"link", "del", "qbveth0"});
    linked_ = false;
}
