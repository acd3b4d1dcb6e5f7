#include "AtikDriver/IC24Protocol.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "usb/USBLog.h"

#include <array>
#include <cstdlib>
#include <cstring>

const USBModelEntry ic24Models[] = {
    {0x20E7, 0xDF2C, "Atik 314L"},
    {0x04B4, 0xDF2C, "Atik 314L"},
    {0x20E7, 0xDF2D, "Atik 314E"},
    {0x04B4, 0xDF2D, "Atik 314E"},
    {0x20E7, 0xDF30, "Atik 320E"},
    {0x04B4, 0xDF30, "Atik 320E"},
    {0x20E7, 0xDF31, "Atik 383L+"},
    {0x04B4, 0xDF31, "Atik 383L+"},
    {0x20E7, 0xDF33, "Atik 420"},
    {0x20E7, 0xDF34, "Atik 450"},
    {0x20E7, 0xDF35, "Atik 428ex"},
    {0x20E7, 0xDF36, "Atik 460ex"},
    {0x20E7, 0xDF3A, "Atik 490ex"},
    {0x20E7, 0xDF3C, "Atik One"},
    {0x20E7, 0xDF50, "Atik 16200"},
    {0x20E7, 0xDF3D, "Atik 414ex"},
    {0x20E7, 0xDF3E, "Atik 4120ex"},
    {0x20E7, 0xDFB3, "Atik FS20"},
    {0x20E7, 0xDFAC, "Atik TS14"},
    {0x20E7, 0xDFB0, "Atik TS20"},
    {0x20E7, 0xDFB4, "Atik FS50"},
    {0x20E7, 0xDFB5, "Atik FS28"},
    {0x20E7, 0xDFB6, "Atik FS60"},
    {0x20E7, 0xDFB8, "Atik FS90"},
    {0, 0, nullptr},
};

namespace {

IC24Info *info(USBDeviceRecord &record) {
    return dynamic_cast<IC24Info *>(record.familyRecord.get());
}

AtikCameraCallbacks *camera(USBDeviceRecord &record) {
    return static_cast<AtikCameraCallbacks *>(record.delegate);
}

// One CMD frame with its payload (padded to an even length).
bool sendOp(USBDeviceRecord &record, uint8_t op, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> frame{0x43, 0x00, 0x4D, 0x00, 0x44, 0x00, op, 0x00};
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (frame.size() % 2)
        frame.push_back(0);
    if (atikWriteRaw(record, frame))
        return true;
    // The op may have reached the camera with only its acknowledgement lost.
    if (IC24Info *ic24 = info(record))
        ic24->outOfStep = true;
    return false;
}

bool sendOpWord(USBDeviceRecord &record, uint8_t op, uint16_t word) {
    return sendOp(record, op, {uint8_t(word & 0xff), uint8_t(word >> 8)});
}

// One answer piece; a piece of 0 bytes succeeds without a transfer.
bool readReply(USBDeviceRecord &record, std::span<uint8_t> buffer) {
    if (buffer.empty() || atikReadData(record, buffer))
        return true;
    if (IC24Info *ic24 = info(record))
        ic24->outOfStep = true;
    return false;
}

bool readWord(USBDeviceRecord &record, int &value) {
    std::array<uint8_t, 2> piece{};
    if (!readReply(record, piece))
        return false;
    value = piece[0] | piece[1] << 8;
    return true;
}

// A text answer, one character per 2-byte piece, bounded by the 32-byte buffer.
bool readString(USBDeviceRecord &record) {
    std::array<char, 32> text{};
    for (size_t n = 0; n < text.size() - 3; ++n) {
        std::array<uint8_t, 2> piece{};
        if (!readReply(record, piece))
            return false;
        if (piece[0] == 0)
            break;
        text[n] = char(piece[0]);
    }
    return true;
}

// `resync`: run to read past an answer left in the camera; a failed transfer ends it, as the
// camera is not answering and the next operation tries again. Its pauses end with an interrupt.
bool handshake(USBDeviceRecord &record, bool resync = false) {
    for (int n = 100; n <= 104; ++n) {
        const bool sent = sendOp(record, 80, {uint8_t(n)});
        if (!usbPause(record, 0.02))
            return false;
        std::array<uint8_t, 2> answer{};
        if (!sent || !readReply(record, answer)) {
            if (resync)
                return false;
            continue;
        }
        // The camera keeps its answers across a close: the pieces of one whose read a disconnect
        // cut come first and delay every later answer. An answer to an earlier try shows by how
        // many answers; this try's follows the answers of the tries since.
        int behind = n + 1 - answer[0];
        if (behind < 0 || behind > n - 100)
            behind = 0;
        while (answer[0] != n + 1 && behind-- > 0 && readReply(record, answer)) {
        }
        if (answer[0] == n + 1)
            return true;
    }
    qCWarning(lcUSB, "The camera did not answer the handshake");
    return false;
}

// A read cut between an op and its answer (an abort or a disconnect ends the waits, a silent
// camera times out) can leave the answer in the camera; read as the next op's, it would shift
// every answer after it. The next operation first reads past it with a handshake.
bool inStep(USBDeviceRecord &record) {
    return atikBackInStep(info(record), [&] { return handshake(record, true); });
}

bool waitIdle(USBDeviceRecord &record) {
    if (!sendOp(record, 44))
        return false;
    for (int poll = 0; poll < 64; ++poll) {
        QKTime::sleep(0.03);
        std::array<uint8_t, 2> answer{};
        if (!readReply(record, answer))
            return false;
        if (answer[0] == 'I')
            return true;
    }
    return false;
}

} // namespace

bool atikReadoutFits(const IC24Info &info, const AtikReadout &r) {
    if (r.xBinning < 1 || r.yBinning < 1 || r.xBinning > 255 || r.yBinning > 255 || r.x < 0 || r.y < 0 ||
        r.width < r.xBinning || r.height < r.yBinning || int64_t(r.x) + r.width > info.width ||
        int64_t(r.y) + r.height > info.height) {
        qCWarning(lcUSB, "Atik readout of %dx%d at %d,%d lies outside the %dx%d sensor", r.width, r.height,
                  r.x, r.y, info.width, info.height);
        return false;
    }
    return true;
}

bool atikFinishReadout(USBDeviceRecord &record, std::unique_lock<std::mutex> &lock, double seconds,
                       int columns, int rows) {
    AtikCameraCallbacks *target = camera(record);
    if (seconds > 0) {
        target->remaining(seconds);
        // An abort or a disconnect cuts the exposure's wait.
        if (!usbPause(record, seconds))
            return false;
    }
    target->remaining(0);
    const std::shared_ptr<FITSImage> frame = atikReadImage(record, columns, rows);
    if (!frame)
        return false;
    lock.unlock();
    target->image(frame);
    return true;
}

bool atikWaitForSequence(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    return true;
}

bool atikCoolerOn(int status) {
    return (status & 0x80) || (!(status & 0x20) && (status & 0x40));
}

std::unique_ptr<USBWatch> ic24Watch(USBDriverDelegate *driver) {
    return usbWatchDevices(driver, ic24Models);
}

bool ic24Open(USBDeviceRecord &record, AtikCameraCallbacks *target, const AtikMakerData &data) {
    if (!atikOpenFamily(record, target, std::make_unique<IC24Info>()))
        return false;
    IC24Info &ic24 = *info(record);
    AtikChain chain;
    atikBootController(record, chain, data.firmware);
    chain([&] { return atikSetTimeout(record, 1, 100); });
    chain([&] { return atikSetTimeout(record, 0, 1000); });
    chain([&] { return !data.logic.empty() && atikLoadLogic(record, data.logic[0]); });
    chain([&] { return handshake(record); });
    std::array<uint8_t, 2> indexed{};
    chain([&] { return atikReadIndexed(record, 5, indexed); });
    chain([&] { return atikReadIndexed(record, 8, indexed); });
    chain([&] { return sendOp(record, 1); });
    if (!chain.ok)
        return false;

    // From here a failed exchange skips the rest, and the camera is reported with what was read.
    int unused = 0, capabilities = 0, width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
    chain([&] { return readWord(record, unused); });
    chain([&] { return readString(record); });
    chain([&] { return readString(record); });
    for (int *value : {&capabilities, &width, &height, &pixelWidth, &pixelHeight, &unused, &unused, &unused})
        chain([&] { return readWord(record, *value); });
    ic24.hasShutter = capabilities & 0x0080;
    ic24.hasGuiderPort = !(capabilities & 0x0100);
    ic24.hasFilterWheel = capabilities & 0x1000;
    if (record.productID == 0xDF31) {
        width = 3326;
        height = 2504;
    } else {
        width -= 1;
        height -= 1;
    }
    chain([&] { return waitIdle(record); });
    std::array<uint8_t, 6> coolerDetails{};
    chain([&] { return sendOp(record, 52); });
    if (chain([&] { return readReply(record, coolerDetails); })) {
        ic24.hasCooler = coolerDetails[0] & 0x10;
        ic24.powerMaximum = coolerDetails[2];
        ic24.powerMinimum = coolerDetails[4];
    }
    if (ic24.hasFilterWheel) {
        usbPause(record, 5); // cut by a disconnect; the steps after it then fail at once
        for (int poll = 0; poll < 20; ++poll) {
            std::array<uint8_t, 8> status{};
            if (!chain([&] { return sendOp(record, 135) && readReply(record, status); }))
                break;
            if (status[0] != 0 && status[2] == 0)
                break;
        }
    } else {
        QKTime::sleep(0.5);
    }
    chain([&] { return atikSetTimeout(record, 1, 200); });
    chain([&] { return atikSetTimeout(record, 0, 2000); });
    // A camera that gave no usable size cannot be read out; it is not reported.
    if (!atikSensorUsable(width, height)) {
        qCWarning(lcUSB, "Atik camera reports an unusable sensor of %dx%d pixels", width, height);
        return false;
    }
    ic24.width = width;
    ic24.height = height;
    target->params(AtikParams{0, width, height, 16, pixelWidth / 100.0, pixelHeight / 100.0, 0,
                              ic24.hasGuiderPort, ic24.hasCooler, ic24.hasShutter, ic24.hasFilterWheel});
    return true;
}

bool ic24StartExposure(USBDeviceRecord &record, bool dark) {
    std::lock_guard guard(record.mutex);
    IC24Info *ic24 = info(record);
    if (!ic24 || !inStep(record))
        return false;
    ic24->dark = dark;
    AtikChain chain;
    chain([&] { return sendOpWord(record, 2, 0); });
    chain([&] { return sendOp(record, 4); });
    chain([&] { return sendOp(record, 5); });
    if (ic24->hasShutter && !dark)
        chain([&] { return sendOpWord(record, 9, 1); });
    return chain.ok;
}

bool ic24ReadPixels(USBDeviceRecord &record, const AtikReadout &r, double duration) {
    std::unique_lock lock(record.mutex);
    IC24Info *ic24 = info(record);
    if (!ic24 || !atikReadoutFits(*ic24, r) || !inStep(record))
        return false;
    if (!sendOpWord(record, 2, 1))
        return false;
    bool microseconds = false;
    const uint16_t units = atikExposureUnits(duration, microseconds);
    const uint16_t flags = uint16_t(0x0003 | (microseconds ? 0x0400 : 0) | (ic24->dark ? 0x1000 : 0));
    std::vector<uint8_t> block;
    for (const int word : {int(units), r.xBinning, r.yBinning, r.x, r.y, r.width, r.height, int(flags)}) {
        block.push_back(uint8_t(word & 0xff));
        block.push_back(uint8_t((word >> 8) & 0xff));
    }
    if (!sendOp(record, 6, block))
        return false;
    // The camera sends the binned frame.
    return atikFinishReadout(record, lock, duration, r.width / r.xBinning, r.height / r.yBinning);
}

bool ic24AbortExposure(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    return inStep(record) && sendOpWord(record, 9, 0);
}

bool ic24SetCooler(USBDeviceRecord &record, bool on, double celsius) {
    std::lock_guard guard(record.mutex);
    IC24Info *ic24 = info(record);
    if (!ic24 || !ic24->hasCooler || !inStep(record))
        return false;
    if (!on)
        return sendOp(record, 57);
    std::array<uint8_t, 2> answer{};
    if (sendOpWord(record, 56, uint16_t(atikTemperatureToRaw(float(celsius)))) && readReply(record, answer) &&
        answer[0] == 1)
        return true;
    qCWarning(lcUSB, "failed to set temperature");
    return false;
}

bool ic24CheckCooler(USBDeviceRecord &record) {
    std::unique_lock lock(record.mutex);
    IC24Info *ic24 = info(record);
    if (!ic24 || !ic24->hasCooler || !inStep(record))
        return false;
    std::array<uint8_t, 6> state{}, temperature{};
    if (!sendOp(record, 53) || !readReply(record, state) || !sendOpWord(record, 55, 1) ||
        !readReply(record, temperature))
        return false;
    const bool on = atikCoolerOn(state[0]);
    const double power = atikCoolerPower(state[0], ic24->powerMinimum, ic24->powerMaximum);
    const float celsius = atikRawToTemperature(temperature[2] | temperature[3] << 8);
    AtikCameraCallbacks *target = camera(record);
    lock.unlock();
    target->cooler(on, celsius, power);
    return true;
}

bool ic24SetFilter(USBDeviceRecord &record, int filter) {
    std::lock_guard guard(record.mutex);
    IC24Info *ic24 = info(record);
    if (!ic24 || !ic24->hasFilterWheel || !inStep(record))
        return false;
    std::array<uint8_t, 2> answer{};
    if (sendOpWord(record, 136, uint16_t(filter)) && readReply(record, answer) && answer[0] != 0)
        return true;
    qCWarning(lcUSB, "failed to set filter");
    return false;
}

bool ic24CheckFilterWheel(USBDeviceRecord &record) {
    std::unique_lock lock(record.mutex);
    IC24Info *ic24 = info(record);
    if (!ic24 || !ic24->hasFilterWheel || !inStep(record))
        return false;
    std::array<uint8_t, 8> status{};
    if (!sendOp(record, 135) || !readReply(record, status))
        return false;
    AtikCameraCallbacks *target = camera(record);
    lock.unlock();
    target->filterWheel(status[2] != 0 ? 0 : status[4]);
    return true;
}

void ic24Close(USBDeviceRecord &record) {
    usbCloseDevice(record);
}
