#pragma once
// A Starlight Xpress camera at the USB boundary, written from the protocol's command table: it
// answers the model and sensor-parameter reads, keeps its shutter, charge clears and cooler, and
// reads frames out (whole, binned, the binned interlaced frame, and the two fields of an
// interlaced sensor) from a known pixel pattern. The delayed read answers after the exposure it
// carries (device time). Commands go in on pipe 2, answers come out on pipe 1.
//
// The pattern: sensor pixel (column, row), counted from the camera's first row read, holds
// pattern(column, row); a binned pixel holds the sum of its bin.

#include "EmulatedUSB.h"

#include <atomic>
#include <vector>

struct SXSensor {
    int model = 0x09;       // not interlaced
    int width = 64;         // pixels
    int height = 48;        // rows as reported (an interlaced sensor has twice as many)
    int pixelWidth = 1920;  // 1/256 micrometre (7.5 um)
    int pixelHeight = 2048; // 1/256 micrometre (8.0 um)
    int colorMatrix = 0;
    int bitsPerPixel = 16;
    bool guiderPort = false;
    bool cooler = true;
    bool shutter = true;
};

class SXCameraEmulator : public EmulatedUSBDevice {
public:
    explicit SXCameraEmulator(SXSensor sensor = {}, uint16_t productID = 0x0109);

    static uint16_t pattern(int column, int row);
    // The pixels the host should see for a frame of the sensor in camera rows: width/xBinning x
    // height/yBinning binned sums, row after row.
    std::vector<uint16_t> expected(int x, int y, int width, int height, int xBinning, int yBinning) const;

    const SXSensor sensor;
    bool interlaced() const;
    // Rows of the whole sensor.
    int sensorRows() const;

    // What the host did, read by the tests.
    bool shutterOpen() const;
    std::vector<int> clears() const; // flags of every clear command, in order
    int readouts() const;            // read commands served
    uint16_t coolerWord() const;     // set point word of the last cooler command
    bool coolerOn() const;

    // Faults: answer nothing at all; never send the pixels of a readout; send the pixels of only
    // this many more read commands (-1: of all).
    std::atomic<bool> silent{false};
    // The model and sensor-parameter answers come with every byte 0xFF (an interlaced model of a
    // 65535 x 65535 sensor).
    std::atomic<bool> garbledAnswers{false};
    std::atomic<bool> withholdPixels{false};
    std::atomic<int> pixelReadouts{-1};
    // Every readout sends this many rows more than asked for (fewer when negative).
    std::atomic<int> extraRows{0};

protected:
    void received(int pipe, const std::vector<uint8_t> &data) override;

private:
    // The rows of the sensor summed into each output row of a read command.
    std::vector<uint16_t> frame(const std::vector<uint8_t> &command) const;

    bool _shutterOpen = false;
    std::vector<int> _clears;
    int _readouts = 0;
    uint16_t _coolerWord = 2930;
    bool _coolerOn = false;
};
