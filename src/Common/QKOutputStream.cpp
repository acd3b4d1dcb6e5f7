#include "Common/QKOutputStream.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool isSocket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits until the descriptor takes more bytes (non-blocking descriptors); false on a poll error.
bool waitWritable(int fd) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, -1);
        if (r >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Blocks SIGPIPE on this thread while it lives; a SIGPIPE raised meanwhile is consumed, so it is
// never delivered (the failing write reports EPIPE instead).
class SigpipeBlocker {
public:
    SigpipeBlocker() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // A SIGPIPE already pending for another reason is left alone.
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_) == 0;
    }
    ~SigpipeBlocker() {
        if (!blocked_)
            return;
        if (raised_ && !wasPending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeSet_, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void noteEpipe() { raised_ = true; }

private:
    sigset_t pipeSet_{};
    sigset_t previous_{};
    bool blocked_ = false;
    bool wasPending_ = false;
    bool raised_ = false;
};
} // namespace

QKWriteResult writeAll(int fd, const void *bytes, std::size_t length) {
    QKWriteResult result;
    if (length == 0)
        return result;
    const bool socket = isSocket(fd);
    // Sockets: MSG_NOSIGNAL. Pipes and FIFOs: SIGPIPE blocked for the write.
    std::optional<SigpipeBlocker> blocker;
    if (!socket)
        blocker.emplace();
    const char *p = static_cast<const char *>(bytes);
    std::size_t left = length;
    while (left > 0) {
        const ssize_t n = socket ? ::send(fd, p, left, MSG_NOSIGNAL) : ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            result.written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitWritable(fd))
                continue;
        }
        result.error = n < 0 ? errno : EIO; // 0 bytes taken for a non-empty request: give up
        if (result.error == EPIPE && blocker)
            blocker->noteEpipe();
        break;
    }
    return result;
}

QKWriteResult QKOutputStream::write(const QString &text) const {
    if (text.isEmpty())
        return {};
    return write(text.toUtf8());
}

QKWriteResult QKOutputStream::write(const QByteArray &bytes) const {
    return writeAll(fileDescriptor_, bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
