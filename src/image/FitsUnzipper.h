#pragma once
// The unzipping of gzip and bzip2 FITS files: one streaming reader for both forms, and the start of
// such a file fed to the header check.

#ifndef QB_IMAGE_LIBRARY
#error "an internal header of the image library: only its own sources include it"
#endif

#include "image/FitsHeaderScan.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace FitsReading {

constexpr qint64 kChunkBytes = 64 * 1024;

// The bytes a gzip or bzip2 file unzips to, as `gzip -dc` and `bzip2 -dc` give them: every member
// (gzip) or stream (bzip2) of the file, one after another, as one stream. The two forms differ only
// in the step that unzips, so both are judged by the same reader. A file may be split into members
// anywhere, between HDUs or inside one; reading only the first dropped the HDUs after it without a
// word. What follows the last member is no part of the stream: zeros (padding, which gzip and
// Python's gzip skip) are passed over, other bytes are said (trailingBytes()), as `gzip -dc` warns
// of them.
class Unzipper {
public:
    enum class Form { Gzip, Bzip2 };
    enum class Step {
        More,          // bytes given; more may follow
        End,           // the last member has ended, followed by nothing or by zeros
        Trailing,      // the last member has ended, followed by bytes that are not of its form
        CutShort,      // the file ends inside a member
        Damaged,       // the compressed data is not what its form allows
        ChecksumWrong, // a gzip member's or bzip2 block's bytes are all given, but its checksum or
                       // length does not match (or a bzip2 stream's combined checksum)
        ReadFailed,    // the file could not be read (readError())
    };

    Unzipper(QFile &file, Form form) : _file(file), _form(form), _in(size_t(kChunkBytes)) {
        _running = start();
    }
    ~Unzipper() { stop(); }
    Unzipper(const Unzipper &) = delete;
    Unzipper &operator=(const Unzipper &) = delete;

    bool ready() const { return _running; }
    // Unzips into `out`, at most `capacity` bytes, `*got` of them given. Bytes come with every step,
    // the last one's included: a member's checksum is checked after all its bytes are given. The
    // bytes of one call are of one member: a call stops where its member ends, and the next member
    // begins with the next call (members() then counts it). A call also stops where a bzip2 block
    // ends, its checksum checked, so the caller may stop there without the next block decoded.
    Step next(char *out, int64_t capacity, int64_t *got);
    const QString &readError() const { return _readError; }
    // The bytes after the last member, when they are not of its form (Step::Trailing).
    int64_t trailingBytes() const { return _trailing; }
    // The members begun so far: the bytes of the last call are of member members().
    int members() const { return _members; }
    // The members ended so far with every checksum of theirs held.
    int membersEnded() const { return _membersEnded; }
    // How many of the bytes given so far a checksum has been found to hold for: those of the gzip
    // members ended, or of the bzip2 blocks ended (each block has a checksum of its own, checked
    // when its last byte is given).
    int64_t checkedBytes() const { return _checked; }

private:
    bool start();
    void stop();
    Step finish(Step step) {
        _finished = step;
        return step;
    }

    // The one step in which the two forms differ.
    Step unzipStep(char *out, int64_t room, int64_t *consumed, int64_t *produced);

    // What follows a member's end: another member (started here), nothing, zeros, or other bytes.
    Step afterMember();

    // Reads until `want` bytes are waiting or the file ends; false when none are.
    bool fill(int64_t want);
    // After a bzip2 decoding failed: whether the bytes it took ended the stream (the file ends, or
    // another stream follows), so the failure was the stream's combined checksum.
    bool streamEndsHere();

    QFile &_file;
    const Form _form;
    z_stream _gzip{};
    bz_stream _bzip2{};
    bool _running = false;
    std::vector<char> _in;
    int64_t _inAt = 0, _inLeft = 0; // the waiting input: where it starts and how many bytes
    bool _fileEnded = false;
    QString _readError;
    std::optional<Step> _finished;
    bool _nextMember = false; // a member has ended and another follows
    int64_t _trailing = 0;
    int _members = 1;
    int _membersEnded = 0;
    bool _decodeFailed = false; // the last bzip2 step failed in decoding, not in giving bytes
    int64_t _given = 0;         // bytes given so far
    int64_t _checked = 0;       // of them, those a checksum held for
    bool _blockOpen = false;    // a bzip2 block has given bytes and not yet ended
    bool _blockEnded = false;   // the last bzip2 step ended a block, its checksum held
};

// The form of a file's wrapper by its first bytes; none for a file that is not gzip or bzip2.
std::optional<Unzipper::Form> zipForm(const QByteArray &start);

// Feeds the unzipped start of a gzip or bzip2 file to the scan until it has a verdict. False when
// the data is damaged or cut short before the verdict: CFITSIO would trust such a stream's size
// field (a few bytes of garbage can ask for gigabytes), so it is refused here.
bool scanZipped(QFile &file, Unzipper::Form form, HeaderScan &scan);

} // namespace FitsReading
