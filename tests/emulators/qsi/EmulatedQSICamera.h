#pragma once
// The camera's side of every QSI command, taught to a QSICameraSide: one record describes the
// camera (details, advanced offers and defaults, CCD figures, temperatures, a state timeline,
// filter wheel, AltMode1, features, shutter, relays, EEPROM bytes), and each request is answered
// by its code with that command's reply layout and status byte 0.
//
// Every request is checked against the command table (payload length, booleans 0xFF/0x00 or
// 0x01/0x00, counts in range); a malformed one is recorded in Malformed, which a test expects
// empty. Per-command faults replace the answer: a status byte, raw bytes (any packet fault), a
// late answer, silence for the first n requests, an unplug on request.
//
// After TransferImage the camera streams the last exposure's ColumnsToRead x RowsToRead pixels
// (FramePixel of that exposure, low byte first); after GetAutoZero the overscan pixels; after
// HSRExposure the image and then the overscan pixels.
//
// The camera state answers either follow States (one per request) or, when Timeline is set, a
// script in device time from the last exposure start (exposing, reading, idle, waiting for a
// trigger ...).

#include "QSICameraSide.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct EmulatedCameraRecord {
    // GetDeviceDetails.
    bool HasShutter = true;
    bool HasFilter = true;
    bool HasRelays = true;
    bool HasTempReg = true;
    uint16_t Columns = 3326;
    uint16_t Rows = 2504;
    uint16_t XAspect = 540; // hundredths of a micrometre
    uint16_t YAspect = 540;
    uint8_t MaxHBinning = 9;
    uint8_t MaxVBinning = 9;
    bool AsymBin = true;
    bool TwoTimesBinning = false;
    uint16_t RowsPerBlock = 16;
    bool ControlEachBlock = false;
    uint8_t NumFilters = 5;
    std::string ModelNumber = "683"; // padded with NUL to 32 bytes
    std::string ModelName = "QSI 683 Series Camera";
    std::string SerialNumber = "00601234";
    // GetAdvDetails: nine (offered, default) pairs.
    std::array<uint8_t, 18> Advanced = {1, 1, 1, 0, 1, 2, 1, 0, 0, 0, 1, 1, 1, 3, 1, 1, 0, 0};
    // GetCCDSpecs.
    uint16_t MaxADU = 65535;
    uint16_t EADUx1000 = 1234;
    uint16_t FullWellDiv100 = 255;
    uint16_t MinExposure = 300;
    uint16_t MaxExposure = 3600;
    // Temperatures (degrees Celsius x 100) and cooler.
    uint8_t CoolerState = 1;
    int16_t CcdTemperature = -1050;
    int16_t BodyTemperature = 2125;
    int16_t PcbTemperature = 3050;
    uint16_t CoolerPower = 4567; // percent x 100
    int16_t SetPoint = -1000;
    // GetDeviceState answers: state, shutter, filter wheel moving; each request takes the next,
    // the last repeats.
    std::vector<std::array<uint8_t, 3>> States = {{0, 0, 0}};
    // When not empty, replaces States: the answer of the first entry whose time (device
    // milliseconds after the last exposure start, or after Teach before any) is not yet over;
    // the last entry holds from then on.
    struct TimedState {
        double untilMs;
        std::array<uint8_t, 3> state;
    };
    std::vector<TimedState> Timeline;
    uint8_t FilterPosition = 2;
    // A SetFilterWheel to `Target` (zero-based) that the wheel does not finish: it stops at `StopsAt`
    // and says so in GetFilterPosition, or, with no stop, its GetDeviceState says the wheel is
    // moving from then on.
    struct FilterJam {
        uint8_t Target = 0;
        std::optional<uint8_t> StopsAt;
    };
    std::optional<FilterJam> Jam;
    uint8_t AltMode1 = 0x01;
    // GetFeatures bytes; empty: the camera does not know the command (no answer).
    std::vector<uint8_t> Features = {1, 0, 0, 1, 1};
    uint8_t ShutterState = 0x05;
    bool RelayDone = true;
    bool CanAbort = true;
    bool CanStop = false;
    uint32_t LastExposure = 300; // hundredths of a second; 0xFFFFFF for none
    // Commands the camera does not know (no answer): e.g. 0x59, 0x5A, 0x5B on older firmware.
    std::vector<uint8_t> Unknown;
    // EEPROM bytes; an address not listed is rejected with status 1.
    std::map<uint16_t, uint8_t> Eeprom;
    // AutoZero.
    bool ZeroEnable = true;
    uint16_t ZeroLevel = 1000;
    std::vector<uint16_t> Overscan = std::vector<uint16_t>(100, 990);
    // BurstBlock bytes answer their index unless listed here.
    std::map<int, uint8_t> BurstOverride;
};

// The value of pixel (column x, row y) of a full frame at binning 1 x 1.
uint16_t ImagePixel(int x, int y);

// An exposure request as the camera decoded it (any of the three exposure commands).
struct EmulatedExposure {
    uint8_t command = 0;
    int duration = 0;                                  // hundredths of a second
    int durationUSec = 0;                              // ten-thousandths (long forms only)
    int startX = 0, startY = 0, columns = 0, rows = 0; // binned pixels
    int binX = 1, binY = 1;
    bool openShutter = false;
    bool fastReadout = false;
};
EmulatedExposure DecodeExposure(const std::vector<uint8_t> &request);

// Pixel (x, y) of the image the camera streams for an exposure: the full-frame pattern at the
// binned position, shifted by the binning and by the high-speed mode so that a frame read with
// the wrong settings does not match.
uint16_t FramePixel(const EmulatedExposure &exposure, int x, int y);

struct CommandFault {
    uint8_t status = 0;                          // non-zero: the reply carries this status byte
    std::optional<std::vector<uint8_t>> payload; // replaces the reply payload (status included)
    std::optional<std::vector<uint8_t>> raw;     // exactly these bytes instead of a reply
    std::vector<uint8_t> extra;                  // bytes after the reply
    double delayMs = 0;                          // the answer arrives this late (device time)
    int silentFirst = 0;                         // the next n requests get no answer
    bool unplug = false;                         // the camera goes away on request, no answer
    int remaining = -1;                          // applies to this many requests (-1: all)
    int passFirst = 0;                           // the first n requests are answered normally
};

class EmulatedQSICamera {
public:
    EmulatedCameraRecord Record;
    std::map<uint8_t, CommandFault> Faults;
    // A camera that stops answering: while set, no request gets an answer, so the host's reads
    // wait out their time-outs. SilentRequests counts the requests that met the silence.
    std::atomic<bool> Silent{false};
    std::atomic<int> SilentRequests{0};
    // The camera falls silent (as Silent) when asked to move the wheel to this slot (zero-based),
    // and not before: a move to the slot the wheel is at still gets its answer. -1: never.
    std::atomic<int> SilentFromMoveTo{-1};
    // The camera falls silent (as Silent) once it has answered an exposure command (any of the
    // three): the exposure starts and its frame never comes, however late the test looks.
    std::atomic<bool> SilentAfterExposure{false};
    // Every image streams this many rows more than the exposure holds (fewer when negative).
    std::atomic<int> ImageExtraRows{0};
    std::vector<std::string> Malformed;

    // Registers a handler for every command on `side`; `unplug` is called for an unplug fault.
    void Teach(QSICameraSide &side, std::function<void()> unplug = {});

    // EEPROM bytes of a model block (QSIModelInfo's addresses) and of the version texts.
    void SetModelBlock(uint8_t series, uint8_t sizeCode);
    void SetVersions(const std::string &hardware, const std::string &firmware);

    // The last exposure request (any of the three exposure commands).
    std::vector<uint8_t> LastExposure;

private:
    CameraAnswer answer(const std::vector<uint8_t> &request);
    void check(const std::vector<uint8_t> &request);
    std::vector<uint8_t> payloadFor(const std::vector<uint8_t> &request, std::vector<uint8_t> &stream);
    std::vector<uint8_t> imageStream() const;
    std::vector<uint8_t> overscanStream() const;

    std::array<uint8_t, 3> nextState();

    std::function<void()> unplug_;
    size_t stateIndex_ = 0;
    bool wheelStuck_ = false; // a jam with no stop was met
    double timelineStartMs_ = 0;
};
