#pragma once
// A line reader over an open file descriptor.
//
// Reads in chunks of 64 bytes and keeps what it read past the current line for the next call. Lines
// are split at line feeds (0x0A) and returned without it; a carriage return before it stays. Lines
// are decoded as UTF-8 leniently: bytes that do not decode become U+FFFD and reading goes on (an
// undecodable line is not the end of the file). A read error ends the file like the end of it (and
// is logged).
//
// One thread at a time.

#include <QByteArray>
#include <QString>

#include <optional>

class StreamReader {
public:
    static constexpr qsizetype chunkSize = 64;

    // Takes over `fileDescriptor`, positioned where reading starts; close() or the destructor closes it.
    explicit StreamReader(int fileDescriptor);
    ~StreamReader();
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    // The next line without its delimiter, or none at the end of the file. Calling it after close()
    // stops the program with "Attempt to read from closed file".
    std::optional<QString> nextLine();
    // Closes the descriptor and drops it; a second call does nothing.
    void close();

    int fileHandle() const { return fileDescriptor_; } // -1 after close()
    bool atEof() const { return atEof_; }

private:
    qsizetype readChunk(char *into); // bytes read; 0 at the end or on an error

    int fileDescriptor_;
    QByteArray buffer_;
    bool atEof_ = false;
};
