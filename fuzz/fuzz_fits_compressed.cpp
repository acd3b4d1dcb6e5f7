// The compressed-image path on its own: arbitrary bytes as a file, the header checks of FitsFile in
// front (the move to the first extension, as the reader makes it), then CFITSIO's tile decoding
// called in this process (FitsTileDecoder::decode, what the decoder program runs), so the
// sanitizers see every byte the decoders touch. Images are kept small (at most 2^16 samples) so the
// target runs at hundreds of inputs a second.
//
// The mutator knows the format: besides libFuzzer's own byte edits it sets a compression card to
// an extreme or wrong value (from a dictionary of the keywords the decoders read and the values that
// have broken them: 0, -1, 2^31-1, text, fractions, lower-case names), repeats a card in lower case,
// and changes bytes of the heap where the tiles lie. Seeds: a small file of each algorithm and of
// each quantisation and dither method (tools/fixtures/make_fits_fixtures.py --compressed-seeds).
// Fuzz links: image

#include "image/FitsFile.h"
#include "image/decoder/FitsTileDecoder.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

namespace {
QString inputPath;
std::string inputPathBytes;
int inputFd = -1;

const char *const kKeywords[] = {
    "ZIMAGE", "ZCMPTYPE", "ZBITPIX", "ZNAXIS", "ZNAXIS1", "ZNAXIS2",  "ZNAXIS3",  "ZTILE1",  "ZTILE2",
    "ZTILE3", "ZNAME1",   "ZVAL1",   "ZNAME2", "ZVAL2",   "ZQUANTIZ", "ZDITHER0", "ZBLANK",  "ZSCALE",
    "ZZERO",  "BLANK",    "BSCALE",  "BZERO",  "NAXIS1",  "NAXIS2",   "PCOUNT",   "TFIELDS", "TFORM1",
    "TFORM2", "TFORM3",   "TTYPE1",  "TTYPE2", "TTYPE3",  "ZSIMPLE",  "ZTENSION", "ZPCOUNT", "ZGCOUNT",
};
const char *const kValues[] = {
    "0",
    "-1",
    "1",
    "2",
    "4",
    "8",
    "16",
    "32",
    "64",
    "-32",
    "-64",
    "1024",
    "1025",
    "65536",
    "16384",
    "2147483647",
    "-2147483648",
    "4294967296",
    "10000",
    "10001",
    "-10000",
    "0.5",
    "1E300",
    "NAN",
    "'abc'",
    "'0'",
    "T",
    "F",
    "'RICE_1'",
    "'rice_1'",
    "'GZIP_1'",
    "'GZIP_2'",
    "'PLIO_1'",
    "'HCOMPRESS_1'",
    "'NOCOMPRESS'",
    "'BZIP2_1'",
    "'BLOCKSIZE'",
    "'BYTEPIX'",
    "'NOISEBIT'",
    "'SCALE'",
    "'SMOOTH'",
    "'NO_DITHER'",
    "'SUBTRACTIVE_DITHER_1'",
    "'SUBTRACTIVE_DITHER_2'",
    "'NONE'",
    "'1PB'",
    "'1PI'",
    "'1PJ'",
    "'1QB'",
    "'1D'",
    "'COMPRESSED_DATA'",
    "'GZIP_COMPRESSED_DATA'",
    "'UNCOMPRESSED_DATA'",
    "'ZSCALE'",
    "'ZZERO'",
    "'ZBLANK'",
};

// Where the header cards of the input lie: every 80-byte card up to the second END card (the
// compressed image's table header), and where the data after it starts.
struct Layout {
    std::vector<size_t> cards;
    size_t dataStart = 0;
};

Layout layoutOf(const uint8_t *data, size_t size) {
    Layout layout;
    int ends = 0;
    for (size_t at = 0; at + 80 <= size && ends < 2; at += 80) {
        if (std::memcmp(data + at, "END     ", 8) == 0) {
            ++ends;
            layout.dataStart = (at / 2880 + 1) * 2880;
            continue;
        }
        if (ends == 1)
            layout.cards.push_back(at);
    }
    return layout;
}

void writeCard(uint8_t *card, const std::string &keyword, const std::string &value) {
    std::string text = keyword;
    text.resize(8, ' ');
    text += "= ";
    std::string padded = value;
    if (value[0] != '\'' && padded.size() < 20)
        padded.insert(0, 20 - padded.size(), ' ');
    text += padded;
    text.resize(80, ' ');
    std::memcpy(card, text.data(), 80);
}

std::string lower(std::string text) {
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/fuzz_fits_compressed-XXXXXX";
    QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.*=false"));
    inputFd = ::mkstemp(name);
    if (inputFd < 0)
        std::abort();
    inputPathBytes = name;
    inputPath = QString::fromLocal8Bit(name);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand random(seed);
    const Layout layout = layoutOf(data, size);
    const unsigned choice = random() % 8;
    if (choice >= 4 || layout.cards.empty())
        return LLVMFuzzerMutate(data, size, maxSize);
    if (choice == 0 || choice == 1) {
        // A card of the table set to a keyword of the dictionary (in either case) and an extreme value.
        const size_t card = layout.cards[random() % layout.cards.size()];
        std::string keyword = kKeywords[random() % std::size(kKeywords)];
        if (choice == 1) {
            // Keep the card's own keyword: only its value changes.
            keyword.assign(reinterpret_cast<const char *>(data + card), 8);
            keyword.erase(keyword.find_last_not_of(' ') + 1);
        }
        if (random() % 4 == 0)
            keyword = lower(keyword);
        writeCard(data + card, keyword, kValues[random() % std::size(kValues)]);
        return size;
    }
    if (choice == 2) {
        // A compression card repeated in lower case in place of another card.
        const size_t from = layout.cards[random() % layout.cards.size()];
        const size_t to = layout.cards[random() % layout.cards.size()];
        if (from != to) {
            std::memmove(data + to, data + from, 80);
            for (size_t i = 0; i < 8; ++i)
                data[to + i] = uint8_t(std::tolower(data[to + i]));
        }
        return size;
    }
    // Bytes of the data (descriptors and tiles) changed.
    if (layout.dataStart >= size)
        return LLVMFuzzerMutate(data, size, maxSize);
    const size_t span = size - layout.dataStart;
    const unsigned edits = 1 + random() % 8;
    for (unsigned i = 0; i < edits; ++i) {
        const size_t at = layout.dataStart + random() % span;
        switch (random() % 4) {
        case 0:
            data[at] = uint8_t(random());
            break;
        case 1:
            data[at] = 0;
            break;
        case 2:
            data[at] = 0xff;
            break;
        default:
            data[at] ^= uint8_t(1u << (random() % 8));
            break;
        }
    }
    // Now and then the data is cut short.
    if (random() % 16 == 0)
        return layout.dataStart + random() % span;
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (::ftruncate(inputFd, 0) != 0 || ::pwrite(inputFd, data, size, 0) != ssize_t(size))
        return 0;
    FitsFile file;
    if (!file.openDisk(inputPath) || !file.moveToHdu(2) || !file.isCompressedImage())
        return 0;
    const std::optional<FitsFile::ImageParams> params = file.imageParams();
    file.compressedImageHeader();
    if (!params || params->naxis < 2 || params->naxis > 3)
        return 0;
    const int planes = params->naxis == 2 ? 1 : params->axes[2] >= 3 ? 3 : 0;
    const int64_t w = params->axes[0], h = params->axes[1];
    if (planes == 0 || w < 1 || h < 1 || w * h * planes > (1 << 16))
        return 0;
    FitsTileDecoder::Job job;
    job.path = inputPathBytes;
    job.hdu = 2;
    job.samples =
        std::abs(params->bitpix) <= 16 ? FitsTileDecoder::Samples::UShort : FitsTileDecoder::Samples::Double;
    job.planes = planes;
    job.width = w;
    job.height = h;
    std::vector<uint8_t> out(size_t(w * h * planes * FitsTileDecoder::sampleBytes(job.samples)));
    job.out = out.data();
    FitsTileDecoder::decodeOpen(file.cfitsioHandle(), job);
    return 0;
}
