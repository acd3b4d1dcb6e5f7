#include "image/FitsUnzipper.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace FitsReading {

Unzipper::Step Unzipper::next(char *out, int64_t capacity, int64_t *got) {
    *got = 0;
    if (_finished)
        return *_finished;
    if (std::exchange(_nextMember, false)) {
        stop();
        _running = start();
        if (!_running)
            return finish(Step::Damaged);
        ++_members;
    }
    while (*got < capacity) {
        // With no input left the step still gives what the unzipping holds decoded (a whole bzip2
        // block may wait there); only then is the file cut short.
        if (_inLeft == 0)
            fill(1);
        int64_t consumed = 0, produced = 0;
        Step step = unzipStep(out + *got, capacity - *got, &consumed, &produced);
        _inAt += consumed;
        _inLeft -= consumed;
        *got += produced;
        _given += produced;
        if (step == Step::End) {
            // The member has ended, its checksums held: another may follow.
            ++_membersEnded;
            _checked = _given;
            _blockOpen = false;
            const Step after = afterMember();
            return after == Step::More ? Step::More : finish(after);
        }
        if (step == Step::Damaged && _form == Form::Bzip2 && _decodeFailed && streamEndsHere())
            step = Step::ChecksumWrong; // the stream's combined checksum, read at its very end
        if (step != Step::More)
            return finish(step);
        if (std::exchange(_blockEnded, false)) {
            _checked = _given;
            return Step::More;
        }
        if (consumed == 0 && produced == 0) {
            if (_inLeft == 0)
                return finish(_readError.isEmpty() ? Step::CutShort : Step::ReadFailed);
            // No progress with input waiting and room to spare: the data goes nowhere.
            return finish(Step::Damaged);
        }
    }
    return Step::More;
}

bool Unzipper::streamEndsHere() {
    const QByteArray magic("BZh");
    fill(magic.size());
    return _inLeft == 0 || (_inLeft >= magic.size() &&
                            std::memcmp(_in.data() + _inAt, magic.constData(), size_t(magic.size())) == 0);
}

bool Unzipper::start() {
    if (_form == Form::Gzip) {
        _gzip = z_stream{};
        return inflateInit2(&_gzip, 16 + MAX_WBITS) == Z_OK; // gzip wrapping only
    }
    _bzip2 = bz_stream{};
    return BZ2_bzDecompressInit(&_bzip2, 0, 0) == BZ_OK;
}

void Unzipper::stop() {
    if (!std::exchange(_running, false))
        return;
    if (_form == Form::Gzip)
        inflateEnd(&_gzip);
    else
        BZ2_bzDecompressEnd(&_bzip2);
}

Unzipper::Step Unzipper::unzipStep(char *out, int64_t room, int64_t *consumed, int64_t *produced) {
    const unsigned inBytes = unsigned(_inLeft), outBytes = unsigned(room);
    if (_form == Form::Gzip) {
        _gzip.next_in = reinterpret_cast<Bytef *>(_in.data() + _inAt);
        _gzip.avail_in = inBytes;
        _gzip.next_out = reinterpret_cast<Bytef *>(out);
        _gzip.avail_out = outBytes;
        const int result = inflate(&_gzip, Z_NO_FLUSH);
        *consumed = inBytes - _gzip.avail_in;
        *produced = outBytes - _gzip.avail_out;
        if (result == Z_STREAM_END)
            return Step::End;
        if (result == Z_OK || result == Z_BUF_ERROR)
            return Step::More;
        // zlib's words for a member whose trailer does not match the bytes it gave.
        const char *said = _gzip.msg ? _gzip.msg : "";
        return result == Z_DATA_ERROR && (std::strcmp(said, "incorrect data check") == 0 ||
                                          std::strcmp(said, "incorrect length check") == 0)
                   ? Step::ChecksumWrong
                   : Step::Damaged;
    }
    // libbz2 says a checksum that does not match with the same code as any other damage, but it
    // decodes a block whole before it gives any of its bytes, and checks the block's checksum after
    // its last byte is given. So the two are asked apart: first the bytes of the block decoded, with
    // no input (a failure there is the block's checksum), then, when they are all given, the next
    // block's decoding, with input and no room for bytes (a failure there is damage, but at the
    // stream's end, where its combined checksum is read: next() tells that apart).
    // libbz2 gives a block's bytes until the room runs out or the block does; room left over means
    // the block gave its last byte and its checksum held (a block's bytes all given into the last
    // of the room are known to have ended with the next step, which gives nothing).
    _decodeFailed = false;
    _bzip2.next_in = _in.data() + _inAt;
    _bzip2.avail_in = 0;
    _bzip2.next_out = out;
    _bzip2.avail_out = outBytes;
    int result = BZ2_bzDecompress(&_bzip2);
    *produced = outBytes - _bzip2.avail_out;
    if (result == BZ_STREAM_END)
        return Step::End;
    if (result != BZ_OK)
        return result == BZ_DATA_ERROR ? Step::ChecksumWrong : Step::Damaged;
    _blockOpen = _blockOpen || *produced > 0;
    if (_bzip2.avail_out > 0 && std::exchange(_blockOpen, false)) {
        _blockEnded = true;
        return Step::More;
    }
    if (_bzip2.avail_out == 0 || inBytes == 0)
        return Step::More;
    char none = 0;
    _bzip2.avail_in = inBytes;
    _bzip2.next_out = &none;
    _bzip2.avail_out = 0;
    result = BZ2_bzDecompress(&_bzip2);
    *consumed = inBytes - _bzip2.avail_in;
    _decodeFailed = result != BZ_OK && result != BZ_STREAM_END;
    return result == BZ_STREAM_END ? Step::End : result == BZ_OK ? Step::More : Step::Damaged;
}

Unzipper::Step Unzipper::afterMember() {
    const QByteArray magic = _form == Form::Gzip ? QByteArray("\x1f\x8b", 2) : QByteArray("BZh");
    fill(magic.size());
    if (_inLeft == 0)
        return _readError.isEmpty() ? Step::End : Step::ReadFailed;
    if (_inLeft >= magic.size() &&
        std::memcmp(_in.data() + _inAt, magic.constData(), size_t(magic.size())) == 0) {
        _nextMember = true;
        return Step::More;
    }
    // Not a member: zeros to the end of the file are padding; anything else is said.
    const int64_t from = int64_t(_file.pos()) - _inLeft;
    while (_inLeft > 0) {
        if (std::any_of(_in.data() + _inAt, _in.data() + _inAt + _inLeft, [](char c) { return c != 0; })) {
            _trailing = std::max<int64_t>(int64_t(_file.size()) - from, 1);
            return Step::Trailing;
        }
        _inLeft = 0;
        fill(1);
    }
    return _readError.isEmpty() ? Step::End : Step::ReadFailed;
}

bool Unzipper::fill(int64_t want) {
    if (_inAt > 0) {
        std::memmove(_in.data(), _in.data() + _inAt, size_t(_inLeft));
        _inAt = 0;
    }
    while (_inLeft < want && !_fileEnded) {
        const qint64 read = _file.read(_in.data() + _inLeft, qint64(_in.size()) - _inLeft);
        if (read < 0)
            _readError = _file.errorString();
        if (read <= 0)
            _fileEnded = true;
        else
            _inLeft += read;
    }
    return _inLeft > 0;
}

std::optional<Unzipper::Form> zipForm(const QByteArray &start) {
    if (start.startsWith("\x1f\x8b"))
        return Unzipper::Form::Gzip;
    if (start.startsWith("BZh"))
        return Unzipper::Form::Bzip2;
    return std::nullopt;
}

bool scanZipped(QFile &file, Unzipper::Form form, HeaderScan &scan) {
    Unzipper unzipper(file, form);
    std::vector<char> out(static_cast<size_t>(kChunkBytes));
    while (unzipper.ready() && scan.verdict() == HeaderScan::Verdict::More) {
        int64_t got = 0;
        const Unzipper::Step step = unzipper.next(out.data(), kChunkBytes, &got);
        scan.feed(out.data(), got);
        // Data that ends before the END card leaves the verdict to the scan's finish().
        if (step != Unzipper::Step::More)
            return step == Unzipper::Step::End || step == Unzipper::Step::Trailing ||
                   scan.verdict() != HeaderScan::Verdict::More;
    }
    return unzipper.ready();
}

} // namespace FitsReading
