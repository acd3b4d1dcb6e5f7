// FtdiLibrary over libftdi1. libftdi offers one context per open channel; this file keeps a
// table of them under numeric handles, a receive buffer per channel (so that the read-queue
// count can be answered without losing bytes) and the records of the last listing.
//
// Locks: `lock_` guards the table of channels, the ids and the last listing, and is held only to
// look them up or change them, never across a libftdi call; each channel has a lock of its own,
// held for one libftdi call on its context at a time (a read of many USB transfers takes and
// gives it back for each). So a listing or another camera's exchange never waits behind a camera
// that stopped answering, and one context is never used by two threads at once.
//
// An FTDI chip answers a bulk read only when it has data and its latency timer has run out, or,
// with nothing to send, with a status-only packet when the timer runs out; libftdi returns that
// as 0 bytes, but a USB time-out as an error (and within one ftdi_read_data call, bytes taken by
// earlier transfers are dropped with it). So every USB read here waits well beyond the latency
// timer: a live chip always answers in time, and a time-out means the chip said nothing at all.

#include "FtdiLibrary.h"

#include "QSIPlatform.h"

#include <libftdi1/ftdi.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr uint32_t defaultVendorId = 0x0403;
constexpr int chunkSize = 4096;
// The chip's latency timer until it is set, device milliseconds.
constexpr int ftdiDefaultLatencyMs = 16;
// How much longer than the latency timer one USB read waits for the chip's answer (device
// milliseconds): room for the host's and the bus's own delays.
constexpr double ftdiAnswerMarginMs = 100;

struct Channel {
    std::mutex lock; // guards every field below and each libftdi call on the context
    bool closed = false;
    ftdi_context *context = nullptr;
    std::deque<uint8_t> received;
    uint32_t readTimeout = 5000;
    uint32_t writeTimeout = 5000;
    int latencyMs = ftdiDefaultLatencyMs;
    bool gone = false; // a read or write failed because the device has left the bus
};

bool sameSerialNumber(const std::string &a, const std::string &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

// A real duration as the whole milliseconds libusb waits, never less than asked.
int usbMilliseconds(std::chrono::nanoseconds real) {
    return std::max(1, static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(real).count())));
}

std::string unreadableDevice(const libusb_device_descriptor &descriptor, int result) {
    char text[200];
    std::snprintf(
        text, sizeof text, "USB device %04x:%04x: its serial number cannot be read (libftdi error %d)%s",
        descriptor.idVendor, descriptor.idProduct, result,
        result == -4 ? "; the device cannot be opened: check the permissions of its USB device file" : "");
    return text;
}

bool isDefaultPair(uint32_t vendorId, uint32_t productId) {
    return vendorId == defaultVendorId && (productId == 0x6001 || productId == 0x6010 ||
                                           productId == 0x6011 || productId == 0x6014 || productId == 0x6015);
}

// A chip's channel count from its release number (bcdDevice).
int channelCount(libusb_device *device) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return 1;
    switch (descriptor.bcdDevice) {
    case 0x0500:
    case 0x0700:
        return 2;
    case 0x0800:
        return 4;
    default:
        return 1;
    }
}

class LibFtdiLibrary final : public FtdiLibrary {
public:
    ~LibFtdiLibrary() override {
        for (auto &[handle, channel] : channels_)
            shut(*channel);
    }

    int SetVIDPID(uint32_t vendorId, uint32_t productId) override {
        std::lock_guard guard(lock_);
        vendorId_ = vendorId;
        productId_ = productId;
        return FtdiStatus::Ok;
    }

    int ListDevicesCount(uint32_t &count) override {
        std::vector<FtdiDeviceInfo> records;
        int status = enumerate(records, nullptr, nullptr);
        count = static_cast<uint32_t>(records.size());
        return status;
    }

    int CreateDeviceInfoList(uint32_t &count) override {
        std::vector<FtdiDeviceInfo> records;
        int status = enumerate(records, nullptr, nullptr);
        std::lock_guard guard(lock_);
        listed_ = status == FtdiStatus::Ok ? records : std::vector<FtdiDeviceInfo>();
        listedStatus_ = status;
        std::vector<std::string> &problems = problems_[vendorId_ << 16 | productId_];
        problems.clear();
        for (const FtdiDeviceInfo &record : listed_)
            if (!record.Problem.empty() && record.ID == (vendorId_ << 16 | productId_) &&
                std::find(problems.begin(), problems.end(), record.Problem) == problems.end())
                problems.push_back(record.Problem);
        count = static_cast<uint32_t>(listed_.size());
        return status;
    }

    int GetDeviceInfoList(std::vector<FtdiDeviceInfo> &records, uint32_t &count) override {
        std::lock_guard guard(lock_);
        uint32_t given = std::min<uint32_t>(count, static_cast<uint32_t>(listed_.size()));
        records.assign(listed_.begin(), listed_.begin() + given);
        count = given;
        return listedStatus_;
    }

    std::vector<std::string> ListingProblems() override {
        std::lock_guard guard(lock_);
        std::vector<std::string> all;
        for (const auto &[ids, problems] : problems_)
            all.insert(all.end(), problems.begin(), problems.end());
        return all;
    }

    int OpenBySerialNumber(const std::string &serialNumber, FtdiHandle &handle) override {
        std::vector<FtdiDeviceInfo> records;
        ftdi_context *context = nullptr;
        int status = enumerate(records, &serialNumber, &context);
        if (status != FtdiStatus::Ok)
            return status;
        if (context == nullptr)
            return FtdiStatus::DeviceNotFound;
        auto channel = std::make_shared<Channel>();
        channel->context = context;
        std::lock_guard guard(lock_);
        handle = ++lastHandle_;
        channels_[handle] = std::move(channel);
        return FtdiStatus::Ok;
    }

    int SetBitMode(FtdiHandle handle, uint8_t mask, uint8_t mode) override {
        return call(handle, [&](Channel &c) { return ftdi_set_bitmode(c.context, mask, mode); });
    }

    int SetFlowControl(FtdiHandle handle, uint16_t flowControl, uint8_t, uint8_t) override {
        return call(handle, [&](Channel &c) { return ftdi_setflowctrl(c.context, flowControl); });
    }

    int SetChars(FtdiHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                 uint8_t errorEnable) override {
        return call(handle, [&](Channel &c) {
            int result = ftdi_set_event_char(c.context, eventChar, eventEnable);
            return result < 0 ? result : ftdi_set_error_char(c.context, errorChar, errorEnable);
        });
    }

    int Purge(FtdiHandle handle, uint32_t) override {
        return call(handle, [&](Channel &c) {
            c.received.clear();
            return ftdi_tcioflush(c.context);
        });
    }

    int ResetDevice(FtdiHandle handle) override {
        return call(handle, [&](Channel &c) { return ftdi_usb_reset(c.context); });
    }

    int SetLatencyTimer(FtdiHandle handle, uint8_t milliseconds) override {
        return call(handle, [&](Channel &c) {
            int result = ftdi_set_latency_timer(c.context, milliseconds);
            if (result >= 0)
                c.latencyMs = milliseconds;
            return result;
        });
    }

    int SetTimeouts(FtdiHandle handle, uint32_t readTimeout, uint32_t writeTimeout) override {
        if (readTimeout == 0 || writeTimeout == 0)
            return FtdiStatus::InvalidParameter; // a zero time-out would fail every transfer
        return call(handle, [&](Channel &c) {
            c.readTimeout = readTimeout;
            c.writeTimeout = writeTimeout;
            c.context->usb_write_timeout = usbMilliseconds(QSIPlatform::Limit(writeTimeout));
            return 0;
        });
    }

    int Read(FtdiHandle handle, uint8_t *buffer, uint32_t count, uint32_t &read) override {
        read = 0;
        const std::shared_ptr<Channel> channel = find(handle);
        if (!channel)
            return FtdiStatus::InvalidHandle;
        // Reads the chip until `count` bytes are here or the read time-out passed; a silent chip
        // ends it short. Whatever came is handed out, even with a failure, so that no byte of
        // this exchange is left to be taken for the next one's. The channel's lock is taken for
        // each USB read, not across the whole wait.
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard guard(channel->lock);
            if (channel->closed)
                return FtdiStatus::InvalidHandle;
            deadline = std::chrono::steady_clock::now() + QSIPlatform::Limit(channel->readTimeout);
        }
        int result = 0;
        for (;;) {
            std::lock_guard guard(channel->lock);
            if (channel->closed) {
                result = -1;
                break;
            }
            if (channel->received.size() >= count)
                break;
            // Each round waits about one latency period, so an interrupt cuts the wait soon.
            if (Interrupted()) {
                result = -1;
                break;
            }
            result = topUp(*channel);
            if (result < 0 || std::chrono::steady_clock::now() >= deadline)
                break;
        }
        std::lock_guard guard(channel->lock);
        std::deque<uint8_t> &received = channel->received;
        read = static_cast<uint32_t>(std::min<size_t>(count, received.size()));
        std::copy_n(received.begin(), read, buffer);
        received.erase(received.begin(), received.begin() + read);
        return result < 0 ? FtdiStatus::IoError : FtdiStatus::Ok;
    }

    int Write(FtdiHandle handle, const uint8_t *bytes, uint32_t count, uint32_t &written) override {
        written = 0;
        return call(handle, [&](Channel &c) {
            c.context->usb_write_timeout = usbMilliseconds(QSIPlatform::Limit(c.writeTimeout));
            int result = ftdi_write_data(c.context, bytes, static_cast<int>(count));
            c.gone = c.gone || result == LIBUSB_ERROR_NO_DEVICE;
            if (result >= 0)
                written = static_cast<uint32_t>(result);
            return result;
        });
    }

    bool Gone(FtdiHandle handle) override {
        const std::shared_ptr<Channel> channel = find(handle);
        if (!channel)
            return false;
        std::lock_guard guard(channel->lock);
        return channel->gone;
    }

    int GetQueueStatus(FtdiHandle handle, uint32_t &readCount) override {
        readCount = 0;
        return call(handle, [&](Channel &c) {
            // Only a chip read can tell whether more came; it costs up to one latency period.
            int result = c.received.empty() ? topUp(c) : 0;
            readCount = static_cast<uint32_t>(c.received.size());
            return result;
        });
    }

    int GetStatus(FtdiHandle handle, uint32_t &readCount, uint32_t &writeCount,
                  uint32_t &eventStatus) override {
        // Writes complete before Write returns, so nothing ever waits to be sent.
        writeCount = 0;
        eventStatus = 0;
        return GetQueueStatus(handle, readCount);
    }

    int Close(FtdiHandle handle) override {
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard guard(lock_);
            auto found = channels_.find(handle);
            if (found == channels_.end())
                return FtdiStatus::InvalidHandle;
            channel = std::move(found->second);
            channels_.erase(found);
        }
        // Waits at most for the libftdi call under way on this channel; a read of it ends at its
        // next round.
        return shut(*channel) < 0 ? FtdiStatus::IoError : FtdiStatus::Ok;
    }

private:
    // Closes the channel's context once; libftdi's result.
    static int shut(Channel &channel) {
        std::lock_guard guard(channel.lock);
        if (channel.closed)
            return 0;
        channel.closed = true;
        const int result = ftdi_usb_close(channel.context);
        ftdi_free(channel.context);
        channel.context = nullptr;
        return result;
    }

    std::shared_ptr<Channel> find(FtdiHandle handle) {
        std::lock_guard guard(lock_);
        auto found = channels_.find(handle);
        return found == channels_.end() ? nullptr : found->second;
    }

    // One read of the chip into the channel's buffer: returns once the chip answered, within
    // about one latency period. 0, or the libftdi error; a time-out only says the chip sent
    // nothing.
    static int topUp(Channel &c) {
        uint8_t chunk[chunkSize];
        c.context->usb_read_timeout = usbMilliseconds(QSIPlatform::Scaled(c.latencyMs + ftdiAnswerMarginMs));
        int result = ftdi_read_data(c.context, chunk, chunkSize);
        c.gone = c.gone || result == LIBUSB_ERROR_NO_DEVICE;
        if (result > 0)
            c.received.insert(c.received.end(), chunk, chunk + result);
        if (result == LIBUSB_ERROR_TIMEOUT)
            return 0;
        return result < 0 ? result : 0;
    }

    // Runs `body` on the channel under the channel's lock only.
    template <typename Body> int call(FtdiHandle handle, Body body) {
        const std::shared_ptr<Channel> channel = find(handle);
        if (!channel)
            return FtdiStatus::InvalidHandle;
        std::lock_guard guard(channel->lock);
        if (channel->closed)
            return FtdiStatus::InvalidHandle;
        return body(*channel) < 0 ? FtdiStatus::IoError : FtdiStatus::Ok;
    }

    // Lists the channels of the devices with the default ids and the set pair. With `wanted`,
    // opens the channel whose listed serial number equals it into *opened instead.
    int enumerate(std::vector<FtdiDeviceInfo> &records, const std::string *wanted, ftdi_context **opened) {
        uint32_t vendorId, productId;
        {
            std::lock_guard guard(lock_);
            vendorId = vendorId_;
            productId = productId_;
        }
        ftdi_context *context = ftdi_new();
        if (context == nullptr)
            return FtdiStatus::InsufficientResources;
        int status = FtdiStatus::Ok;
        const uint32_t pairs[2][2] = {{0, 0}, {vendorId, productId}};
        for (const auto &pair : pairs) {
            if (&pair != &pairs[0] && isDefaultPair(pair[0], pair[1]))
                continue; // already found with the default ids
            ftdi_device_list *list = nullptr;
            int found =
                ftdi_usb_find_all(context, &list, static_cast<int>(pair[0]), static_cast<int>(pair[1]));
            if (found < 0) {
                status = FtdiStatus::OtherError;
                continue;
            }
            for (ftdi_device_list *item = list; item != nullptr; item = item->next) {
                libusb_device_descriptor descriptor{};
                if (libusb_get_device_descriptor(item->dev, &descriptor) != 0)
                    continue;
                char description[65] = {}, serial[17] = {};
                std::string problem;
                int read = ftdi_usb_get_strings(context, item->dev, nullptr, 0, description,
                                                sizeof description, serial, sizeof serial);
                if (read < 0) {
                    // Still listed, so that the caller can say why the device is not offered.
                    description[0] = serial[0] = '\0';
                    problem = unreadableDevice(descriptor, read);
                }
                int channels = channelCount(item->dev);
                for (int channel = 0; channel < channels; ++channel) {
                    FtdiDeviceInfo info;
                    info.ID = static_cast<uint32_t>(descriptor.idVendor) << 16 | descriptor.idProduct;
                    info.SerialNumber = serial;
                    info.Description = description;
                    info.Problem = problem;
                    if (channels > 1 && problem.empty()) {
                        info.SerialNumber += static_cast<char>('A' + channel);
                        info.Description += std::string(" ") + static_cast<char>('A' + channel);
                    }
                    // Listings give serial numbers upper-cased, as the chips' own may not be.
                    if (wanted != nullptr && opened != nullptr && *opened == nullptr && problem.empty() &&
                        sameSerialNumber(info.SerialNumber, *wanted))
                        *opened = openChannel(item->dev, channel);
                    records.push_back(info);
                }
            }
            ftdi_list_free(&list);
        }
        ftdi_free(context);
        return status;
    }

    static ftdi_context *openChannel(libusb_device *device, int channel) {
        ftdi_context *context = ftdi_new();
        if (context == nullptr)
            return nullptr;
        if (ftdi_set_interface(context, static_cast<ftdi_interface>(INTERFACE_A + channel)) < 0 ||
            ftdi_usb_open_dev(context, device) < 0) {
            ftdi_free(context);
            return nullptr;
        }
        return context;
    }

    std::mutex lock_; // guards the fields below, never held across a libftdi call
    uint32_t vendorId_ = defaultVendorId;
    uint32_t productId_ = 0x6001;
    std::vector<FtdiDeviceInfo> listed_;
    int listedStatus_ = FtdiStatus::Ok;
    std::map<uint32_t, std::vector<std::string>> problems_; // by the ids listed
    std::map<FtdiHandle, std::shared_ptr<Channel>> channels_;
    FtdiHandle lastHandle_ = 0;
};

} // namespace

std::shared_ptr<FtdiLibrary> MakeLibFtdiLibrary() {
    return std::make_shared<LibFtdiLibrary>();
}
