// Fuzzes what the directly driven devices send back: the Starlight Xpress camera's model,
// sensor-parameter, cooler and pixel answers (any length, any content, cut anywhere), the input
// reports of the SX and EFW2 filter wheels, the Atik cameras' replies, answers, registers and
// frames through each family's open, cooler, wheel and readout, and the Atik identity records
// and maker's firmware files. The first byte picks the target; the rest is
// what the device says. Nothing may crash, read out of bounds or size a buffer from an unchecked
// device value.
// Fuzz links: SXDriver AtikDriver

#include "AtikDriver/AtikMakerData.h"
#include "AtikDriver/EFW2FilterWheel.h"
#include "AtikDriver/GPProtocol.h"
#include "AtikDriver/IC24Protocol.h"
#include "AtikDriver/LFProtocol.h"
#include "AtikDriver/QuickerProtocol.h"
#include "AtikDriver/SciProtocol.h"
#include "Common/QKThread.h"
#include "SXDriver/SXFilterWheel.h"
#include "SXDriver/SXProtocol.h"
#include "image/FITSImage.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// A camera whose every read is answered with the next piece of the input: a length byte, then
// that many bytes (fewer at the end of the input); writes always go through.
class ScriptedCamera : public USBTransport {
public:
    ScriptedCamera(const uint8_t *data, size_t size) : _data(data), _size(size) {}

    USBResult open() override { return {USBStatus::Success, 0, 0}; }
    void close() override {}
    // Replies come from the input at once: there is no wait for an interrupt to cut.
    void setInterrupted(bool) override {}
    QString node() const override { return QStringLiteral("fuzz"); }
    // Writes go through; reads are answered like bulk reads.
    USBResult controlTransfer(uint8_t type, uint8_t, uint16_t, uint16_t, std::span<uint8_t> data,
                              unsigned) override {
        if (!(type & 0x80))
            return {USBStatus::Success, 0, data.size()};
        return bulkRead(0, data, 0);
    }
    USBResult bulkWrite(int, std::span<const uint8_t> data, unsigned) override {
        return {USBStatus::Success, 0, data.size()};
    }
    USBResult bulkRead(int, std::span<uint8_t> data, unsigned) override {
        if (_at >= _size)
            return {USBStatus::Timeout, -7, 0};
        const uint8_t tag = _data[_at++];
        if (tag == 0xff)
            return {USBStatus::Stall, -9, 0};
        // Small answers come whole; a large tag asks for the whole buffer (pixel data) from what
        // is left, repeated if the input runs short.
        size_t n = tag >= 0xf0 ? data.size() : std::min<size_t>(tag, data.size());
        for (size_t i = 0; i < n; ++i)
            data[i] = _size > 0 ? _data[(_at + i) % _size] : 0;
        _at += std::min<size_t>(tag >= 0xf0 ? 0 : n, _size - _at);
        return {USBStatus::Success, 0, n};
    }
    USBResult setAlternateSetting(int) override { return {USBStatus::Success, 0, 0}; }
    USBResult clearHalt(int) override { return {USBStatus::Success, 0, 0}; }
    std::vector<USBPipeInfo> pipes() override { return {}; }

    // The next two input bytes as a small signed number, for frame geometry.
    int next() {
        if (_at + 2 > _size)
            return 0;
        const int v = int16_t(_data[_at] | _data[_at + 1] << 8);
        _at += 2;
        return v;
    }

private:
    const uint8_t *_data;
    size_t _size;
    size_t _at = 0;
};

// Every pixel the frame claims must be there.
void readEveryPixel(const std::shared_ptr<FITSImage> &frame) {
    if (frame && frame->hasGray()) {
        uint64_t sum = 0;
        const int64_t n = int64_t(frame->pixelsWide()) * frame->pixelsHigh();
        for (int64_t i = 0; i < n; ++i)
            sum += frame->gray()[i];
        volatile uint64_t keep = sum;
        (void)keep;
    }
}

struct Camera : SXCameraCallbacks {
    void paramsWidthHeightBitsPerPixelPixelWidthPixelHeightColorMatrixGuiderPortCoolerShutter(
        int, int w, int h, int, double, double, int, bool, bool, bool) override {
        width = w;
        height = h;
    }
    void remaining(double) override {}
    void image(const std::shared_ptr<FITSImage> &frame) override { readEveryPixel(frame); }
    void coolerTemperature(bool, double) override {}
    int width = 0, height = 0;
};

// The Atik camera object's side: every frame's pixels are read, every report is recorded.
struct AtikSink : AtikCameraCallbacks {
    void params(const AtikParams &p) override {
        width = p.width;
        height = p.height;
    }
    void remaining(double) override {}
    void image(const std::shared_ptr<FITSImage> &frame) override { readEveryPixel(frame); }
    void cooler(bool, double, std::optional<double>) override {}
    int width = 0, height = 0;
};

using AtikOpen = bool (*)(USBDeviceRecord &, AtikCameraCallbacks *, const AtikMakerData &);
using AtikRead = bool (*)(USBDeviceRecord &, const AtikReadout &, double);

// One Atik family opened on the scripted replies, then polled and read out.
void fuzzAtik(const uint8_t *data, size_t size) {
    if (size < 1)
        return;
    struct Family {
        AtikOpen open;
        AtikRead read;
        bool (*check)(USBDeviceRecord &);
        uint16_t vendor, product;
    };
    static const Family families[] = {
        {ic24Open, ic24ReadPixels, ic24CheckCooler, 0x20E7, 0xDF2C},
        {sciOpen, sciReadPixels, sciCheckCooler, 0x20E7, 0xDF3B},
        {lfOpen, lfReadPixels, lfCheckCooler, 0x20E7, 0xDF28},
        {quickerOpen, quickerReadPixels, nullptr, 0x20E7, 0xDF2E},
        {gpOpen, gpReadPixels, gpCheckTemperature, 0x1E10, 0x2005},
    };
    const Family &family = families[data[0] % 5];
    auto camera = std::make_shared<ScriptedCamera>(data + 1, size - 1);
    auto record = std::make_shared<USBDeviceRecord>(
        camera, USBDeviceIdentity{family.vendor, family.product, 0, QStringLiteral("fuzz")});
    AtikMakerData made;
    made.firmware = {AtikFirmwareRecord{0, {1, 2, 3}}};
    std::vector<uint8_t> large(172, 0), small(152, 0);
    large[0] = 0x81;
    made.logic = {large, small};
    AtikSink callbacks;
    if (!family.open(*record, &callbacks, made))
        return;
    if (family.check)
        family.check(*record);
    ic24CheckFilterWheel(*record);
    if (int64_t(callbacks.width) * callbacks.height > (int64_t(1) << 20))
        return;
    const int x = camera->next(), y = camera->next(), w = camera->next(), h = camera->next();
    const int bins = camera->next();
    family.read(*record, AtikReadout{x, y, w, h, bins & 0xf, bins >> 4 & 0xf}, (bins >> 8 & 0x7f) / 1000.0);
    family.read(*record, AtikReadout{0, 0, callbacks.width, callbacks.height, 1, 1}, 0);
    usbCloseDevice(*record);
}

struct Driver : HIDDriverDelegate {
    void added(const HIDHandle &) override {}
    void removed(const HIDHandle &) override {}
    void reportFilterFilterCount(const HIDHandle &, int filter, int count) override {
        if (filter < 0 || count < 0 || count > kHIDWheelMaximumSlots || (count > 0 && filter > count))
            __builtin_trap(); // a report that should have been dropped
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static const bool quiet = [] {
        // Refusals are logged as they should be; thousands a second would drown the run's report.
        QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.usb.warning=false"));
        return true;
    }();
    (void)quiet;
    QKTime::setScale(0); // the reset's pause and the field delay take no time
    // Nor do the give-up bounds: a reply the input does not hold ends its transfer at once, not
    // after the seconds (a minute, for an LF camera's handshake) a real camera is given.
    QKTime::setLimitScale(0);
    const uint8_t target = data[0] % 4;
    ++data;
    --size;
    if (target == 0) {
        auto camera = std::make_shared<ScriptedCamera>(data, size);
        USBDeviceIdentity identity{0x1278, 0x0109, 0, QStringLiteral("fuzz")};
        auto record = std::make_shared<USBDeviceRecord>(camera, identity);
        Camera callbacks;
        if (!sxOpen(*record, &callbacks))
            return 0;
        sxSetCooler(*record, true, -10);
        // Large sensors are sound too, but filling their frames would starve the fuzzer.
        if (int64_t(callbacks.width) * callbacks.height > (int64_t(1) << 16))
            return 0;
        const int x = camera->next(), y = camera->next(), w = camera->next(), h = camera->next();
        const int bins = camera->next();
        sxReadPixels(*record, x, y, w, h, bins & 0xff, (bins >> 8 & 0x7f) / 1000.0, bins >> 8 & 0xff);
        sxReadPixels(*record, 0, 0, callbacks.width, callbacks.height, 1, 0, 1);
        sxClose(*record);
    } else if (target == 2) {
        fuzzAtik(data, size);
    } else if (target == 3) {
        const std::span<const uint8_t> bytes(data, size);
        sciParseIdentity(bytes);
        quickerParseIdentity(bytes);
        atikParseFirmware(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    } else {
        Driver driver;
        const HIDHandle handle = std::make_shared<HIDDeviceRecord>(nullptr);
        const std::span<const uint8_t> report(data, size);
        sxWheelReport(handle, &driver, report);
        efw2Report(handle, &driver, report);
    }
    return 0;
}
