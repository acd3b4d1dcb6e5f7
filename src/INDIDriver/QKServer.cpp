/*
 * Runs a TCP listener whose blocking accept loop lives on its own thread, handing each new
 * descriptor to the virtual `accept`. `listen` prepares the socket and optionally publishes it,
 * then starts the thread. `shutdown` stops the loop through the atomic `socket_`: clearing it to
 * -1 and shutting the socket down makes the blocked accept fail. The loop sees the mark and
 * returns, after which the descriptor kept in `listening_` is closed.
 */
#include "INDIDriver/QKServer.h"

#include "Common/QKServicePublisher.h"
#include "Common/QKThread.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcServer, "quillbarrow.indi.server")

namespace {
// errno is copied first so that the formatting calls cannot change the code that gets reported.
void logFailure(const char *call) {
    const int error = errno;
    qCWarning(lcServer, "%s() failed - %s (%d)", call, std::strerror(error), error);
}
} // namespace

QKServer::QKServer() = default;

QKServer::~QKServer() {
    shutdown();
}

QString QKServer::publishedHostName() const {
    return published_ && service_ ? service_->hostName() : QString();
}

bool QKServer::listen(int port, const QString &type, const QString &name, const QString &domain,
                      bool publish) {
    // A second `listen` is refused while a descriptor is held, including one whose accept thread
    // has not yet been joined.
    if (listening_ >= 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(uint16_t(port));
    const int on = 1;
    const char *failed = nullptr;
    // With port 0, bind picks a port, and `getsockname` writes it back into `address`. That is why
    // `port_` is taken from `address` rather than from the argument.
    socklen_t length = sizeof address;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        failed = "setsockopt";
    else if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        failed = "bind";
    else if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        failed = "";
    else if (::listen(fd, 20) != 0)
        failed = "listen";
    if (failed) {
        if (*failed)
            logFailure(failed);
        ::close(fd);
        return false;
    }
    // `listening_` remains the descriptor to close, while `socket_` is the copy the accept loop
    // watches and `shutdown` clears.
    listening_ = fd;
    port_ = ntohs(address.sin_port);
    socket_ = fd;
    // Publishing happens after the bind, so the record carries the real port even when 0 was
    // requested.
    if (publish)
        service_ = QKServicePublisher::publishAvahi(type, name, domain, port_, &published_);
    // The thread starts last, so `start` always sees a valid `socket_`.
    thread_ = std::thread([this] { start(); });
    return true;
}

void QKServer::start() {
    for (;;) {
        const int listening = socket_.load();
        if (listening < 0)
            return;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listening, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // `shutdown` stores -1 before waking the accept, so a failure seen after that store is
            // the wake-up.
            if (socket_.load() < 0)
                return; // shut down: the failure is the wake-up, not an error
            if (errno != EINTR)
                logFailure("accept");
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: accepting again at once would spin; give the others time.
                QKTime::sleep(0.1);
            }
            continue;
        }
        // `accept` runs on this thread, so the next connection is not accepted until it returns.
        accept(std::make_unique<QKStream>(fd));
    }
}

void QKServer::accept(std::unique_ptr<QKStream> stream) {
    stream->close();
}

void QKServer::shutdown() {
    // The exchange lets only the first caller shut the socket down. Later calls find -1 and skip
    // that step.
    const int fd = socket_.exchange(-1);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR); // wakes the blocked accept
    // When `shutdown` is called from inside `accept` on the accept thread, it cannot join itself.
    // The thread stays joinable, so the descriptor below stays open until a later call from
    // another thread, such as the destructor's, joins the thread and closes it.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    if (listening_ >= 0 && !thread_.joinable()) {
        ::close(listening_);
        listening_ = -1;
    }
    // Dropping the publisher ends the announcement. This is done on every call, even when nothing
    // was published.
    service_.reset();
}
