#pragma once
// An Atik camera built around the FX2 controller, at the USB boundary: the packet layer (firmware
// download as vendor requests 0xA0 with the CPU held in reset, 16-byte command headers on pipe 4,
// replies of reply length + 4 bytes on pipe 5, raw frames on pipe 3 committed by code 10, data
// armed by code 9 on pipe 6 with one extra byte) and, per family, the camera behind it:
// - IC24: "CMD" raw frames, answers in pieces through the data read;
// - Sci: "CMD" frames inside code 6, answers in the code-6 reply after the request bytes;
// - LF: "HSC" frames written to register 64, answer bytes spread over 16-bit units of data reads;
// - Quicker: 12-bit registers inside code 6, a ready bit read with code 3, indexed values
//   (model test, identity record, serial set-up) through register 81.
// Frames hold the binned sums of sensorPattern (SensorPattern.h).
//
// The firmware download is checked against the firmware file of the maker's data folder the
// tests use (QB_ATIK_MAKER_DATA): every record written in order while the CPU is held, then the
// release.

#include "EmulatedUSB.h"

#include <atomic>
#include <deque>
#include <vector>

enum class AtikPersonality { IC24, Sci, LF, Quicker };

struct AtikSensor {
    int width = 64, height = 48; // pixels
    int pixelSize = 645;         // hundredths of a micrometre (tenths for the Quicker)
    bool shutter = true;
    bool cooler = true;
    bool filterWheel = false;
    bool guiderPort = true;
    int powerMinimum = 10, powerMaximum = 210; // raw cooler drive for 0 % and 100 %
    bool twoSample = false;                    // Quicker: two samples per pixel
    int offsetCode = 1;                        // Quicker: pixel offset code
    uint16_t modelID = 0xDF2E;                 // Quicker: indexed value 3
};

class AtikFX2Emulator : public EmulatedUSBDevice {
public:
    // One command header as the camera parsed it.
    struct Command {
        uint8_t code = 0, sequence = 0, replyFlag = 0, parameterByte = 0;
        uint16_t firstWord = 0, secondWord = 0;
        uint32_t replyLength = 0;
        std::vector<uint8_t> payload;
    };

    AtikFX2Emulator(AtikPersonality personality, AtikSensor sensor = {}, uint16_t productID = 0);

    const AtikPersonality personality;
    const AtikSensor sensor;

    // The pixels of a readout at (x, y) in camera rows, as the family sends them.
    std::vector<uint16_t> expected(int x, int y, int width, int height, int xBinning, int yBinning) const;

    // What the host did.
    std::vector<Command> commands() const;
    // The family's camera commands in order: the op byte followed by its payload.
    std::vector<std::vector<uint8_t>> ops() const;
    bool firmwareLoaded() const;
    std::vector<std::vector<uint8_t>> logicBlocks() const;
    bool shutterOpen() const;
    bool coolerOn() const;
    int coolerRaw() const; // set point as sent
    int filterPosition() const;
    int readouts() const;

    // Faults: a command of this code is refused (its bulk write fails); the firmware download is
    // refused; the pixels of a readout never come; the handshake is never answered right, or not
    // at all.
    std::atomic<int> refuseCode{-1};
    std::atomic<bool> refuseFirmware{false};
    std::atomic<bool> withholdPixels{false};
    std::atomic<bool> wrongHandshake{false};
    // Every frame sends this many rows more than the readout holds (fewer when negative).
    std::atomic<int> extraRows{0};
    // IC24 wheel: polls a move reports moving before it arrives (a large number: it never does).
    std::atomic<int> wheelTurnPolls{2};
    // LF: the camera stops answering at the open's handshake (after its firmware and logic).
    std::atomic<bool> silentFromHandshake{false};

    USBResult bulkWrite(int pipe, std::span<const uint8_t> data, unsigned timeoutMs) override;

protected:
    void received(int pipe, const std::vector<uint8_t> &data) override;
    // Pipes 5 (replies) and 6 (data) send to the host; 3 and 4 receive.
    bool inPipe(int pipe) const override { return pipe == 5 || pipe == 6 || (pipe < 3 && pipe % 2); }
    USBResult control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      std::span<uint8_t> data) override;

private:
    void command(const Command &c);
    void reply(const Command &c, std::vector<uint8_t> data);
    // Family camera ops; each returns its answer (IC24 and LF queue it for data reads).
    std::vector<uint8_t> cameraOp(uint8_t op, const std::vector<uint8_t> &payload, size_t answerLength);
    void queueWord(int value); // an IC24 2-byte piece, or an LF 16-bit answer
    void queueString(const char *text);
    void queueAnswer(const std::vector<uint8_t> &bytes); // LF: each byte in a 16-bit unit
    void exposeFrame(int x, int y, int width, int height, int xBinning, int yBinning);
    void quickerRegister(int reg, int value);
    std::vector<uint8_t> indexedValue(int index) const;

    // Firmware download.
    bool _cpuHeld = false;
    bool _firmwareLoaded = false;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> _firmwareWrites;
    std::vector<std::vector<uint8_t>> _logic;
    std::vector<Command> _commands;
    std::vector<std::vector<uint8_t>> _ops;
    std::vector<uint8_t> _raw;   // IC24 frame waiting for its commit
    std::deque<uint8_t> _stream; // answer bytes for data reads
    std::vector<uint8_t> _frame; // pixel bytes armed by a readout
    bool _frameArmed = false;
    size_t _frameRowBytes = 0;
    bool _preamble = false; // Quicker: 2 bytes come before the frame
    int _indexed = 0;
    uint8_t _ports[5] = {0, 0, 0, 0, 0};
    int _readyPolls = 0; // Quicker: port reads left before the frame is ready
    int _binningWord = 0;
    int _registers[16] = {};
    bool _shutterOpen = false;
    bool _coolerOn = false;
    int _coolerRaw = 0;
    int _filter = 1;
    int _filterMoving = 0;
    int _readouts = 0;
};
