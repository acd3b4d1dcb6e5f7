/*
 * Talks to Sci cameras by sending each request as the letters C, M, D, an op, the payload and room
 * for the answer, all through command code 6 of the shared Atik layer. sciOpen loads firmware and
 * logic, handshakes twice with a token counted across all Sci cameras and parses the identity into
 * the IC24Info kept in the record. It then asks about readiness and the cooler. The exposure,
 * readout and cooler calls need that IC24Info and hold the record's mutex.
 */
#include "AtikDriver/SciProtocol.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "usb/USBLog.h"

#include <array>

const USBModelEntry sciModels[] = {
    {0x20E7, 0xDF3B, "Atik T5"},
    {0x20E7, 0xDFBB, "Atik VS"},
    {0x20E7, 0xDF3F, "Atik Infinity"},
    {0, 0, nullptr},
};

namespace {

// The token's first byte stays 0; the second counts up at every handshake of any Sci camera.
std::atomic<uint8_t> tokenCount{123};

IC24Info *info(USBDeviceRecord &record) {
    return dynamic_cast<IC24Info *>(record.familyRecord.get());
}

// Reads bytes[at] and bytes[at + 1] with no range check of its own; callers pass offsets inside
// their arrays.
int be(std::span<const uint8_t> bytes, size_t at) {
    return bytes[at] << 8 | bytes[at + 1];
}

bool handshake(USBDeviceRecord &record) {
    // fetch_add returns the old count, so the first handshake sends 124. Op 253 must echo the
    // token, and op 80 must return it with the second byte one higher (125 here; 255 wraps to 0).
    const std::array<uint8_t, 2> token{0x00, uint8_t(tokenCount.fetch_add(1) + 1)};
    std::array<uint8_t, 2> answer{};
    if (!sciCommand(record, 253, token, answer) || answer != token)
        return false;
    return sciCommand(record, 80, token, answer) && answer[0] == token[0] &&
           answer[1] == uint8_t(token[1] + 1);
}

// After op 44 it polls up to 64 times at 10 ms, sending the last status byte and reading a new
// one; about 0.64 s of pauses without 'I' counts as a failure.
bool waitReady(USBDeviceRecord &record) {
    if (!sciCommand(record, 44, {}, {}))
        return false;
    std::array<uint8_t, 1> status{0};
    for (int poll = 0; poll < 64; ++poll) {
        QKTime::sleep(0.01);
        const std::array<uint8_t, 1> last = status;
        if (!atikCommand(record, 6, false, 2, 3, 1, last, status))
            return false;
        if (status[0] == 'I')
            return true;
    }
    return false;
}

} // namespace

std::unique_ptr<USBWatch> sciWatch(USBDriverDelegate *driver) {
    return usbWatchDevices(driver, sciModels);
}

bool sciCommand(USBDeviceRecord &record, uint8_t op, std::span<const uint8_t> payload,
                std::span<uint8_t> answer) {
    // Example: op 56 with a 2-byte payload and a 2-byte answer sends 8 bytes, the last two zero,
    // and the answer is copied from bytes 6 and 7 of the reply.
    std::vector<uint8_t> request{'C', 'M', 'D', op};
    request.insert(request.end(), payload.begin(), payload.end());
    request.resize(request.size() + answer.size(), 0);
    std::vector<uint8_t> reply(request.size());
    if (!atikCommand(record, 6, false, 2, 3, 1, request, reply))
        return false;
    std::copy_n(reply.begin() + long(4 + payload.size()), answer.size(), answer.begin());
    return true;
}

std::optional<SciIdentity> sciParseIdentity(std::span<const uint8_t> answer) {
    // Each text must end within 81 characters and inside the answer. Five big-endian words then go
    // into SciIdentity in its field order, though 16 bytes must remain.
    size_t at = 4;
    for (int text = 0; text < 2; ++text) {
        // A text of 16-bit characters ended by a 0 character, at most 80 of them.
        for (int n = 0;; ++n) {
            if (n > 80 || at + 2 > answer.size())
                return std::nullopt;
            const int c = be(answer, at);
            at += 2;
            if (c == 0)
                break;
        }
    }
    if (at + 16 > answer.size())
        return std::nullopt;
    return SciIdentity{be(answer, at), be(answer, at + 2), be(answer, at + 4), be(answer, at + 6),
                       be(answer, at + 8)};
}

bool sciOpen(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &data) {
    if (!atikOpenFamily(record, camera, std::make_unique<IC24Info>()))
        return false;
    IC24Info &sci = *info(record);
    AtikChain chain;
    // The two handshakes 0.2 s apart and the identity read must also succeed, or the open fails
    // before the identity is parsed.
    chain([&] { return atikLoadFirmware(record, data.firmware); });
    QKTime::sleep(0.2);
    chain([&] { return atikSetTimeout(record, 1, 5000); });
    for (const std::vector<uint8_t> &block : data.logic)
        chain([&] { return atikLoadLogic(record, block); });
    atikSetUpPorts(record, chain);
    chain([&] { return atikSetPortBit(record, 0, true); });
    chain([&] { return atikSetPortConfigBit(record, 0, false); });
    QKTime::sleep(0.2);
    chain([&] { return handshake(record); });
    chain([&] { return atikSetTimeout(record, 0, 2000); });
    QKTime::sleep(0.2);
    chain([&] { return handshake(record); });
    std::array<uint8_t, 128> identityAnswer{};
    chain([&] { return sciCommand(record, 1, {}, identityAnswer); });
    if (!chain.ok)
        return false;
    const std::optional<SciIdentity> identity = sciParseIdentity(identityAnswer);
    if (!identity || !atikSensorUsable(identity->width, identity->height)) {
        qCWarning(lcUSB, "Atik Sci camera gives an unusable identity");
        return false;
    }
    // Flag 0x0100 set means no guider port; 0x1000 set means a filter wheel.
    sci.hasGuiderPort = !(identity->flags & 0x0100);
    sci.hasFilterWheel = identity->flags & 0x1000;
    sci.width = identity->width;
    sci.height = identity->height;

    // From here a failure no longer stops the open.
    chain([&] { return waitReady(record); });
    std::array<uint8_t, 2> presence{};
    // A nonzero op 54 word marks a cooler, but when op 52 answers, its bit 0x10 decides instead,
    // and its words at 2 and 4 give the power range the cooler poll uses.
    if (chain([&] { return sciCommand(record, 54, {}, presence); }))
        sci.hasCooler = be(presence, 0) > 0;
    std::array<uint8_t, 6> range{};
    if (chain([&] { return sciCommand(record, 52, {}, range); })) {
        sci.hasCooler = be(range, 0) & 0x10;
        sci.powerMaximum = be(range, 2);
        sci.powerMinimum = be(range, 4);
    }
    chain([&] { return atikSetTimeout(record, 1, 200); });
    chain([&] { return atikSetTimeout(record, 0, 2000); });
    camera->params(AtikParams{0, sci.width, sci.height, 16, identity->pixelWidth / 100.0,
                              identity->pixelHeight / 100.0, 0, sci.hasGuiderPort, sci.hasCooler, false,
                              sci.hasFilterWheel});
    return true;
}

bool sciStartExposure(USBDeviceRecord &record, bool dark) {
    std::lock_guard guard(record.mutex);
    IC24Info *sci = info(record);
    if (!sci)
        return false;
    sci->dark = dark;
    const std::array<uint8_t, 2> zero{0, 0};
    // dark is only stored in the record; ops 2 (with two zero bytes), 4 and 5 follow in that
    // order, and the first failure stops the rest.
    return sciCommand(record, 2, zero, {}) && sciCommand(record, 4, {}, {}) && sciCommand(record, 5, {}, {});
}

bool sciReadPixels(USBDeviceRecord &record, const AtikReadout &r, double seconds) {
    std::unique_lock lock(record.mutex);
    IC24Info *sci = info(record);
    if (!sci || !atikReadoutFits(*sci, r))
        return false;
    bool microseconds = false;
    const uint16_t units = atikExposureUnits(seconds, microseconds);
    std::vector<uint8_t> block;
    // Seven 16-bit values, high byte first, then 4 for microsecond units or 0, then 3 when there
    // are units or 0x43 when there are none: 16 bytes in all.
    for (const int v : {int(units), r.xBinning, r.yBinning, r.x, r.y, r.width, r.height}) {
        block.push_back(uint8_t((v >> 8) & 0xff));
        block.push_back(uint8_t(v & 0xff));
    }
    block.push_back(microseconds ? 4 : 0);
    block.push_back(units > 0 ? 3 : 0x43);
    if (!sciCommand(record, 6, block, {}))
        return false;
    // The width is rounded up by the binning and the height down: 101 x 101 at 2 x 2 gives 51 x
    // 50.
    return atikFinishReadout(record, lock, seconds, (r.width + r.xBinning - 1) / r.xBinning,
                             r.height / r.yBinning);
}

bool sciAbortExposure(USBDeviceRecord &record) {
    return atikWaitForSequence(record);
}

bool sciSetCooler(USBDeviceRecord &record, bool on, double celsius) {
    std::lock_guard guard(record.mutex);
    IC24Info *sci = info(record);
    if (!sci || !sci->hasCooler)
        return false;
    // Off is op 57 alone. On sends the set point high byte first as op 56 and succeeds only when
    // the answer's second byte is 1.
    if (!on)
        return sciCommand(record, 57, {}, {});
    const int raw = atikTemperatureToRaw(float(celsius));
    const std::array<uint8_t, 2> setPoint{uint8_t((raw >> 8) & 0xff), uint8_t(raw & 0xff)};
    std::array<uint8_t, 2> answer{};
    if (!sciCommand(record, 56, setPoint, answer))
        return false;
    if (answer[1] == 1)
        return true;
    qCWarning(lcUSB, "failed to set temperature");
    return false;
}

bool sciCheckCooler(USBDeviceRecord &record) {
    std::unique_lock lock(record.mutex);
    IC24Info *sci = info(record);
    if (!sci || !sci->hasCooler)
        return false;
    std::array<uint8_t, 8> state{};
    std::array<uint8_t, 6> temperature{};
    const std::array<uint8_t, 2> sensor{0x00, 0x01};
    // Op 53 gives the power word at 0 and the status word at 2; op 55 with sensor word 1 gives the
    // temperature reading at bytes 2 and 3. The lock is dropped before the callback.
    if (!sciCommand(record, 53, {}, state) || !sciCommand(record, 55, sensor, temperature))
        return false;
    const int status = be(state, 2);
    const bool on = atikCoolerOn(status);
    const double power = atikCoolerPower(be(state, 0), sci->powerMinimum, sci->powerMaximum);
    const float celsius = atikRawToTemperature(be(temperature, 2));
    AtikCameraCallbacks *camera = static_cast<AtikCameraCallbacks *>(record.delegate);
    lock.unlock();
    camera->cooler(on, celsius, power);
    return true;
}

void sciClose(USBDeviceRecord &record) {
    usbCloseDevice(record);
}
