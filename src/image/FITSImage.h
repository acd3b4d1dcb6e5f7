#pragma once
// FITSImage: the one in-memory image of Quillbarrow.
//
// Pixel layout: a plane is a contiguous, row-major array of width x height unsigned 16-bit samples,
// row 0 first. Row 0 is the first row of the FITS data (the first row a camera reads out) and is
// shown at the top of the display. An image holds one gray plane, three colour planes (red, green,
// blue, always all three together), both (after debayer()), or none.
//
// Point conventions (all in pixels):
//  - display points (value(), bahtinovImageSizeDetect()): x = column, y counted from the bottom, so
//    the pixel at (x, y) lies in row height - 1 - y;
//  - star and marker points (findStarRadius(), markers): x = column, y = height - row, so y runs from
//    1 at the bottom row to height at the top row; a marker at (x, y) is drawn centred on
//    (x + 0.5, y - 0.5);
//  - rectangles (frame(), subframe()) use the display convention: origin at the bottom left, y up.
//
// Ownership: the image owns its planes and frees them with free(). The constructors from pixel
// planes take over buffers the caller allocated with malloc() (no copy); the caller must not free
// them afterwards. gray()/red()/green()/blue() hand out the image's own arrays: callers may read
// and write through them while they hold the image, never free them.
//
// Threads: images are shared between threads as std::shared_ptr<FITSImage>. An image is built on
// one thread (often a camera worker) and then handed on; the pixel operations are not locked and
// must be applied by one thread at a time. path, header and frame are read and written under the
// image's attribute lock; the marker list has its own recursive lock. The class-wide marker and
// crosshair colours are guarded by a class-wide lock.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QByteArray;
class QPainter;
class QUrl;
struct FITSStar;

// Frees a plane allocated with malloc().
struct FITSPlaneFree {
    void operator()(uint16_t *plane) const noexcept { std::free(plane); }
};
using FITSPlane = std::unique_ptr<uint16_t, FITSPlaneFree>;

// The outcome of FITSImage::saveToReplace().
struct FITSSaveResult {
    enum class Status {
        Saved,        // the file was written completely; `path` names it
        NoPlanes,     // the image has no pixel plane: nothing was written
        NoFreeName,   // replace off and the name and its 99 numbered variants all exist
        CannotCreate, // the file (or its temporary) could not be created
        WriteFailed,  // writing cards or pixels, closing or renaming failed; nothing was left behind
    };
    Status status = Status::NoPlanes;
    QString path;  // the path actually written (the numbered one when one was chosen); empty on failure
    QString error; // on failure: what failed, in which folder, and the system's cause ("No space left
                   // on device"), or CFITSIO's message when the system gave none
    QStringList
        skippedCards; // header cards left out because they are not valid FITS (non-ASCII, bad keyword)

    bool ok() const { return status == Status::Saved; }
    explicit operator bool() const { return ok(); }
};

class FITSImage {
public:
    // Codes of the HDU type table (CFITSIO's numbering).
    enum HduType : int32_t { ImageHdu = 0, AsciiTableHdu = 1, BinaryTableHdu = 2 };
    // Colour filter masks of a raw colour frame.
    enum MaskType : int32_t { MaskNone = -1, MaskRGGB = 0, MaskCMYG = 1 };

    // Largest number of pixels per plane accepted from a file or a constructor (2^28, 512 MiB a
    // plane); larger sizes are refused as malformed.
    static constexpr int64_t maxPixels = int64_t(1) << 28;

    // ---- construction ------------------------------------------------------------------------
    // An empty image: no planes, empty header and markers, mask type and bayer offsets -1, colour
    // gains 1.0, everything else 0. Same as init().
    FITSImage();
    ~FITSImage();
    FITSImage(const FITSImage &) = delete;
    FITSImage &operator=(const FITSImage &) = delete;

    static std::shared_ptr<FITSImage> init();
    // Gray image over `gray` (width x height samples from malloc(), taken over; freed by the image,
    // also when the image is refused). Statistics computed. A null plane or a non-positive or
    // oversized width/height gives an image with the given size clamped to 0 and no planes.
    static std::shared_ptr<FITSImage> initWithPixelsWidthHeightGray(int32_t width, int32_t height,
                                                                    uint16_t *gray);
    // Colour image over three planes from malloc() (taken over, as above). All three or none.
    static std::shared_ptr<FITSImage> initWithPixelsWidthHeightRedGreenBlue(int32_t width, int32_t height,
                                                                            uint16_t *red, uint16_t *green,
                                                                            uint16_t *blue);
    // Colour image from encoded bitmap data (any format QImage decodes; 8-bit channels become
    // value x 256, 16-bit channels are taken as they are). Undecodable data: a 0 x 0 image.
    static std::shared_ptr<FITSImage> initWithData(const QByteArray &data);
    // Colour image from an image file (local URL); nullptr when it holds no bitmap.
    static std::shared_ptr<FITSImage> initWithURL(const QUrl &url);
    // FITS file, optionally naming an HDU with a trailing "[n]" (0 = primary). nullptr when the
    // file cannot be opened or its image cannot be read whole. The path is UTF-8 and opened as a
    // plain disk file: "(", "[" or "!" inside the name have no special meaning. Why a file was
    // refused is logged as one sentence naming the file ("Cannot open F: the bzip2 file ends before
    // its image does"); when `why` is not null it receives that sentence too, for the screen.
    static std::shared_ptr<FITSImage> initWithPath(const QString &path, QString *why = nullptr);
    // As initWithPath(); `hdu` selects the HDU when the path carries no "[n]" suffix. With HDU 0
    // the HDU type table lists every HDU of the file; otherwise it holds one entry, ImageHdu.
    static std::shared_ptr<FITSImage> initWithPathHdu(const QString &path, int32_t hdu,
                                                      QString *why = nullptr);
    // While one lives, reads of FITS files on the thread that made it give up once `abandoned` is
    // set, for a reader whose file nobody wants any more: a gzip or bzip2 file stops unzipping
    // within one read of its stream, is refused ("its reading was given up for another file") and
    // lets its memory go.
    class AbandonedWhen {
    public:
        explicit AbandonedWhen(const std::atomic<bool> &abandoned);
        ~AbandonedWhen();
        AbandonedWhen(const AbandonedWhen &) = delete;
        AbandonedWhen &operator=(const AbandonedWhen &) = delete;

    private:
        const std::atomic<bool> *_previous;
    };
    // Gray sum (clamped to 65535) or mean (average true) of gray images of the first image's size.
    // Images of another size or without a gray plane are skipped. nullptr for an empty list.
    static std::shared_ptr<FITSImage>
    initWithImagesAverage(const std::vector<std::shared_ptr<FITSImage>> &images, bool average);

    // ---- properties --------------------------------------------------------------------------
    QString path() const;       // file the image was read from; empty for images built in memory
    QStringList header() const; // the header card texts, in file order (80 columns less trailing blanks)
    double width() const { return _width; }
    double height() const { return _height; }
    int32_t pixelsWide() const { return _width; }
    int32_t pixelsHigh() const { return _height; }
    double depth() const { return _depth; } // BITPIX of the file (3 x BITPIX for a cube); 0 in memory
    uint16_t *gray() const { return _gray.get(); }
    uint16_t *red() const { return _red.get(); }
    uint16_t *green() const { return _green.get(); }
    uint16_t *blue() const { return _blue.get(); }
    bool hasGray() const { return _gray != nullptr; }
    bool hasColour() const { return _red && _green && _blue; }
    bool hasPlanes() const { return hasGray() || hasColour(); }
    double min() const { return _min; }
    double max() const { return _max; }
    double average() const { return _average; }
    double autoBlack() const { return _autoBlack; }
    double autoWhite() const { return _autoWhite; }
    int32_t hduCount() const { return int32_t(_hduTypes.size()); }
    const std::vector<int32_t> &hduTypes() const { return _hduTypes; }

    double bayerRed() const { return _bayerRed; }
    double bayerGreen() const { return _bayerGreen; }
    double bayerBlue() const { return _bayerBlue; }
    void setBayerRed(double gain) { _bayerRed = gain; }
    void setBayerGreen(double gain) { _bayerGreen = gain; }
    void setBayerBlue(double gain) { _bayerBlue = gain; }
    int32_t maskType() const { return _maskType; }
    void setMaskType(int32_t maskType) { _maskType = maskType; }
    // Column / row (0 or 1) of the first red site; -1 not set. Any other value is taken modulo 2
    // (so a stored 3 means 1 and -2 means 0); -1 keeps its meaning.
    int32_t bayerOffsetX() const { return _bayerOffsetX; }
    int32_t bayerOffsetY() const { return _bayerOffsetY; }
    void setBayerOffsetX(int32_t offset) { _bayerOffsetX = normalizedBayerOffset(offset); }
    void setBayerOffsetY(int32_t offset) { _bayerOffsetY = normalizedBayerOffset(offset); }
    static int32_t normalizedBayerOffset(int64_t offset);
    // Display stretch limits in sample units, set by the image window (black may exceed white).
    double black() const { return _black; }
    double white() const { return _white; }
    void setBlack(double black) { _black = black; }
    void setWhite(double white) { _white = white; }
    bool crosshair() const { return _crosshair; }
    void setCrosshair(bool crosshair) { _crosshair = crosshair; }
    // Subframe rectangle in full-frame pixels, display convention. With width and height above 0 it
    // is outlined by imageScaledBy() and locates this frame inside a larger dark frame.
    QRectF frame() const;
    void setFrame(const QRectF &frame);
    double scrollX() const { return _scrollX; }
    double scrollY() const { return _scrollY; }

    // ---- header cards ------------------------------------------------------------------------
    // Cards are texts of at most 80 columns: keyword in columns 1-8, "= " in 9-10, value from
    // column 11, " / comment" after it. The writer lays them out in 80-column records.
    void setHeader(const QStringList &cards);
    void clearHeader();
    void appendHeaderCard(const QString &card);
    void appendHeaderCards(const QStringList &cards);
    // The first card whose text begins with `keyword` (a plain prefix test), if any.
    std::optional<QString> headerCard(const QString &keyword) const;
    // Number at column 11 of the first card that begins with `key`; 0 when missing or not a number.
    double headerValue(const QString &key) const;
    double exposure() const;          // "EXPOSURE", seconds
    double pixelWidth() const;        // "XPIXSZ", else "PIXSIZE1", micrometres
    double pixelHeight() const;       // "YPIXSZ", else "PIXSIZE2", micrometres
    double horiznotalBinning() const; // "XBINNING"
    double verticalBinning() const;   // "YBINNING"
    double focalLength() const;       // "FOCALLEN", millimetres
    double aperture() const;          // "APERTURE", millimetres
    // Binned pixel size times focal ratio (micrometres); 0 when a value is missing.
    double criticalFocusZone() const;

    // ---- writing -----------------------------------------------------------------------------
    // Writes the image as a FITS file of unsigned 16-bit samples (BITPIX 16, BZERO 32768, BSCALE 1),
    // NAXIS 2 for a gray image, NAXIS 3 with NAXIS3 = 3 for a colour one, with the header cards and
    // the bayer offset cards. Existing file: with `replace` it is replaced atomically (written under
    // a temporary name in the same folder and renamed over it, so a failed save keeps it); without,
    // the first free name "<base>-NNN.fits" (NNN = 001..099) is used. A failed save leaves no file.
    FITSSaveResult saveToReplace(const QString &path, bool replace);
    // The name saveToReplace(path, false) writes to: `path` itself when no file has it, else the
    // first free "<path without extension>-NNN.fits" (NNN = 001..099); none when all are taken.
    static std::optional<QString> firstFreeName(const QString &path);

    // Whether a keyword the observer typed may head a card of a frame: Empty (blanks only),
    // Malformed (not 1 to 8 of A-Z, 0-9, "-", "_"), Reserved (a keyword the file's own layout
    // owns: SIMPLE, BITPIX, NAXISn, EXTEND, BZERO, BSCALE, BLANK, END, XTENSION, PCOUNT, GCOUNT,
    // GROUPS, CONTINUE, HISTORY), or None. Blanks around the keyword are ignored.
    enum class KeywordFault { None, Empty, Malformed, Reserved };
    static KeywordFault keywordFault(const QString &keyword);

    // ---- statistics and rendering ------------------------------------------------------------
    // Computes min, max, average, autoBlack, autoWhite and the histogram picture (every third pixel).
    void histogram();
    // 143 x 70 histogram picture; a null QImage for an image without planes.
    QImage histogramImage() const { return _histogramImage; }
    // Binned median of the gray (else red) plane; -1 without plane or estimate.
    double median() const;
    // The frame stretched from black to white as an 8-bit RGB picture (gray 65535 shown pure red).
    // The picture owns its pixels: later calls or the image's destruction do not change it.
    // A null QImage without planes.
    QImage image();
    // The picture scaled by `factor`, with markers, subframe outline and crosshair; null without planes.
    QImage imageScaledBy(double factor);
    // "[x, y] = v" (gray) or "[x, y] = r:g:b" (colour) for a display point; empty outside the image.
    QString value(const QPointF &point) const;
    // Marker points (star convention).
    void clearMarkers();
    void setMarker(const QPointF &point);
    void addMarker(const QPointF &point);
    std::vector<QPointF> markers() const;
    // Class-wide drawing settings (marker size in picture units, 10.0 until set).
    static void setMarkerColorSize(const QColor &color, double size);
    static void setCrosshairColor(const QColor &color);
    // What a scaled picture shows over the frame.
    struct Overlays {
        std::vector<QPointF> markers; // star convention
        QColor markerColor;
        double markerSize = 10.0; // arm length in picture points
        QRectF frame;             // display convention; drawn only when not empty
        bool crosshair = false;
        QColor crosshairColor;
    };
    // Draws `overlays` over a picture of `width` x `height` points made at `scale` points per pixel,
    // `painter` standing at the picture's top-left corner (its state is kept). Also used by pictures
    // the image window caches, so both show the overlays alike.
    static void drawOverlays(QPainter &painter, double width, double height, double scale,
                             const Overlays &overlays);

    // Maps a sample onto a scale: round((value - base) / step) in single precision, the most
    // negative int32 when that is not a finite number in range. Used by histogram, stretch, stars.
    static int32_t scaledOffset(int32_t value, double base, float step);

    // ---- pixel operations --------------------------------------------------------------------
    // Subtracts a dark of the same size, or a larger dark whose frame() is this image's subframe;
    // a dark value above the sample gives 0. Gray only; any other dark is ignored (returns false).
    bool substractDarkFrame(const FITSImage &dark);
    void flipVertical();
    void flipHorizontal();
    void rotateRight(); // quarter turn clockwise as displayed; width and height exchanged
    void rotateLeft();  // quarter turn counter-clockwise as displayed
    // Cyclic shift of the whole plane sequence: +x moves content toward column 0, +y down.
    void scrollXY(double x, double y);
    // Keeps only `rect` (display convention), clipped to the image; an empty intersection leaves
    // the image unchanged and returns false. Statistics recomputed.
    bool subframe(const QRectF &rect);
    void deinterlace();
    void randomNoise(bool replace);
    // Gaussian blur (sigma in pixels) by three box blurs; radii are limited to what the image allows.
    void blur(int32_t sigma);
    void blur2(int32_t passes); // repeated 3 x 3 mean, gray only

    // Building blocks of blur(), public for tests. Planes are width x height samples.
    static std::array<int32_t, 3> gaussianBoxSizes(int32_t sigma);
    // Box blur of radius r along rows then columns; the result is in dst, src is used as scratch.
    // Beyond the edges the edge sample stands in (the "nearest" mode).
    static void boxBlur(uint16_t *src, uint16_t *dst, int32_t width, int32_t height, int32_t radius);
    static void gaussianBlurPlane(uint16_t *src, uint16_t *dst, int32_t width, int32_t height, int32_t sigma);

    // ---- colour ------------------------------------------------------------------------------
    // Rebuilds red, green and blue from the gray plane by maskType, the bayer offsets and the gains.
    void debayer();

    // --- stars and focus: declared and defined in FITSImageStars.cpp / FITSImageBahtinov.cpp ---
    // Stars use star-convention points (see top) and measure the gray plane, else the red plane.
    // Every measurement looks at the 9 x 9 box around a whole-pixel centre and never reads outside
    // the image: a box that would leave it is not measured.

    // The best star-like spot near `point` by a 9 x 9 ring-shaped matched filter over the centres
    // from max(x - r, r) up to, not including, min(x + r, width - r) (y likewise), narrowed to the
    // centres whose box lies inside the image (so any radius is safe). A blank area scores 0; the
    // first centre of the highest score above 50 becomes a star with that score as its `fit`.
    // std::nullopt when no score exceeds 50 or the image has no gray or red plane.
    std::optional<FITSStar> findStarRadius(const QPointF &point, int32_t radius);
    // findStarRadius() on a grid of cells of 2r + 1 pixels; the marker list is replaced by the
    // points of the stars found. A negative radius finds nothing.
    std::vector<FITSStar> findStarsWithRadius(int32_t radius);
    // Moves x and y to the background-subtracted centroid of the box around the rounded position
    // and sets `total`. A box outside the image changes nothing; a flat box sets `total` 0 only.
    void updatePosition(FITSStar &star);
    // As updatePosition(), then fits an elliptical Gaussian (sx >= sy > 0, pixels; theta radians)
    // and sets hfd (half-flux radius, pixels), peak and background (raw samples). A box outside
    // the image sets sx and sy to 0 and nothing else; a flat box zeroes total, background, peak,
    // theta, sy and sx.
    void updatePSF(FITSStar &star);

    // The (2r + 1)-pixel square around `point` (display convention; r clamped to 0 ... 150) as an
    // 8-bit gray RGB picture stretched from black to white, levels below 50 set to 0, black outside
    // the image. The picture owns its pixels. With `detect` the focus error is measured and the
    // spikes drawn into it (error()); without, focusError() becomes 0. Null without planes.
    QImage bahtinovImageSizeDetect(const QPointF &point, int32_t radius, bool detect);
    // Finds the main and the two side spikes in `crop` (a picture made by the last
    // bahtinovImageSizeDetect()) by line integrals, stores the focus error and draws the spikes
    // (main green when within the critical focus zone, else orange; sides blue). Returns false,
    // stores NaN and draws nothing when a spike is missing or the side spikes do not cross.
    bool error(QImage &crop);
    // Last measured focus error: micrometres when the header gives a critical focus zone, else crop
    // pixels; 0 after a crop without detection; NaN when the last detection gave no measurement.
    double focusError() const { return _focusError; }

    // Sum of bilinear samples of the red channel of `crop` along the line (x0, y0) -> (x1, y1)
    // (crop pixels, y down), leaving out its middle third; public for tests.
    static double lineIntegral(const QImage &crop, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

private:
    int32_t _bahtinovRadius = 0;
    double _focusError = 0;
    // --- end stars and focus ---

private:
    friend class FITSImageReader;
    friend class FITSImageWriter;

    // Replaces planes (the old ones are freed).
    void setGrayPlane(FITSPlane plane) { _gray = std::move(plane); }
    void setColourPlanes(FITSPlane red, FITSPlane green, FITSPlane blue);
    void clearColourPlanes();
    int64_t pixelCount() const { return int64_t(_width) * int64_t(_height); }
    // Applies `op` to the gray plane and, when all three are present, to each colour plane.
    template <typename Op> void forEachPlane(Op op);
    // A quarter turn: width and height exchanged, new[i][j] = old plane's sample at index
    // `source(i, j)` (i < old width, j < old height). Nothing without planes.
    template <typename Source> void turnQuarter(Source source);

    int32_t _width = 0;
    int32_t _height = 0;
    QImage _rgb;            // display picture, reused while no caller holds a copy of it
    QImage _histogramImage; // 143 x 70, null without planes
    mutable std::recursive_mutex _markersLock;
    std::vector<QPointF> _markers; // star convention
    double _scrollX = 0;
    double _scrollY = 0;
    bool _crosshair = false;
    int32_t _maskType = MaskNone;
    int32_t _bayerOffsetX = -1;
    int32_t _bayerOffsetY = -1;
    mutable std::mutex _attrLock; // guards _path, _header, _frame
    QString _path;
    QStringList _header;
    double _depth = 0;
    FITSPlane _gray;
    FITSPlane _red;
    FITSPlane _green;
    FITSPlane _blue;
    double _min = 0;
    double _max = 0;
    double _average = 0;
    double _autoBlack = 0;
    double _autoWhite = 0;
    double _bayerRed = 1.0;
    double _bayerGreen = 1.0;
    double _bayerBlue = 1.0;
    double _black = 0;
    double _white = 0;
    std::vector<int32_t> _hduTypes;
    QRectF _frame;
};
