// FitsFile::unzipForImage: the reader of gzip and bzip2 files, which unzips a file once into a
// copy in memory and judges it as it unzips (see FitsFile.h).

#include "image/FitsFile.h"

#include "image/FitsDecoderProcess.h"
#include "image/FitsHduWalker.h"
#include "image/FitsHeaderScan.h"
#include "image/FitsMemoryAccount.h"
#include "image/FitsUnzipper.h"
#include "image/decoder/FitsTileDecoder.h"

#include <QFile>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

using namespace FitsReading;

namespace {
// Unzipped bytes read past what is kept (the data units of the HDUs before and after the image),
// only to find the headers: a gzip stream of zeros holds a thousand times its size, and these are
// unzipped to be thrown away.
constexpr int64_t kSkipBudgetBytes = int64_t(4) << 30;
// The headers after the image are read for the HDU list, for at most this many HDUs and bytes: a
// file of a few megabytes holding a million empty extensions unzips to gigabytes of headers. No
// file a capture program meets has nearly as many.
constexpr int kMaxLaterHdus = 1000;
constexpr int64_t kMaxLaterHeaderBytes = int64_t(64) << 20;
// A gzip member whose header cannot be parsed is unzipped on, kept nowhere, to its checksum (its only
// one) for at most this many bytes, or this many times the file's size when that is more: about what
// loading a sound file of that size unzips. A member of zeros holds a thousand times its size.
constexpr int64_t kMalformedCheckBytes = int64_t(64) << 20;
constexpr int64_t kMalformedCheckRatio = 16;

// The memory the image reader (FITSImageReader) makes of an image beside the copy it reads it
// from, until its load ends: its one or three planes of 16-bit samples and, for samples of more than
// 16 bits, the doubles a plain image is read into, or for a compressed image the decoder program's
// shared memory (a ring of two bands for 16-bit samples, else the whole image at its samples' width).
int64_t readerBytes(const HduWalker::Image &image, bool compressed) {
    if (image.planes <= 0 || image.width <= 0 || image.height <= 0)
        return 0;
    const int64_t samples = int64_t(image.planes) * image.width * image.height;
    const bool narrow = std::abs(image.bitpix) <= 16;
    int64_t work = 0;
    if (compressed)
        work = FitsDecoderProcess::sharedBytes(narrow                ? FitsTileDecoder::Samples::UShort
                                               : image.bitpix == -32 ? FitsTileDecoder::Samples::Float
                                                                     : FitsTileDecoder::Samples::Double,
                                               image.planes, image.width, image.height, narrow);
    else if (!narrow)
        work = samples * int64_t(sizeof(double));
    return samples * int64_t(sizeof(uint16_t)) + work;
}

thread_local FitsFile::UnzipCost lastUnzipCostOfThread;
thread_local const std::atomic<bool> *abandonedOfThread = nullptr;

bool readAbandoned() {
    return abandonedOfThread && abandonedOfThread->load(std::memory_order_relaxed);
}
} // namespace

const std::atomic<bool> *FitsFile::abandonReadsWhen(const std::atomic<bool> *abandoned) {
    return std::exchange(abandonedOfThread, abandoned);
}

FitsFile::UnzipCost FitsFile::lastUnzipCost() {
    return lastUnzipCostOfThread;
}

bool FitsFile::isZipped(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && zipForm(file.peek(3)).has_value();
}

FitsFile::Unzipped FitsFile::unzipForImage(const QString &path, int shownHdu, int64_t maxPlanePixels) {
    Unzipped result;
    lastUnzipCostOfThread = UnzipCost();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.refusal = QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
        return result;
    }
    const std::optional<Unzipper::Form> form = zipForm(file.peek(3));
    // The wrapper as the words name it: "the gzipped file", "its gzip checksum".
    const bool gzip = form != Unzipper::Form::Bzip2;
    const QString zipped = gzip ? QStringLiteral("the gzipped file") : QStringLiteral("the bzip2 file");
    const QString data = gzip ? QStringLiteral("gzip") : QStringLiteral("bzip2");
    const QString checksumWrong = QStringLiteral("its %1 checksum does not match").arg(data);
    if (!form) {
        result.refusal = QStringLiteral("the file is neither gzipped nor bzip2-compressed");
        return result;
    }
    const int fd = ::memfd_create("qb-fits-unzipped", MFD_CLOEXEC);
    if (fd < 0) {
        result.refusal = QStringLiteral("%1 cannot be unzipped: there is no memory for it (%2)")
                             .arg(zipped, QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    Unzipper unzipper(file, *form);
    if (!unzipper.ready()) {
        ::close(fd);
        result.refusal = QStringLiteral("%1 cannot be unzipped").arg(zipped);
        return result;
    }
    // The copy takes memory, not address space (it is read through its path).
    const int64_t room = memoryRoom().memory;
    const int64_t keepLimit = room >= 0 ? room / 2 : std::numeric_limits<int64_t>::max();
    auto memoryWords = [&](int64_t bytes) {
        return QStringLiteral("%1 unzips to %2 MB up to the end of its image, more than half the memory "
                              "this process may still use (%3 MB)")
            .arg(zipped)
            .arg(bytes >> 20)
            .arg(room >> 20);
    };
    std::vector<char> out(static_cast<size_t>(kChunkBytes));

    // The HDU shown: shownHdu, or for the file's image the primary HDU when it holds one, else the
    // first extension when it is a tile-compressed image (0 until that is known).
    int shown = shownHdu;
    // The HDU being read: where it starts, whether its header is still being read, where its header,
    // its kept data (the part of the image the reader reads) and its data unit end.
    int hdu = 1;
    int64_t hduStart = 0, headerEnd = 0, keptEnd = 0, dataEnd = 0;
    // Where the data unit's own bytes end, before the padding of its last block (which a stream that
    // ends there may leave out).
    int64_t dataHeldEnd = 0;
    bool inHeader = true;
    // Of the table of a compressed image shown, the heap and what its tiles point to.
    std::unique_ptr<TileHeap> heap;
    auto scan = std::make_unique<HeaderScan>();
    auto walker = std::make_unique<HduWalker>();
    QByteArray card;
    int64_t at = 0;      // unzipped bytes so far
    int64_t kept = 0;    // bytes written into the copy
    int64_t skipped = 0; // bytes of data units unzipped and not kept
    int laterHdus = 0;   // HDUs after the one shown, whose headers are kept for the HDU list
    int64_t laterHeaderBytes = 0;
    // The image is whole once the stream has reached the end of the kept part of the HDU shown.
    auto imageWhole = [&](int64_t reached) {
        return shown > 0 && (hdu > shown || (hdu == shown && !inHeader && reached >= keptEnd));
    };
    // A header after the image (or the first extension while it may still be the image) ends the
    // HDU list where it fails; a header up to the image refuses the file.
    auto afterImage = [&] { return (shown > 0 && hdu > shown) || (shown == 0 && hdu == 2); };
    QString refusal;
    // What the reader makes of the image shown, beside the copy (known at its END card).
    int64_t imageBytes = 0;
    // Takes the load's share of the memory room: the copy's kept bytes and the image made of it, of
    // which only the image is mapped in this process (the copy is read through its path).
    auto takeRoom = [&](int64_t copyBytes) {
        const MemoryAccount::Decision decision =
            MemoryAccount::instance().take(&result.share._id, MemoryNeed{copyBytes + imageBytes, imageBytes});
        if (decision.taken)
            return true;
        int64_t others = decision.others.memory;
        if (decision.addressShort) {
            refusal =
                QStringLiteral("%1 needs %2 MB for the image it makes, more than the memory this process "
                               "may still use (%3 MB)")
                    .arg(zipped)
                    .arg(imageBytes >> 20)
                    .arg(decision.room.address >> 20);
            others = decision.others.address;
        } else {
            refusal =
                QStringLiteral("%1 needs %2 MB to load (%3 MB for the unzipped copy it reads, %4 MB for the "
                               "image it makes), more than the memory this process may still use (%5 MB)")
                    .arg(zipped)
                    .arg((copyBytes + imageBytes) >> 20)
                    .arg(copyBytes >> 20)
                    .arg(imageBytes >> 20)
                    .arg(decision.room.memory >> 20);
        }
        if (others > 0)
            refusal += QStringLiteral(" less the %1 MB other loads under way hold").arg(others >> 20);
        return false;
    };
    // The HDU list ends before the HDU being read (after it, when that is the image's HDU, whose data
    // unit is then left as a hole past what the reader reads): nothing more is kept.
    bool cut = false;
    int64_t cutAt = 0;
    auto cutHere = [&](const QString &why) {
        cut = true;
        cutAt = hdu == shown && !inHeader ? dataEnd : hduStart;
        result.listCut = why;
    };
    // The member whose bytes a header up to the image could not be parsed from (0 for none), and
    // where the card that could not be parsed ends.
    int malformedMember = 0;
    int64_t malformedEnd = 0;
    auto headerProblem = [&](const QString &problem, int64_t cardEnd) {
        if (afterImage()) {
            cutHere(QStringLiteral("at a ") + malformedHeaderText(hdu, problem));
        } else {
            refusal = QStringLiteral("%1 has a %2").arg(zipped, malformedHeaderText(hdu, problem));
            malformedMember = unzipper.members();
            malformedEnd = cardEnd;
        }
    };
    auto write = [&](const char *bytes, int64_t count, int64_t position) {
        if (::pwrite(fd, bytes, size_t(count), off_t(position)) == ssize_t(count)) {
            kept += count;
            return true;
        }
        refusal = QStringLiteral("%1 cannot be unzipped into memory (%2)")
                      .arg(zipped, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    // How the stream ended: Unzipper::Step::More while it goes on.
    Unzipper::Step ending = Unzipper::Step::More;
    // Where the member being unzipped began: whether the image was whole by then (a checksum that
    // does not match then speaks of the HDUs after it only) and where the HDU list would end before
    // it, as cutHere() ends it.
    int member = 0;
    bool memberAfterImage = false;
    int memberHdu = 1;
    int64_t memberCutAt = 0;
    // The member that holds the image's last byte (0 until the image is whole). Every checksum that
    // covers a byte of the image is checked before the image is shown: past the end of the HDU list
    // (a malformed header after the image, the bounds above) that member is unzipped on, kept
    // nowhere, to its end, within the budget of data passed over. A damaged member once gave a
    // garbled image whose garbled bytes after it read as a malformed header, which ended the reading
    // before the member's checksum could say so.
    int imageMember = 0;
    auto imageChecked = [&] { return imageMember > 0 && unzipper.membersEnded() >= imageMember; };
    bool overBudget = false; // the image's member runs on past the budget: its checksum is not read
    // A read given up for another file stops within one read of the stream.
    const QString abandonedWords = QStringLiteral("its reading was given up for another file");
    while (refusal.isEmpty() && ending == Unzipper::Step::More && (!cut || !imageChecked())) {
        if (readAbandoned()) {
            refusal = abandonedWords;
            break;
        }
        int64_t got = 0;
        ending = unzipper.next(out.data(), kChunkBytes, &got);
        if (cut) {
            at += got;
            skipped += got;
            if (skipped > kSkipBudgetBytes && ending == Unzipper::Step::More && !imageChecked()) {
                overBudget = true;
                break;
            }
            continue;
        }
        if (unzipper.members() != member) {
            member = unzipper.members();
            memberAfterImage = imageWhole(at);
            memberHdu = hdu;
            memberCutAt = hdu == shown && !inHeader ? dataEnd : hduStart;
        }
        for (int64_t i = 0; i < got && refusal.isEmpty() && !cut;) {
            const int64_t position = at + i;
            if (inHeader) {
                // A card at a time: each is checked before it is kept, the HDU's size when its END
                // card comes.
                const int64_t take = std::min<int64_t>(got - i, kCardBytes - card.size());
                card.append(out.data() + i, qsizetype(take));
                i += take;
                if (card.size() < kCardBytes)
                    continue;
                const int64_t cardStart = position + take - kCardBytes;
                if (cardStart == hduStart && afterImage()) {
                    if (laterHdus >= kMaxLaterHdus) {
                        cutHere(QStringLiteral("before extension %1: %2's headers after its image are read "
                                               "for at most %3 HDUs")
                                    .arg(hdu - 1)
                                    .arg(zipped)
                                    .arg(kMaxLaterHdus));
                        break;
                    }
                }
                if (!afterImage() && kept + kCardBytes > keepLimit) {
                    refusal = memoryWords(kept + kCardBytes);
                    break;
                }
                if (afterImage()) {
                    laterHeaderBytes += kCardBytes;
                    if (laterHeaderBytes > std::min(kMaxLaterHeaderBytes, keepLimit - kept)) {
                        cutHere(QStringLiteral("before extension %1: %2's headers after its image are read "
                                               "for at most %3 MB")
                                    .arg(hdu - 1)
                                    .arg(zipped)
                                    .arg(std::min(kMaxLaterHeaderBytes, keepLimit - kept) >> 20));
                        break;
                    }
                }
                const HeaderScan::Verdict verdict = scan->feed(card.constData(), kCardBytes);
                if (verdict == HeaderScan::Verdict::Malformed) {
                    headerProblem(QString::fromLatin1(scan->problem()), cardStart + kCardBytes);
                    break;
                }
                if (cardStart == hduStart) {
                    const char *first = hdu == 1 ? "SIMPLE  =" : "XTENSION=";
                    if (!card.startsWith(first)) {
                        headerProblem(
                            QStringLiteral("it does not begin with %1").arg(hdu == 1 ? "SIMPLE" : "XTENSION"),
                            cardStart + kCardBytes);
                        break;
                    }
                }
                walker->card(card.constData());
                if (!write(card.constData(), kCardBytes, cardStart))
                    break;
                card.clear();
                if (verdict != HeaderScan::Verdict::Safe)
                    continue;
                // Its END card: the header is whole, and says how large its data is.
                inHeader = false;
                headerEnd = (cardStart + kCardBytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
                const int64_t data = walker->dataBytes(hdu == 1);
                if (data < 0) {
                    headerProblem(QStringLiteral("its cards do not give the size of its data"),
                                  cardStart + kCardBytes);
                    break;
                }
                dataEnd = headerEnd + data;
                dataHeldEnd = headerEnd + walker->unpaddedDataBytes(hdu == 1);
                if (shownHdu == 0 && hdu == 1 && walker->image(true).planes > 0)
                    shown = 1;
                else if (shownHdu == 0 && hdu == 2 && shown == 0)
                    shown = walker->compressedImage() ? 2 : 1;
                keptEnd = headerEnd;
                if (hdu == shown) {
                    const HduWalker::Image image = walker->image(hdu == 1);
                    if (image.planes > 0 &&
                        (image.width < 0 || image.height < 0 || image.planeBytes() < 0 ||
                         (image.width > 0 && image.height > maxPlanePixels / image.width))) {
                        refusal = QStringLiteral("%1 holds an image too large: %2 x %3 pixels")
                                      .arg(zipped)
                                      .arg(image.width)
                                      .arg(image.height);
                        break;
                    }
                    // A compressed image's table (its rows, then of its heap what its tiles point
                    // to); of a plain one, the planes the reader reads.
                    const bool compressed = walker->compressedImage();
                    const int64_t needed = compressed ? data : std::min(data, image.planeBytes());
                    if (compressed)
                        heap = std::make_unique<TileHeap>(
                            headerEnd, walker->rowWidth(), walker->rowCount(),
                            headerEnd + walker->heapStart(), std::min(dataEnd, headerEnd + walker->heapEnd()),
                            walker->heapPlaced() ? walker->arrayColumns() : std::nullopt);
                    imageBytes = readerBytes(image, compressed);
                    if (!takeRoom(kept + (headerEnd - cardStart - kCardBytes) +
                                  (compressed ? std::min(data, walker->rowBytes()) : needed)))
                        break;
                    keptEnd = headerEnd + needed;
                } else if (shown > 0 && hdu > shown) {
                    ++laterHdus;
                }
                continue;
            }
            // The header's fill, then the data unit: the part of the image the reader reads is
            // kept; the rest is passed over as a hole that holds no memory.
            int64_t end = std::min(position < headerEnd ? headerEnd
                                   : position < keptEnd ? keptEnd
                                                        : dataEnd,
                                   at + got);
            bool keep = position < keptEnd;
            if (heap && hdu == shown && position >= headerEnd && position < keptEnd) {
                if (position < heap->rowsEnd()) {
                    end = std::min(end, heap->rowsEnd());
                } else {
                    // The rows are whole: the share grows by what the tiles point to, before the heap
                    // is unzipped.
                    if (!heap->marked()) {
                        heap->markTiles(fd);
                        if (!takeRoom(kept + heap->keptBytes()))
                            break;
                    }
                    int64_t runEnd = 0;
                    keep = heap->keeps(position, &runEnd);
                    end = std::min(end, runEnd);
                }
            }
            const int64_t take = end - position;
            if (keep) {
                if (!write(out.data() + i, take, position))
                    break;
            } else {
                skipped += take;
            }
            i += take;
            if (position + take == dataEnd) {
                ++hdu;
                hduStart = dataEnd;
                inHeader = true;
                scan = std::make_unique<HeaderScan>();
                walker = std::make_unique<HduWalker>();
            }
            if (skipped > kSkipBudgetBytes) {
                if (imageWhole(position + take))
                    cutHere(QStringLiteral("%1: %2's data after its image is unzipped for at most %3 GB")
                                .arg(hdu == shown ? QStringLiteral("after its image")
                                                  : QStringLiteral("at extension %1").arg(hdu - 1))
                                .arg(zipped)
                                .arg(kSkipBudgetBytes >> 30));
                else
                    refusal = QStringLiteral("%1 holds more than %2 GB of other data %3")
                                  .arg(zipped)
                                  .arg(kSkipBudgetBytes >> 30)
                                  .arg(hdu == shown ? QStringLiteral("up to the end of its image")
                                                    : QStringLiteral("before its image"));
            }
        }
        at += got;
        // An empty primary HDU whose list ends at the first extension's header is the image shown.
        if (cut && shown == 0)
            shown = 1;
        if (imageMember == 0 && imageWhole(at))
            imageMember = unzipper.members();
    }
    // The stream ended (or was cut off) while a header was being read: it is left out.
    const bool inPartialHeader = inHeader && at > hduStart;
    if (refusal.isEmpty() && shown == 0 && hdu == 2)
        shown = 1; // an empty primary HDU, and no compressed image after it
    using Step = Unzipper::Step;
    // A header that cannot be parsed may be a damaged file's: one flipped bit garbles every byte
    // unzipped after it (a bzip2 block is garbled whole, the header at its start included), and a
    // damaged download was said to be a file written wrong. So the stream is unzipped on, kept
    // nowhere, to the nearest checksum that covers the card that could not be parsed: a bzip2
    // block's, which ends the block that holds it (the rest of the stream may run on for gigabytes,
    // and the block tells already), or a gzip member's, its only one, within a bound near what a
    // sound file of the same size unzips. A checksum that fails, or data that cannot be unzipped,
    // is the reason given.
    const int64_t malformedCheckEnd =
        gzip ? std::min(kSkipBudgetBytes,
                        std::max<int64_t>(kMalformedCheckBytes, kMalformedCheckRatio * file.size()))
             : std::numeric_limits<int64_t>::max();
    while (malformedMember > 0 && ending == Step::More && unzipper.checkedBytes() < malformedEnd &&
           at < malformedCheckEnd && !readAbandoned()) {
        int64_t got = 0;
        ending = unzipper.next(out.data(), kChunkBytes, &got);
        at += got;
        skipped += got;
    }
    if (malformedMember > 0 && readAbandoned() && ending == Step::More &&
        unzipper.checkedBytes() < malformedEnd)
        refusal = abandonedWords;
    else if (malformedMember > 0 && ending == Step::ChecksumWrong)
        refusal = checksumWrong;
    else if (malformedMember > 0 && ending == Step::Damaged)
        refusal = QStringLiteral("%1 is damaged before the end of its image").arg(zipped);
    else if (malformedMember > 0 && ending == Step::More && unzipper.checkedBytes() < malformedEnd)
        refusal += QStringLiteral(
                       "; its %1 checksum was not checked: the stream runs on for more than %2 MB before it")
                       .arg(data)
                       .arg(malformedCheckEnd >> 20);
    // A member whose checksum does not match puts every byte it gave in doubt: the image, when any
    // of it came from that member; else the HDUs from where the member began, which the list leaves
    // out.
    if (refusal.isEmpty() && ending == Step::ChecksumWrong && !memberAfterImage)
        refusal = checksumWrong;
    else if (refusal.isEmpty() && !cut && ending == Step::ChecksumWrong) {
        cut = true;
        cutAt = memberCutAt;
        result.listCut = QStringLiteral("%1: %2").arg(
            memberHdu == shown ? QStringLiteral("after its image")
                               : QStringLiteral("at extension %1").arg(memberHdu - 1),
            checksumWrong);
    }
    // The image's bytes are all given, but the member that holds them did not end whole: its
    // checksum was never read. Past the budget the image loads, said unchecked.
    if (refusal.isEmpty() && imageMember > 0 && !imageChecked()) {
        const QString unit = gzip ? QStringLiteral("gzip member") : QStringLiteral("bzip2 stream");
        if (overBudget || ending == Step::More)
            result.unchecked = QStringLiteral("its %1 checksum could not be checked: the %2 that holds its "
                                              "image runs on for more than %3 GB after it")
                                   .arg(data, unit)
                                   .arg(kSkipBudgetBytes >> 30);
        else if (ending == Step::ReadFailed)
            refusal = QStringLiteral("%1 cannot be read (%2)").arg(zipped, unzipper.readError());
        else if (ending == Step::CutShort)
            refusal = QStringLiteral("%1 ends after its image, before its checksum").arg(zipped);
        else if (ending != Step::ChecksumWrong)
            refusal = QStringLiteral("%1 is damaged after its image, before its checksum").arg(zipped);
    }
    // How the stream stopped short, after "the gzipped file".
    const bool damagedStream = ending == Step::Damaged || ending == Step::Trailing;
    const QString stopped = ending == Step::ReadFailed
                                ? QStringLiteral("cannot be read (%1)").arg(unzipper.readError())
                            : damagedStream ? QStringLiteral("is damaged")
                                            : QStringLiteral("ends");
    if (refusal.isEmpty() && !imageWhole(at)) {
        // The stream is whole and ends where an HDU would begin: the HDU asked for is past the last.
        if (ending == Step::End && inHeader && at == hduStart && shown >= hdu)
            refusal = hdu == 2 ? QStringLiteral("the file has 1 HDU")
                               : QStringLiteral("the file has %1 HDUs").arg(hdu - 1);
        else if (ending == Step::ReadFailed)
            refusal = QStringLiteral("%1 %2").arg(zipped, stopped);
        else if (damagedStream)
            refusal = QStringLiteral("%1 is damaged before the end of its image").arg(zipped);
        else
            refusal = QStringLiteral("%1 ends before its image does").arg(zipped);
    }
    const QString stoppedThere =
        QStringLiteral("at extension %1: %2 %3 there").arg(hdu - 1).arg(zipped, stopped);
    if (refusal.isEmpty() && !cut && inPartialHeader)
        cutHere(ending == Step::End
                    ? QStringLiteral("at a ") +
                          malformedHeaderText(hdu, QStringLiteral("it ends before its END card"))
                    : stoppedThere);
    else if (refusal.isEmpty() && !cut && !inHeader && hdu > shown && at < dataHeldEnd)
        cutHere(stoppedThere); // the stream ends inside the data unit of an HDU after the image
    else if (refusal.isEmpty() && !cut && ending == Step::Trailing && inHeader)
        result.listCut = QStringLiteral("at the end of its %1 data: %2 bytes follow that are not %1 data")
                             .arg(data)
                             .arg(unzipper.trailingBytes());
    else if (refusal.isEmpty() && !cut && ending != Step::End)
        result.listCut = stoppedThere;
    struct stat held {};
    ::fstat(fd, &held);
    lastUnzipCostOfThread = UnzipCost{at, int64_t(held.st_blocks) * 512};
    // The copy ends where the last HDU listed ends; data units past the image are holes.
    const int64_t size = cut ? cutAt : inPartialHeader ? hduStart : at;
    if (refusal.isEmpty() && ::ftruncate(fd, off_t(size)) != 0)
        refusal = QStringLiteral("%1 cannot be unzipped into memory (%2)")
                      .arg(zipped, QString::fromLocal8Bit(std::strerror(errno)));
    if (!refusal.isEmpty()) {
        ::close(fd);
        result.refusal = refusal;
        result.listCut.clear();
        result.unchecked.clear();
        result.share.letGo();
        return result;
    }
    result.fd = fd;
    return result;
}

void FitsFile::MemoryShare::letGo() {
    if (_id != 0)
        MemoryAccount::instance().giveBack(std::exchange(_id, 0));
}

int64_t FitsFile::memorySharesBytes() {
    return MemoryAccount::instance().heldBytes();
}
