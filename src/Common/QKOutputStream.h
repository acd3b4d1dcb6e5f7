#pragma once
// Writing whole texts to a file descriptor.
//
// writeAll() loops until every byte is taken or an error occurs: partial writes go on from where
// they stopped, EINTR is retried, EAGAIN on a non-blocking descriptor waits with poll(). It never
// raises SIGPIPE: sockets are written with send(MSG_NOSIGNAL); for other descriptors (pipes,
// FIFOs) SIGPIPE is blocked on the calling thread for the write and a SIGPIPE the write raised is
// consumed before the mask is restored. A write to a peer that has gone away fails with EPIPE.
//
// No lock: callers that write to one descriptor from several threads serialise their writes.

#include <QByteArray>
#include <QString>

#include <cstddef>

// What a write achieved: the bytes taken and, on failure, the errno value (0 on success).
struct QKWriteResult {
    qint64 written = 0;
    int error = 0;
    bool ok() const { return error == 0; }
};

QKWriteResult writeAll(int fileDescriptor, const void *bytes, std::size_t length);

// A non-owning output stream over a descriptor.
class QKOutputStream {
public:
    explicit QKOutputStream(int fileDescriptor) : fileDescriptor_(fileDescriptor) {}
    int fileDescriptor() const { return fileDescriptor_; }

    // Writes the text's UTF-8 bytes, nothing added; the empty text writes nothing.
    QKWriteResult write(const QString &text) const;
    QKWriteResult write(const QByteArray &bytes) const;

private:
    int fileDescriptor_;
};
