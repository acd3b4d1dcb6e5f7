#include "SXDriver/SXProtocol.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "usb/USBLog.h"

#include <QLocale>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

const USBModelEntry sxModels[] = {
    {0x4444, 0x4220, "SX-USB Camera"}, {0x1278, 0x0105, "SXVF-M5"},     {0x1278, 0x0305, "SXVF-M5C"},
    {0x1278, 0x0107, "SXVF-M7"},       {0x1278, 0x0307, "SXVF-M7C"},    {0x1278, 0x0308, "SXVF-M8C"},
    {0x1278, 0x0109, "SXVF-M9"},       {0x1278, 0x0325, "SXVR-M25C"},   {0x1278, 0x0326, "SXVR-M26C"},
    {0x1278, 0x0115, "SXVR-H5"},       {0x1278, 0x0119, "SXVR-H9"},     {0x1278, 0x0319, "SXVR-H9C"},
    {0x1278, 0x0100, "SXVR-H9"},       {0x1278, 0x0300, "SXVR-H9C"},    {0x1278, 0x0126, "SXVR-H16"},
    {0x1278, 0x0128, "SXVR-H18"},      {0x1278, 0x0135, "SXVR-H35"},    {0x1278, 0x0136, "SXVR-H36"},
    {0x1278, 0x0137, "SXVR-H360"},     {0x1278, 0x0139, "SXVR-H390"},   {0x1278, 0x0194, "SXVR-H694"},
    {0x1278, 0x0394, "SXVR-H694C"},    {0x1278, 0x0174, "SXVR-H674"},   {0x1278, 0x0374, "SXVR-H674C"},
    {0x1278, 0x0198, "SX-814"},        {0x1278, 0x0398, "SX-814C"},     {0x1278, 0x0189, "SX-825"},
    {0x1278, 0x0389, "SX-825C"},       {0x1278, 0x0184, "SX-834"},      {0x1278, 0x0384, "SX-834C"},
    {0x1278, 0x0507, "SX LodeStar"},   {0x1278, 0x0517, "SX CoStar"},   {0x1278, 0x0509, "SX SuperStar"},
    {0x1278, 0x0525, "SX UltraStar"},  {0x1278, 0x0200, "SXMX Camera"}, {0, 0, nullptr},
};

namespace {

constexpr int kWritePipe = 2;
constexpr int kReadPipe = 1;
constexpr double kExchangeTimeout = 10.0;  // seconds, a give-up bound (usbLimitMs)
constexpr size_t kLargestRead = 0x4000000; // 64 MiB per bulk read

constexpr uint8_t kToCamera = 0x40;
constexpr uint8_t kToHost = 0xC0;
constexpr uint8_t kClearPixels = 1;
constexpr uint8_t kReadDelayed = 2;
constexpr uint8_t kReadPixels = 3;
constexpr uint8_t kReset = 6;
constexpr uint8_t kSensorParams = 8;
constexpr uint8_t kModel = 14;
constexpr uint8_t kCooler = 30;
constexpr uint8_t kShutter = 32;

using Block = std::vector<uint8_t>;

void putWord(Block &block, size_t at, uint16_t value) {
    block[at] = uint8_t(value & 0xff);
    block[at + 1] = uint8_t(value >> 8);
}

Block command(uint8_t type, uint8_t code, uint16_t value, uint16_t index = 0, uint16_t length = 0) {
    Block block(8, 0);
    block[0] = type;
    block[1] = code;
    putWord(block, 2, value);
    putWord(block, 4, index);
    putWord(block, 6, length);
    return block;
}

// The read command for a frame; with milliseconds above 0 the delayed read, whose length field
// stays 10 although 14 parameter bytes follow.
Block readCommand(uint8_t flags, int x, int y, int width, int height, int xBinning, int yBinning,
                  uint32_t milliseconds) {
    Block block = command(kToCamera, milliseconds > 0 ? kReadDelayed : kReadPixels, flags, 0, 10);
    block.resize(milliseconds > 0 ? 22 : 18, 0);
    putWord(block, 8, uint16_t(x));
    putWord(block, 10, uint16_t(y));
    putWord(block, 12, uint16_t(width));
    putWord(block, 14, uint16_t(height));
    block[16] = uint8_t(xBinning);
    block[17] = uint8_t(yBinning);
    if (milliseconds > 0)
        for (int i = 0; i < 4; ++i)
            block[size_t(18 + i)] = uint8_t(milliseconds >> (8 * i));
    return block;
}

SXInfo *info(USBDeviceRecord &record) {
    return static_cast<SXInfo *>(record.familyRecord.get());
}

SXCameraCallbacks *camera(USBDeviceRecord &record) {
    return static_cast<SXCameraCallbacks *>(record.delegate);
}

USBResult notAttached() {
    return USBResult{USBStatus::NoDevice, 0, 0};
}

// One command written to the camera. Call with the record's mutex held.
bool sxWrite(USBDeviceRecord &record, const Block &block) {
    if (!record.usable())
        return false;
    const USBResult result = record.transport->bulkWrite(kWritePipe, block, usbLimitMs(kExchangeTimeout));
    return result.ok() && result.transferred == block.size();
}

// Reads up to `buffer.size()` bytes. Call with the record's mutex held.
USBResult sxRead(USBDeviceRecord &record, std::span<uint8_t> buffer) {
    if (!record.usable())
        return notAttached();
    return record.transport->bulkRead(kReadPipe, buffer, usbLimitMs(kExchangeTimeout));
}

// Reads an answer of exactly `buffer.size()` bytes.
bool sxReadAnswer(USBDeviceRecord &record, std::span<uint8_t> buffer) {
    const USBResult result = sxRead(record, buffer);
    return result.ok() && result.transferred == buffer.size();
}

// The answer to one of the open's queries (`what`: "model", "sensor"), exactly `buffer.size()`
// bytes with nothing after it; otherwise false, with why in the record's openFailure (left alone
// when nothing came: the layer knows a camera that does not answer). Bytes after the answer
// would be read as the start of the next one. Call with the record's mutex held.
bool sxQueryAnswer(USBDeviceRecord &record, std::span<uint8_t> buffer, const char *what) {
    const USBResult result = sxRead(record, buffer);
    if (!result.ok())
        return false;
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    if (result.transferred != buffer.size()) {
        record.openFailure = QStringLiteral("the camera answered the %1 query with %2 of its %3 bytes")
                                 .arg(QLatin1String(what), english.toString(qulonglong(result.transferred)),
                                      english.toString(qulonglong(buffer.size())));
    } else if (const size_t stray = usbDrainPipe(record, kReadPipe); stray > 0) {
        record.openFailure = QStringLiteral("the camera sent %1 bytes more than its answer to the %2 query")
                                 .arg(english.toString(qulonglong(stray)), QLatin1String(what));
    } else {
        return true;
    }
    qCWarning(lcUSB, "Starlight Xpress camera: %s", qPrintable(record.openFailure));
    return false;
}

// A command answered by 2 bytes whose content is not used (shutter, no-wipe clear).
bool sxExchangeTwo(USBDeviceRecord &record, const Block &block) {
    std::array<uint8_t, 2> answer{};
    return sxWrite(record, block) && sxReadAnswer(record, answer);
}

// A whole frame's plane of `pixels` samples from the frame pool (a malloc() block, which the image
// frees or hands back), so a frame of the size of the last ones reuses memory already paged in.
uint8_t *framePlane(size_t pixels) {
    return reinterpret_cast<uint8_t *>(FITSPlanePool::take(int64_t(std::max<size_t>(pixels, 1))));
}

// Pixel data of `bytes` bytes into a buffer from malloc(), in calls of at most 64 MiB; null when
// a read fails (a stalled or timed-out pipe is cleared so the next readout can work) or the camera
// sent more or fewer bytes than asked for (said in the record's readFault; what followed the
// frame is read off, so the next readout starts in step). A whole
// frame (`frame`) is read into a plane of the frame pool; an interlaced camera's half fields, only
// copied from, into plain blocks, which would otherwise make the pool let go of its frame planes.
uint8_t *sxReadImage(USBDeviceRecord &record, size_t bytes, bool frame) {
    auto *buffer =
        frame ? framePlane(bytes / 2) : static_cast<uint8_t *>(std::malloc(std::max<size_t>(bytes, 1)));
    if (!buffer)
        return nullptr;
    size_t done = 0;
    while (done < bytes) {
        const size_t ask = std::min(bytes - done, kLargestRead);
        const USBResult result = sxRead(record, std::span<uint8_t>(buffer + done, ask));
        // A successful read of nothing would loop for ever: the camera has stopped sending.
        if (!result.ok() || result.transferred == 0 || result.transferred > ask) {
            std::free(buffer);
            usbNoteShortFrame(record, bytes, done + std::min(result.transferred, ask));
            if (result.status == USBStatus::Timeout || result.status == USBStatus::Stall ||
                (result.ok() && result.transferred == 0))
                if (record.usable())
                    record.transport->clearHalt(kReadPipe);
            return nullptr;
        }
        done += result.transferred;
    }
    // Bytes beyond the frame would start the next one: this frame is not trusted either.
    if (!usbFrameEndsClean(record, kReadPipe)) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

// The samples arrive least significant byte first; the image wants host order.
void toHostOrder(uint8_t *buffer, size_t pixels) {
    if constexpr (Q_BYTE_ORDER != Q_LITTLE_ENDIAN) {
        auto *samples = reinterpret_cast<uint16_t *>(buffer);
        for (size_t i = 0; i < pixels; ++i)
            samples[i] = qFromLittleEndian(samples[i]);
    }
}

} // namespace

std::unique_ptr<USBWatch> sxWatch(USBDriverDelegate *driver) {
    return usbWatchDevices(driver, sxModels);
}

bool sxOpen(USBDeviceRecord &record, SXCameraCallbacks *camera) {
    if (!usbOpenDevice(record))
        return false;
    {
        std::lock_guard guard(record.mutex);
        record.delegate = camera;
        record.familyRecord = std::make_unique<SXInfo>();
    }
    bool ok = sxGetParams(record);
    for (int attempt = 0; !ok && attempt < 3 && !record.gone; ++attempt) {
        sxReset(record);
        ok = sxGetParams(record);
    }
    return ok;
}

bool sxGetParams(USBDeviceRecord &record) {
    std::unique_lock lock(record.mutex);
    SXInfo *sx = info(record);
    if (!sx || !record.delegate)
        return false;
    record.openFailure.clear(); // an earlier try's reason is not this one's
    std::array<uint8_t, 2> modelAnswer{};
    if (!sxWrite(record, command(kToHost, kModel, 0, 0, 2)) || !sxQueryAnswer(record, modelAnswer, "model"))
        return false;
    const int model = modelAnswer[0] + 256 * modelAnswer[1];
    sx->interlaced = sxIsInterlaced(model);

    std::array<uint8_t, 17> p{};
    if (!sxWrite(record, command(kToHost, kSensorParams, 0, 0, 17)) || !sxQueryAnswer(record, p, "sensor"))
        return false;
    const int width = p[2] + 256 * p[3];
    int height = p[6] + 256 * p[7];
    double pixelWidth = (p[8] + 256 * p[9]) / 256.0;
    double pixelHeight = (p[10] + 256 * p[11]) / 256.0;
    const int colorMatrix = p[12] + 256 * p[13];
    const int bits = p[14];
    const int capabilities = p[16];
    sx->cooler = capabilities & 0x10;
    sx->shutter = capabilities & 0x20;
    if (sx->interlaced) {
        height *= 2;
        pixelHeight /= 2;
    }
    if (width < 1 || height < 1 || width > kSXMaximumSide || height > kSXMaximumSide ||
        int64_t(width) * height > kSXMaximumPixels) {
        record.openFailure =
            QStringLiteral("the camera reports an unusable sensor of %1 x %2 pixels").arg(width).arg(height);
        qCWarning(lcUSB, "Starlight Xpress camera reports an unusable sensor of %dx%d pixels", width, height);
        return false;
    }
    sx->width = width;
    sx->height = height;
    camera(record)->paramsWidthHeightBitsPerPixelPixelWidthPixelHeightColorMatrixGuiderPortCoolerShutter(
        model, width, height, bits, pixelWidth, pixelHeight, colorMatrix, capabilities & 0x01, sx->cooler,
        sx->shutter);
    return true;
}

bool sxReset(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    const bool ok = sxWrite(record, command(kToCamera, kReset, 0));
    QKTime::sleep(0.001);
    return ok;
}

bool sxIsInterlaced(int model) {
    if (model == 0x84)
        return true;
    const int low = model & 0x1f;
    if (low >= 22 && low <= 25)
        return false;
    return model & 0x40;
}

bool sxStartExposure(USBDeviceRecord &record, bool dark, int yBinning) {
    std::lock_guard guard(record.mutex);
    SXInfo *sx = info(record);
    if (!sx || !record.usable())
        return false;
    if (sx->shutter && !dark && !sxExchangeTwo(record, command(kToCamera, kShutter, 0x4000)))
        return false;
    uint16_t flags = 3;
    if (sx->interlaced && yBinning == 1) {
        sxWrite(record, command(kToCamera, kClearPixels, 10));
        QKTime::sleep(sx->fieldDelay / 1e6);
        flags = 9;
    }
    return sxWrite(record, command(kToCamera, kClearPixels, flags));
}

bool sxClearPixelsNoWipe(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    SXInfo *sx = info(record);
    if (!sx || !sx->shutter)
        return true;
    return sxExchangeTwo(record, command(kToCamera, kClearPixels, 8));
}

bool sxAbortExposure(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    SXInfo *sx = info(record);
    if (!sx || !sx->shutter)
        return true;
    return sxExchangeTwo(record, command(kToCamera, kShutter, 0x8000));
}

bool sxReadPixels(USBDeviceRecord &record, int x, int y, int width, int height, int xBinning, double exposure,
                  int yBinning) {
    std::unique_lock lock(record.mutex);
    SXInfo *sx = info(record);
    if (!sx || !record.usable() || xBinning < 1 || yBinning < 1 || xBinning > 255 || yBinning > 255)
        return false;
    width -= width % xBinning;
    height -= height % (sx->interlaced ? 2 * yBinning : yBinning);
    // The frame must lie inside the sensor the camera reported, and hold at least one pixel.
    if (x < 0 || y < 0 || width < xBinning || height < yBinning || int64_t(x) + width > sx->width ||
        int64_t(y) + height > sx->height) {
        qCWarning(lcUSB, "Starlight Xpress readout of %dx%d at %d,%d lies outside the %dx%d sensor", width,
                  height, x, y, sx->width, sx->height);
        return false;
    }
    const int binnedWidth = width / xBinning, binnedHeight = height / yBinning;
    const size_t pixels = size_t(binnedWidth) * size_t(binnedHeight);
    const double ms = std::round(exposure * 1000);
    const uint32_t milliseconds =
        ms > 0 ? uint32_t(std::min(ms, double(std::numeric_limits<uint32_t>::max()))) : 0;

    SXCameraCallbacks *target = camera(record);
    target->remaining(exposure);
    if (sx->shutter && !sxExchangeTwo(record, command(kToCamera, kShutter, 0x8000)))
        return false;

    uint8_t *buffer = nullptr;
    if (!sx->interlaced) {
        if (sxWrite(record, readCommand(3, x, y, width, height, xBinning, yBinning, milliseconds))) {
            target->remaining(0);
            buffer = sxReadImage(record, 2 * pixels, true);
        }
    } else if (yBinning > 1) {
        if (sxWrite(record,
                    readCommand(3, x, y / yBinning, width, height / 2, xBinning, yBinning / 2, milliseconds)))
            buffer = sxReadImage(record, 2 * pixels, true);
    } else {
        const auto started = std::chrono::steady_clock::now();
        uint8_t *first = nullptr, *second = nullptr;
        if (sxWrite(record, readCommand(6, x, y / 2, width, height / 2, xBinning, 1, milliseconds))) {
            target->remaining(0);
            first = sxReadImage(record, pixels, false);
        }
        if (first) {
            const double elapsed =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                    .count() /
                QKTime::scale();
            sx->fieldDelay = int32_t(std::clamp(elapsed - double(milliseconds) * 1000, 0.0, 1e9));
            if (sxWrite(record, readCommand(5, x, y / 2, width, height / 2, xBinning, 1, 0)))
                second = sxReadImage(record, pixels, false);
        }
        if (first && second) {
            buffer = framePlane(pixels);
            const size_t row = 2 * size_t(binnedWidth);
            for (int r = 0; buffer && r < binnedHeight; ++r)
                std::memcpy(buffer + size_t(r) * row, (r % 2 == 0 ? second : first) + size_t(r / 2) * row,
                            row);
        }
        std::free(first);
        std::free(second);
    }
    if (!buffer)
        return false;
    toHostOrder(buffer, pixels);
    std::shared_ptr<FITSImage> frame = FITSImage::initWithPixelsWidthHeightGray(
        binnedWidth, binnedHeight, reinterpret_cast<uint16_t *>(buffer));
    lock.unlock();
    target->image(frame);
    return true;
}

uint16_t sxCoolerWord(double temperature) {
    const double value = std::trunc(temperature * 10 + 2730);
    if (!(value >= 0)) // also NaN
        return 0;
    return uint16_t(std::min(value, 65535.0));
}

double sxCoolerTemperature(uint16_t word) {
    return (int(word) - 2730) / 10.0;
}

bool sxSetCooler(USBDeviceRecord &record, bool on, double temperature) {
    std::lock_guard guard(record.mutex);
    if (!info(record) || !record.usable())
        return false;
    std::array<uint8_t, 3> answer{};
    if (!sxWrite(record, command(kToCamera, kCooler, sxCoolerWord(temperature), on ? 1 : 0)) ||
        !sxReadAnswer(record, answer))
        return false;
    camera(record)->coolerTemperature(answer[2] != 0,
                                      sxCoolerTemperature(uint16_t(answer[0] + 256 * answer[1])));
    return true;
}

void sxClose(USBDeviceRecord &record) {
    usbCloseDevice(record);
}
