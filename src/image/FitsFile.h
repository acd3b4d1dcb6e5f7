#pragma once
// FitsFile: the one owner of a CFITSIO file handle. Only FITSTable reads through the raw handle
// (cfitsioHandle()), after FitsFile has opened the file and moved to the HDU.
//
// CFITSIO's inherited `int *status` becomes the object's sticky status: the first failure is kept
// (code and message) and every later call returns false without touching the file, so a chain of
// calls needs one check at the end. Paths are UTF-8 and are opened and created as plain disk files:
// CFITSIO's extended file-name syntax ("[n]", "(...)", "!", "+n") is never applied to them.
//
// CFITSIO 4.2 aborts the whole process on some malformed headers (a table column's unquoted keyword
// value longer than its 70-byte field is copied without a bound). So no header reaches CFITSIO
// unchecked: the primary header is checked on open (read by our own code, decompressed for gzip
// and bzip2 files), and moveToHdu() steps one HDU at a time, checking each extension header first.
// A header is passed only when it was read whole up to its END card and every card is printable
// ASCII with its value inside the card; anything else, a failed read included, is refused with
// MalformedHeader and a "malformed ... header" message. An extension that CFITSIO would take for a
// tile-compressed image also has its compression cards checked (algorithm, sample type, axes, tile
// sizes, one table row per tile): CFITSIO divides by a tile size of 0 when it moves there.
//
// A FitsFile is used by one thread at a time; separate objects may be used on separate threads.

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

struct FitsError {
    int status = 0; // CFITSIO status code, or FitsFile::MalformedHeader; 0 means no error
    QString message;
    // The system's error number (errno) behind a file that could not be created, written or
    // closed: ENOSPC, EROFS, EACCES... 0 when the failure was not the system's or its cause is unknown.
    int systemError = 0;

    // The cause in the words a user understands: the system's text for systemError ("No space left
    // on device") when there is one, otherwise CFITSIO's message.
    QString reason() const;
};

class FitsFile {
public:
    // The status of a header refused before CFITSIO parsed it (outside CFITSIO's own codes).
    static constexpr int MalformedHeader = 1000;
    // The status of a compressed image whose tiles were refused before CFITSIO decoded them.
    static constexpr int DamagedData = 1001;

    FitsFile() = default;
    ~FitsFile(); // closes the file (errors at this point are ignored; call close() to see them)
    FitsFile(FitsFile &&other) noexcept;
    FitsFile &operator=(FitsFile &&other) noexcept;
    FitsFile(const FitsFile &) = delete;
    FitsFile &operator=(const FitsFile &) = delete;

    // Opens an existing file read-only. False (with error()) when it cannot be opened as FITS or its
    // primary header is refused. A gzip or bzip2 file is read decompressed, as CFITSIO does; other
    // compressed forms are refused, their header cannot be checked first.
    bool openDisk(const QString &path);
    // True when the file at `path` starts as gzip or bzip2 data.
    static bool isZipped(const QString &path);
    // Unzips a gzip or bzip2 FITS file once, into memory of this process (a memfd, which the caller
    // closes and may open as a plain file by /proc/self/fd/N), so neither CFITSIO nor the
    // compressed-image decoder unzips it again. Every member (gzip) or stream (bzip2) of the file is
    // read, one after another, as one stream, as `gzip -dc` and `bzip2 -dc` read them. It is judged
    // as it unzips: every card is checked as it comes (a stream that is not FITS is refused at its
    // first card), and each HDU's size when its END card comes, before its data is unzipped. Only
    // what the image shown needs is kept: the headers up to it, and of the HDU `shownHdu` (1-based; 0
    // for the file's image: the primary HDU when it holds one, else the first extension when it is a
    // tile-compressed image) the data the reader reads; other data units are holes that hold no
    // memory, and so is the heap of a compressed image's table beyond the bytes its tiles point to.
    // The headers after it are kept for the HDU list, for at most 1000 HDUs and 64 MB, and the data
    // between them unzipped for at most 4 GB.
    //
    // What the load will hold (the copy's kept part and what the reader makes of the image: its
    // planes, and the doubles a wide image is read into or the decoder program's shared memory) is
    // taken from one account of the memory room that every load under way shares, when the image's
    // END card comes and before its data is unzipped; the share goes back when the caller lets go
    // of Unzipped::share (at the end of its load) or the copy is refused. Of it only what the reader
    // makes is mapped here and counts against an address-space limit: the copy is read through its
    // path. Planes the plane pool keeps are freed before a load that does not fit waits or is
    // refused (the image let go before would otherwise keep the same file's load out). A load that
    // does not fit beside the loads under way waits until one of them ends; one that does not fit
    // when no other load can end first is refused in words. (A load that can end is one whose
    // thread is not itself waiting here: a thread that holds a share must not wait for another
    // thread's load elsewhere.)
    class MemoryShare {
    public:
        MemoryShare() = default;
        ~MemoryShare() { letGo(); }
        MemoryShare(MemoryShare &&other) noexcept : _id(std::exchange(other._id, 0)) {}
        MemoryShare &operator=(MemoryShare &&other) noexcept {
            if (this != &other) {
                letGo();
                _id = std::exchange(other._id, 0);
            }
            return *this;
        }
        MemoryShare(const MemoryShare &) = delete;
        MemoryShare &operator=(const MemoryShare &) = delete;
        // Gives the share back to the account (at once; nothing when there is none).
        void letGo();

    private:
        friend class FitsFile;
        uint64_t _id = 0; // the account's number for the share; 0 for none
    };
    struct Unzipped {
        int fd = -1; // the copy; -1 when refused
        // Why not, when refused: a whole clause naming the wrapper ("the gzipped file ends before its
        // image does", "its gzip checksum does not match", "the file has 3 HDUs").
        QString refusal;
        // Where the HDU list ends early and why ("before extension 1001: ..."), or what follows the
        // last member when it is not of its form; empty when the copy holds every HDU of the file.
        QString listCut;
        // Said of an image that loads although a checksum that covers it could not be read ("its gzip
        // checksum could not be checked: ..."); empty when every one was read and held.
        QString unchecked;
        MemoryShare share; // what the load holds of the memory room, until it ends
    };
    // Refused: an image of more than `maxPlanePixels` a plane; a load that needs more than the
    // memory this process may still use (the least of the machine's free memory and its control
    // groups' room; for the image made, its address-space limit's room) less what the other loads
    // under way hold; a malformed header up to the image (said to be damage when the nearest
    // checksum over it fails: its bzip2 block's, or its gzip member's within a bound); data damaged, cut
    // short or failing a checksum (a gzip member's, a bzip2 block's or stream's) that covers any byte of the
    // image: the member or stream holding the image's last byte is unzipped on to its end, within the 4 GB of
    // data passed over (past them the image loads, said in Unzipped::unchecked); an HDU asked for
    // past the last.
    static Unzipped unzipForImage(const QString &path, int shownHdu, int64_t maxPlanePixels);
    // Bytes of the memory room the loads under way hold (for the tests).
    static int64_t memorySharesBytes();
    // What the last unzipForImage() of the calling thread did (for the tests' bounds): the bytes it
    // unzipped and the bytes of memory its copy held.
    struct UnzipCost {
        int64_t unzipped = 0, kept = 0;
    };
    static UnzipCost lastUnzipCost();
    // While `*abandoned` is set, an unzipForImage() on the calling thread stops within one read of
    // its stream and is refused, its memory let go. Null for none; returns the flag it replaces.
    static const std::atomic<bool> *abandonReadsWhen(const std::atomic<bool> *abandoned);
    // Creates a new file; fails when a file already exists at the path.
    bool createDisk(const QString &path);
    // Flushes and closes; false when the flush or close failed (the file may then be incomplete).
    bool close();
    // Closes and deletes the file (used to remove a partial write). False when deleting failed.
    bool closeAndDelete();

    bool isOpen() const { return _file != nullptr; }
    bool ok() const { return _error.status == 0; }
    const FitsError &error() const { return _error; }
    // Forgets the sticky error (for reads whose failure the caller tolerates).
    void clearError() { _error = FitsError(); }

    // ---- header of the current HDU ----
    // Number of header records, or -1.
    int headerRecordCount();
    // Record n (1-based), 80 columns less trailing blanks.
    std::optional<QString> readRecord(int n);
    // CFITSIO's keyword class (TYP_..._KEY) of a card text.
    static int keywordClass(const QByteArray &card);
    // True when the card's keyword and text hold only characters FITS allows.
    static bool isValidCard(const QByteArray &card);
    bool writeRecord(const QByteArray &card);
    bool updateKeyInteger(const char *keyword, int64_t value, const char *comment);

    // ---- HDUs ----
    // 1-based; the HDU type on success. Every header between the current HDU and the target is
    // checked before CFITSIO parses it; on a refused one the file stays at the HDU before it.
    std::optional<int> moveToHdu(int hduNumber);
    // The current HDU's 1-based number; 0 when no file is open.
    int hduNumber() const;
    bool isCompressedImage();
    // The header of a tile-compressed image as the image's own header (CFITSIO turns the table's
    // ZBITPIX, ZNAXISn ... back into BITPIX, NAXISn ...), each card less trailing blanks, END left
    // out; none on failure.
    std::optional<QStringList> compressedImageHeader();
    // Byte offsets of the current HDU: header start, data start, data end (past padding).
    bool hduAddress(int64_t *headerStart, int64_t *dataStart, int64_t *dataEnd);
    // Bytes of the file as CFITSIO sees it (after decompression of a compressed file).
    int64_t logicalFileSize() const;

    // ---- images ----
    struct ImageParams {
        int bitpix = 0;
        int naxis = 0;
        std::array<int64_t, 3> axes{0, 0, 0};
    };
    std::optional<ImageParams> imageParams();
    bool createImage(int bitpix, int naxis, const int64_t *axes);
    // Reads `count` pixels from the 1-based coordinates `first`. The tiles of a compressed image are
    // checked before its first read (see checkCompressedTiles()). With `clipOverflow`, values out of
    // the unsigned 16-bit range are clipped by CFITSIO and not reported as an error. Undefined
    // pixels read as `nullValue` for doubles.
    bool readPixelsUShort(const int64_t *first, int64_t count, uint16_t *out, bool clipOverflow);
    bool readPixelsDouble(const int64_t *first, int64_t count, double *out, double nullValue);
    bool writePixelsUShort(const int64_t *first, int64_t count, const uint16_t *pixels);

    // The CFITSIO handle (a fitsfile*) for FITSTable's cell reading, which FitsFile does not wrap.
    // Moving to another HDU must go through moveToHdu().
    void *cfitsioHandle() const { return _file; }

private:
    bool fail(int status, const char *what);
    bool failMalformed(const QString &message);
    // Checks the header that follows the current HDU: empty when CFITSIO may parse it, otherwise
    // why it must not.
    QString nextHeaderProblem();
    // CFITSIO trusts a compressed image's tile descriptors and packed bytes: a tile placed past the
    // heap is read from whatever follows, and its Rice decoder reads past a damaged tile's bytes.
    // So before the first pixel read of a compressed HDU every tile's place (count and offset in
    // the heap) is checked against the heap and the file, and every Rice tile is decoded once from
    // a padded copy. False (DamagedData, "damaged compressed image: ...") when a tile is refused.
    bool checkCompressedTiles();
    QString compressedTilesProblem();

    void *_file = nullptr; // fitsfile*, kept opaque so CFITSIO's header stays in FitsFile.cpp
    FitsError _error;
    int _tilesCheckedHdu = 0; // the HDU whose tiles passed checkCompressedTiles(); 0 for none
};
