/*
 * Drives Quicker cameras through the shared Atik command layer. quickerOpen boots the controller,
 * loads the logic blocks, parses the identity into a QuickerInfo kept in the record and shifts the
 * set-up words out on port lines. A register write packs a 4-bit register and a 12-bit value into
 * two bytes. quickerStartExposure begins an exposure and quickerReadPixels finishes it: it sets
 * the binning, times or ends the exposure, waits for the ready bit and reads the whole sensor,
 * failing when no QuickerInfo was stored.
 */
#include "AtikDriver/QuickerProtocol.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "usb/USBLog.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

const USBModelEntry quickerModels[] = {
    {0x20E7, 0xDF2E, "Atik Titan"},   {0x04B4, 0xDF2E, "Atik Titan"},
    {0x20E7, 0xDF2F, "Synoptics HS"}, {0x04B4, 0xDF2F, "Synoptics HS"},
    {0x20E7, 0xDFAB, "Atik QS50"},    {0x20E7, 0xDFAD, "Atik QS14"},
    {0x20E7, 0xDFAE, "Atik QS03"},    {0, 0, nullptr},
};

namespace {

constexpr double kReadyLimit = 30.0; // seconds of device time the frame may take to be ready

QuickerInfo *info(USBDeviceRecord &record) {
    return dynamic_cast<QuickerInfo *>(record.familyRecord.get());
}

// Reads the five port bytes with code 3 and takes bit % 8 of byte bit / 8, so bit 4 is bit 4 of
// the first byte; value is left as it was when the read fails.
bool readPortBit(USBDeviceRecord &record, int bit, int &value) {
    std::array<uint8_t, 5> ports{};
    if (!atikCommand(record, 3, false, 0, 0, 0, {}, ports))
        return false;
    value = (ports[size_t(bit / 8)] >> (bit % 8)) & 1;
    return true;
}

// Reads 16 bytes at index 10 as eight big-endian words and shifts each one out: bits 6 and 2 go
// low, each bit from 15 down is set on bit 5 with bit 6 raised and lowered after it, and bit 2
// goes high after the word.
bool serialSetup(USBDeviceRecord &record) {
    std::array<uint8_t, 16> words{};
    if (!atikReadIndexed(record, 10, words))
        return false;
    AtikChain chain;
    for (size_t w = 0; w < 8; ++w) {
        const int word = words[2 * w] << 8 | words[2 * w + 1];
        chain([&] { return atikSetPortConfigBit(record, 6, false); });
        chain([&] { return atikSetPortConfigBit(record, 2, false); });
        for (int bit = 15; bit >= 0; --bit) {
            chain([&] { return atikSetPortConfigBit(record, 5, (word >> bit) & 1); });
            chain([&] { return atikSetPortConfigBit(record, 6, true); });
            chain([&] { return atikSetPortConfigBit(record, 6, false); });
        }
        chain([&] { return atikSetPortConfigBit(record, 2, true); });
    }
    return chain.ok;
}

} // namespace

std::unique_ptr<USBWatch> quickerWatch(USBDriverDelegate *driver) {
    return usbWatchDevices(driver, quickerModels);
}

bool quickerWriteRegister(USBDeviceRecord &record, int reg, int value) {
    // Example: register 2 with 0x7A0 gives the bytes 0x27 and 0xA0; only the low 4 bits of reg and
    // the low 12 bits of value are sent, and the two answer bytes are dropped.
    const std::array<uint8_t, 2> payload{uint8_t((reg & 0x0F) << 4 | ((value >> 8) & 0x0F)),
                                         uint8_t(value & 0xFF)};
    std::array<uint8_t, 2> dropped{};
    return atikCommand(record, 6, false, 1, 0, 1, payload, dropped);
}

bool quickerIsTitan(USBDeviceRecord &record) {
    std::array<uint8_t, 2> id{};
    const int value = atikReadIndexed(record, 3, id) ? id[0] | id[1] << 8 : 0;
    return value == 0xDF2E || value == 0xDF2F;
}

int quickerExposureUnits(double &seconds) {
    // Example: 1.0 s gives 2929.6875, truncated to 2929 units, and seconds becomes 2929 x 1024 /
    // 3,000,000 = 0.99977 s. Zero, negative and NaN times give 1 unit, and anything above about
    // 1.398 s gives 4095.
    const double units = std::trunc(double(float(seconds)) * 3000000.0 / 1024.0);
    const int clamped = int(std::clamp(std::isnan(units) ? 1.0 : units, 1.0, 4095.0));
    seconds = clamped * 1024.0 / 3000000.0;
    return clamped;
}

double quickerUsedDuration(double seconds) {
    if (seconds > 0 && seconds < 1.3)
        quickerExposureUnits(seconds);
    return seconds;
}

void quickerCombineSamples(uint16_t *pixels, const uint16_t *samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Done in 32 bits so the difference may be negative: a base of 16448 with samples 1000
        // then 1500 gives 17448, and results outside 0..65535 are held at the limit.
        const int32_t value =
            int32_t(pixels[i]) + 2 * (int32_t(samples[2 * i + 1]) - int32_t(samples[2 * i]));
        pixels[i] = uint16_t(std::clamp(value, 0, 65535));
    }
}

std::optional<QuickerIdentity> quickerParseIdentity(std::span<const uint8_t> id) {
    // Two zero-ended texts start at byte 2, and at ends just past the second zero; a start beyond
    // the record makes find return end, so the parse fails instead of reading past it.
    size_t at = 2;
    for (int text = 0; text < 2; ++text) {
        const auto end = std::find(id.begin() + long(std::min(at, id.size())), id.end(), 0);
        if (end == id.end())
            return std::nullopt;
        at = size_t(end - id.begin()) + 1;
    }
    // Ten bytes follow the texts: flags (bit 0 guider port, bit 2 two-sample readout), width and
    // height low byte first, two pixel sizes, two unread bytes and a signed offset code.
    if (at + 10 > id.size())
        return std::nullopt;
    QuickerIdentity q;
    q.guiderPort = id[at] & 1;
    q.twoSample = id[at] & 4;
    q.width = int16_t(id[at + 1] | id[at + 2] << 8);
    q.height = int16_t(id[at + 3] | id[at + 4] << 8);
    q.pixelWidth = id[at + 5];
    q.pixelHeight = id[at + 6];
    q.offsetCode = int8_t(id[at + 9]);
    return q;
}

bool quickerOpen(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &data) {
    if (!atikOpenFamily(record, camera, std::make_unique<QuickerInfo>()))
        return false;
    QuickerInfo &quicker = *info(record);
    usbListPipes(record);
    AtikChain chain;
    atikBootController(record, chain, data.firmware);
    for (const std::vector<uint8_t> &block : data.logic)
        chain([&] { return atikLoadLogic(record, block); });
    atikSetUpPorts(record, chain);
    chain([&] { return atikSetPortConfigBit(record, 1, true); });
    chain([&] { return atikSetPortConfigBit(record, 1, false); });
    chain([&] { return atikSetPortConfigBit(record, 2, true); });
    chain([&] { return quickerIsTitan(record); });
    chain([&] { return atikSetTimeout(record, 0, 2000); });
    QKTime::sleep(0.2);
    std::array<uint8_t, 64> identityRecord{};
    std::optional<QuickerIdentity> identity;
    chain([&] { return atikReadIndexed(record, 42, identityRecord); });
    // identity is filled inside the step so the fields below can use it, and this step leaves
    // chain.ok true only for a parsed record with a usable sensor.
    chain([&] {
        identity = quickerParseIdentity(identityRecord);
        return identity && atikSensorUsable(identity->width, identity->height);
    });
    chain([&] { return serialSetup(record); });
    chain([&] { return atikSetTimeout(record, 1, 200); });
    chain([&] { return atikSetTimeout(record, 0, 2000); });
    if (!chain.ok)
        return false;
    quicker.guiderPort = identity->guiderPort;
    quicker.twoSampleReadout = identity->twoSample;
    // Example: offset code 2 gives 64, and -1 gives -32.
    quicker.pixelOffset = identity->offsetCode * 32;
    quicker.width = identity->width;
    quicker.height = identity->height;
    camera->params(AtikParams{1, quicker.width, quicker.height, 16, identity->pixelWidth / 10.0,
                              identity->pixelHeight / 10.0, 0, quicker.guiderPort, false, false, false});
    return true;
}

// The dark flag is not used. The mutex stays held through the 0.2 s pause, so no readout can run
// between the register writes.
bool quickerStartExposure(USBDeviceRecord &record, bool) {
    std::lock_guard guard(record.mutex);
    AtikChain chain;
    for (const int value : {0x600, 0x400}) {
        chain([&] { return quickerWriteRegister(record, 2, value); });
        chain([&] { return quickerWriteRegister(record, 5, 0); });
    }
    QKTime::sleep(0.2);
    chain([&] { return quickerWriteRegister(record, 2, 0x200); });
    chain([&] { return quickerWriteRegister(record, 5, 0); });
    return chain.ok;
}

bool quickerReadPixels(USBDeviceRecord &record, const AtikReadout &r, double seconds) {
    std::unique_lock lock(record.mutex);
    QuickerInfo *quicker = info(record);
    if (!quicker || r.xBinning < 1 || r.yBinning < 1 || r.xBinning > 16 || r.yBinning > 16 ||
        quicker->width / r.xBinning < 1 || quicker->height / r.yBinning < 1)
        return false;
    AtikCameraCallbacks *camera = static_cast<AtikCameraCallbacks *>(record.delegate);
    // Example: 2 x 2 binning gives 0x010 | 0x100 = 0x110, and 16 x 16 gives 0xFF0, which still
    // fits the 12 bits a register write carries.
    const int binningWord = (r.xBinning - 1) << 4 | (r.yBinning - 1) << 8;
    AtikChain chain;
    // Timeout 0 is raised to 30000 for the ready wait and the image read, and set to 1000 at the
    // end whether or not the readout worked.
    chain([&] { return atikSetTimeout(record, 0, 30000); });
    chain([&] { return quickerWriteRegister(record, 8, binningWord); });
    chain([&] { return quickerWriteRegister(record, 8, binningWord); });
    if (seconds > 0) {
        // seconds is rounded to the camera's units before it is reported and paused on, so the
        // countdown matches what the camera times.
        const int units = quickerExposureUnits(seconds);
        chain([&] { return quickerWriteRegister(record, 2, 0x7A0); });
        chain([&] { return quickerWriteRegister(record, 5, units); });
        camera->remaining(seconds);
        // An abort or a disconnect cuts the exposure's wait; the steps after it then fail at once.
        usbPause(record, seconds);
    } else {
        chain([&] { return quickerWriteRegister(record, 2, 0x4A0); });
        QKTime::sleep(0.1);
        chain([&] { return quickerWriteRegister(record, 5, 1000); });
    }
    std::shared_ptr<FITSImage> frame;
    if (chain.ok) {
        // Wait while the camera says the frame is not ready.
        int busy = 1;
        for (int polls = 0; chain.ok && busy; ++polls) {
            chain([&] { return readPortBit(record, 4, busy); });
            // polls x 0.005 counts only the 5 ms pauses, so the limit falls after about 6000
            // polls, however long the reads take.
            if (busy && polls * 0.005 > kReadyLimit) {
                qCWarning(lcUSB, "Atik Quicker camera never had the frame ready");
                chain.ok = false;
            }
            if (chain.ok && busy)
                QKTime::sleep(0.005);
        }
        camera->remaining(0);
        std::array<uint8_t, 2> dropped{};
        chain([&] { return atikReadData(record, dropped); });
    }
    if (chain.ok) {
        // r.x, r.y, r.width and r.height are not used; sizes are cut by integer division, e.g.
        // 1391 / 2 = 695.
        const int w = quicker->width / r.xBinning, h = quicker->height / r.yBinning;
        if (!quicker->twoSampleReadout) {
            frame = atikReadImage(record, w, h);
        } else {
            const size_t pixels = size_t(w) * size_t(h);
            std::vector<uint8_t> samples(pixels * 4);
            uint16_t *buffer = FITSPlanePool::take(int64_t(pixels));
            if (buffer && atikReadFrameData(record, samples)) {
                // Each pixel starts at 257 x the low byte of the offset.
                std::memset(buffer, quicker->pixelOffset & 0xff, pixels * 2);
                std::vector<uint16_t> values(pixels * 2);
                for (size_t i = 0; i < values.size(); ++i)
                    values[i] = uint16_t(samples[2 * i] | samples[2 * i + 1] << 8);
                quickerCombineSamples(buffer, values.data(), pixels);
                frame = FITSImage::initWithPixelsWidthHeightGray(w, h, buffer);
            } else {
                std::free(buffer);
            }
        }
    }
    atikSetTimeout(record, 0, 1000);
    // The mutex is released before camera->image, so the callback runs without it.
    lock.unlock();
    if (!frame)
        return false;
    camera->image(frame);
    return true;
}

// Sends nothing to the camera and always reports success.
bool quickerAbortExposure(USBDeviceRecord &) {
    return true;
}

void quickerClose(USBDeviceRecord &record) {
    usbCloseDevice(record);
}
