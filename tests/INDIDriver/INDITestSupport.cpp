/*
 * Test support for the INDI client: RecordingListener turns each client, device, group, property
 * and item callback into a one-line text event under a mutex, and keeps the devices and items it
 * saw so tests can fetch them by name. FakeServer listens on a system-chosen TCP port, accepts
 * connections on its own thread and gives each a reader thread that appends the bytes it receives;
 * tests wait for bytes, send, drop a connection or pause its reading by accept index. wellFormed
 * checks XML with xmllint.
 */
#include "INDITestSupport.h"

#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
QString itemText(const std::shared_ptr<INDIItem> &item) {
    QString value = item->stringValue();
    if (auto *blob = dynamic_cast<INDIBLOBItem *>(item.get()))
        value = blob->value().value_or(QStringLiteral("<none>"));
    return item->fullName() + u'=' + value;
}
} // namespace

QStringList RecordingListener::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingListener::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool RecordingListener::has(const QString &text, bool prefix) const {
    std::lock_guard lock(mutex_);
    for (const QString &e : events_) {
        if (prefix ? e.startsWith(text) : e == text)
            return true;
    }
    return false;
}

int RecordingListener::count(const QString &prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const QString &e : events_)
        n += e.startsWith(prefix) ? 1 : 0;
    return n;
}

std::shared_ptr<INDIItem> RecordingListener::item(const QString &fullName) const {
    std::lock_guard lock(mutex_);
    // Searched from the newest end, so when an item with this full name was reported more than
    // once, the latest object is returned.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if ((*it)->fullName() == fullName)
            return *it;
    }
    return nullptr;
}

std::shared_ptr<INDIDevice> RecordingListener::device(const QString &name) const {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
        if ((*it)->name() == name)
            return *it;
    }
    return nullptr;
}

void RecordingListener::record(const QString &text) {
    std::lock_guard lock(mutex_);
    events_.append(text);
}

void RecordingListener::keep(const std::shared_ptr<INDIItem> &item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
}

void RecordingListener::connected(const std::shared_ptr<INDIClient> &client) {
    record(QStringLiteral("connected ") + client->host());
}

void RecordingListener::messageMessage(const std::shared_ptr<INDIDevice> &device, const QString &message) {
    record(QStringLiteral("message ") + (device ? device->name() : QStringLiteral("-")) +
           QStringLiteral(": ") + message);
}

void RecordingListener::added(const std::shared_ptr<INDIDevice> &device) {
    {
        // record takes the same lock, so the device is stored in its own scope and the lock
        // released before recording.
        std::lock_guard lock(mutex_);
        devices_.push_back(device);
    }
    record(QStringLiteral("added ") + device->name());
}

void RecordingListener::addedGroup(const std::shared_ptr<INDIGroup> &group) {
    record(QStringLiteral("addedGroup ") + group->device()->name() + u'/' + group->name());
}

void RecordingListener::definedProperty(const std::shared_ptr<INDIProperty> &property) {
    record(QStringLiteral("definedProperty ") + property->group()->device()->name() + u'.' +
           property->name());
}

void RecordingListener::defined(const std::shared_ptr<INDIItem> &item) {
    keep(item);
    record(QStringLiteral("defined ") + itemText(item));
}

void RecordingListener::updated(const std::shared_ptr<INDIItem> &item) {
    keep(item);
    record(QStringLiteral("updated ") + itemText(item));
}

void RecordingListener::updatedProperty(const std::shared_ptr<INDIProperty> &property) {
    record(QStringLiteral("updatedProperty ") + property->name() + u'=' + rawValue(property->state()));
}

void RecordingListener::removed(const std::shared_ptr<INDIDevice> &device) {
    record(QStringLiteral("removed ") + device->name());
}

void RecordingListener::removedGroup(const std::shared_ptr<INDIGroup> &group) {
    record(QStringLiteral("removedGroup ") + group->name());
}

void RecordingListener::removedProperty(const std::shared_ptr<INDIProperty> &property) {
    record(QStringLiteral("removedProperty ") + property->name());
}

void RecordingListener::disconnectedMessage(const std::shared_ptr<INDIClient> &, const QString &message) {
    record(QStringLiteral("disconnected") + message);
}

// The address is zeroed, so port 0 lets the system pick a free port, which getsockname reads back
// into port_; with everyAddress false only loopback clients can connect.
FakeServer::FakeServer(bool everyAddress) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
    // The acceptor sees stopping_ within one 50 ms poll; shutting each peer socket makes a reader
    // blocked in recv get 0 and return.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // Peers are moved out under the lock and joined outside it, since a reader thread takes the
    // same lock to append or check reading.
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
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto peer = std::make_unique<Peer>();
        peer->fd = fd;
        Peer *raw = peer.get();
        // The thread keeps a raw pointer: the Peer stays in peers_ until the destructor, which
        // joins this thread before freeing it.
        peer->reader = std::thread([this, raw] {
            char buffer[65536];
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    // While stopReading has cleared reading, the thread waits in 20 ms slices and
                    // leaves incoming bytes unread in the socket; recv runs outside the lock so
                    // tests can query and send meanwhile.
                    changed_.wait_for(lock, std::chrono::milliseconds(20),
                                      [&] { return raw->reading || stopping_; });
                    if (stopping_)
                        return;
                    if (!raw->reading)
                        continue;
                }
                const ssize_t n = ::recv(raw->fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                std::lock_guard lock(mutex_);
                raw->received.append(buffer, n);
                changed_.notify_all();
            }
        });
        std::lock_guard lock(mutex_);
        peers_.push_back(std::move(peer));
        // Peers are indexed by accept order; the other methods take that index, and one past the
        // end yields an empty, false or no-op result.
        accepted_++;
        changed_.notify_all();
    }
}

QByteArray FakeServer::received(int index) const {
    std::lock_guard lock(mutex_);
    return index < int(peers_.size()) ? peers_[index]->received : QByteArray();
}

bool FakeServer::waitForReceived(const QByteArray &needle, int index, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    qsizetype from = 0; // what was searched already need not be searched again
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        if (index >= int(peers_.size()))
            return false;
        const QByteArray &received = peers_[index]->received;
        if (received.indexOf(needle, from) >= 0)
            return true;
        // The next wake resumes the search needle.size() bytes before the old end, so a match
        // split across two reads is still found: with 100 bytes received and a 5-byte needle, it
        // resumes at 95.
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
        // Only the descriptor is copied under the lock; the possibly blocking sends run without
        // it.
        fd = peers_[index]->fd;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        // Partial sends continue from `done`; MSG_NOSIGNAL makes a write to a closed peer fail
        // instead of raising SIGPIPE, and any failure returns false.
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

bool wellFormed(const QString &text, QString *why) {
    // Without xmllint the text counts as well formed, and `why` says so.
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty()) {
        if (why)
            *why = QStringLiteral("xmllint is not installed");
        return true;
    }
    QProcess process;
    // "-" makes xmllint read the document from standard input, and --noout limits its output to
    // errors, which become `why`.
    process.start(xmllint, {QStringLiteral("--noout"), QStringLiteral("-")});
    process.write(text.toUtf8());
    process.closeWriteChannel();
    process.waitForFinished(20000);
    if (why)
        *why = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
