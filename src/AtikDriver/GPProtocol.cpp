/*
 * Drives the Atik GP camera through its IIDC registers: registerRequest turns a register offset
 * into a vendor control transfer, and the read, write and float-write helpers build on it. gpOpen
 * opens the device, stores the camera as the record's delegate and sets up the features, and later
 * calls take that delegate back under the record's mutex. An exposure sets the frame rate and
 * shutter, picks the video mode from the binning, triggers one shot and reads the 8-bit frame. It
 * then widens the frame to 16 bits and hands the image over after releasing the mutex.
 */
#include "AtikDriver/GPProtocol.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "usb/USBLog.h"

#include <array>
#include <bit>
#include <cstdlib>

// The vendor and product IDs gpWatch looks for, each with a model name.
const USBModelEntry gpModels[] = {
    {0x1E10, 0x2004, "Atik GP Color"},
    {0x1E10, 0x2005, "Atik GP Mono"},
    {0, 0, nullptr},
};

namespace {

constexpr uint32_t kBase = 0xF0F00000;
constexpr double kTimeout = 2.0; // seconds, a transfer's give-up bound (usbLimitMs)
constexpr uint32_t kInitialize = 0x000, kVideoMode = 0x604, kVideoFormat = 0x608, kOneShot = 0x61C,
                   kBrightness = 0x800, kAutoExposure = 0x804, kGamma = 0x818, kShutter = 0x81C,
                   kGain = 0x820, kTemperature = 0x82C, kFrameRate = 0x83C, kShutterValue = 0x918,
                   kGainValue = 0x928, kBrightnessValue = 0x938, kGammaValue = 0x948, kFrameRateValue = 0x968;
constexpr uint32_t kAbsoluteOn = 0xC2000000, kAbsoluteOff = 0xC0000000;

// Splits the 32-bit address across the setup packet, low half in wValue and high half in wIndex.
// For example, kShutter gives 0xF0F0081C, which is sent as wValue 0x081C and wIndex 0xF0F0. A
// short transfer is only logged, so callers check the byte count themselves.
USBResult registerRequest(USBDeviceRecord &record, uint8_t type, uint32_t offset, std::span<uint8_t> data) {
    if (!record.usable()) {
        qCWarning(lcUSB, "NULL interface");
        return USBResult{USBStatus::NoDevice, 0, 0};
    }
    const uint32_t address = kBase + offset;
    const USBResult result = record.transport->controlTransfer(
        type, 0x7F, uint16_t(address & 0xffff), uint16_t(address >> 16), data, usbLimitMs(kTimeout));
    if (!result.ok() || result.transferred != data.size())
        qCWarning(lcUSB, "Failed to send control request (0x%08x)", unsigned(result.code));
    return result;
}

} // namespace

std::unique_ptr<USBWatch> gpWatch(USBDriverDelegate *driver) {
    return usbWatchDevices(driver, gpModels);
}

bool gpWriteRegister(USBDeviceRecord &record, uint32_t offset, uint32_t value) {
    // Sent little-endian: 0x12345678 goes out as 78 56 34 12. Type 0x40 is a vendor request from
    // host to device.
    std::array<uint8_t, 4> data{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                uint8_t(value >> 24)};
    const USBResult result = registerRequest(record, 0x40, offset, data);
    return result.ok() && result.transferred == 4;
}

bool gpWriteFloatRegister(USBDeviceRecord &record, uint32_t offset, float value) {
    // The float's IEEE bits are written unchanged; for example, 1.0f is sent as 0x3F800000.
    return gpWriteRegister(record, offset, std::bit_cast<uint32_t>(value));
}

std::optional<uint32_t> gpReadRegister(USBDeviceRecord &record, uint32_t offset) {
    std::array<uint8_t, 4> data{};
    // Type 0xC0 reads the 4 bytes back from the device. Anything other than exactly 4 bytes gives
    // no value.
    const USBResult result = registerRequest(record, 0xC0, offset, data);
    if (!result.ok() || result.transferred != 4)
        return std::nullopt;
    return uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
}

bool gpOpen(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &) {
    if (!usbOpenDevice(record))
        return false;
    {
        // Stored under the same mutex that gpReadPixels and gpCheckTemperature hold when they read
        // it back.
        std::lock_guard guard(record.mutex);
        record.delegate = camera;
    }
    gpWriteRegister(record, kInitialize, 0x80000000);
    QKTime::sleep(0.001);
    // A failed write is logged and the set-up goes on.
    gpWriteRegister(record, kShutter, kAbsoluteOn);
    gpWriteRegister(record, kFrameRate, kAbsoluteOn);
    gpWriteRegister(record, kAutoExposure, kAbsoluteOff);
    gpWriteRegister(record, kBrightness, kAbsoluteOn);
    gpWriteFloatRegister(record, kBrightnessValue, 2.0f);
    gpWriteRegister(record, kGamma, kAbsoluteOn);
    gpWriteFloatRegister(record, kGammaValue, 1.0f);
    gpWriteRegister(record, kGain, kAbsoluteOn);
    gpWriteFloatRegister(record, kGainValue, 1.0f);
    camera->params(AtikParams{1, 1280, 960, 8, 3.75, 3.75, 0, false, false, false, false});
    return true;
}

bool gpReadPixels(USBDeviceRecord &record, const AtikReadout &r, double seconds) {
    std::unique_lock lock(record.mutex);
    // A duration at or past the longest exposure, or a NaN, fails before any register is written.
    if (!record.usable() || !(seconds < kGPLongestExposure))
        return false;
    AtikCameraCallbacks *camera = static_cast<AtikCameraCallbacks *>(record.delegate);
    double rate = 15;
    // Each threshold halves the rate, so 0.2 s fails the first two and gets 3.75 frames a second.
    // The last threshold is the bound checked above, so the loop always writes both registers.
    for (const double threshold : {0.066657, 0.133282, 0.266282, kGPLongestExposure}) {
        if (seconds < threshold) {
            gpWriteFloatRegister(record, kFrameRateValue, float(rate));
            gpWriteFloatRegister(record, kShutterValue, float(seconds));
            break;
        }
        rate /= 2;
    }
    const bool binned = r.xBinning == 2 && r.yBinning == 2;
    gpWriteRegister(record, kVideoFormat, binned ? 0x00000000 : 0x40000000);
    gpWriteRegister(record, kVideoMode, binned ? 0xA0000000 : 0x40000000);
    const int width = binned ? 640 : 1280, height = binned ? 480 : 960;
    // One byte a pixel, so the bulk read asks for width x height bytes: 307,200 when binned and
    // 1,228,800 at full frame.
    const size_t pixels = size_t(width) * size_t(height);
    // A plane of the frame pool (a malloc() block, which the image frees or hands back).
    uint16_t *buffer = FITSPlanePool::take(int64_t(pixels));
    if (!buffer)
        return false;
    gpWriteRegister(record, kOneShot, 0x80000000);
    camera->remaining(0);
    auto *bytes = reinterpret_cast<uint8_t *>(buffer);
    // The device can go away between the register writes and the read, so usability is checked
    // again.
    const USBResult result =
        record.usable() ? record.transport->bulkRead(1, std::span(bytes, pixels), usbLimitMs(kTimeout))
                        : USBResult{USBStatus::NoDevice, 0, 0};
    if (!result.ok()) {
        qCWarning(lcUSB, "Failed bulk read request (0x%08x)", unsigned(result.code));
    } else if (result.transferred != pixels) {
        qCWarning(lcUSB, "Failed to read pipe (only %d bytes)", int(result.transferred));
    }
    if (!result.ok() || result.transferred != pixels) {
        usbNoteShortFrame(record, pixels, result.transferred);
        // The rest of this frame would otherwise be read as the start of the next one.
        usbClearAndDrain(record, 1);
        // No image owns the buffer yet, so each failure path frees it here.
        std::free(buffer);
        return false;
    }
    // Bytes beyond the frame would start the next one: this frame is not trusted either.
    if (!usbFrameEndsClean(record, 1)) {
        std::free(buffer);
        return false;
    }
    // Widen in place from the last pixel down, so no byte is overwritten before it is read.
    for (size_t i = pixels; i-- > 0;)
        buffer[i] = uint16_t(bytes[i] << 8);
    const std::shared_ptr<FITSImage> frame = FITSImage::initWithPixelsWidthHeightGray(width, height, buffer);
    // Released before the callback, so the image is handed over without the record's mutex held.
    lock.unlock();
    camera->image(frame);
    return true;
}

bool gpCheckTemperature(USBDeviceRecord &record) {
    std::unique_lock lock(record.mutex);
    const std::optional<uint32_t> value = gpReadRegister(record, kTemperature);
    if (!value)
        return false;
    AtikCameraCallbacks *camera = static_cast<AtikCameraCallbacks *>(record.delegate);
    lock.unlock();
    // The low 12 bits are tenths of a kelvin: 3000 reads as 300.0 K, or 26.85 °C. The camera is
    // reported as having no cooler.
    camera->cooler(false, (*value & 0xFFF) / 10.0 - 273.15, std::nullopt);
    return true;
}

void gpClose(USBDeviceRecord &record) {
    usbCloseDevice(record);
}
