// Pixel operations of FITSImage: dark subtraction, flips and turns, shift, subframe, interlace
// correction, noise and blur.

#include "image/FITSImage.h"

#include "image/FITSImageLog.h"

#include "Common/QKParallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

FITSPlane newPlane(int64_t pixels) {
    if (pixels <= 0 || pixels > FITSImage::maxPixels)
        return nullptr;
    return FITSPlane(static_cast<uint16_t *>(std::malloc(size_t(pixels) * sizeof(uint16_t))));
}

// The rounded mean of a box: floor(acc x k + 0.5) with k = 1 / (2r + 1). The value is never
// negative, so the conversion's truncation is the floor, and it never exceeds 65535.5.
inline uint16_t roundedMean(double acc, double k) {
    return uint16_t(int32_t(acc * k + 0.5));
}

#if defined(__SSE2__)
// roundedMean() of four 32-bit sums, in the same double arithmetic, as four 32-bit values.
inline __m128i roundedMeans4(__m128i sums, __m128d k) {
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d low = _mm_cvtepi32_pd(sums);
    const __m128d high = _mm_cvtepi32_pd(_mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(low, k), half)),
                              _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(high, k), half)));
}

// Eight values of 0 ... 65535 held in two vectors of 32-bit lanes, as eight 16-bit samples.
inline __m128i samples8(__m128i low, __m128i high) {
    // The signed saturating pack keeps values shifted into the signed range; the shift is undone
    // by flipping the top bit.
    const __m128i bias = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias)),
                         _mm_set1_epi16(int16_t(-32768)));
}

// Running sums of a row for the steps j ... j + 3 of the middle of boxRow(), as four 32-bit lanes:
// the lane before them (broadcast in `carry`) plus the running total of the four differences.
inline __m128i runningSums4(const uint16_t *line, int64_t j, int64_t r, __m128i carry) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i adding =
        _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(line + j + r)), zero);
    const __m128i dropping =
        _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(line + j - r - 1)), zero);
    __m128i d = _mm_sub_epi32(adding, dropping);
    d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
    return _mm_add_epi32(d, carry);
}

// The rounded means of eight 32-bit sums (two vectors of four) as eight samples, two doubles at a
// time (every x86-64 processor has them).
struct MeansTwoWide {
    double k;
    __m128i operator()(__m128i low, __m128i high) const {
        const __m128d vk = _mm_set1_pd(k);
        return samples8(roundedMeans4(low, vk), roundedMeans4(high, vk));
    }
};

// The same four doubles at a time, for processors with AVX2: the conversions are most of a box's
// work. The arithmetic is the same (a multiplication, then an addition: no fused multiply-add),
// so both give the same samples.
struct MeansFourWide {
    double k;
    [[gnu::target("avx2")]] __m128i operator()(__m128i low, __m128i high) const {
        const __m256d vk = _mm256_set1_pd(k), half = _mm256_set1_pd(0.5);
        const __m128i a =
            _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(low), vk), half));
        const __m128i b =
            _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(high), vk), half));
        return _mm_packus_epi32(a, b);
    }
};

// Column steps (see columnStep()) eight at a time while eight remain; returns how many were done.
template <typename Means>
[[gnu::always_inline]] inline int64_t columnSteps8(int32_t *acc, const uint16_t *in, const uint16_t *out,
                                                   uint16_t *target, int64_t count, Means means) {
    const __m128i zero = _mm_setzero_si128();
    int64_t x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m128i adding = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
        const __m128i dropping = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + x));
        __m128i *sums = reinterpret_cast<__m128i *>(acc + x);
        const __m128i low =
            _mm_add_epi32(_mm_loadu_si128(sums), _mm_sub_epi32(_mm_unpacklo_epi16(adding, zero),
                                                               _mm_unpacklo_epi16(dropping, zero)));
        const __m128i high =
            _mm_add_epi32(_mm_loadu_si128(sums + 1), _mm_sub_epi32(_mm_unpackhi_epi16(adding, zero),
                                                                   _mm_unpackhi_epi16(dropping, zero)));
        _mm_storeu_si128(sums, low);
        _mm_storeu_si128(sums + 1, high);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(target + x), means(low, high));
    }
    return x;
}

// Row steps j ... of the middle of boxRow() eight at a time while eight remain before endInner,
// the running sums by a prefix sum inside the vector; returns the next step, `acc` its sum.
template <typename Means>
[[gnu::always_inline]] inline int64_t rowSteps8(const uint16_t *line, uint16_t *out, int64_t j,
                                                int64_t endInner, int64_t r, int32_t &acc, Means means) {
    __m128i carry = _mm_set1_epi32(acc);
    for (; j + 8 <= endInner; j += 8) {
        const __m128i low = runningSums4(line, j, r, carry);
        const __m128i high = runningSums4(line, j + 4, r, _mm_shuffle_epi32(low, _MM_SHUFFLE(3, 3, 3, 3)));
        carry = _mm_shuffle_epi32(high, _MM_SHUFFLE(3, 3, 3, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), means(low, high));
    }
    acc = _mm_cvtsi128_si32(carry);
    return j;
}

int64_t columnSteps8TwoWide(int32_t *acc, const uint16_t *in, const uint16_t *out, uint16_t *target,
                            int64_t count, double k) {
    return columnSteps8(acc, in, out, target, count, MeansTwoWide{k});
}
[[gnu::target("avx2")]] int64_t columnSteps8FourWide(int32_t *acc, const uint16_t *in, const uint16_t *out,
                                                     uint16_t *target, int64_t count, double k) {
    return columnSteps8(acc, in, out, target, count, MeansFourWide{k});
}
int64_t rowSteps8TwoWide(const uint16_t *line, uint16_t *out, int64_t j, int64_t endInner, int64_t r,
                         int32_t &acc, double k) {
    return rowSteps8(line, out, j, endInner, r, acc, MeansTwoWide{k});
}
[[gnu::target("avx2")]] int64_t rowSteps8FourWide(const uint16_t *line, uint16_t *out, int64_t j,
                                                  int64_t endInner, int64_t r, int32_t &acc, double k) {
    return rowSteps8(line, out, j, endInner, r, acc, MeansFourWide{k});
}

// Whether this processor runs AVX2; asked once.
bool hasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

// One step down the columns: acc[x] += in[x] - out[x], target[x] = roundedMean(acc[x], k).
template <typename Acc>
void columnStep(Acc *acc, const uint16_t *in, const uint16_t *out, uint16_t *target, int64_t count,
                double k) {
    int64_t x = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Acc, int32_t>) {
        x = hasAvx2() ? columnSteps8FourWide(acc, in, out, target, count, k)
                      : columnSteps8TwoWide(acc, in, out, target, count, k);
    }
#endif
    for (; x < count; ++x) {
        acc[x] += Acc(in[x]) - Acc(out[x]);
        target[x] = roundedMean(double(acc[x]), k);
    }
}

// Sum of the 2r + 1 samples of a box before its first step: positions -r - 1 ... r - 1 of a line
// of `count` samples, those beyond the ends counted as the end samples (the "nearest" mode).
template <typename Acc, typename At> Acc initialBoxSum(int64_t count, int64_t r, At at) {
    Acc acc = Acc(r + 1) * Acc(at(0)); // positions -r - 1 ... -1
    const int64_t inside = std::min(r, count);
    for (int64_t i = 0; i < inside; ++i)
        acc += Acc(at(i));
    if (r > count)
        acc += Acc(r - count) * Acc(at(count - 1));
    return acc;
}

// Running-sum box of radius r along one row of `count` samples, from `line` into `out`. Only the
// steps within r of an end need the end samples, so the middle runs without index clamping.
template <typename Acc> void boxRow(const uint16_t *line, uint16_t *out, int64_t count, int64_t r, double k) {
    auto at = [&](int64_t i) -> Acc { return line[std::clamp<int64_t>(i, 0, count - 1)]; };
    Acc acc = initialBoxSum<Acc>(count, r, at);
    // Step j adds position j + r and drops j - r - 1; both lie inside for j in [r + 1, count - r).
    const int64_t firstInner = std::min(count, r + 1);
    const int64_t endInner = std::max(firstInner, count - r);
    int64_t j = 0;
    for (; j < firstInner; ++j) {
        acc += at(j + r) - at(j - r - 1);
        out[j] = roundedMean(double(acc), k);
    }
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Acc, int32_t>) {
        j = hasAvx2() ? rowSteps8FourWide(line, out, j, endInner, r, acc, k)
                      : rowSteps8TwoWide(line, out, j, endInner, r, acc, k);
    }
#endif
    for (; j < endInner; ++j) {
        acc += Acc(line[j + r]) - Acc(line[j - r - 1]);
        out[j] = roundedMean(double(acc), k);
    }
    for (; j < count; ++j) {
        acc += at(j + r) - at(j - r - 1);
        out[j] = roundedMean(double(acc), k);
    }
}

// One box of radius r along the rows, then down the columns, producing the result one row at a
// time in order. The columns keep one accumulator each and advance a whole row at a time, so
// memory is read in order (a walk down one column would miss the cache on every sample). Input rows
// are pulled from `input` in order, each exactly once, and blurred along the row into a ring of the
// 2r + 2 rows the column step can still use: a frame never goes through memory between the passes,
// and boxes can be chained row by row. A stage may start at any output row, so a band of rows can
// be blurred on its own: the sums are integers, so a band's rows equal the whole frame's.
template <typename Acc> class BoxStage {
public:
    // The first output row is `firstRow`; input(i) returns input row i, called with
    // i = inputBegin(firstRow, r), then i + 1, ..., and its row is read before the next call.
    BoxStage(int64_t width, int64_t height, int64_t r, int64_t firstRow,
             std::function<const uint16_t *(int64_t)> input)
        : _width(width), _height(height), _r(r), _k(1.0 / (2.0 * double(r) + 1.0)),
          _ringRows(std::min(2 * r + 2, height)), _ring(static_cast<size_t>(_ringRows * width)),
          _acc(static_cast<size_t>(width)), _input(std::move(input)), _ready(inputBegin(firstRow, r)),
          _produced(firstRow), _firstRow(firstRow) {}

    // The input rows a stage needs for output rows firstRow ... endRow - 1 of a frame of `height`
    // rows: [inputBegin, inputEnd).
    static int64_t inputBegin(int64_t firstRow, int64_t r) { return std::max<int64_t>(0, firstRow - r - 1); }
    static int64_t inputEnd(int64_t endRow, int64_t r, int64_t height) {
        return std::min(height, endRow + r);
    }

    // Writes the next output row (firstRow, firstRow + 1, ...) into `target`.
    void next(uint16_t *target) {
        const int64_t j = _produced++;
        const int64_t width = _width, r = _r;
        Acc *a = _acc.data();
        if (j == _firstRow) {
            // Rows j - r - 1 ... j + r - 1, those beyond the frame replaced by the edge rows.
            std::fill(_acc.begin(), _acc.end(), Acc(0));
            for (int64_t i = j - r - 1; i <= j + r - 1; ++i) {
                const uint16_t *row = rowAt(i);
                for (int64_t x = 0; x < width; ++x)
                    a[x] += row[x];
            }
        }
        const uint16_t *in = rowAt(j + r);
        const uint16_t *out = rowAt(j - r - 1); // still in the ring: 2r + 2 rows are kept
        columnStep(a, in, out, target, width, _k);
    }

private:
    // Row i (clamped into the frame), blurred along the row.
    const uint16_t *rowAt(int64_t i) {
        i = std::clamp<int64_t>(i, 0, _height - 1);
        for (; _ready <= i; ++_ready)
            boxRow<Acc>(_input(_ready), slot(_ready), _width, _r, _k);
        return slot(i);
    }
    uint16_t *slot(int64_t i) { return _ring.data() + (i % _ringRows) * _width; }

    int64_t _width, _height, _r;
    double _k;
    int64_t _ringRows;
    std::vector<uint16_t> _ring;
    std::vector<Acc> _acc;
    std::function<const uint16_t *(int64_t)> _input;
    int64_t _ready;    // input rows up to _ready - 1 are in the ring
    int64_t _produced; // next output row
    int64_t _firstRow;
};

// Boxes of the given radii applied one after the other to output rows firstRow ... endRow - 1,
// streamed row by row: the input rows are read once and the output written once. input(i) gives
// input row i; output row j is written only after every stage has taken in the input rows up to j
// (each stage reads r rows ahead), so the output may overwrite the input rows of this band.
template <typename Acc>
void boxChainRows(const std::function<const uint16_t *(int64_t)> &input, uint16_t *dst, int64_t width,
                  int64_t height, const std::vector<int64_t> &radii, int64_t firstRow, int64_t endRow) {
    // Each stage's first output row is the first input row the next stage needs.
    std::vector<int64_t> firstRows(radii.size());
    int64_t first = firstRow;
    for (size_t s = radii.size(); s-- > 0;) {
        firstRows[s] = first;
        first = BoxStage<Acc>::inputBegin(first, radii[s]);
    }
    std::vector<std::unique_ptr<BoxStage<Acc>>> stages;
    std::vector<std::vector<uint16_t>> rows(radii.size()); // output row of each stage but the last
    for (size_t s = 0; s < radii.size(); ++s) {
        std::function<const uint16_t *(int64_t)> stageInput;
        if (s == 0) {
            stageInput = input;
        } else {
            rows[s - 1].resize(static_cast<size_t>(width));
            stageInput = [&stages, &rows, s](int64_t) {
                stages[s - 1]->next(rows[s - 1].data());
                return static_cast<const uint16_t *>(rows[s - 1].data());
            };
        }
        stages.push_back(
            std::make_unique<BoxStage<Acc>>(width, height, radii[s], firstRows[s], std::move(stageInput)));
    }
    for (int64_t j = firstRow; j < endRow; ++j)
        stages.back()->next(dst + j * width);
}

// The boxes from src into dst (src may be dst), in bands of rows on all cores. A band reads input
// rows beyond its ends (the boxes' reach); when the blur works in place those rows belong to the
// neighbouring bands, so every band first copies them aside, and only then do the bands write.
template <typename Acc>
void boxChain(const uint16_t *src, uint16_t *dst, int64_t width, int64_t height,
              const std::vector<int64_t> &radii) {
    // Input rows a band reads above its first and below its last row.
    int64_t reach = 0;
    for (const int64_t r : radii)
        reach += r + 1;
    // Bands several times taller than the reach, so the rows read twice stay few.
    const int64_t bands =
        std::clamp<int64_t>(height / std::max<int64_t>(8 * reach, 64), 1, QKParallel::threadCount());
    auto inputRange = [&](int64_t firstRow, int64_t endRow) {
        int64_t begin = firstRow, end = endRow;
        for (size_t s = radii.size(); s-- > 0;) {
            begin = BoxStage<Acc>::inputBegin(begin, radii[s]);
            end = BoxStage<Acc>::inputEnd(end, radii[s], height);
        }
        return std::pair{begin, end};
    };
    const bool inPlace = src == dst && bands > 1;
    struct Margins {
        int64_t aboveBegin = 0;
        std::vector<uint16_t> above, below; // copies of the input rows outside the band
    };
    std::vector<Margins> margins(static_cast<size_t>(bands));
    if (inPlace) {
        QKParallel::forEachPiece(height, bands, [&](int64_t band, int64_t firstRow, int64_t endRow) {
            const auto [begin, end] = inputRange(firstRow, endRow);
            Margins &m = margins[size_t(band)];
            m.aboveBegin = begin;
            m.above.assign(src + begin * width, src + firstRow * width);
            m.below.assign(src + endRow * width, src + end * width);
        });
    }
    QKParallel::forEachPiece(height, bands, [&](int64_t band, int64_t firstRow, int64_t endRow) {
        const Margins &m = margins[size_t(band)];
        const std::function<const uint16_t *(int64_t)> input = [&](int64_t i) -> const uint16_t * {
            if (!inPlace || (i >= firstRow && i < endRow))
                return src + i * width;
            if (i < firstRow)
                return m.above.data() + (i - m.aboveBegin) * width;
            return m.below.data() + (i - endRow) * width;
        };
        boxChainRows<Acc>(input, dst, width, height, radii, firstRow, endRow);
    });
}

// A box of 2r + 1 samples of at most 65535 each fits a 32-bit sum up to this radius.
constexpr int64_t maxRadius32 = (int64_t(std::numeric_limits<int32_t>::max()) / 65535 - 1) / 2;

// Largest sigma accepted by blur(): beyond it the box sizes would overflow 32-bit arithmetic.
constexpr int32_t maxSigma = 4096;

// One random number in [0, 1] per call, from a generator of the calling thread.
double randomUnit() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return double(generator() % 2147483648u) / 2147483647.0;
}

} // namespace

template <typename Op> void FITSImage::forEachPlane(Op op) {
    if (_gray)
        op(_gray);
    if (hasColour()) {
        op(_red);
        op(_green);
        op(_blue);
    }
}

bool FITSImage::substractDarkFrame(const FITSImage &dark) {
    if (!_gray || !dark._gray || &dark == this)
        return false;
    const int64_t n = pixelCount();
    uint16_t *light = _gray.get();
    const uint16_t *darkPixels = dark._gray.get();
    // A dark above the light means no signal there: 0. Keeping the light sample instead would leave
    // the dark current in exactly those pixels (a light of 119 under a dark of 120 would stay 119
    // while one of 121 became 1) and keep hot pixels hot.
    auto subtract = [](uint16_t &l, uint16_t d) { l = l >= d ? uint16_t(l - d) : 0; };
    if (dark._width == _width && dark._height == _height) {
        for (int64_t i = 0; i < n; ++i)
            subtract(light[i], darkPixels[i]);
        return true;
    }
    // This frame may be the dark's subframe `frame` (display convention, origin at the bottom).
    const QRectF sub = dark.frame();
    if (!(sub.width() == _width && sub.height() == _height) || !std::isfinite(sub.x()) ||
        !std::isfinite(sub.y()))
        return false;
    const double row0 = std::trunc(dark._height - sub.y() - sub.height());
    const double column0 = std::trunc(sub.x());
    if (row0 < 0 || column0 < 0 || row0 + _height > dark._height || column0 + _width > dark._width) {
        qCWarning(qbImage) << "Dark frame subframe lies outside the dark; not subtracted";
        return false;
    }
    for (int32_t j = 0; j < _height; ++j) {
        const uint16_t *darkRow = darkPixels + (int64_t(row0) + j) * dark._width + int64_t(column0);
        uint16_t *lightRow = light + int64_t(j) * _width;
        for (int32_t i = 0; i < _width; ++i)
            subtract(lightRow[i], darkRow[i]);
    }
    return true;
}

void FITSImage::flipVertical() {
    const int32_t w = _width, h = _height;
    forEachPlane([&](FITSPlane &plane) {
        FITSPlane out = newPlane(pixelCount());
        if (!out)
            return;
        for (int32_t i = 0; i < h; ++i)
            std::memcpy(out.get() + int64_t(i) * w, plane.get() + int64_t(h - 1 - i) * w, size_t(w) * 2);
        plane = std::move(out);
    });
}

void FITSImage::flipHorizontal() {
    const int32_t w = _width, h = _height;
    forEachPlane([&](FITSPlane &plane) {
        FITSPlane out = newPlane(pixelCount());
        if (!out)
            return;
        for (int32_t i = 0; i < h; ++i) {
            const uint16_t *src = plane.get() + int64_t(i) * w;
            std::reverse_copy(src, src + w, out.get() + int64_t(i) * w);
        }
        plane = std::move(out);
    });
}

template <typename Source> void FITSImage::turnQuarter(Source source) {
    const int32_t w = _width, h = _height;
    if (!hasPlanes())
        return;
    forEachPlane([&](FITSPlane &plane) {
        FITSPlane out = newPlane(pixelCount());
        if (!out)
            return;
        for (int32_t i = 0; i < w; ++i)
            for (int32_t j = 0; j < h; ++j)
                out.get()[int64_t(i) * h + j] = plane.get()[source(i, j)];
        plane = std::move(out);
    });
    std::swap(_width, _height);
}

void FITSImage::rotateRight() {
    const int32_t w = _width, h = _height;
    // new[i][j] = old[h - 1 - j][i].
    turnQuarter([w, h](int32_t i, int32_t j) { return int64_t(h - 1 - j) * w + i; });
}

void FITSImage::rotateLeft() {
    const int32_t w = _width;
    // new[i][j] = old[j][w - 1 - i].
    turnQuarter([w](int32_t i, int32_t j) { return int64_t(j) * w + (w - 1 - i); });
}

void FITSImage::scrollXY(double x, double y) {
    _scrollX = x;
    _scrollY = y;
    const int64_t n = pixelCount();
    if (n <= 0 || !hasPlanes())
        return;
    // Rounding half away from zero, then the remainder with the sign of the dividend.
    const double rows = std::isfinite(y) ? std::fmod(std::round(-y), double(_height)) : 0;
    const double columns = std::isfinite(x) ? std::fmod(std::round(x), double(_width)) : 0;
    int64_t s = int64_t(rows) * _width + int64_t(columns);
    s = ((s % n) + n) % n;
    auto shift = [&](FITSPlane &plane) { std::rotate(plane.get(), plane.get() + s, plane.get() + n); };
    if (_gray)
        shift(_gray);
    else if (hasColour()) {
        shift(_red);
        shift(_green);
        shift(_blue);
    }
}

bool FITSImage::subframe(const QRectF &rect) {
    if (!std::isfinite(rect.x()) || !std::isfinite(rect.y()) || !std::isfinite(rect.width()) ||
        !std::isfinite(rect.height()))
        return false;
    // Whole pixels, display convention; the rectangle is clipped to the image.
    auto whole = [](double v) { return int64_t(std::trunc(std::clamp(v, -4e9, 4e9))); };
    const int64_t x0 = whole(rect.x());
    const int64_t w = whole(rect.width());
    const int64_t h = whole(rect.height());
    const int64_t top = whole(_height - rect.y() - double(h));
    const int64_t left = std::max<int64_t>(x0, 0);
    const int64_t right = std::min<int64_t>(x0 + w, _width);
    const int64_t first = std::max<int64_t>(top, 0);
    const int64_t last = std::min<int64_t>(top + h, _height);
    if (right <= left || last <= first) {
        qCWarning(qbImage) << "Subframe" << rect << "lies outside the" << _width << "x" << _height << "image";
        return false;
    }
    const int32_t newWidth = int32_t(right - left);
    const int32_t newHeight = int32_t(last - first);
    const int32_t oldWidth = _width;
    bool failed = false;
    forEachPlane([&](FITSPlane &plane) {
        FITSPlane out = newPlane(int64_t(newWidth) * newHeight);
        if (!out) {
            failed = true;
            return;
        }
        for (int32_t i = 0; i < newHeight; ++i)
            std::memcpy(out.get() + int64_t(i) * newWidth, plane.get() + (first + i) * oldWidth + left,
                        size_t(newWidth) * 2);
        plane = std::move(out);
    });
    if (failed) {
        // Out of memory half way: planes of two sizes must never stay together.
        _gray.reset();
        clearColourPlanes();
    }
    _width = newWidth;
    _height = newHeight;
    histogram();
    return !failed;
}

void FITSImage::deinterlace() {
    if (!_gray || _height < 2 || _width <= 0)
        return;
    const int32_t w = _width, h = _height;
    uint16_t *gray = _gray.get();
    std::vector<double> means(size_t(h) + 1);
    for (int32_t r = 0; r < h; ++r) {
        int64_t sum = 0;
        for (int32_t c = 0; c < w; ++c)
            sum += gray[int64_t(r) * w + c];
        means[size_t(r)] = double(sum) / w;
    }
    means[size_t(h)] = means[size_t(h - 1)];
    for (int32_t r = 1; r < h; r += 2) {
        const double f = means[size_t(r)] / ((means[size_t(r - 1)] + means[size_t(r + 1)]) / 2);
        // A dark row or dark neighbours give no usable factor: that row stays as it is.
        if (!(f > 0) || !std::isfinite(f))
            continue;
        for (int32_t c = 0; c < w; ++c) {
            uint16_t &p = gray[int64_t(r) * w + c];
            const double v = std::trunc(p / f);
            p = uint16_t(v > 65535 ? 65535 : v);
        }
    }
}

void FITSImage::randomNoise(bool replace) {
    if (!hasPlanes())
        return;
    const int64_t n = pixelCount();
    const double base = std::trunc(randomUnit() * 100);
    auto noise = [&](uint16_t *plane, double amplitude) {
        for (int64_t i = 0; i < n; ++i) {
            if (replace)
                plane[i] = uint16_t(randomUnit() * amplitude + base);
            else if (plane[i] < 10000)
                plane[i] = uint16_t(plane[i] + randomUnit() * amplitude + base);
        }
    };
    if (_gray) {
        noise(_gray.get(), 500);
    } else {
        noise(_red.get(), 200);
        noise(_green.get(), 200);
        noise(_blue.get(), 200);
    }
    histogram();
}

std::array<int32_t, 3> FITSImage::gaussianBoxSizes(int32_t sigma) {
    constexpr int32_t n = 3;
    sigma = std::clamp(sigma, 0, maxSigma);
    const int64_t a = 12 * int64_t(sigma) * sigma;
    int64_t wl = int64_t(std::floor(std::sqrt(double(a / n + 1))));
    if (wl % 2 == 0)
        --wl;
    const int64_t wu = wl + 2;
    const double m = std::round(double(a - n * wl * wl - 4 * n * wl - 3 * n) / double(-4 * wl - 4));
    std::array<int32_t, 3> sizes{};
    for (int i = 0; i < n; ++i)
        sizes[size_t(i)] = int32_t(i < m ? wl : wu);
    return sizes;
}

void FITSImage::boxBlur(uint16_t *src, uint16_t *dst, int32_t width, int32_t height, int32_t radius) {
    if (width <= 0 || height <= 0)
        return;
    radius = std::max(radius, 0);
    if (radius == 0) {
        std::memcpy(dst, src, size_t(width) * size_t(height) * 2);
        return;
    }
    if (radius <= maxRadius32)
        boxChain<int32_t>(src, dst, width, height, {radius});
    else
        boxChain<int64_t>(src, dst, width, height, {radius});
}

void FITSImage::gaussianBlurPlane(uint16_t *src, uint16_t *dst, int32_t width, int32_t height,
                                  int32_t sigma) {
    if (width <= 0 || height <= 0)
        return;
    const std::array<int32_t, 3> sizes = gaussianBoxSizes(sigma);
    // The three boxes in one streamed pass; a box of radius 0 changes nothing.
    std::vector<int64_t> radii;
    for (const int32_t size : sizes)
        if ((size - 1) / 2 > 0)
            radii.push_back((size - 1) / 2);
    if (radii.empty()) {
        if (src != dst)
            std::memcpy(dst, src, size_t(width) * size_t(height) * 2);
        return;
    }
    if (*std::max_element(radii.begin(), radii.end()) <= maxRadius32)
        boxChain<int32_t>(src, dst, width, height, radii);
    else
        boxChain<int64_t>(src, dst, width, height, radii);
}

void FITSImage::blur(int32_t sigma) {
    if (sigma > maxSigma)
        qCWarning(qbImage) << "Blur sigma" << sigma << "limited to" << maxSigma;
    forEachPlane([&](FITSPlane &plane) {
        // In place: the streamed boxes need only a few rows of their own, not a second plane.
        try {
            gaussianBlurPlane(plane.get(), plane.get(), _width, _height, sigma);
        } catch (const std::bad_alloc &) {
            qCWarning(qbImage) << "Out of memory for the blur; plane left unchanged";
        }
    });
}

void FITSImage::blur2(int32_t passes) {
    if (!_gray || passes <= 0)
        return;
    const int64_t w = _width;
    const int64_t n = pixelCount();
    const int64_t first = w + 1;
    const int64_t last = n - w - 2;
    if (last < first)
        return;
    FITSPlane work = newPlane(n);
    if (!work)
        return;
    uint16_t *gray = _gray.get();
    uint16_t *p = work.get();
    std::memcpy(p, gray, size_t(n) * 2);
    for (int32_t pass = 0; pass < passes; ++pass) {
        // The plane is walked as one sequence: the first and last columns take their outer
        // neighbours from the end of the previous row or the start of the next.
        for (int64_t j = first; j <= last; ++j) {
            int64_t sum = 0;
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx)
                    sum += gray[j + dy * w + dx];
            p[j] = uint16_t(sum / 9);
        }
        std::memcpy(gray, p, size_t(n) * 2);
    }
}
