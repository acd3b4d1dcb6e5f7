#include "INDIDriver/QKStream.h"

#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"

#include <QLoggingCategory>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcStream, "quillbarrow.indi.stream")

namespace {
int readSerialTimeout() {
    const qint64 value = standardDefaults().integerForKeyDefaultValue(QStringLiteral("serialTimeout"), 0);
    return value == 0 ? 5 : int(value);
}

// Waits for `events` on the descriptor for at most `timeout` (negative: without limit); the poll
// result: 1 ready, 0 time-out, -1 error. Interrupted polls go on with what is left of the time.
int pollFor(int fd, short events, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int ms = -1;
        if (timeout.count() >= 0) {
            const auto left = deadline - std::chrono::steady_clock::now();
            ms = int(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        if (r >= 0 || errno != EINTR)
            return r > 0 ? 1 : r;
    }
}

// Connects `fd` to `address` without blocking longer than `timeout`; polls in short slices so a
// cancel request is seen soon.
// `error` gets the system's error of a failed connect, ETIMEDOUT when the time ran out, 0 when
// cancelled.
bool connectWithin(int fd, const addrinfo *address, std::chrono::nanoseconds timeout,
                   const std::atomic<bool> *cancel, int &error) {
    error = 0;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (cancel && cancel->load())
                return false;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left.count() <= 0) {
                error = ETIMEDOUT;
                return false;
            }
            const int r = pollFor(fd, POLLOUT,
                                  std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
            if (r < 0) {
                error = errno;
                return false;
            }
            if (r > 0)
                break;
        }
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
            return false;
        }
        if (error != 0)
            return false;
    }
    ::fcntl(fd, F_SETFL, flags);
    return true;
}

void logWriteFailure(int error) {
    qCWarning(lcStream, "write() failed - %s (%d)", std::strerror(error), error);
}
} // namespace

QKStream::QKStream() : serialTimeout_(readSerialTimeout()) {}

QKStream::QKStream(int handle) : QKStream() {
    handle_ = handle;
    int type = 0;
    socklen_t length = sizeof type;
    isSocket_ = ::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

QKStream::~QKStream() {
    // A closed stream's descriptor now refers to /dev/null; release the number. An open one stays
    // open: its owner closes it.
    if (closed_.load() && handle_ > 0)
        ::close(handle_);
}

std::unique_ptr<QKStream> QKStream::openHost(const QString &host, int port, double timeoutSeconds,
                                             const std::atomic<bool> *cancel, QString *why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port & 0xffff);
    const int lookup = ::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found);
    if (lookup != 0 || !found) {
        if (why)
            *why = QStringLiteral("the host is not known: %1")
                       .arg(QString::fromLocal8Bit(::gai_strerror(lookup)));
        return nullptr;
    }
    std::unique_ptr<QKStream> stream;
    int error = 0;
    for (const addrinfo *a = found; a && !stream; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (connectWithin(fd, a, QKTime::limit(timeoutSeconds), cancel, error)) {
            stream = std::make_unique<QKStream>(fd);
        } else {
            ::close(fd);
        }
        if (cancel && cancel->load())
            break;
    }
    ::freeaddrinfo(found);
    if (!stream && why) {
        if (error == ECONNREFUSED)
            *why = QStringLiteral("the connection was refused (no INDI server listens on port %1)")
                       .arg(port & 0xffff);
        else if (error == ETIMEDOUT)
            *why = QStringLiteral("no answer within %1 s").arg(timeoutSeconds);
        else if (error != 0)
            *why = QString::fromLocal8Bit(std::strerror(error));
        else
            *why = QStringLiteral("the connection was cancelled");
    }
    return stream;
}

std::unique_ptr<QKStream> QKStream::openTTY(const QString &path) {
    const QByteArray p = path.toLocal8Bit();
    const int fd = ::open(p.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd <= 0) {
        const int e = errno;
        qCWarning(lcStream, "open() failed on %s - %s (%d)", p.constData(), std::strerror(e), e);
        if (fd == 0)
            ::close(fd);
        return nullptr;
    }
    auto report = [&](bool ok, const char *what) {
        if (!ok) {
            const int e = errno;
            qCWarning(lcStream, "%s %s - %s (%d)", what, p.constData(), std::strerror(e), e);
        }
    };
    report(::ioctl(fd, TIOCEXCL) != -1, "TIOCEXCL failed on");
    report(::fcntl(fd, F_SETFL, 0) != -1, "Clearing O_NONBLOCK failed");
    termios options{};
    report(::tcgetattr(fd, &options) != -1, "Failed to get tty attributes");
    ::cfmakeraw(&options);
    options.c_cc[VMIN] = 1;
    options.c_cc[VTIME] = 10;
    ::cfsetspeed(&options, B9600);
    options.c_cflag |= CS8;
    report(::tcsetattr(fd, TCSANOW, &options) != -1, "Failed to set tty attributes");
    const int dtr = TIOCM_DTR;
    report(::ioctl(fd, TIOCMBIS, &dtr) != -1, "Failed to assert DTR");
    report(::ioctl(fd, TIOCMBIC, &dtr) != -1, "Failed to clear DTR");
    int lines = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR;
    report(::ioctl(fd, TIOCMSET, &lines) != -1, "Failed to set handshake lines");
    report(::ioctl(fd, TIOCMGET, &lines) != -1, "Failed to get handshake lines");
    auto stream = std::make_unique<QKStream>(fd);
    return stream;
}

bool QKStream::wait(int seconds) const {
    return pollFor(handle_, POLLIN, QKTime::limit(seconds)) > 0;
}

bool QKStream::waitu(int microseconds) const {
    return pollFor(handle_, POLLIN, QKTime::limit(microseconds / 1e6)) > 0;
}

bool QKStream::write(const QByteArray &bytes) {
    std::lock_guard lock(writeMutex_);
    // A stream closed on purpose takes no more bytes and says nothing about it: its descriptor is
    // no longer the connection.
    if (closed_.load())
        return false;
    if (!isSocket_) {
        // Writing to a pipe whose reader has gone must not end the process either.
        static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
        (void)ignored;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        if (closed_.load())
            return false; // closed between two parts of a partial write
        const ssize_t n =
            isSocket_ ? ::send(handle_, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL)
                      : ::write(handle_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A failure caused by our own close (the shut-down socket) is not news.
            if (!closed_.load())
                logWriteFailure(n < 0 ? errno : EPIPE);
            return false;
        }
        done += n;
    }
    return true;
}

bool QKStream::writeNow(const QByteArray &bytes) {
    std::unique_lock lock(writeMutex_, std::try_to_lock);
    if (!lock.owns_lock() || closed_.load() || !isSocket_)
        return false;
    const ssize_t n = ::send(handle_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == bytes.size();
}

void QKStream::writeByte(int value) {
    write(QByteArray(1, char(value & 0xff)));
}

std::optional<QByteArray> QKStream::read(int count) {
    return readCounted(count, std::nullopt);
}

std::optional<QByteArray> QKStream::read(int count, int seconds) {
    return readCounted(count, seconds);
}

std::optional<QByteArray> QKStream::readCounted(int count, std::optional<int> seconds) {
    if (count < 1)
        return std::nullopt;
    QByteArray data(count, Qt::Uninitialized);
    int done = 0;
    while (done < count) {
        if (seconds && !wait(*seconds))
            return QByteArray();
        const ssize_t n = ::read(handle_, data.data() + done, size_t(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += int(n);
    }
    return data;
}

void QKStream::close() {
    if (closed_.exchange(true) || handle_ <= 0)
        return;
    ::shutdown(handle_, SHUT_RDWR);
    if (isSocket_) {
        // A writer inside send() is woken by the shut-down and leaves: only then does the number
        // stop being the socket, so no send ever goes to what the number names afterwards. (A
        // serial line cannot be woken that way, and a write to /dev/null is harmless.)
        std::lock_guard lock(writeMutex_);
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, handle_);
        ::close(null);
    }
}
