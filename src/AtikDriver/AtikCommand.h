#pragma once
// The packet layer shared by the Atik cameras built around the Cypress EZ-USB FX2 controller (the
// IC24, Sci, LF and Quicker families): the 16-byte command header and its exchange, register
// access, raw frames, the data read, the firmware download, the configuration blocks, the port,
// time-out and mode commands, and the 12-bit temperature conversions of the cooled families.
//
// Wire: pipe 0 carries the firmware download (vendor request 0xA0); pipe 3 raw camera frames,
// committed by code 10; pipe 4 every command header with its payload in one bulk write; pipe 5
// the replies (reply length + 4 bytes, the data at byte 1); pipe 6 the data armed by code 9
// (length + 1 bytes, the last one dropped). Multi-byte header fields are little-endian. Every
// bulk transfer has 3 s of device time, a read is split into transfers of at most 1 MiB.
//
// Threads: no operation takes the record's mutex; each family holds it around a whole command
// sequence. The process-wide sequence counter is atomic.
//
// Failures come back only as a false result (transfer errors are logged here); an operation on a
// record that is not open, or is gone, logs "NULL interface" and fails without traffic.

#include "usb/USBDeviceLayer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class FITSImage;

// One record of the firmware image: `data` goes to FX2 code memory at `address`.
struct AtikFirmwareRecord {
    uint16_t address = 0;
    std::vector<uint8_t> data;
};

// Shared by every Atik FX2 camera of the process; each command takes the current value and
// increments it, and its low byte travels as the sequence byte.
extern std::atomic<uint32_t> atikSequenceNumber;

constexpr size_t atikChunkSize = 1048576;

bool atikBulkWrite(USBDeviceRecord &record, int pipe, std::span<const uint8_t> bytes);
// Reads exactly bytes.size() bytes, in transfers of at most atikChunkSize; `received`, when given,
// gets the bytes that came before a failure.
bool atikBulkRead(USBDeviceRecord &record, int pipe, std::span<uint8_t> buffer, size_t *received = nullptr);
// One exchange: the header and payload to pipe 4, then, when a reply is wanted (reply length
// above 0 or the reply flag), reply.size() + 4 bytes from pipe 5 whose bytes 1.. land in reply.
bool atikCommand(USBDeviceRecord &record, uint8_t code, bool replyFlag, uint8_t parameterByte,
                 uint16_t firstWord, uint16_t secondWord, std::span<const uint8_t> payload,
                 std::span<uint8_t> reply);
// Code 4 with the address byte address x 2 and the data; acknowledged.
bool atikWriteRegister(USBDeviceRecord &record, uint8_t address, std::span<const uint8_t> data);
// Code 4 with the address byte address x 2 + 1; the reply fills `buffer`.
bool atikReadRegister(USBDeviceRecord &record, uint8_t address, std::span<uint8_t> buffer);
// The frame to pipe 3, then the commit (code 10, acknowledged).
bool atikWriteRaw(USBDeviceRecord &record, std::span<const uint8_t> bytes);
// Code 9 arming buffer.size() bytes, then buffer.size() + 1 bytes from pipe 6; `buffer` is left
// unchanged on failure.
bool atikReadData(USBDeviceRecord &record, std::span<uint8_t> buffer);
// The same for pixel data: also fails when the camera sent more or fewer bytes than armed (said
// in the record's readFault), after reading off what followed, so the next read starts in step.
bool atikReadFrameData(USBDeviceRecord &record, std::span<uint8_t> buffer);
// Holds the FX2 CPU in reset, writes every record to its address, releases the CPU.
bool atikLoadFirmware(USBDeviceRecord &record, const std::vector<AtikFirmwareRecord> &firmware);
// Code 8 with a configuration block (172 bytes when its first byte has bit 7 set, else 152;
// the caller has checked the length).
bool atikLoadLogic(USBDeviceRecord &record, std::span<const uint8_t> block);
// Code 2: port `index` becomes `value`, the other four are kept.
bool atikSetPortBits(USBDeviceRecord &record, int index, uint8_t value);
// Code 1: the same on the port configuration (16-byte table).
bool atikSetPortConfig(USBDeviceRecord &record, int index, uint8_t value);
// Code 12: timer 0 or 1 set to `value`.
bool atikSetTimeout(USBDeviceRecord &record, int timer, uint16_t value);
// Code 5.
bool atikSetMode(USBDeviceRecord &record, uint8_t value);
// Selects indexed value `index` through register 81, then reads it.
bool atikReadIndexed(USBDeviceRecord &record, uint8_t index, std::span<uint8_t> buffer);
// Code 2 / code 1 changing one port bit (bit / 8 is the port), and the port set-up of the Sci
// and Quicker opens.
bool atikSetPortBit(USBDeviceRecord &record, int bit, bool value);
bool atikSetPortConfigBit(USBDeviceRecord &record, int bit, bool value);
bool atikInitPorts(USBDeviceRecord &record);

// 12-bit sensor readings: (60 + T) x 4095 / 330 + 0.5 truncated, and back, in single precision.
int atikTemperatureToRaw(float celsius);
float atikRawToTemperature(int raw);
// Cooler power in whole percent of the raw drive between the readings for 0 % and 100 %; 0 when
// the two readings are equal (the camera gave no range).
double atikCoolerPower(int raw, int powerMinimum, int powerMaximum);

// Sensors a camera may report: sides 1 to 16384, at most 2^27 pixels.
bool atikSensorUsable(int64_t width, int64_t height);

// What the four FX2 family opens share.
//
// A chain of commands in which each runs only while every one before it succeeded; the fixed
// pauses between them run in any case.
struct AtikChain {
    bool ok = true;
    template <class Step> bool operator()(Step step) {
        if (ok)
            ok = step();
        return ok;
    }
};

// Opens the device, hangs `family` on it with `camera` as its delegate and selects alternate
// setting 1 (logging "Failed to set alternate interface (0x%08x)" when refused).
bool atikOpenFamily(USBDeviceRecord &record, USBDeviceDelegate *camera,
                    std::unique_ptr<USBFamilyRecord> family);
// The start of the IC24, LF and Quicker opens: firmware, port bits 0x9F, port configuration 0x80,
// both timers 50, mode 0, then a pause of 200 ms (taken also after a failure).
void atikBootController(USBDeviceRecord &record, AtikChain &chain,
                        const std::vector<AtikFirmwareRecord> &firmware);
// The port set-up of the Sci and Quicker opens: port bits 0 to 7 set to 1, 1, 1, 0, 0, 1, 1, 1,
// then atikInitPorts.
void atikSetUpPorts(USBDeviceRecord &record, AtikChain &chain);
// The exposure time as the IC24 and Sci families send it: 0 for 0; below 0.05 s whole
// microseconds (at least 1); else whole milliseconds, 1 to 3000. `seconds` becomes the time the
// units stand for.
uint16_t atikExposureUnits(double &seconds, bool &microseconds);
// A frame of columns x rows 16-bit little-endian pixels through the data read, as a gray image;
// null when the read fails.
std::shared_ptr<FITSImage> atikReadImage(USBDeviceRecord &record, int columns, int rows);
