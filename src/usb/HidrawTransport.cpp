/*
 * Wraps one owned HIDNode as a HID transport. Output reports are written with a leading 0 byte
 * under a mutex. Input reports are read on a private thread, which hands each non-empty read to
 * the callback. Each start first stops any earlier reader.
 */
#include "usb/HidrawTransport.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class HidrawTransport : public HIDTransport {
public:
    explicit HidrawTransport(std::unique_ptr<HIDNode> node) : _node(std::move(node)) {}
    ~HidrawTransport() override { stopInputReports(); }

    bool sendOutputReport(uint8_t, std::span<const uint8_t> data) override {
        // Room for a leading 0 that hidraw strips, so a 3-byte block goes out as [0, b0, b1, b2].
        // The report ID argument is not used.
        std::vector<uint8_t> buffer(data.size() + 1, 0);
        std::copy(data.begin(), data.end(), buffer.begin() + 1);
        std::lock_guard guard(_writeLock);
        return _node->write(buffer);
    }

    void startInputReports(size_t size, Report report) override {
        stopInputReports();
        _stop = false;
        _node->startReading();
        _reader = std::thread([this, size, report = std::move(report)] {
            std::vector<uint8_t> buffer(size);
            while (!_stop) {
                // A bounded wait, so a stop is seen even from a node that cannot be woken.
                const int n = _node->read(buffer, 200);
                if (n < 0)
                    break; // unplugged: the bus reports the removal
                if (n > 0 && !_stop)
                    report(std::span<const uint8_t>(buffer.data(), size_t(n)));
            }
        });
    }

    void stopInputReports() override {
        _stop = true;
        _node->stopReading();
        // A stop from inside the callback runs on the reader thread itself, and joining there
        // would deadlock, so that thread is detached instead.
        if (_reader.joinable() && _reader.get_id() != std::this_thread::get_id())
            _reader.join();
        else if (_reader.joinable())
            _reader.detach();
    }

private:
    const std::unique_ptr<HIDNode> _node;
    std::mutex _writeLock;
    std::atomic<bool> _stop{false};
    std::thread _reader;
};

} // namespace

std::shared_ptr<HIDTransport> makeHidrawTransport(std::unique_ptr<HIDNode> node) {
    return std::make_shared<HidrawTransport>(std::move(node));
}
