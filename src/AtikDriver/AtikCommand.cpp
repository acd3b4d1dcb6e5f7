/*
 * Builds and exchanges the packets of the Atik FX2 cameras over a device record's transport: each
 * command header goes out by bulk write, and its reply, when wanted, comes back by a chunked bulk
 * read. Register, raw-frame, data, port, timer and mode operations are thin wrappers over
 * atikCommand; the firmware download uses vendor control requests instead. atikOpenFamily,
 * atikBootController and atikSetUpPorts combine these into the open sequences, with AtikChain
 * stopping at the first failure. The remaining functions convert temperatures, cooler power and
 * exposure times, and read a frame into a pooled plane as an image.
 */
#include "AtikDriver/AtikCommand.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "usb/USBLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <QtEndian>

// Starts at zero and may wrap, since only its low byte is sent.
std::atomic<uint32_t> atikSequenceNumber{0};

namespace {

// Transfer time-outs in seconds, give-up bounds (usbLimitMs).
constexpr double kBulkTimeout = 3.0;
constexpr double kControlTimeout = 3.0; // per firmware request
constexpr int kCommandPipe = 4;
constexpr int kReplyPipe = 5;
constexpr int kDataPipe = 6;
constexpr int kRawPipe = 3;
// FX2 CPU control address: atikLoadFirmware writes 1 here to hold the CPU and 0 to release it.
constexpr uint16_t kCPUControl = 0xE600;

// Little-endian store; the caller keeps at + 1 inside the vector. For example, 0x1234 gives the
// bytes 0x34, 0x12.
void putWord(std::vector<uint8_t> &bytes, size_t at, uint16_t value) {
    bytes[at] = uint8_t(value & 0xff);
    bytes[at + 1] = uint8_t(value >> 8);
}

// Low byte first: 0x00010203 gives 03 02 01 00 at at..at+3.
void putLong(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// Every public operation passes this gate, so an unusable record fails before any transfer.
bool attached(USBDeviceRecord &record) {
    if (record.usable())
        return true;
    qCWarning(lcUSB, "NULL interface");
    return false;
}

// Sends vendor request 0xA0 (type 0x40) with the address as its value, and succeeds only when
// every byte was taken; `which` tags the log line (A hold, B code, C release).
bool firmwareRequest(USBDeviceRecord &record, uint16_t address, std::span<uint8_t> data, char which) {
    const USBResult result =
        record.transport->controlTransfer(0x40, 0xA0, address, 0, data, usbLimitMs(kControlTimeout));
    if (result.ok() && result.transferred == data.size())
        return true;
    qCWarning(lcUSB, "Failed to send control request %c (0x%08x)", which, unsigned(result.code));
    return false;
}

// The five (keep mask, set bits) pairs of codes 1 and 2 with pair `index` set to `pair`.
std::vector<uint8_t> portTable(size_t size, int index, uint8_t mask, uint8_t bits) {
    // Each pair starts as keep mask 0xFF with set bits 0x00, keeping that port; a 16-byte table
    // leaves its last six bytes zero.
    std::vector<uint8_t> table(size, 0);
    for (int i = 0; i < 5; ++i) {
        table[size_t(2 * i)] = 0xFF;
        table[size_t(2 * i + 1)] = 0x00;
    }
    // An index outside 0..4 leaves all five pairs at keep-all.
    if (index >= 0 && index < 5) {
        table[size_t(2 * index)] = mask;
        table[size_t(2 * index + 1)] = bits;
    }
    return table;
}

// No reply flag and an empty reply, so this is only the header write with the table as its
// payload.
bool portCommand(USBDeviceRecord &record, uint8_t code, const std::vector<uint8_t> &table) {
    return atikCommand(record, code, false, 0, 0, 0, table, {});
}

} // namespace

bool atikBulkWrite(USBDeviceRecord &record, int pipe, std::span<const uint8_t> bytes) {
    if (!attached(record))
        return false;
    const USBResult result = record.transport->bulkWrite(pipe, bytes, usbLimitMs(kBulkTimeout));
    if (result.ok() && result.transferred == bytes.size())
        return true;
    qCWarning(lcUSB, "Failed bulk write request (0x%08x)", unsigned(result.code));
    return false;
}

bool atikBulkRead(USBDeviceRecord &record, int pipe, std::span<uint8_t> buffer, size_t *received) {
    if (!attached(record))
        return false;
    size_t done = 0;
    while (done < buffer.size()) {
        // For example, a 2.5 MiB buffer is asked for as 1 MiB, 1 MiB and then 0.5 MiB; short
        // transfers simply make the loop ask again from `done`.
        const size_t ask = std::min(buffer.size() - done, atikChunkSize);
        const USBResult result =
            record.transport->bulkRead(pipe, buffer.subspan(done, ask), usbLimitMs(kBulkTimeout));
        // A successful transfer of nothing would ask again for ever.
        if (!result.ok() || result.transferred == 0 || result.transferred > ask) {
            if (received)
                *received = done + std::min(result.transferred, ask);
            qCWarning(lcUSB, "Failed bulk read request (0x%08x)", unsigned(result.code));
            // What is left of this answer would otherwise be read as the start of the next.
            usbClearAndDrain(record, pipe);
            return false;
        }
        done += result.transferred;
    }
    return true;
}

bool atikCommand(USBDeviceRecord &record, uint8_t code, bool replyFlag, uint8_t parameterByte,
                 uint16_t firstWord, uint16_t secondWord, std::span<const uint8_t> payload,
                 std::span<uint8_t> reply) {
    // Byte 0 holds the code, 1 the sequence, 2 the reply flag and 3 the parameter; the words sit
    // at 4 and 6, the reply length at 8, the payload length at 12, and the payload from 16.
    std::vector<uint8_t> packet(16 + payload.size(), 0);
    packet[0] = code;
    packet[1] = uint8_t(atikSequenceNumber.fetch_add(1) & 0xff);
    packet[2] = replyFlag ? 0xFF : 0x00;
    packet[3] = parameterByte;
    putWord(packet, 4, firstWord);
    putWord(packet, 6, secondWord);
    putLong(packet, 8, uint32_t(reply.size()));
    putLong(packet, 12, uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), packet.begin() + 16);
    if (!atikBulkWrite(record, kCommandPipe, packet))
        return false;
    // Nothing is read back when neither a reply length nor the flag asks for an answer.
    if (reply.empty() && !replyFlag)
        return true;
    // The answer is 4 bytes longer than the reply, with the data at byte 1: an acknowledgement
    // reads 4 bytes and copies none, and a 2-byte register read reads 6 and copies bytes 1 and 2.
    std::vector<uint8_t> answer(reply.size() + 4);
    if (!atikBulkRead(record, kReplyPipe, answer))
        return false;
    std::copy_n(answer.begin() + 1, reply.size(), reply.begin());
    return true;
}

bool atikWriteRegister(USBDeviceRecord &record, uint8_t address, std::span<const uint8_t> data) {
    // The address is doubled with the low bit 0 for a write, so register 81 becomes 162.
    std::vector<uint8_t> payload{uint8_t(address * 2)};
    payload.insert(payload.end(), data.begin(), data.end());
    // Second word 1 and the reply flag set, so the 4-byte acknowledgement is read.
    return atikCommand(record, 4, true, 0, 0, 1, payload, {});
}

bool atikReadRegister(USBDeviceRecord &record, uint8_t address, std::span<uint8_t> buffer) {
    // The low bit 1 marks a read, so register 81 becomes 163.
    const std::array<uint8_t, 1> payload{uint8_t(address * 2 + 1)};
    return atikCommand(record, 4, true, 0, 0, 1, payload, buffer);
}

bool atikWriteRaw(USBDeviceRecord &record, std::span<const uint8_t> bytes) {
    // The frame goes alone on the raw pipe; code 10 follows only when every byte was written.
    if (!atikBulkWrite(record, kRawPipe, bytes))
        return false;
    return atikCommand(record, 10, true, 0, 0, 0, {}, {});
}

namespace {
// Code 9 and its data; `frame` checks the length as a frame's.
bool readArmed(USBDeviceRecord &record, std::span<uint8_t> buffer, bool frame) {
    // The length is split across the two header words, high half first: 3,000,000 bytes
    // (0x002DC6C0) go as 0x002D and 0xC6C0.
    const uint32_t length = uint32_t(buffer.size());
    if (!atikCommand(record, 9, false, 0, uint16_t(length >> 16), uint16_t(length & 0xffff), {}, {}))
        return false;
    // One byte more than was armed is read, and the copy below drops that last byte.
    std::vector<uint8_t> data(buffer.size() + 1);
    size_t received = 0;
    if (!atikBulkRead(record, kDataPipe, data, &received)) {
        // Only frame reads note the short count in the record.
        if (frame)
            usbNoteShortFrame(record, data.size(), received);
        return false;
    }
    // Bytes beyond the frame would start the next read: this frame is not trusted either.
    if (frame && !usbFrameEndsClean(record, kDataPipe))
        return false;
    // `buffer` is written only here, so every failure above leaves it untouched.
    std::copy_n(data.begin(), buffer.size(), buffer.begin());
    return true;
}
} // namespace

bool atikReadData(USBDeviceRecord &record, std::span<uint8_t> buffer) {
    return readArmed(record, buffer, false);
}

bool atikReadFrameData(USBDeviceRecord &record, std::span<uint8_t> buffer) {
    return readArmed(record, buffer, true);
}

bool atikLoadFirmware(USBDeviceRecord &record, const std::vector<AtikFirmwareRecord> &firmware) {
    if (!attached(record))
        return false;
    std::array<uint8_t, 1> hold{0x01};
    if (!firmwareRequest(record, kCPUControl, hold, 'A'))
        return false;
    for (const AtikFirmwareRecord &piece : firmware) {
        // Records after an empty one are never sent.
        if (piece.data.empty())
            break; // the end mark
        // Copied because the control transfer takes a mutable span.
        std::vector<uint8_t> data = piece.data;
        if (!firmwareRequest(record, piece.address, data, 'B'))
            return false;
    }
    // Reached only when every record went through; a failed record leaves the CPU held.
    std::array<uint8_t, 1> release{0x00};
    return firmwareRequest(record, kCPUControl, release, 'C');
}

bool atikLoadLogic(USBDeviceRecord &record, std::span<const uint8_t> block) {
    return atikCommand(record, 8, true, 0, 0, 0, block, {});
}

bool atikSetPortBits(USBDeviceRecord &record, int index, uint8_t value) {
    // Pair `index` gets keep mask 0 and the new value, replacing that port whole.
    return portCommand(record, 2, portTable(10, index, 0x00, value));
}

bool atikSetPortConfig(USBDeviceRecord &record, int index, uint8_t value) {
    return portCommand(record, 1, portTable(16, index, 0x00, value));
}

bool atikSetTimeout(USBDeviceRecord &record, int timer, uint16_t value) {
    // The timer travels as the parameter byte and the value as the first word, with no reply.
    return atikCommand(record, 12, false, uint8_t(timer), value, 0, {}, {});
}

bool atikSetMode(USBDeviceRecord &record, uint8_t value) {
    return atikCommand(record, 5, false, value, 0, 0, {}, {});
}

bool atikReadIndexed(USBDeviceRecord &record, uint8_t index, std::span<uint8_t> buffer) {
    // Writing 0, index to register 81 selects the value; the read runs only when the select
    // succeeded.
    const std::array<uint8_t, 2> select{0x00, index};
    return atikWriteRegister(record, 81, select) && atikReadRegister(record, 81, buffer);
}

bool atikSetPortBit(USBDeviceRecord &record, int bit, bool value) {
    // Bit 11 gives port 1 and mask 0x08: keep mask 0xF7 clears that bit, and set bits 0x08 or 0
    // give its new state, with the other seven kept.
    const uint8_t mask = uint8_t(1u << (bit % 8));
    return portCommand(record, 2, portTable(10, bit / 8, uint8_t(0xFF & ~mask), value ? mask : 0));
}

bool atikSetPortConfigBit(USBDeviceRecord &record, int bit, bool value) {
    const uint8_t mask = uint8_t(1u << (bit % 8));
    return portCommand(record, 1, portTable(16, bit / 8, uint8_t(0xFF & ~mask), value ? mask : 0));
}

bool atikInitPorts(USBDeviceRecord &record) {
    // The configuration of port 0 keeps 0x1F and sets 0xC0, then its bits keep 0x0F and set 0xE0;
    // the second command runs only after the first succeeded.
    return portCommand(record, 1, portTable(16, 0, 0x1F, 0xC0)) &&
           portCommand(record, 2, portTable(10, 0, 0x0F, 0xE0));
}

int atikTemperatureToRaw(float celsius) {
    // For example, 20 °C gives 80 x 4095 / 330 + 0.5 = 993.2, so raw 993; -60 °C gives 0.5, so raw
    // 0.
    const float raw = (60.0f + celsius) * 4095.0f / 330.0f + 0.5f;
    // A NaN, or a value outside int's range, returns 0 rather than converting.
    if (!(raw > -2147483648.0f && raw < 2147483647.0f))
        return 0;
    return int(raw);
}

float atikRawToTemperature(int raw) {
    // Raw 993 gives 330 x 993 / 4095 - 60, about 20.02 °C.
    return 330.0f * float(raw) / 4095.0f - 60.0f;
}

double atikCoolerPower(int raw, int powerMinimum, int powerMaximum) {
    if (powerMaximum == powerMinimum)
        return 0;
    // Truncated toward zero: raw 150 between 100 and 300 gives 25; readings outside the range give
    // values below 0 or above 100.
    return std::trunc(100.0 * double(raw - powerMinimum) / double(powerMaximum - powerMinimum));
}

bool atikSensorUsable(int64_t width, int64_t height) {
    // The side checks come first, so the product cannot overflow; 16384 x 8192 is exactly 2^27 and
    // passes, while 16384 x 16384 is refused.
    return width >= 1 && height >= 1 && width <= 16384 && height <= 16384 &&
           width * height <= (int64_t(1) << 27);
}

bool atikOpenFamily(USBDeviceRecord &record, USBDeviceDelegate *camera,
                    std::unique_ptr<USBFamilyRecord> family) {
    // When this fails, no family or delegate is attached.
    if (!usbOpenDevice(record))
        return false;
    std::lock_guard guard(record.mutex);
    record.familyRecord = std::move(family);
    record.delegate = camera;
    // Once this point is reached, the family and delegate stay attached even when the open fails.
    if (!record.usable())
        return false;
    const USBResult result = record.transport->setAlternateSetting(1);
    if (result.ok())
        return true;
    qCWarning(lcUSB, "Failed to set alternate interface (0x%08x)", unsigned(result.code));
    return false;
}

void atikBootController(USBDeviceRecord &record, AtikChain &chain,
                        const std::vector<AtikFirmwareRecord> &firmware) {
    // The chain calls each step at once, so capturing by reference is enough, and a failed step
    // skips all later ones.
    chain([&] { return atikLoadFirmware(record, firmware); });
    chain([&] { return atikSetPortBits(record, 0, 0x9F); });
    chain([&] { return atikSetPortConfig(record, 0, 0x80); });
    chain([&] { return atikSetTimeout(record, 1, 50); });
    chain([&] { return atikSetTimeout(record, 0, 50); });
    chain([&] { return atikSetMode(record, 0); });
    // This pause runs even after a failure.
    QKTime::sleep(0.2);
}

void atikSetUpPorts(USBDeviceRecord &record, AtikChain &chain) {
    // All eight are bits of port 0, since bit / 8 is 0 for each of them.
    const bool bits[8] = {true, true, true, false, false, true, true, true};
    for (int bit = 0; bit < 8; ++bit)
        chain([&] { return atikSetPortBit(record, bit, bits[bit]); });
    chain([&] { return atikInitPorts(record); });
}

// Zero, negative or NaN input comes back as 0 units and 0 seconds.
uint16_t atikExposureUnits(double &seconds, bool &microseconds) {
    microseconds = false;
    if (!(seconds > 0)) {
        seconds = 0;
        return 0;
    }
    const float s = float(seconds);
    // For example, 0.0123 s sends 12300 microsecond units; the largest value, just under 0.05 s,
    // still fits in 16 bits.
    if (seconds < 0.05) {
        microseconds = true;
        const uint16_t units = uint16_t(std::max(int(s * 1000000.0f + 0.5f), 1));
        seconds = units * 0.000001;
        return units;
    }
    // For example, 0.2504 s gives 250 ms and seconds 0.25; 10 s is capped at 3000 units, so
    // seconds becomes 3.
    const float ms = std::min(s * 1000.0f + 0.5f, 3000.0f);
    const uint16_t units = uint16_t(std::clamp(int(ms), 1, 3000));
    seconds = units * 0.001;
    return units;
}

std::shared_ptr<FITSImage> atikReadImage(USBDeviceRecord &record, int columns, int rows) {
    const size_t pixels = size_t(columns) * size_t(rows);
    // A plane of the frame pool (a malloc() block, which the image frees or hands back).
    uint16_t *buffer = FITSPlanePool::take(int64_t(std::max<size_t>(pixels, 1)));
    if (!buffer)
        return nullptr;
    if (!atikReadFrameData(record, std::span(reinterpret_cast<uint8_t *>(buffer), pixels * 2))) {
        // No image owns the plane yet, so a failed read frees it here.
        std::free(buffer);
        return nullptr;
    }
    // Pixels arrive little-endian, so only big-endian hosts swap them in place.
    if constexpr (Q_BYTE_ORDER != Q_LITTLE_ENDIAN)
        for (size_t i = 0; i < pixels; ++i)
            buffer[i] = qFromLittleEndian(buffer[i]);
    return FITSImage::initWithPixelsWidthHeightGray(columns, rows, buffer);
}
