#pragma once
// A fake libftdi1 at the link seam: the C functions of Debian's <ftdi.h> that the libftdi adaptor
// calls, with the header's own signatures, and the one libusb descriptor call it makes, over
// scripted FTDI chips on a fake bus. The tests that link it run the adaptor and the whole kit
// above it as they would run over a real chip.
//
// A chip behaves as libftdi1 documents and as the FTDI chips do:
// - ftdi_usb_find_all with ids 0/0 finds the chips of the default FTDI ids, otherwise the chips
//   of exactly the ids given; a chip's release number (bcdDevice) tells its channel count;
// - ftdi_usb_get_strings fails with a scripted code (-4: the device cannot be opened, as without
//   permission) and then gives no strings;
// - a bulk read is answered only when the chip has something to send and its latency timer has
//   run out since the first waiting byte arrived, or, with nothing to send, with a status-only
//   packet when the timer runs out; a read whose answer would come after the context's USB read
//   time-out fails with LIBUSB_ERROR_TIMEOUT, and (as in libftdi's read loop) bytes the same
//   ftdi_read_data call took in earlier transfers are lost to the caller;
// - ftdi_read_data returns what one or more transfers brought, up to the size asked, and keeps
//   the rest of a transfer for the next call; 0 when the chip had nothing;
// - each open channel A plays a QSI camera (QSICameraSide): bytes written are framed as requests
//   and the answers arrive after their delay; the other channels stay silent;
// - an unplugged chip fails every read and write with LIBUSB_ERROR_NO_DEVICE.
// The latency timer and every delay are device milliseconds under QSIPlatform's time scale; the
// USB time-outs in the context are real milliseconds, as libusb takes them.
//
// Threads: the functions run on any thread; the test's calls too (one lock guards the bus).

#include "QSICameraSide.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace FakeFtdi {

struct Chip {
    uint16_t vendorId = 0x0403;
    uint16_t productId = 0xEB48;
    uint16_t release = 0x0700; // two channels
    std::string manufacturer = "QSI";
    std::string serial;      // as the chip's string descriptor holds it
    std::string description; // the same for every channel
    int stringsStatus = 0;   // non-zero: ftdi_usb_get_strings fails with it
    int openStatus = 0;      // non-zero: ftdi_usb_open_dev fails with it
    QSICameraSide Camera;    // answers on channel A
};

// Empties the bus and the counters; call at the start and end of each test.
void reset();

// Puts a chip on the bus, described by `describe`; the test keeps the pointer to script and
// inspect it.
std::shared_ptr<Chip> plug(const std::function<void(Chip &)> &describe);
// The chip leaves the bus: it is no longer found, and reads and writes of its open channels fail.
void unplug(const std::shared_ptr<Chip> &chip);

// From now until reset(), every ftdi_usb_find_all fails with `code` (libftdi gives -5 when libusb
// cannot list the bus).
void failListing(int code);

// Bytes the chip sends `delayMs` of device time from now, unasked.
void send(const std::shared_ptr<Chip> &chip, const std::vector<uint8_t> &bytes, double delayMs = 0);
// Bytes the chip holds that the host has not taken yet (arrived or still on their way).
size_t waiting(const std::shared_ptr<Chip> &chip);
// The latency timer the host last set on the chip (16 ms until it sets one).
int latencyTimer(const std::shared_ptr<Chip> &chip);

// Reads that failed with LIBUSB_ERROR_TIMEOUT, and bytes the host lost with them, since reset().
int readTimeouts();
size_t bytesLostInTimeouts();
// Contexts made with ftdi_new and not yet freed.
int liveContexts();
// ftdi_read_data calls made since reset().
int readCalls();

} // namespace FakeFtdi
