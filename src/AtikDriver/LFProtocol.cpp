#include "AtikDriver/LFProtocol.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "usb/USBLog.h"

#include <algorithm>
#include <array>
#include <chrono>

const USBModelEntry lfModels[] = {
    {0x04B4, 0xDF28, "Atik LF"},
    {0x20E7, 0xDF28, "Atik LF"},
    {0x20E7, 0xDFA8, "Artemis LF"},
    {0x20E7, 0xDFB7, "Atik KS11000p"},
    {0, 0, nullptr},
};

namespace {

IC24Info *info(USBDeviceRecord &record) {
    return dynamic_cast<IC24Info *>(record.familyRecord.get());
}

bool command(USBDeviceRecord &record, uint8_t op, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> frame{'H', 'S', 'C', op};
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (atikWriteRegister(record, 64, frame))
        return true;
    // The op may have reached the camera with only its acknowledgement lost.
    if (IC24Info *lf = info(record))
        lf->outOfStep = true;
    return false;
}

bool commandWord(USBDeviceRecord &record, uint8_t op, uint16_t value) {
    return command(record, op, {uint8_t(value & 0xff), uint8_t(value >> 8)});
}

// An answer of answer.size() bytes, each carried by the first byte of a 16-bit unit.
bool readAnswer(USBDeviceRecord &record, std::span<uint8_t> answer) {
    if (answer.empty())
        return true;
    std::vector<uint8_t> raw(2 * answer.size());
    if (!atikReadData(record, raw)) {
        if (IC24Info *lf = info(record))
            lf->outOfStep = true;
        return false;
    }
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = raw[2 * i];
    return true;
}

bool readValue(USBDeviceRecord &record, int &value) {
    std::array<uint8_t, 2> answer{};
    if (!readAnswer(record, answer))
        return false;
    value = answer[0] | answer[1] << 8;
    return true;
}

// A text, one character per answer, bounded by a 32-byte buffer.
bool readString(USBDeviceRecord &record) {
    for (int n = 0; n < 29; ++n) {
        std::array<uint8_t, 1> c{};
        if (!readAnswer(record, c))
            return false;
        if (c[0] == 0)
            break;
    }
    return true;
}

// What an open's handshake found out, for the panel: whether the camera answered at all.
struct HandshakeWatch {
    AtikCameraCallbacks *camera = nullptr;
    bool answered = false;
    bool told = false;
};

// Seconds the open's handshake tries before it gives up (a give-up bound: QKTime::limit). Each try of a
// camera that does not answer waits out a dozen transfers of 3 s (the try and its five resets): left to its
// twenty tries it would take over ten minutes.
constexpr double kHandshakeSeconds = 60.0;

// `resync`: run to read past an answer left in the camera; a failed transfer ends it, as the
// camera is not answering and the next operation tries again. Its pauses end with an interrupt.
// `watch` (the open's): the first try the camera leaves unanswered is told to the panel once, as
// the tries of a silent camera go on for about a minute (kHandshakeSeconds).
bool handshake(USBDeviceRecord &record, bool resync = false, HandshakeWatch *watch = nullptr) {
    const auto giveUp = std::chrono::steady_clock::now() + QKTime::limit(kHandshakeSeconds);
    const auto late = [&] { return std::chrono::steady_clock::now() >= giveUp; };
    for (int n = 100; n <= 119 && !late(); ++n) {
        const bool sent = command(record, 17, {uint8_t(n)});
        if (!usbPause(record, 0.05))
            return false;
        std::array<uint8_t, 2> raw{};
        const bool read = sent && atikReadData(record, raw);
        if (!read && resync)
            return false;
        if (watch) {
            watch->answered = watch->answered || read;
            if (!read && !watch->answered && !watch->told && watch->camera) {
                watch->told = true;
                watch->camera->stillTrying(
                    QStringLiteral("Connecting\u2026 the camera does not answer yet, trying again"));
            }
        }
        // As the IC24's, the camera's answers outlive a close: after the pieces of an answer whose
        // read a disconnect cut, every answer comes late. An answer to an earlier try shows by how
        // many; this try's follows the answers of the tries since.
        int behind = read ? n - raw[0] : 0;
        if (behind < 0 || behind > n - 100)
            behind = 0;
        while (raw[0] != n && behind-- > 0 && atikReadData(record, raw)) {
        }
        if (read && raw[0] == n)
            return true;
        qCWarning(lcUSB, "Invalid response from camera %d %d", n, int(raw[0]));
        for (int i = 0; i < 5 && !late(); ++i) {
            command(record, 253);
            if (!usbPause(record, 0.02))
                return false;
            std::array<uint8_t, 1> unused{};
            atikReadRegister(record, 64, unused);
        }
        if (!usbPause(record, 0.1))
            return false;
    }
    return false;
}

// A read cut between an op and its answer (an abort or a disconnect ends the waits, a silent
// camera times out) can leave the answer in the camera, ahead of every later one. The next
// operation first reads past it with a handshake.
bool inStep(USBDeviceRecord &record) {
    return atikBackInStep(info(record), [&] { return handshake(record, true); });
}

bool waitReady(USBDeviceRecord &record) {
    if (!command(record, 44))
        return false;
    for (int poll = 0; poll < 64; ++poll) {
        QKTime::sleep(0.03);
        std::array<uint8_t, 2> raw{};
        if (!atikReadData(record, raw))
            return false;
        if (raw[0] == 'I')
            return true;
    }
    return false;
}

} // namespace

std::unique_ptr<USBWatch> lfWatch(USBDriverDelegate *driver) {
    return usbWatchDevices(driver, lfModels);
}

int lfExposureCode(double &seconds) {
    if (!(seconds > 0)) {
        seconds = 0;
        return 0;
    }
    const float s = float(seconds);
    const float code = seconds < 0.01 ? s * 1000.0f + 0.5f : s * 100.0f + 9.5f;
    const int clamped = int(std::clamp(code, 1.0f, 255.0f));
    seconds = clamped < 10 ? clamped * 0.001 : (clamped - 9) * 0.01;
    return clamped;
}

int lfTemperatureToRaw(float celsius) {
    const float raw = (60.0f + celsius) * 1023.0f / 330.0f + 0.5f;
    return int(std::clamp(raw, -1.0e9f, 1.0e9f));
}

float lfRawToTemperature(int raw) {
    return 330.0f * float(raw) / 1023.0f - 60.0f;
}

bool lfOpen(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &data) {
    if (!atikOpenFamily(record, camera, std::make_unique<IC24Info>()))
        return false;
    IC24Info &lf = *info(record);
    AtikChain chain;
    atikBootController(record, chain, data.firmware);
    for (const std::vector<uint8_t> &block : data.logic)
        chain([&] { return atikLoadLogic(record, block); });
    chain([&] { return atikSetTimeout(record, 1, 200); });
    chain([&] { return atikSetTimeout(record, 0, 200); });
    QKTime::sleep(0.2);
    HandshakeWatch watch{camera};
    const bool booted = chain.ok;
    chain([&] { return handshake(record, false, &watch); });
    chain([&] { return command(record, 10); });
    if (!chain.ok) {
        // A camera that never answered its handshake gets the reason on the panel, not a bare
        // failure after a minute of tries.
        if (booted && !watch.answered) {
            std::lock_guard guard(record.mutex);
            record.openFailure = QStringLiteral("the camera does not answer");
        }
        return false;
    }

    // From here a failure no longer stops the open.
    int unused = 0, width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
    chain([&] { return readValue(record, unused); });
    chain([&] { return readString(record); });
    chain([&] { return readString(record); });
    for (int *value : {&unused, &width, &height, &pixelWidth, &pixelHeight, &unused, &unused, &unused})
        chain([&] { return readValue(record, *value); });
    width -= 1;
    height -= 1;
    chain([&] { return waitReady(record); });
    std::array<uint8_t, 3> range{};
    if (chain([&] { return command(record, 52); }) && readAnswer(record, range)) {
        lf.hasCooler = range[0] & 0x10;
        lf.powerMaximum = range[1];
        lf.powerMinimum = range[2];
    }
    chain([&] { return atikSetTimeout(record, 1, 200); });
    chain([&] { return atikSetTimeout(record, 0, 2000); });
    // A camera that gave no usable size cannot be read out; it is not reported.
    if (!atikSensorUsable(width, height)) {
        qCWarning(lcUSB, "Atik LF camera reports an unusable sensor of %dx%d pixels", width, height);
        return false;
    }
    lf.width = width;
    lf.height = height;
    camera->params(AtikParams{0, width, height, 16, pixelWidth / 100.0, pixelHeight / 100.0, 0, false,
                              lf.hasCooler, false, false});
    return true;
}

bool lfStartExposure(USBDeviceRecord &record, bool dark) {
    std::lock_guard guard(record.mutex);
    IC24Info *lf = info(record);
    if (!lf || !inStep(record))
        return false;
    lf->dark = dark;
    return commandWord(record, 2, 0) && command(record, 4) && command(record, 5);
}

bool lfReadPixels(USBDeviceRecord &record, const AtikReadout &r, double seconds) {
    std::unique_lock lock(record.mutex);
    IC24Info *lf = info(record);
    if (!lf || !atikReadoutFits(*lf, r) || !inStep(record))
        return false;
    if (!commandWord(record, 2, 1))
        return false;
    const int code = lfExposureCode(seconds);
    std::vector<uint8_t> block{uint8_t(code), uint8_t(r.xBinning), uint8_t(r.yBinning)};
    for (const int v : {r.x + 1, r.y + 1, r.x + 1 + r.width, r.y + 1 + r.height}) {
        block.push_back(uint8_t(v & 0xff));
        block.push_back(uint8_t((v >> 8) & 0xff));
    }
    block.insert(block.end(), {0, 3});
    if (!command(record, 6, block))
        return false;
    return atikFinishReadout(record, lock, seconds, r.width / r.xBinning, r.height / r.yBinning);
}

bool lfAbortExposure(USBDeviceRecord &record) {
    return atikWaitForSequence(record);
}

bool lfSetCooler(USBDeviceRecord &record, bool on, double celsius) {
    std::lock_guard guard(record.mutex);
    IC24Info *lf = info(record);
    if (!lf || !lf->hasCooler || !inStep(record))
        return false;
    if (!on)
        return command(record, 57);
    std::array<uint8_t, 2> answer{};
    if (!commandWord(record, 56, uint16_t(lfTemperatureToRaw(float(celsius)))) || !readAnswer(record, answer))
        return false;
    if (answer[0] == 1)
        return true;
    qCWarning(lcUSB, "failed to set temperature");
    return false;
}

bool lfCheckCooler(USBDeviceRecord &record) {
    std::unique_lock lock(record.mutex);
    IC24Info *lf = info(record);
    if (!lf || !lf->hasCooler || !inStep(record))
        return false;
    std::array<uint8_t, 4> state{};
    std::array<uint8_t, 3> temperature{};
    if (!command(record, 53) || !readAnswer(record, state) || !commandWord(record, 55, 1) ||
        !readAnswer(record, temperature))
        return false;
    const int status = state[1];
    const bool on = atikCoolerOn(status);
    const double power = atikCoolerPower(state[0], lf->powerMinimum, lf->powerMaximum);
    const float celsius = lfRawToTemperature(temperature[1] | temperature[2] << 8);
    AtikCameraCallbacks *camera = static_cast<AtikCameraCallbacks *>(record.delegate);
    lock.unlock();
    camera->cooler(on, celsius, power);
    return true;
}

void lfClose(USBDeviceRecord &record) {
    usbCloseDevice(record);
}
