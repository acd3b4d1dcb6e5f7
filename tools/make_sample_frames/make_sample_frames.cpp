// make_sample_frames: synthesises the two sample frames the simulated camera cuts its frames from.
//
//   make_sample_frames <output folder>
//
// writes "Mono.fits" (the full 1392 x 1040 sensor, unbinned) and "Mono_2x2.fits" (the same field
// read out with 2 x 2 binning, 696 x 520) into the folder. Both are 16-bit gray FITS images.
//
// The field is a noiseless model in electrons: a sky background with a gentle gradient and a few
// hundred stars with a Moffat (seeing-like) profile whose fluxes span three decades, fainter stars
// being more numerous. The binned frame sums the model's charge over 2 x 2 pixels before read-out,
// as a sensor does. Each frame then gets shot noise (Poisson) and read noise (Gaussian, once per
// read-out pixel) from a generator with a fixed seed, a bias offset, and is clipped to 16 bits.
// The output is the same on every run, so builds are reproducible.
//
// Each file is written to a temporary name in the output folder and renamed into place; any
// failure is reported on stderr with a non-zero exit status.

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1392;  // sensor columns, pixels
constexpr int kHeight = 1040; // sensor rows, pixels
constexpr int kStarCount = 400;
constexpr uint64_t kSeed = 20240315;

constexpr double kPixelSize = 4.54;         // micrometres, unbinned
constexpr double kSkyLevel = 800.0;         // electrons per unbinned pixel at the frame's centre
constexpr double kSkyGradientX = 160.0;     // electrons across the full width
constexpr double kSkyGradientY = -90.0;     // electrons across the full height
constexpr double kFaintestFlux = 2500.0;    // electrons, total flux of the faintest star
constexpr double kBrightnessRange = 1000.0; // brightest / faintest: three decades
constexpr double kCountSlope = 0.6;         // N(> F) proportional to F^-0.6
constexpr double kFwhm = 3.0;               // seeing, pixels
constexpr double kMoffatBeta = 3.5;
constexpr double kReadNoise = 9.0; // electrons RMS
constexpr double kGain = 1.0;      // electrons per ADU
constexpr double kBias = 300.0;    // ADU
constexpr double kExposure = 10.0; // seconds
constexpr double kTemperature = -10.0;

struct Star {
    double x, y, flux;
};

// A model plane in electrons, row-major, row 0 first.
struct Plane {
    int width = 0, height = 0;
    std::vector<double> data;
    double &at(int x, int y) { return data[static_cast<size_t>(y) * width + x]; }
};

// Portable draws: std::mt19937_64 is fully specified, the distributions are written out here so
// the frames do not depend on one standard library's distribution algorithms.
class Random {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}

    double uniform() { return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53; }

    double gaussian() {
        if (haveSpare_) {
            haveSpare_ = false;
            return spare_;
        }
        const double u1 = uniform(), u2 = uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        spare_ = r * std::sin(2.0 * M_PI * u2);
        haveSpare_ = true;
        return r * std::cos(2.0 * M_PI * u2);
    }

    // Knuth's method for small means, a normal approximation for large ones (mean > 64, where its
    // error is far below the read noise).
    double poisson(double mean) {
        if (mean <= 0)
            return 0;
        if (mean > 64)
            return std::max(0.0, std::round(mean + std::sqrt(mean) * gaussian()));
        const double limit = std::exp(-mean);
        double product = uniform();
        int count = 0;
        while (product > limit) {
            product *= uniform();
            ++count;
        }
        return count;
    }

private:
    std::mt19937_64 engine_;
    bool haveSpare_ = false;
    double spare_ = 0;
};

std::vector<Star> makeStars(Random &random) {
    std::vector<Star> stars;
    stars.reserve(kStarCount);
    const double tail = std::pow(kBrightnessRange, -kCountSlope);
    for (int i = 0; i < kStarCount; ++i) {
        Star star;
        star.x = random.uniform() * kWidth;
        star.y = random.uniform() * kHeight;
        // Truncated power law: many faint stars, few bright ones, none beyond the range.
        star.flux = kFaintestFlux * std::pow(1.0 - random.uniform() * (1.0 - tail), -1.0 / kCountSlope);
        stars.push_back(star);
    }
    return stars;
}

// The noiseless field at full resolution, in electrons per pixel.
Plane makeModel(const std::vector<Star> &stars) {
    Plane plane{kWidth, kHeight, std::vector<double>(static_cast<size_t>(kWidth) * kHeight)};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            plane.at(x, y) = kSkyLevel + kSkyGradientX * (x / double(kWidth) - 0.5) +
                             kSkyGradientY * (y / double(kHeight) - 0.5);

    const double alpha = kFwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / kMoffatBeta) - 1.0));
    const double norm = (kMoffatBeta - 1.0) / (M_PI * alpha * alpha);
    constexpr int kSub = 3; // sub-samples per pixel side, so the core is integrated, not point-sampled
    for (const Star &star : stars) {
        const double peak = star.flux * norm;
        // Render out to where the profile falls below 0.05 electrons per pixel.
        const double reach = alpha * std::sqrt(std::pow(peak / 0.05, 1.0 / kMoffatBeta) - 1.0);
        const int radius = static_cast<int>(std::min(80.0, std::ceil(reach)));
        const int cx = static_cast<int>(star.x), cy = static_cast<int>(star.y);
        for (int y = std::max(0, cy - radius); y <= std::min(kHeight - 1, cy + radius); ++y) {
            for (int x = std::max(0, cx - radius); x <= std::min(kWidth - 1, cx + radius); ++x) {
                double sum = 0;
                for (int sy = 0; sy < kSub; ++sy) {
                    for (int sx = 0; sx < kSub; ++sx) {
                        const double dx = x + (sx + 0.5) / kSub - star.x;
                        const double dy = y + (sy + 0.5) / kSub - star.y;
                        sum += std::pow(1.0 + (dx * dx + dy * dy) / (alpha * alpha), -kMoffatBeta);
                    }
                }
                plane.at(x, y) += peak * sum / (kSub * kSub);
            }
        }
    }
    return plane;
}

// Sums the charge of each 2 x 2 block, as an on-chip binned read-out does.
Plane bin2x2(Plane &full) {
    Plane binned{full.width / 2, full.height / 2, {}};
    binned.data.resize(static_cast<size_t>(binned.width) * binned.height);
    for (int y = 0; y < binned.height; ++y)
        for (int x = 0; x < binned.width; ++x)
            binned.at(x, y) = full.at(2 * x, 2 * y) + full.at(2 * x + 1, 2 * y) + full.at(2 * x, 2 * y + 1) +
                              full.at(2 * x + 1, 2 * y + 1);
    return binned;
}

// Shot noise, read noise, gain and bias: the 16-bit samples a camera would deliver.
std::vector<uint16_t> readOut(Plane &model, Random &random) {
    std::vector<uint16_t> samples(model.data.size());
    for (size_t i = 0; i < model.data.size(); ++i) {
        const double electrons = random.poisson(model.data[i]) + kReadNoise * random.gaussian();
        const double adu = std::round(electrons / kGain + kBias);
        samples[i] = static_cast<uint16_t>(std::clamp(adu, 0.0, 65535.0));
    }
    return samples;
}

bool report(int status, const std::string &what, const std::string &path) {
    if (status == 0)
        return true;
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    std::fprintf(stderr, "make_sample_frames: cannot %s %s: %s\n", what.c_str(), path.c_str(), text);
    return false;
}

bool writeFrame(const std::filesystem::path &path, const std::vector<uint16_t> &samples, int width,
                int height, int binning) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);

    fitsfile *file = nullptr;
    int status = 0;
    if (!report(fits_create_file(&file, temporary.c_str(), &status), "create", temporary.string()))
        return false;

    long axes[2] = {width, height};
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    double exposure = kExposure, pixelSize = kPixelSize, temperature = kTemperature;
    int bin = binning;
    fits_write_key(file, TSTRING, "IMAGETYP", const_cast<char *>("Light Frame"), "type of image", &status);
    fits_write_key(file, TDOUBLE, "EXPTIME", &exposure, "Exposure time [s]", &status);
    fits_write_key(file, TDOUBLE, "EXPOSURE", &exposure, "Exposure time [s]", &status);
    fits_write_key(file, TDOUBLE, "XPIXSZ", &pixelSize, "X pixel size microns", &status);
    fits_write_key(file, TDOUBLE, "YPIXSZ", &pixelSize, "Y pixel size microns", &status);
    fits_write_key(file, TDOUBLE, "CCD-TEMP", &temperature, "CCD temp in C", &status);
    fits_write_key(file, TINT, "XBINNING", &bin, "Camera binning mode", &status);
    fits_write_key(file, TINT, "YBINNING", &bin, "Camera binning mode", &status);
    fits_write_key(file, TSTRING, "INSTRUME", const_cast<char *>("CCD Simulator"), "instrument name",
                   &status);
    fits_write_key(file, TSTRING, "OBJECT", const_cast<char *>("Synthetic star field"), "target", &status);
    fits_write_key(file, TSTRING, "DATE-OBS", const_cast<char *>("2024-03-15T21:40:00"),
                   "YYYY-MM-DDThh:mm:ss observation start, UT", &status);
    fits_write_comment(file, "Synthetic frame: Moffat stars over a sky gradient with shot and read noise.",
                       &status);
    fits_write_img(file, TUSHORT, 1, static_cast<LONGLONG>(samples.size()),
                   const_cast<uint16_t *>(samples.data()), &status);
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    if (!report(status ? status : closeStatus, "write", temporary.string())) {
        std::filesystem::remove(temporary, ignored);
        return false;
    }

    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::fprintf(stderr, "make_sample_frames: cannot rename %s to %s: %s\n", temporary.c_str(),
                     path.c_str(), error.message().c_str());
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_frames <output folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "make_sample_frames: cannot create %s: %s\n", folder.c_str(),
                     error.message().c_str());
        return 1;
    }

    Random random(kSeed);
    const std::vector<Star> stars = makeStars(random);
    Plane full = makeModel(stars);
    Plane binned = bin2x2(full);

    const std::vector<uint16_t> mono = readOut(full, random);
    const std::vector<uint16_t> mono2x2 = readOut(binned, random);
    if (!writeFrame(folder / "Mono.fits", mono, full.width, full.height, 1))
        return 1;
    if (!writeFrame(folder / "Mono_2x2.fits", mono2x2, binned.width, binned.height, 2))
        return 1;
    return 0;
}
