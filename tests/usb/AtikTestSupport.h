#pragma once
// What the Atik tests share: the device object's side of the protocols (recording what it is
// told), one emulated FX2 camera with a device record on it, the maker's data folder setting
// pointed at the synthetic files, and a transport that records the sizes of the host's reads.

#include "AtikDriver/AtikCamera.h"
#include "AtikFX2Emulator.h"
#include "Common/QKUserDefaults.h"
#include "QBTestSupport.h"
#include "image/FITSImage.h"

#include <mutex>

struct AtikCallbacks : AtikCameraCallbacks {
    void params(const AtikParams &p) override {
        std::lock_guard guard(lock);
        reported = p;
        ++paramsCount;
    }
    void remaining(double seconds) override {
        std::lock_guard guard(lock);
        remainingTimes.push_back(seconds);
    }
    void image(const std::shared_ptr<FITSImage> &frame) override {
        std::lock_guard guard(lock);
        images.push_back(frame);
    }
    void cooler(bool on, double t, std::optional<double> p) override {
        std::lock_guard guard(lock);
        coolerOn = on;
        temperature = t;
        power = p;
    }
    void filterWheel(int position) override {
        std::lock_guard guard(lock);
        positions.push_back(position);
    }
    std::vector<uint16_t> pixels(size_t i = 0) const {
        const auto &frame = images.at(i);
        return std::vector<uint16_t>(frame->gray(),
                                     frame->gray() + size_t(frame->pixelsWide()) * frame->pixelsHigh());
    }

    std::mutex lock;
    AtikParams reported;
    int paramsCount = 0;
    std::vector<double> remainingTimes;
    std::vector<std::shared_ptr<FITSImage>> images;
    bool coolerOn = false;
    double temperature = 0;
    std::optional<double> power;
    std::vector<int> positions;
};

// Points the maker's data folder setting at the synthetic files for the life of a test.
struct AtikMakerDataSetting {
    AtikMakerDataSetting() {
        standardDefaults().setObjectForKey(QStringLiteral(QB_ATIK_MAKER_DATA),
                                           QStringLiteral("atikMakerDataFolder"));
    }
    TemporarySettings settings;
};

// Forwards to a device and records the length of every bulk read the host asked for.
class ReadRecorder : public USBTransport {
public:
    explicit ReadRecorder(std::shared_ptr<USBTransport> device) : _device(std::move(device)) {}
    USBResult open() override { return _device->open(); }
    void close() override { _device->close(); }
    USBResult controlTransfer(uint8_t t, uint8_t r, uint16_t v, uint16_t i, std::span<uint8_t> d,
                              unsigned ms) override {
        return _device->controlTransfer(t, r, v, i, d, ms);
    }
    USBResult bulkWrite(int pipe, std::span<const uint8_t> d, unsigned ms) override {
        return _device->bulkWrite(pipe, d, ms);
    }
    USBResult bulkRead(int pipe, std::span<uint8_t> d, unsigned ms) override {
        {
            std::lock_guard guard(_lock);
            _reads.emplace_back(pipe, d.size());
        }
        return _device->bulkRead(pipe, d, ms);
    }
    USBResult setAlternateSetting(int s) override { return _device->setAlternateSetting(s); }
    USBResult clearHalt(int pipe) override { return _device->clearHalt(pipe); }
    std::vector<USBPipeInfo> pipes() override { return _device->pipes(); }
    QString node() const override { return _device->node(); }
    void setInterrupted(bool interrupted) override { _device->setInterrupted(interrupted); }

    // (pipe, bytes asked) of every read so far, and clearing them.
    std::vector<std::pair<int, size_t>> takeReads() {
        std::lock_guard guard(_lock);
        return std::exchange(_reads, {});
    }

private:
    std::shared_ptr<USBTransport> _device;
    std::mutex _lock;
    std::vector<std::pair<int, size_t>> _reads;
};

// One emulated camera with a device record on it (through the read recorder).
struct AtikBench {
    explicit AtikBench(AtikPersonality personality, AtikSensor sensor = {}, uint16_t product = 0)
        : camera(std::make_shared<AtikFX2Emulator>(personality, sensor, product)),
          recorder(std::make_shared<ReadRecorder>(camera)) {
        record = std::make_shared<USBDeviceRecord>(recorder, camera->identity());
    }
    // Opens the device for the command layer alone.
    bool openDevice() { return usbOpenDevice(*record); }
    // The bulk writes to pipe 4 (headers and payloads) since the last call.
    std::vector<std::vector<uint8_t>> headers() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &t : camera->takeTransfers())
            if (!t.control && t.pipe == 4)
                out.push_back(t.data);
        return out;
    }

    AtikMakerDataSetting makerData;
    std::shared_ptr<AtikFX2Emulator> camera;
    std::shared_ptr<ReadRecorder> recorder;
    USBHandle record;
    AtikCallbacks callbacks;
};
