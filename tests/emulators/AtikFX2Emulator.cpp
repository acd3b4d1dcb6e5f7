/*
 * Emulates a USB camera for tests, in one of four personalities (IC24, Sci, LF, Quicker). Host
 * traffic comes in through bulkWrite and control, and received then decodes each 16-byte command
 * header on pipe 4 and dispatches it to command. Command runs camera operations through cameraOp,
 * which either returns answer bytes directly (Sci, big-endian) or queues little-endian bytes into
 * _stream for later data reads. Exposures go through exposeFrame, which arms _frame; the next data
 * read (command 9) sends that frame on pipe 6 instead of the stream. Every change is recorded
 * (_commands, _ops, _logic) so tests can read it back through the locked accessors.
 */
#include "AtikFX2Emulator.h"

#include "SensorPattern.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>

namespace {

// Gives the default product ID when the constructor gets productID 0; Quicker uses the value after
// the switch.
uint16_t productFor(AtikPersonality personality) {
    switch (personality) {
    case AtikPersonality::IC24:
        return 0xDF2C; // Atik 314L
    case AtikPersonality::Sci:
        return 0xDF3B; // Atik T5
    case AtikPersonality::LF:
        return 0xDF28; // Atik LF
    case AtikPersonality::Quicker:
        break;
    }
    return 0xDF2E; // Atik Titan
}

// Reads a little-endian word at at, or 0 when fewer than two bytes remain; e.g. {0x34,0x12} at 0
// gives 0x1234.
uint16_t le(const std::vector<uint8_t> &d, size_t at) {
    return at + 1 < d.size() ? uint16_t(d[at] | d[at + 1] << 8) : 0;
}

// Big-endian counterpart of le, also 0 past the end; {0x12,0x34} at 0 gives 0x1234.
uint16_t be(const std::vector<uint8_t> &d, size_t at) {
    return at + 1 < d.size() ? uint16_t(d[at] << 8 | d[at + 1]) : 0;
}

// Appends the low 16 bits of value high byte first, the byte order of every Sci answer.
void putBE(std::vector<uint8_t> &d, int value) {
    d.push_back(uint8_t((value >> 8) & 0xff));
    d.push_back(uint8_t(value & 0xff));
}

// The firmware records of the maker's data folder the tests use.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> firmwareFile() {
    // Each record is a length byte n, a little-endian 16-bit address and n data bytes. A zero
    // length byte ends the list, and a missing file gives no records, so no upload can count as
    // loaded.
    QFile file(QDir(QStringLiteral(QB_ATIK_MAKER_DATA)).filePath(QStringLiteral("AtikFirmware.bin")));
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> records;
    if (!file.open(QIODevice::ReadOnly))
        return records;
    const QByteArray bytes = file.readAll();
    for (qsizetype at = 0; at + 3 <= bytes.size() && bytes[at] != 0;) {
        const int n = uint8_t(bytes[at]);
        const uint16_t address = uint16_t(uint8_t(bytes[at + 1]) | uint8_t(bytes[at + 2]) << 8);
        records.emplace_back(address,
                             std::vector<uint8_t>(bytes.begin() + at + 3, bytes.begin() + at + 3 + n));
        at += 3 + n;
    }
    return records;
}

// The raw sensor reading for a temperature, by the family's converter width.
int rawFor(double celsius, int full) {
    // Maps -60..270 °C onto 0..full with rounding; 20 °C gives (80 × 4095 / 330 + 0.5) = 993 for
    // 12 bits and exactly 248 for 10 bits.
    return int((60 + celsius) * full / 330 + 0.5);
}

} // namespace

// Product ID 0 means taking the personality default from productFor.
AtikFX2Emulator::AtikFX2Emulator(AtikPersonality personality, AtikSensor sensor, uint16_t productID)
    : EmulatedUSBDevice(0x20E7, productID ? productID : productFor(personality), 6), personality(personality),
      sensor(sensor) {}

std::vector<uint16_t> AtikFX2Emulator::expected(int x, int y, int width, int height, int xBinning,
                                                int yBinning) const {
    // Sci rounds partial bins up across the row and also passes the right edge x + width; width 10
    // with xBinning 3 gives 4 columns here but 3 for the others.
    if (personality == AtikPersonality::Sci)
        return binnedPattern(x, y, (width + xBinning - 1) / xBinning, height / yBinning, xBinning, yBinning,
                             x + width);
    std::vector<uint16_t> out = binnedPattern(x, y, width / xBinning, height / yBinning, xBinning, yBinning);
    // With offsetCode 5 the base is 257 × (160 & 0xff) = 41120, so a pattern value of 1000 becomes
    // 43120; results clamp to 65535.
    if (personality == AtikPersonality::Quicker && sensor.twoSample) {
        // Each pixel starts at 257 x the low byte of the offset and adds twice the sample step.
        const int base = 257 * ((sensor.offsetCode * 32) & 0xff);
        for (uint16_t &v : out)
            v = uint16_t(std::clamp(base + 2 * int(v), 0, 65535));
    }
    return out;
}

USBResult AtikFX2Emulator::bulkWrite(int pipe, std::span<const uint8_t> data, unsigned timeoutMs) {
    // A pipe-4 write whose first byte equals refuseCode stalls before the base class ever sees it,
    // so received never runs for it.
    if (pipe == 4 && !data.empty() && data[0] == refuseCode)
        return USBResult{USBStatus::Stall, -9, 0};
    return EmulatedUSBDevice::bulkWrite(pipe, data, timeoutMs);
}

USBResult AtikFX2Emulator::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t,
                                   std::span<uint8_t> data) {
    // Only vendor request type 0x40 with request 0xA0 is accepted, and refuseFirmware stalls all
    // of them.
    if (requestType != 0x40 || request != 0xA0 || refuseFirmware)
        return USBResult{USBStatus::Stall, -9, 0};
    // A one-byte write to 0xE600 toggles the hold: 1 holds and starts a fresh upload, and any
    // other byte while held releases and checks the upload.
    if (value == 0xE600 && data.size() == 1) {
        if (data[0] == 1) {
            _cpuHeld = true;
            _firmwareWrites.clear();
        } else if (_cpuHeld) {
            _cpuHeld = false;
            // The uploaded writes must equal the file's records one for one, in the same order
            // with the same address and bytes per chunk; a different split of the same data does
            // not count.
            _firmwareLoaded = !_firmwareWrites.empty() && _firmwareWrites == firmwareFile();
        }
        return USBResult{USBStatus::Success, 0, 1};
    }
    // Code memory takes writes only while the CPU is held.
    if (!_cpuHeld)
        return USBResult{USBStatus::Stall, -9, 0};
    // Each write is kept as one (address, bytes) record, matching the shape firmwareFile produces.
    _firmwareWrites.emplace_back(value, std::vector<uint8_t>(data.begin(), data.end()));
    return USBResult{USBStatus::Success, 0, data.size()};
}

// Pipe 3 carries raw bytes that are only stored here and acted on later by command 10; pipe 4
// carries the framed commands.
void AtikFX2Emulator::received(int pipe, const std::vector<uint8_t> &data) {
    if (pipe == 3) {
        _raw = data;
        return;
    }
    if (pipe != 4 || data.size() < 16)
        return;
    // Header layout: code, sequence, reply flag, parameter byte, two little-endian words at 4 and
    // 6, then 32-bit reply length at 8 and payload length at 12, both built from two little-endian
    // words.
    Command c;
    c.code = data[0];
    c.sequence = data[1];
    c.replyFlag = data[2];
    c.parameterByte = data[3];
    c.firstWord = le(data, 4);
    c.secondWord = le(data, 6);
    c.replyLength = uint32_t(le(data, 8) | le(data, 10) << 16);
    const uint32_t payloadLength = uint32_t(le(data, 12) | le(data, 14) << 16);
    c.payload.assign(data.begin() + 16, data.end());
    if (payloadLength != c.payload.size())
        return; // a malformed header gets no answer
    // Only well-formed commands are recorded, so commands() shows exactly what command acted on.
    _commands.push_back(c);
    command(c);
}

void AtikFX2Emulator::reply(const Command &c, std::vector<uint8_t> data) {
    // No answer is sent only when no reply length is asked for and the reply flag is clear.
    if (c.replyLength == 0 && !c.replyFlag)
        return;
    // The data is padded with zeros or cut to the asked length; with replyLength 4 and data {1}
    // pipe 5 gets 00 01 00 00 00 00 00 00, a leading 0 and three trailing zeros around it.
    data.resize(c.replyLength, 0);
    std::vector<uint8_t> bytes{0x00};
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), {0, 0, 0});
    answer(5, bytes);
}

void AtikFX2Emulator::command(const Command &c) {
    const std::vector<uint8_t> &p = c.payload;
    switch (c.code) {
    case 1:
    case 2:
        // Port tables: (keep mask, set bits) per port; the configuration is not kept apart.
        for (int i = 0; i < 5 && size_t(2 * i + 1) < p.size(); ++i)
            _ports[i] = uint8_t((_ports[i] & p[size_t(2 * i)]) | p[size_t(2 * i + 1)]);
        break;
    case 3: {
        std::vector<uint8_t> ports(_ports, _ports + 5);
        // Bit 0x10 of port 0 reads as set for _readyPolls polls, then clear; a Quicker readout
        // sets this count to 2.
        if (_readyPolls > 0) {
            --_readyPolls;
            ports[0] |= 0x10;
        } else {
            ports[0] &= uint8_t(~0x10);
        }
        reply(c, ports);
        return;
    }
    case 4: {
        if (p.empty())
            break;
        // The first byte holds the address shifted left by one, with bit 0 selecting a read.
        const int address = p[0] >> 1;
        if (p[0] & 1) {
            // Only address 81 reads back data, chosen by the index last written there; other reads
            // give a single 0.
            reply(c, address == 81 ? indexedValue(_indexed) : std::vector<uint8_t>{0});
            return;
        }
        if (address == 81 && p.size() >= 3)
            _indexed = p[2];
        // A write to address 64 starting "HSC" carries a camera operation code in byte 4 and its
        // payload after it.
        if (address == 64 && p.size() >= 5 && p[1] == 'H' && p[2] == 'S' && p[3] == 'C')
            cameraOp(p[4], std::vector<uint8_t>(p.begin() + 5, p.end()), 0);
        break;
    }
    case 6:
        if (personality == AtikPersonality::Quicker && p.size() == 2) {
            // The high nibble of the first byte picks the register and the remaining 12 bits are
            // the value; {0x58, 0x20} writes 0x820 to register 5.
            quickerRegister(p[0] >> 4, (p[0] & 0x0f) << 8 | p[1]);
        } else if (p.size() == 1) {
            reply(c, {'I'}); // the Sci ready poll
            return;
        } else if (p.size() >= 4 && p[0] == 'C' && p[1] == 'M' && p[2] == 'D') {
            // The answer sits behind the request bytes; the rest of the request is padding.
            std::vector<uint8_t> payload(p.begin() + 4, p.end());
            const std::vector<uint8_t> answerBytes = cameraOp(p[3], payload, p.size());
            std::vector<uint8_t> bytes = p;
            // The answer is right-aligned in the request's room after the 4 header bytes: with 20
            // request bytes and a 6-byte answer it lands at 14..19. A longer answer, such as the
            // 128-byte Sci identity, keeps only its first p.size() - 4 bytes starting at 4.
            const size_t at = 4 + (p.size() - 4 - std::min(answerBytes.size(), p.size() - 4));
            std::copy(answerBytes.begin(),
                      answerBytes.begin() + long(std::min(answerBytes.size(), p.size() - at)),
                      bytes.begin() + long(at));
            reply(c, bytes);
            return;
        }
        break;
    case 8:
        _logic.push_back(p);
        break;
    case 9: {
        // The read length is firstWord in the high half and secondWord in the low half. Every path
        // here answers on pipe 6 and never on pipe 5.
        const size_t length = size_t(c.firstWord) << 16 | c.secondWord;
        std::vector<uint8_t> bytes;
        if (_preamble) {
            // The first read after a Quicker readout returns length + 1 zeros and leaves the frame
            // armed for the following read.
            _preamble = false; // the 2 bytes before a Quicker frame
        } else if (_frameArmed) {
            _frameArmed = false;
            // With withholdPixels set the armed frame is dropped and nothing at all is sent.
            if (withholdPixels)
                return;
            bytes = _frame;
            if (const int extra = extraRows) {
                // The frame as the camera sends it, with the one byte the data read always adds.
                misfitFrame(bytes, _frameRowBytes, extra);
                bytes.push_back(0);
                answer(6, bytes);
                return;
            }
        } else {
            while (bytes.size() < length && !_stream.empty()) {
                bytes.push_back(_stream.front());
                _stream.pop_front();
            }
        }
        // Frames and stream bytes alike are padded with zeros or cut to the asked length plus one
        // byte.
        bytes.resize(length + 1, 0);
        answer(6, bytes);
        return;
    }
    case 10:
        // The raw packet is taken as a command when 'C', 'M' and 'D' sit at bytes 0, 2 and 4; the
        // operation code is byte 6 and the payload starts at byte 8.
        if (_raw.size() >= 8 && _raw[0] == 'C' && _raw[2] == 'M' && _raw[4] == 'D')
            cameraOp(_raw[6], std::vector<uint8_t>(_raw.begin() + 8, _raw.end()), 0);
        _raw.clear();
        break;
    default:
        break;
    }
    reply(c, {});
}

// LF follows every queued byte with a 0; the word 0x1234 queues as 34 00 12 00 there and 34 12
// elsewhere.
void AtikFX2Emulator::queueAnswer(const std::vector<uint8_t> &bytes) {
    for (const uint8_t b : bytes) {
        _stream.push_back(b);
        if (personality == AtikPersonality::LF)
            _stream.push_back(0);
    }
}

void AtikFX2Emulator::queueWord(int value) {
    queueAnswer({uint8_t(value & 0xff), uint8_t((value >> 8) & 0xff)});
}

// Each character, the terminator included, is pushed with a 0 after it in every personality; "LF"
// queues L 0 F 0 0 0.
void AtikFX2Emulator::queueString(const char *text) {
    for (const char *c = text;; ++c) {
        // One character per 2-byte piece (IC24) or per answer of 2 raw bytes (LF).
        _stream.push_back(uint8_t(*c));
        _stream.push_back(0);
        if (!*c)
            break;
    }
}

// Binning below 1 is treated as 1. Pixels are stored little-endian, and the row length drops
// remainder columns; width 10 with xBinning 3 gives 6 bytes.
void AtikFX2Emulator::exposeFrame(int x, int y, int width, int height, int xBinning, int yBinning) {
    ++_readouts;
    _frame.clear();
    for (const uint16_t v : expected(x, y, width, height, std::max(xBinning, 1), std::max(yBinning, 1))) {
        _frame.push_back(uint8_t(v & 0xff));
        _frame.push_back(uint8_t(v >> 8));
    }
    _frameRowBytes = 2 * size_t(width / std::max(xBinning, 1));
    _frameArmed = true;
}

std::vector<uint8_t> AtikFX2Emulator::cameraOp(uint8_t op, const std::vector<uint8_t> &payload, size_t) {
    std::vector<uint8_t> record{op};
    record.insert(record.end(), payload.begin(), payload.end());
    // Every operation is logged as its code followed by its payload, before any personality
    // decides how to answer.
    _ops.push_back(record);
    const bool lf = personality == AtikPersonality::LF;
    const bool sci = personality == AtikPersonality::Sci;
    const int full = lf ? 1023 : 4095;
    const int temperatureRaw = _coolerOn ? _coolerRaw : rawFor(20, full);
    // Capability bits: 0x0080 for a shutter, 0x1000 for a filter wheel, and 0x0100 when there is
    // no guider port.
    const int capabilities =
        (sensor.shutter ? 0x0080 : 0) | (sensor.guiderPort ? 0 : 0x0100) | (sensor.filterWheel ? 0x1000 : 0);
    const int drive = _coolerOn ? 0x80 | 0x30 : 0x20;
    std::vector<uint8_t> out;
    switch (op) {
    case 1:
        // Sci identity: 4 zero bytes, each string as big-endian words ending in a 0 word, then
        // eight words, padded to 128 bytes. The others report width and height plus one.
        if (sci) {
            out.assign(4, 0);
            for (const char *text : {"Atik", "Emulated"}) {
                for (const char *c = text; *c; ++c)
                    putBE(out, *c);
                putBE(out, 0);
            }
            for (const int v :
                 {capabilities, sensor.width, sensor.height, sensor.pixelSize, sensor.pixelSize, 0, 0, 0})
                putBE(out, v);
            out.resize(128, 0);
            return out;
        }
        queueWord(0x1234);
        queueString("Atik");
        queueString("Emulated");
        for (const int v :
             {capabilities, sensor.width + 1, sensor.height + 1, sensor.pixelSize, sensor.pixelSize, 0, 0, 0})
            queueWord(v);
        break;
    case 10: // LF identity
        queueWord(0x1234);
        queueString("Atik");
        queueString("LF");
        for (const int v :
             {capabilities, sensor.width + 1, sensor.height + 1, sensor.pixelSize, sensor.pixelSize, 0, 0, 0})
            queueWord(v);
        break;
    case 6:
        if (sci && payload.size() >= 16) {
            exposeFrame(be(payload, 6), be(payload, 8), be(payload, 10), be(payload, 12), be(payload, 2),
                        be(payload, 4));
        } else if (lf && payload.size() >= 13) {
            // LF sends 1-based corner coordinates, end ones included here; start 1 and end 101
            // give x 0 and width 100, with binning in bytes 1 and 2.
            const int x = le(payload, 3) - 1, y = le(payload, 5) - 1;
            exposeFrame(x, y, le(payload, 7) - 1 - x, le(payload, 9) - 1 - y, payload[1], payload[2]);
        } else if (payload.size() >= 16) {
            // Binning, then x, y, width and height, little-endian at even offsets 2 to 12; the Sci
            // branch above reads the same layout big-endian.
            exposeFrame(le(payload, 6), le(payload, 8), le(payload, 10), le(payload, 12), le(payload, 2),
                        le(payload, 4));
        }
        break;
    case 9:
        _shutterOpen = le(payload, 0) == 1;
        break;
    case 17: // LF handshake
        if (silentFromHandshake) {
            goSilentLocked();
            break;
        }
        // The handshake echoes its byte, or the byte plus one when wrongHandshake is set. An empty
        // payload makes at throw std::out_of_range.
        queueAnswer({uint8_t(wrongHandshake ? payload.at(0) + 1 : payload.at(0))});
        break;
    case 44:
        if (!sci)
            queueAnswer({'I'});
        break;
    case 52:
        if (sci) {
            putBE(out, sensor.cooler ? 0x10 : 0);
            putBE(out, sensor.powerMaximum);
            putBE(out, sensor.powerMinimum);
            return out;
        }
        if (lf)
            queueAnswer({uint8_t(sensor.cooler ? 0x10 : 0), uint8_t(sensor.powerMaximum),
                         uint8_t(sensor.powerMinimum)});
        else
            queueAnswer({uint8_t(sensor.cooler ? 0x10 : 0), 0, uint8_t(sensor.powerMaximum), 0,
                         uint8_t(sensor.powerMinimum), 0});
        break;
    case 53:
        if (sci) {
            putBE(out, _coolerOn ? 160 : 10);
            putBE(out, drive);
            out.resize(8, 0);
            return out;
        }
        if (lf)
            queueAnswer({uint8_t(_coolerOn ? 160 : 10), uint8_t(drive), 0, 0});
        else
            queueAnswer({uint8_t(drive), 0, 0, 0, 0, 0});
        break;
    case 54:
        putBE(out, sensor.cooler ? 1 : 0);
        return out;
    case 55:
        if (sci) {
            out = {0, 0};
            putBE(out, temperatureRaw);
            out.resize(6, 0);
            return out;
        }
        if (lf)
            queueAnswer({0, uint8_t(temperatureRaw & 0xff), uint8_t(temperatureRaw >> 8)});
        else
            queueAnswer({0, 0, uint8_t(temperatureRaw & 0xff), uint8_t(temperatureRaw >> 8), 0, 0});
        break;
    case 56:
        _coolerOn = true;
        // The requested raw target becomes the reported temperature straight away, since
        // temperatureRaw reads _coolerRaw while the cooler is on.
        _coolerRaw = sci ? be(payload, 0) : le(payload, 0);
        if (sci)
            return {0, 1};
        queueAnswer({1, 0});
        break;
    case 57:
        _coolerOn = false;
        break;
    case 80:
        if (sci && payload.size() >= 2)
            return {payload[0], uint8_t(payload[1] + (wrongHandshake ? 0 : 1))};
        if (!payload.empty())
            queueAnswer({uint8_t(payload[0] + (wrongHandshake ? 0 : 1)), 0});
        break;
    case 253:
        if (sci && payload.size() >= 2)
            return {payload[0], payload[1]};
        break;
    case 135:
        // After a move the moving flag stays set for wheelTurnPolls status reads, counting down
        // one per read.
        queueAnswer({1, 0, uint8_t(_filterMoving > 0 ? 1 : 0), 0, uint8_t(_filter), 0, 0, 0});
        if (_filterMoving > 0)
            --_filterMoving;
        break;
    case 136:
        _filter = le(payload, 0);
        _filterMoving = wheelTurnPolls;
        queueAnswer({1, 0});
        break;
    default:
        break;
    }
    return out;
}

void AtikFX2Emulator::quickerRegister(int reg, int value) {
    // Logged as register then the 12-bit value high byte first, alongside cameraOp records in
    // ops().
    _ops.push_back({uint8_t(reg), uint8_t(value >> 8), uint8_t(value & 0xff)});
    // previous is register 2 as it stood before this write; it decides below whether a register 5
    // write triggers a readout.
    const int previous = _registers[2];
    _registers[reg & 15] = value;
    if (reg == 8)
        _binningWord = value;
    // Register 5 after 0x7A0 (camera-timed) or 0x4A0 (end of a host-timed exposure) reads out.
    if (reg == 5 && (previous == 0x7A0 || previous == 0x4A0)) {
        // Bits 4-7 and 8-11 of the binning word each hold the binning minus one; 0x110 gives 2 ×
        // 2.
        const int bx = ((_binningWord >> 4) & 0xf) + 1, by = ((_binningWord >> 8) & 0xf) + 1;
        exposeFrame(0, 0, sensor.width, sensor.height, bx, by);
        if (sensor.twoSample) {
            // Two samples per pixel, the first 0: the combined pixel is the offset plus twice the second.
            const std::vector<uint16_t> plain =
                binnedPattern(0, 0, sensor.width / bx, sensor.height / by, bx, by);
            // The frame is rebuilt at 4 bytes per pixel, a zero sample followed by the pattern
            // value, so the row length doubles. The readout count still comes from the exposeFrame
            // call above.
            _frame.clear();
            for (const uint16_t v : plain)
                _frame.insert(_frame.end(), {0, 0, uint8_t(v & 0xff), uint8_t(v >> 8)});
            _frameRowBytes *= 2;
        }
        _preamble = true;
        _readyPolls = 2;
    }
}

std::vector<uint8_t> AtikFX2Emulator::indexedValue(int index) const {
    switch (index) {
    case 3:
        // Index 3 reads the model ID little-endian.
        return {uint8_t(sensor.modelID & 0xff), uint8_t(sensor.modelID >> 8)};
    case 42: {
        // Index 42: two zero bytes, two NUL-terminated strings, a flag byte (1 guider port, 4
        // two-sample), width and height little-endian, pixel sizes, two zeros and the offset code,
        // padded to 64 bytes.
        std::vector<uint8_t> id{0, 0};
        for (const char *text : {"Titan", "Emulated"}) {
            id.insert(id.end(), text, text + std::strlen(text));
            id.push_back(0);
        }
        id.push_back(uint8_t((sensor.guiderPort ? 1 : 0) | (sensor.twoSample ? 4 : 0)));
        id.insert(id.end(),
                  {uint8_t(sensor.width & 0xff), uint8_t(sensor.width >> 8), uint8_t(sensor.height & 0xff),
                   uint8_t(sensor.height >> 8), uint8_t(sensor.pixelSize), uint8_t(sensor.pixelSize), 0, 0,
                   uint8_t(sensor.offsetCode)});
        id.resize(64, 0);
        return id;
    }
    case 10:
        return {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
    default:
        // Any other index reads two zeros.
        return {0x00, 0x00};
    }
}

std::vector<AtikFX2Emulator::Command> AtikFX2Emulator::commands() const {
    // Each accessor takes _lock and returns a copy, so tests can read while the device thread
    // keeps running.
    std::lock_guard guard(_lock);
    return _commands;
}

std::vector<std::vector<uint8_t>> AtikFX2Emulator::ops() const {
    std::lock_guard guard(_lock);
    return _ops;
}

bool AtikFX2Emulator::firmwareLoaded() const {
    std::lock_guard guard(_lock);
    return _firmwareLoaded;
}

std::vector<std::vector<uint8_t>> AtikFX2Emulator::logicBlocks() const {
    std::lock_guard guard(_lock);
    return _logic;
}

bool AtikFX2Emulator::shutterOpen() const {
    std::lock_guard guard(_lock);
    return _shutterOpen;
}

bool AtikFX2Emulator::coolerOn() const {
    std::lock_guard guard(_lock);
    return _coolerOn;
}

int AtikFX2Emulator::coolerRaw() const {
    std::lock_guard guard(_lock);
    return _coolerRaw;
}

int AtikFX2Emulator::filterPosition() const {
    std::lock_guard guard(_lock);
    return _filter;
}

int AtikFX2Emulator::readouts() const {
    std::lock_guard guard(_lock);
    return _readouts;
}
