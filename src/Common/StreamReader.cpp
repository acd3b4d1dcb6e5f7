#include "Common/StreamReader.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcStreamReader, "quillbarrow.streamreader")

StreamReader::StreamReader(int fileDescriptor) : fileDescriptor_(fileDescriptor) {
    buffer_.reserve(chunkSize);
}

StreamReader::~StreamReader() {
    close();
}

void StreamReader::close() {
    if (fileDescriptor_ < 0)
        return;
    ::close(fileDescriptor_);
    fileDescriptor_ = -1;
}

qsizetype StreamReader::readChunk(char *into) {
    // Waits for the full count or the end of the file, like a file handle's read of a length.
    qsizetype got = 0;
    while (got < chunkSize) {
        const ssize_t n = ::read(fileDescriptor_, into + got, static_cast<size_t>(chunkSize - got));
        if (n > 0) {
            got += n;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            qCWarning(lcStreamReader, "read() failed - %s (%d)", std::strerror(errno), errno);
            break;
        }
    }
    return got;
}

std::optional<QString> StreamReader::nextLine() {
    if (fileDescriptor_ < 0)
        qFatal("Attempt to read from closed file");
    if (atEof_)
        return std::nullopt;
    qsizetype searched = 0; // the bytes before this have no delimiter
    qsizetype at = buffer_.indexOf('\n');
    while (at < 0) {
        searched = buffer_.size();
        char chunk[chunkSize];
        const qsizetype n = readChunk(chunk);
        if (n == 0) {
            atEof_ = true;
            if (buffer_.isEmpty())
                return std::nullopt;
            // Undecodable bytes become U+FFFD: lenient, the line is not lost.
            const QString line = QString::fromUtf8(buffer_);
            buffer_.clear();
            return line;
        }
        buffer_.append(chunk, n);
        at = buffer_.indexOf('\n', searched);
    }
    const QString line = QString::fromUtf8(buffer_.constData(), at);
    buffer_.remove(0, at + 1);
    return line;
}
