// Every camera command of the command layer against the emulated camera: the request bytes, the
// reply it decodes, its result and InterfaceStatus, the time-out modes, tries, pauses and drains.

#include "QBTestSupport.h"
#include "QSIInterfaceRig.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>

namespace {

using Call = std::function<int(QSI_Interface &, std::string &)>;
using Setup = std::function<void(EmulatedQSICamera &, QSI_Interface &)>;

// One row of the command table. The test compares each field with what the call did, counted from
// after the row's setup. The last two fields have defaults, so most rows stop after drained.
struct CommandCase {
    std::string name;
    Setup setup;
    Call call;
    std::vector<std::vector<uint8_t>> requests; // the first requests sent, byte for byte
    // Compared with the number of requests actually sent, so it can exceed the listed requests:
    // GetDeviceDetails lists only its 0x41 request but sends 12, the other eleven being EEPROM
    // reads.
    size_t exchanges;                           // requests sent in all
    // The call's return value, compared exactly. For a camera status it is a per-command base plus
    // the status, as 20000 + 9 = 20009 for status 9 on 0x41.
    int result;
    // The text the row's Call writes, compared exactly. Calls made through noOutput leave it
    // empty, so their rows expect "".
    std::string outputs;
    // The interface's InterfaceStatus after the call. This is often the bare camera status or
    // packet code, as 9 beside the 20009 result.
    int statusAfter;
    std::vector<long long> readTimeouts; // read time-outs applied, in order
    bool drained;                        // the queue is looked at again after a good reply
    // The lower bound on device time the call must take. The rows give 2500 for one failed try and
    // 7500 for three, while InitCamera's retries take 0.
    double pausesMs = 0;                 // device time spent in retry pauses
    // When set, the test lowers the kit's limits to a hundredth so the unanswered request's
    // time-out is waited out quickly.
    bool waitsOutATimeout = false;       // the camera leaves a request unanswered
};

// Gives gtest a printable form of the parameter. A failing case is then shown by its name rather
// than as raw bytes.
std::ostream &operator<<(std::ostream &out, const CommandCase &c) {
    return out << c.name;
}

// The printf attribute lets the compiler check each call's arguments against its format string.
std::string format(const char *text, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 512-byte buffer, which holds every format in this file. vsnprintf truncates
// longer text and still ends it with a terminator.
std::string format(const char *text, ...) {
    char buffer[512];
    va_list args;
    va_start(args, text);
    std::vsnprintf(buffer, sizeof buffer, text, args);
    va_end(args);
    return buffer;
}

// Read time-outs the rig records. A standard-mode command records none when it succeeds and one
// 15000 for each failed try, so three failures record {15000, 15000, 15000}.
const std::vector<long long> standardOnFailure = {15000};
// A command in short mode records 1000 and then 15000. Extended mode records 20000 and then 15000,
// even when its reply is good.
const std::vector<long long> shortMode = {1000, 15000};
const std::vector<long long> extendedMode = {20000, 15000};

// Concatenates the list times times; zero or fewer gives an empty list. repeated(shortMode, 11)
// gives 22 values, one pair for each of GetDeviceDetails' eleven EEPROM reads.
std::vector<long long> repeated(const std::vector<long long> &pair, int times) {
    std::vector<long long> all;
    for (int i = 0; i < times; ++i)
        all.insert(all.end(), pair.begin(), pair.end());
    return all;
}

// Returns a setup that stores the fault under the command code in the emulator's Faults map.
// Another fault for the same code replaces it.
Setup fault(uint8_t code, CommandFault f) {
    return [code, f](EmulatedQSICamera &camera, QSI_Interface &) { camera.Faults[code] = f; };
}
// Each builder starts from a default CommandFault and sets one member. status, payload and the
// others can therefore be told apart in the rows by the member they set.
CommandFault status(uint8_t s) {
    CommandFault f;
    f.status = s;
    return f;
}
CommandFault payload(std::vector<uint8_t> p) {
    CommandFault f;
    f.payload = std::move(p);
    return f;
}
// The camera leaves the first n requests unanswered. silentFor(1) on 0x47 fails the first try and
// lets the second succeed.
CommandFault silentFor(int n) {
    CommandFault f;
    f.silentFirst = n;
    return f;
}
CommandFault rawBytes(std::vector<uint8_t> raw) {
    CommandFault f;
    f.raw = std::move(raw);
    return f;
}
// Bytes sent after the reply. With GetFeatures they make the row expect a count of 0 and an
// untouched buffer, with success.
CommandFault extraAfter(std::vector<uint8_t> extra) {
    CommandFault f;
    f.extra = std::move(extra);
    return f;
}

// Fixed settings whose encodings are shortForm and longForm. Duration 150 appears as 0,0,150, and
// the offsets and sizes appear as big-endian pairs: 0,10, 0,20, 0,100 and 0,50. The long form also
// carries the 5 right after the duration.
ExposureSettings exposure() {
    ExposureSettings e;
    e.Duration = 150;
    e.DurationUSec = 5;
    e.ColumnOffset = 10;
    e.RowOffset = 20;
    e.ColumnsToRead = 100;
    e.RowsToRead = 50;
    e.BinFactorX = 2;
    e.BinFactorY = 1;
    e.ExpRepeatCount = 3;
    return e;
}
// StartExposure must send these exact bytes for exposure(). StartExposureEx and HSRExposure send
// longForm.
const std::vector<uint8_t> shortForm = {0, 0, 150, 0, 10, 0, 20, 0, 100, 0, 50, 1, 2, 0xFF, 0, 0};
const std::vector<uint8_t> longForm = {0, 0, 150, 5, 0,    10, 0, 20, 0, 100, 0, 50,
                                       0, 1, 0,   2, 0xFF, 0,  0, 0,  0, 0,   3, 0};

// A three-filter wheel with trims 5 and -3 on positions 0 and 1. SendAdvSettings encodes these
// settings as {1,0,2,1,0,1,3,1,0}: LED on as 1, sound 0, fan 2, gain 1, shutter priority 0,
// anti-blooming 1, flush 3, download progress 1, readout speed 0.
AdvancedSettings advanced() {
    AdvancedSettings a;
    a.LEDIndicatorOn = true;
    a.FanModeIndex = 2;
    a.CameraGainIndex = 1;
    a.AntiBloomingIndex = 1;
    a.PreExposureFlushIndex = 3;
    a.ShowDLProgress = true;
    a.FilterWheel = FilterWheel(3);
    a.FilterWheel.Filters[0].Trim = 5;
    a.FilterWheel.Filters[1].Trim = -3;
    return a;
}
// Sends advanced() before the row's call so that the interface knows the three-filter wheel.
// SetFilterTrim(1) then sends position 1's trim -3 as 0xFF,0xFD, while positions 3 and -1 send
// nothing and give 120000.
Setup withWheelSent = [](EmulatedQSICamera &, QSI_Interface &qsi) {
    ASSERT_EQ(qsi.SendAdvSettings(advanced()), 0);
};

// The outputs start at sentinels such as -7, so an output the command does not write still shows.
// After an earlier failure the row expects state=-1 with no request sent. The trigger field comes
// from the interface's TriggerMode, not from the reply.
Call deviceState = [](QSI_Interface &q, std::string &out) {
    int state = -7;
    bool shutter = false, wheel = false;
    int r = q.GetDeviceState(state, shutter, wheel);
    out = format("state=%d shutter=%d wheel=%d trigger=%d", state, shutter, wheel, q.TriggerMode);
    return r;
};
// The sentinels -7, -99 and 999 show which outputs a failed or short reply leaves unwritten. The
// failure rows expect every one of them unchanged.
Call temperature = [](QSI_Interface &q, std::string &out) {
    int cooler = -7;
    double ccd = -99, body = -99;
    uint16_t power = 999;
    int r = q.GetTemperature(cooler, ccd, body, power);
    out = format("cooler=%d ccd=%.2f body=%.2f power=%d", cooler, ccd, body, power);
    return r;
};
// probe is passed straight through. With it, the row expects success despite status 7, with the
// outputs unwritten and short-mode time-outs.
Call temperatureEx(bool probe) {
    return [probe](QSI_Interface &q, std::string &out) {
        int cooler = -7;
        double cold = -99, hot = -99, pcb = -99;
        uint16_t power = 999;
        int r = q.GetTemperatureEx(cooler, cold, hot, power, pcb, probe);
        out = format("cooler=%d cold=%.2f hot=%.2f pcb=%.2f power=%d", cooler, cold, hot, pcb, power);
        return r;
    };
}
Call details = [](QSI_Interface &q, std::string &out) {
    DeviceDetails d;
    d.ArrayColumns = -7;
    int r = q.GetDeviceDetails(d);
    out = format("columns=%d model=%s", d.ArrayColumns, d.ModelNumber.c_str());
    return r;
};
// NumFilters is preset to 4, and a good reply gives the wheel as Default/4. The nine offered flags
// are printed as one run of digits in the order the reply's pairs come, so 111101110 means all but
// the fifth and the ninth.
Call advDetails = [](QSI_Interface &q, std::string &out) {
    AdvancedSettings a;
    a.FanModeIndex = -7;
    AdvancedEnabled e;
    DeviceDetails d;
    d.NumFilters = 4;
    int r = q.GetAdvDetails(a, e, d);
    out = format(
        "offered=%d%d%d%d%d%d%d%d%d led=%d sound=%d fan=%d gain=%d shutter=%d anti=%d flush=%d dl=%d "
        "fast=%d wheel=%s/%d",
        e.LEDIndicatorEnabled, e.SoundEnabled, e.FanModeEnabled, e.CameraGainEnabled,
        e.ShutterPriorityEnabled, e.AntiBloomingEnabled, e.PreExposureFlushEnabled, e.ShowDLProgressEnabled,
        e.OptimizeReadoutSpeedEnabled, a.LEDIndicatorOn, a.SoundOn, a.FanModeIndex, a.CameraGainIndex,
        a.ShutterPriorityIndex, a.AntiBloomingIndex, a.PreExposureFlushIndex, a.ShowDLProgress,
        a.OptimizeReadoutSpeed, a.FilterWheel.Name.c_str(), a.FilterWheel.NumFilters);
    return r;
};
// Reports what the interface kept. A refused send leaves SentAdvSettings' gain at 0, the wheel is
// 3 either way, and MaxExposure reads 3600 only after a good specs reply, staying 14400 otherwise.
Call sendAdvanced = [](QSI_Interface &q, std::string &out) {
    int r = q.SendAdvSettings(advanced());
    out = format("sentGain=%d wheel=%d maxExposure=%.0f", q.SentAdvSettings.CameraGainIndex,
                 q.CurrentWheel.NumFilters, q.CurrentSpecs.MaxExposure);
    return r;
};
// MaxADU starts at -7 so that a short reply shows it unwritten. The other figures keep defaults
// such as 14400 for MaxExposure.
Call specs = [](QSI_Interface &q, std::string &out) {
    CCDSpecs s;
    s.MaxADU = -7;
    int r = q.GetCCDSpecs(s);
    out = format("maxADU=%d high=%.3f low=%.3f full=%.0f min=%.4f max=%.0f", s.MaxADU, s.EADUHigh, s.EADULow,
                 s.FullWellCapacity, s.MinExposure, s.MaxExposure);
    return r;
};
std::string autoZeroText(const AutoZeroData &z) {
    return format("enable=%d level=%d count=%d", z.ZeroEnable, z.ZeroLevel, z.ZeroPixelCount);
}
// The outputs start as {false, 7, 7}, so a failed reply prints enable=0 level=7 count=7 and a good
// one replaces all three values.
Call autoZero = [](QSI_Interface &q, std::string &out) {
    AutoZeroData z{false, 7, 7};
    int r = q.GetAutoZero(z);
    out = autoZeroText(z);
    return r;
};
Call hsr = [](QSI_Interface &q, std::string &out) {
    AutoZeroData z{false, 7, 7};
    int r = q.HSRExposure(exposure(), z);
    out = autoZeroText(z);
    return r;
};
// Printed in hex, so "mode=77" means the 0x77 sentinel was left untouched.
Call altMode = [](QSI_Interface &q, std::string &out) {
    uint8_t mode = 0x77;
    int r = q.GetAltMode1(mode);
    out = format("mode=%x", mode);
    return r;
};
// The reply is a signed 16-bit value in hundredths of a degree. 0x49,0x2F gives 18735, or 187.35,
// and 0x80,0x00 gives -32768, or -327.68. A nonzero status leaves -99.
Call setPoint = [](QSI_Interface &q, std::string &out) {
    double degrees = -99;
    int r = q.GetSetPoint(degrees);
    out = format("setPoint=%.2f", degrees);
    return r;
};
// The reply counts hundredths of a second: 0x00,0x01,0x2C is 300, or 3.00 s. The all-0xFF reply
// gives -1.
Call lastExposure = [](QSI_Interface &q, std::string &out) {
    double seconds = -99;
    int r = q.GetLastExposureTime(seconds);
    out = format("seconds=%.2f", seconds);
    return r;
};
// The buffer is prefilled with 0x77 so that untouched bytes print as 77. Bytes 0, 1, 3, 4, 5 and 7
// are printed. A good five-feature reply shows bytes 5 and 7 as 0, proving the fill beyond the
// count.
Call features = [](QSI_Interface &q, std::string &out) {
    uint8_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 0x77);
    int count = -7;
    int r = q.GetFeatures(buffer, 8, count);
    out = format("count=%d bytes=%x %x %x %x %x %x", count, buffer[0], buffer[1], buffer[3], buffer[4],
                 buffer[5], buffer[7]);
    return r;
};
// The address goes out big-endian: 568 is 0x0238, sent as 0x02,0x38. The rejected 0x1234 leaves
// data at 0x77.
Call eeprom(uint16_t address) {
    return [address](QSI_Interface &q, std::string &out) {
        uint8_t data = 0x77;
        int r = q.GetEEPROM(address, data);
        out = format("data=%x", data);
        return r;
    };
}
// A 254-byte buffer, of which only the first four bytes are shown. Counts 0 and 255 send nothing
// and return -1, and a count above 125 ends with packet code 1600.
Call burst(int count) {
    return [count](QSI_Interface &q, std::string &out) {
        uint8_t bytes[254] = {};
        int first = -7;
        int r = q.BurstBlock(count, bytes, first);
        out = format("first=%d bytes=%d %d %d %d", first, bytes[0], bytes[1], bytes[2], bytes[3]);
        return r;
    };
}
// Wraps a command that has no outputs, leaving the row's text empty.
Call noOutput(std::function<int(QSI_Interface &)> command) {
    return [command](QSI_Interface &q, std::string &) { return command(q); };
}
// Prints the interface's recorded TriggerMode after the call. Mode 6 with polarity 1 sends 7 and
// records 6, while mode 2 sends 2 and leaves the record at 0.
Call trigger(uint8_t mode, uint8_t polarity) {
    return [mode, polarity](QSI_Interface &q, std::string &out) {
        int r = q.ExtTrigMode(mode, polarity);
        out = format("trigger=%d", q.TriggerMode);
        return r;
    };
}

// Each row gives, in order: name, setup, call, first requests, exchange count, result, outputs,
// InterfaceStatus, read time-outs, drained, and optionally pause time and the unanswered flag. For
// SetTemperature the set point goes out in signed hundredths, cut toward zero: -12.345 becomes
// -1234, sent as 0xFB,0x2E, and 5 becomes 500, sent as 0x01,0xF4.
const std::vector<CommandCase> commandCases = {
    // GetDeviceDetails, then eleven EEPROM reads for the model texts.
    {"GetDeviceDetailsDecodesAndReadsTheModel", nullptr, details, {Request(0x41)}, 12, 0,
     "columns=3326 model=683ws", 0, repeated(shortMode, 11), true},
    {"GetDeviceDetailsShortReplyFailsWith1900", fault(0x41, payload({1, 1, 1, 1, 0})), details, {Request(0x41)}, 1,
     1900, "columns=-7 model=", 1900, {}, false},
    {"GetDeviceDetailsStatusGives20000Plus", fault(0x41, status(9)), details, {Request(0x41)}, 1, 20009,
     "columns=-7 model=", 9, {}, false},

    {"GetDeviceState", nullptr, deviceState, {Request(0x42)}, 1, 0, "state=0 shutter=0 wheel=0 trigger=0", 0, {},
     true},
    {"GetDeviceStateFollowsTheCameraTimeline",
     [](EmulatedQSICamera &camera, QSI_Interface &) {
         // The first GetDeviceState takes the first entry of this timeline, so the row expects
         // state 2 with shutter and wheel set.
         camera.Record.States = {{2, 1, 1}, {3, 0, 1}};
     },
     deviceState, {Request(0x42)}, 1, 0, "state=2 shutter=1 wheel=1 trigger=0", 0, {}, true},
    {"GetDeviceStateStatus3Gives70003", fault(0x42, status(3)), deviceState, {Request(0x42)}, 1, 70003,
     "state=-7 shutter=0 wheel=0 trigger=0", 3, {}, false},
    {"GetDeviceStateAfterAFailureSendsNothing",
     [](EmulatedQSICamera &camera, QSI_Interface &qsi) {
         // Makes GetFilterPosition fail with status 4 and leave InterfaceStatus at 4. The
         // GetDeviceState that follows then sends nothing and returns 4.
         camera.Faults[0x57] = status(4);
         int position = 0;
         qsi.GetFilterPosition(position);
     },
     deviceState, {}, 0, 4, "state=-1 shutter=0 wheel=0 trigger=0", 4, {}, false},
    {"GetDeviceStateInTriggerModeAndIdleSendsMode1",
     [](EmulatedQSICamera &, QSI_Interface &qsi) { ASSERT_EQ(qsi.ExtTrigMode(4, 1), 0); }, deviceState,
     {Request(0x42), Request(0x71, {1})}, 2, 0, "state=0 shutter=0 wheel=0 trigger=4", 0, {}, true},
    {"GetDeviceStateThreeFailedTriesTakeThreePauses", fault(0x42, rawBytes({0x99, 0})), deviceState,
     {Request(0x42), Request(0x42), Request(0x42)}, 3, 1500, "state=-7 shutter=0 wheel=0 trigger=0", 1500,
     repeated(standardOnFailure, 3), false, 7500},

    {"StartExposureSendsTheShortForm", nullptr, noOutput([](QSI_Interface &q) { return q.StartExposure(exposure()); }),
     {Request(0x43, shortForm)}, 1, 0, "", 0, extendedMode, true},
    {"StartExposureStatusGives30000Plus", fault(0x43, status(5)),
     noOutput([](QSI_Interface &q) { return q.StartExposure(exposure()); }), {Request(0x43, shortForm)}, 1, 30005,
     "", 5, extendedMode, false},
    {"StartExposureExSendsTheLongForm", nullptr,
     noOutput([](QSI_Interface &q) { return q.StartExposureEx(exposure()); }), {Request(0x59, longForm)}, 1, 0, "",
     0, extendedMode, true},
    {"StartExposureExPacket1400Gives1700", fault(0x59, silentFor(1)),
     noOutput([](QSI_Interface &q) { return q.StartExposureEx(exposure()); }), {Request(0x59, longForm)}, 1, 1700,
     "", 1400, extendedMode, false, 0, true},
    {"StartExposureExStatus5Gives30005", fault(0x59, status(5)),
     noOutput([](QSI_Interface &q) { return q.StartExposureEx(exposure()); }), {Request(0x59, longForm)}, 1, 30005,
     "", 5, extendedMode, false},

    {"AbortExposureSendsTwoZeroBytes", nullptr, noOutput([](QSI_Interface &q) { return q.AbortExposure(); }),
     {Request(0x44, {0, 0})}, 1, 0, "", 0, {}, true},
    {"AbortExposureStatusGives40000Plus", fault(0x44, status(1)),
     noOutput([](QSI_Interface &q) { return q.AbortExposure(); }), {Request(0x44, {0, 0})}, 1, 40001, "", 1,
     {}, false},
    {"TransferImageDoesNotDrain", nullptr, noOutput([](QSI_Interface &q) { return q.TransferImage(); }),
     {Request(0x45)}, 1, 0, "", 0, {}, false},
    {"TransferImageStatusGives50000Plus", fault(0x45, status(2)),
     noOutput([](QSI_Interface &q) { return q.TransferImage(); }), {Request(0x45)}, 1, 50002, "", 2,
     {}, false},

    {"SetTemperatureTruncatesTheSetPointTowardZero", nullptr,
     noOutput([](QSI_Interface &q) { return q.SetTemperature(true, false, -12.345); }),
     {Request(0x46, {0xFF, 0x00, 0xFB, 0x2E})}, 1, 0, "", 0, {}, true},
    {"SetTemperatureBeyond32BitsIsLimited", nullptr,
     noOutput([](QSI_Interface &q) { return q.SetTemperature(true, false, 1e12); }),
     {Request(0x46, {0xFF, 0x00, 0xFF, 0xFF})}, 1, 0, "", 0, {}, true},
    {"SetTemperatureNotANumberSendsZero", nullptr,
     noOutput([](QSI_Interface &q) { return q.SetTemperature(false, false, std::nan("")); }),
     {Request(0x46, {0x00, 0x00, 0x00, 0x00})}, 1, 0, "", 0, {}, true},
    {"SetTemperatureStatusGives80000Plus", fault(0x46, status(1)),
     noOutput([](QSI_Interface &q) { return q.SetTemperature(false, false, 5); }),
     {Request(0x46, {0x00, 0x00, 0x01, 0xF4})}, 1, 80001, "", 1, {}, false},
    {"GetTemperature", nullptr, temperature, {Request(0x47)}, 1, 0, "cooler=1 ccd=-10.50 body=21.25 power=45", 0,
     {}, true},
    {"GetTemperatureThreeFailedTriesTake7500ms", fault(0x47, rawBytes({0x99, 0})), temperature,
     {Request(0x47), Request(0x47), Request(0x47)}, 3, 1500, "cooler=-7 ccd=-99.00 body=-99.00 power=999", 1500,
     repeated(standardOnFailure, 3), false, 7500},
    {"GetTemperatureSecondTrySucceeds", fault(0x47, silentFor(1)), temperature, {Request(0x47), Request(0x47)}, 2,
     0, "cooler=1 ccd=-10.50 body=21.25 power=45", 0, standardOnFailure, true, 2500, true},
    {"GetTemperatureShortReplyFailsWith1900", fault(0x47, payload({1, 0})), temperature, {Request(0x47)}, 1, 1900,
     "cooler=-7 ccd=-99.00 body=-99.00 power=999", 1900, {}, false},
    {"GetTemperatureShortReplyKeepsItsStatus", fault(0x47, payload({1, 4})), temperature, {Request(0x47)}, 1,
     90004, "cooler=-7 ccd=-99.00 body=-99.00 power=999", 4, {}, false},

    {"ActivateRelaySendsYAsZeroWhenXIsSet", nullptr,
     noOutput([](QSI_Interface &q) { return q.ActivateRelay(50, 30); }), {Request(0x48, {0, 50, 0, 0})}, 1, 0, "",
     0, {}, true},
    {"ActivateRelaySendsY", nullptr, noOutput([](QSI_Interface &q) { return q.ActivateRelay(0, 300); }),
     {Request(0x48, {0, 0, 0x01, 0x2C})}, 1, 0, "", 0, {}, true},
    {"IsRelayDone", nullptr,
     [](QSI_Interface &q, std::string &out) {
         // done starts false, so "done=1" shows the reply wrote it.
         bool done = false;
         int r = q.IsRelayDone(done);
         out = format("done=%d", done);
         return r;
     },
     {Request(0x49)}, 1, 0, "done=1", 0, {}, true},
    {"AbortRelays", nullptr, noOutput([](QSI_Interface &q) { return q.AbortRelays(); }), {Request(0x53)}, 1, 0, "",
     0, {}, true},
    {"AbortRelaysStatusGives240000Plus", fault(0x53, status(2)),
     noOutput([](QSI_Interface &q) { return q.AbortRelays(); }), {Request(0x53)}, 1, 240002, "", 2,
     {}, false},

    {"SetFilterWheelUsesExtendedTimeouts", nullptr, noOutput([](QSI_Interface &q) { return q.SetFilterWheel(3); }),
     {Request(0x4A, {3})}, 1, 0, "", 0, extendedMode, true},
    {"SetFilterWheelPacket1800Gives121800", fault(0x4A, payload({})),
     noOutput([](QSI_Interface &q) { return q.SetFilterWheel(3); }), {Request(0x4A, {3})}, 1, 121800, "", 1800,
     extendedMode, false},
    {"SetFilterWheelStatusGives120000Plus", fault(0x4A, status(6)),
     noOutput([](QSI_Interface &q) { return q.SetFilterWheel(1); }), {Request(0x4A, {1})}, 1, 120006, "", 6,
     extendedMode, false},
    {"GetFilterPosition",
     nullptr,
     [](QSI_Interface &q, std::string &out) {
         int position = -7;
         int r = q.GetFilterPosition(position);
         out = format("position=%d", position);
         return r;
     },
     {Request(0x57)},
     1,
     0,
     "position=2",
     0,
     {},
     true},

    {"InitCamera", nullptr, noOutput([](QSI_Interface &q) { return q.InitCamera(); }), {Request(0x4B)}, 1, 0, "", 0,
     {}, true},
    {"InitCameraTriesThreeTimesWithoutPause", fault(0x4B, silentFor(2)),
     noOutput([](QSI_Interface &q) { return q.InitCamera(); }), {Request(0x4B), Request(0x4B), Request(0x4B)}, 3, 0,
     "", 0, repeated(standardOnFailure, 2), true, 0, true},
    {"InitCameraStatusGives10000Plus", fault(0x4B, status(3)), noOutput([](QSI_Interface &q) { return q.InitCamera(); }),
     {Request(0x4B)}, 1, 10003, "", 3, {}, false},

    {"GetAdvDetailsDecodesNinePairs", nullptr, advDetails, {Request(0x4C)}, 1, 0,
     "offered=111101110 led=1 sound=0 fan=2 gain=0 shutter=0 anti=1 flush=3 dl=1 fast=0 wheel=Default/4", 0, {}, true},
    {"GetAdvDetailsShortReplyFailsWith1900", fault(0x4C, payload({1, 0})), advDetails, {Request(0x4C)}, 1, 1900,
     "offered=000000000 led=0 sound=0 fan=-7 gain=0 shutter=0 anti=0 flush=0 dl=0 fast=0 wheel=/0", 1900,
     {}, false},
    {"SendAdvSettingsSendsBooleansAsOneThenReadsSpecs", nullptr, sendAdvanced,
     {Request(0x4D, {1, 0, 2, 1, 0, 1, 3, 1, 0}), Request(0x58)}, 2, 0, "sentGain=1 wheel=3 maxExposure=3600", 0,
     {}, true},
    {"SendAdvSettingsRefusedIsNotRecordedAsSent", fault(0x4D, status(4)), sendAdvanced,
     {Request(0x4D, {1, 0, 2, 1, 0, 1, 3, 1, 0})}, 1, 320004, "sentGain=0 wheel=3 maxExposure=14400", 4,
     {}, false},
    {"SendAdvSettingsSpecsFailureGives320000PlusItsResult", fault(0x58, status(2)), sendAdvanced,
     {Request(0x4D, {1, 0, 2, 1, 0, 1, 3, 1, 0}), Request(0x58)}, 2, 610002, "sentGain=1 wheel=3 maxExposure=14400",
     290002, {}, false},
    {"GetCCDSpecsTakesTheCameraFiguresForAnUnlistedModel", nullptr, specs, {Request(0x58)}, 1, 0,
     "maxADU=65535 high=1.234 low=1.234 full=25500 min=0.0300 max=3600", 0, {}, true},
    {"GetCCDSpecsShortReplyFailsWith1900", fault(0x58, payload({0, 0, 0})), specs, {Request(0x58)}, 1, 1900,
     "maxADU=-7 high=1.000 low=1.000 full=25500 min=0.0300 max=14400", 1900, {}, false},

    {"GetAutoZeroDoesNotDrain", nullptr, autoZero, {Request(0x4E)}, 1, 0, "enable=1 level=1000 count=100", 0, {},
     false},
    {"GetAutoZeroStatusGives50000Plus", fault(0x4E, status(1)), autoZero, {Request(0x4E)}, 1, 50001,
     "enable=0 level=7 count=7", 1, {}, false},
    {"HSRExposureSendsTheLongFormWithoutGainCheck", nullptr, hsr, {Request(0x5F, longForm)}, 1, 0,
     "enable=1 level=1000 count=100", 0, {}, false},
    {"HSRExposureShortReplyFailsWith1900Plus300", fault(0x5F, payload({1, 0})), hsr, {Request(0x5F, longForm)}, 1,
     2200, "enable=0 level=7 count=7", 1900, {}, false},
    {"HSRExposurePacketCodeGetsPlus300", fault(0x5F, rawBytes({0x99, 0})), hsr, {Request(0x5F, longForm)}, 1, 1800,
     "enable=0 level=7 count=7", 1500, standardOnFailure, false},
    {"SetHSRMode", nullptr, noOutput([](QSI_Interface &q) { return q.SetHSRMode(true); }), {Request(0x5E, {0xFF})},
     1, 0, "", 0, {}, true},
    {"SetHSRModeStatusGives100000Plus", fault(0x5E, status(2)),
     noOutput([](QSI_Interface &q) { return q.SetHSRMode(false); }), {Request(0x5E, {0x00})}, 1, 100002, "", 2,
     {}, false},

    {"SetAltMode1", nullptr, noOutput([](QSI_Interface &q) { return q.SetAltMode1(0x21); }),
     {Request(0x4F, {0x21})}, 1, 0, "", 0, {}, true},
    {"GetAltMode1", nullptr, altMode, {Request(0x50)}, 1, 0, "mode=1", 0, {}, true},
    {"GetAltMode1StatusGives290000Plus", fault(0x50, status(2)), altMode, {Request(0x50)}, 1, 290002, "mode=77", 2,
     {}, false},
    {"GetSetPoint",
     nullptr,
     [](QSI_Interface &q, std::string &out) {
         double setPoint = -99;
         int r = q.GetSetPoint(setPoint);
         out = format("setPoint=%.2f", setPoint);
         return r;
     },
     {Request(0x51)},
     1,
     0,
     "setPoint=-10.00",
     0,
     {},
     true},
    // The set point is passed on whatever its value: the cooler's range is checked where a new
    // one is set, and switching the cooler on or off sends back the one read here.
    {"GetSetPointTakesAValueBeyondTheCoolersRange", fault(0x51, payload({0x49, 0x2F, 0})), setPoint, {Request(0x51)},
     1, 0, "setPoint=187.35", 0, {}, true},
    {"GetSetPointTakesTheLowestSignedValue", fault(0x51, payload({0x80, 0x00, 0})), setPoint, {Request(0x51)}, 1, 0,
     "setPoint=-327.68", 0, {}, true},
    {"GetSetPointStatusLeavesTheSetPointUnwritten", fault(0x51, payload({0x49, 0x2F, 6})), setPoint,
     {Request(0x51)}, 1, 90006, "setPoint=-99.00", 6, {}, false},
    {"SetShutter", nullptr, noOutput([](QSI_Interface &q) { return q.SetShutter(true); }), {Request(0x52, {0xFF})}, 1,
     0, "", 0, {}, true},
    {"GetLastExposureTimeInHundredths", fault(0x54, payload({0x00, 0x01, 0x2C, 0})), lastExposure, {Request(0x54)},
     1, 0, "seconds=3.00", 0, {}, true},
    {"GetLastExposureTimeNone", fault(0x54, payload({0xFF, 0xFF, 0xFF, 0})), lastExposure, {Request(0x54)}, 1, 0,
     "seconds=-1.00", 0, {}, true},
    {"GetLastExposureTimeStatusLeavesTheTimeUnwritten", fault(0x54, payload({0x00, 0x01, 0x2C, 4})), lastExposure,
     {Request(0x54)}, 1, 250004, "seconds=-99.00", 4, {}, false},
    {"CanAbortExposure",
     nullptr,
     [](QSI_Interface &q, std::string &out) {
         bool can = false;
         int r = q.CanAbortExposure(can);
         out = format("can=%d", can);
         return r;
     },
     {Request(0x55)},
     1,
     0,
     "can=1",
     0,
     {},
     true},
    {"CanStopExposure",
     nullptr,
     [](QSI_Interface &q, std::string &out) {
         // can starts true here, so "can=0" shows that the reply cleared it.
         bool can = true;
         int r = q.CanStopExposure(can);
         out = format("can=%d", can);
         return r;
     },
     {Request(0x56)},
     1,
     0,
     "can=0",
     0,
     {},
     true},

    {"SetFilterTrimSendsTheTrimOfThePosition", withWheelSent,
     noOutput([](QSI_Interface &q) { return q.SetFilterTrim(1, false); }), {Request(0x5A, {0xFF, 0xFD})}, 1, 0, "",
     0, shortMode, true},
    {"SetFilterTrimProbeSendsZero", nullptr, noOutput([](QSI_Interface &q) { return q.SetFilterTrim(0, true); }),
     {Request(0x5A, {0, 0})}, 1, 0, "", 0, shortMode, true},
    {"SetFilterTrimBeyondTheWheelSendsNothing", withWheelSent,
     noOutput([](QSI_Interface &q) { return q.SetFilterTrim(3, false); }), {}, 0, 120000, "", 0, {}, false},
    {"SetFilterTrimBelowZeroSendsNothing", withWheelSent,
     noOutput([](QSI_Interface &q) { return q.SetFilterTrim(-1, false); }), {}, 0, 120000, "", 0, {}, false},
    {"SetFilterTrimWithoutWheelSendsNothingEvenAsProbe",
     [](EmulatedQSICamera &, QSI_Interface &qsi) { qsi.CachedDetails.HasFilter = false; },
     noOutput([](QSI_Interface &q) { return q.SetFilterTrim(0, true); }), {}, 0, 120000, "", 0, {}, false},
    {"SetFilterTrimStatusGives120000Plus", fault(0x5A, status(3)),
     noOutput([](QSI_Interface &q) { return q.SetFilterTrim(0, true); }), {Request(0x5A, {0, 0})}, 1, 120003, "", 3,
     shortMode, false},

    {"GetTemperatureEx", nullptr, temperatureEx(false), {Request(0x5B)}, 1, 0,
     "cooler=1 cold=-10.50 hot=21.25 pcb=30.50 power=45", 0, {}, true},
    {"GetTemperatureExWithoutTheCommandAsksGetTemperature",
     [](EmulatedQSICamera &, QSI_Interface &qsi) { qsi.CachedDetails.HasGetTemperatureEx = false; },
     temperatureEx(false), {Request(0x47)}, 1, 0, "cooler=1 cold=-10.50 hot=21.25 pcb=0.00 power=45", 0, {}, true},
    {"GetTemperatureExProbeIgnoresTheStatus", fault(0x5B, status(7)), temperatureEx(true), {Request(0x5B)}, 1, 0,
     "cooler=-7 cold=-99.00 hot=-99.00 pcb=-99.00 power=999", 0, shortMode, true},
    {"GetTemperatureExThreeFailedTries", fault(0x5B, rawBytes({0x99, 0})), temperatureEx(false),
     {Request(0x5B), Request(0x5B), Request(0x5B)}, 3, 1500, "cooler=-7 cold=-99.00 hot=-99.00 pcb=-99.00 power=999",
     1500, repeated(standardOnFailure, 3), false, 7500},

    {"GetFeaturesFillsTheBufferWithZerosBeyondTheCount", nullptr, features, {Request(0x5C)}, 1, 0,
     "count=5 bytes=1 0 1 1 0 0", 0, shortMode, true},
    {"GetFeaturesLength2With0xFFIsInvalid", fault(0x5C, payload({0xFF, 0})), features, {Request(0x5C)}, 1, 290000,
     "count=0 bytes=77 77 77 77 77 77", 0, shortMode, true},
    {"GetFeaturesLength1IsInvalid", fault(0x5C, payload({0})), features, {Request(0x5C)}, 1, 290000,
     "count=0 bytes=77 77 77 77 77 77", 0, shortMode, true},
    {"GetFeaturesTooMuchDataPurgesAndGivesNone", fault(0x5C, extraAfter({1, 2, 3})), features, {Request(0x5C)}, 1, 0,
     "count=0 bytes=77 77 77 77 77 77", 0, shortMode, true},
    {"GetFeaturesStatusGives290000Plus", fault(0x5C, payload({1, 1, 3})), features, {Request(0x5C)}, 1, 290003,
     "count=0 bytes=77 77 77 77 77 77", 3, shortMode, true},

    {"GetEEPROMUsesShortTimeouts", nullptr, eeprom(568), {Request(0x60, {0x02, 0x38})}, 1, 0, "data=4", 0, shortMode,
     true},
    {"GetEEPROMRejectedAddress", nullptr, eeprom(0x1234), {Request(0x60, {0x12, 0x34})}, 1, 290001, "data=77", 1,
     shortMode, false},

    {"BurstBlockCountZeroSendsNothing", nullptr, burst(0), {}, 0, -1, "first=-7 bytes=0 0 0 0", 0, {}, false},
    {"BurstBlockCount255SendsNothing", nullptr, burst(255), {}, 0, -1, "first=-7 bytes=0 0 0 0", 0, {}, false},
    {"BurstBlockReportsTheFirstMismatch",
     [](EmulatedQSICamera &camera, QSI_Interface &) { camera.Record.BurstOverride[2] = 7; }, burst(4),
     {Request(0x65, {4})}, 1, 0, "first=2 bytes=0 1 7 3", 0, {}, true},
    {"BurstBlockAllMatch", nullptr, burst(3), {Request(0x65, {3})}, 1, 0, "first=-1 bytes=0 1 2 0", 0, {}, true},
    {"BurstBlockStatusHasNoOffset",
     [](EmulatedQSICamera &camera, QSI_Interface &) { camera.Faults[0x65] = status(9); }, burst(2),
     {Request(0x65, {2})}, 1, 9, "first=-7 bytes=0 0 0 0", 9, {}, false},
    {"BurstBlockAbove125EndsInTheReplyLengthCode", nullptr, burst(200), {Request(0x65, {200})}, 1, 1600,
     "first=-7 bytes=0 0 0 0", 1600, standardOnFailure, false},

    {"GetShutterState",
     nullptr,
     [](QSI_Interface &q, std::string &out) {
         // The 77 sentinel shows whether the reply wrote the state; the good reply gives 5.
         uint32_t state = 77;
         int r = q.GetShutterState(state);
         out = format("state=%u", state);
         return r;
     },
     {Request(0x6A)},
     1,
     0,
     "state=5",
     0,
     {},
     true},

    {"ExtTrigMode6WithPolarity1Sends7AndRecords6", nullptr, trigger(6, 1), {Request(0x71, {7})}, 1, 0, "trigger=6", 0,
     {}, true},
    {"ExtTrigMode2SendsTheModeAloneAndRecordsNothing", nullptr, trigger(2, 1), {Request(0x71, {2})}, 1, 0,
     "trigger=0", 0, {}, true},
    {"ExtTrigModeUnsupportedGives340000", fault(0x71, status(0x80)), trigger(4, 0), {Request(0x71, {4})}, 1, 340000,
     "trigger=4", 0x80, {}, false},
    {"ExtTrigModeStatusGives330000Plus", fault(0x71, status(3)), trigger(0, 0), {Request(0x71, {0})}, 1, 330003,
     "trigger=0", 3, {}, false},
};

// gtest builds a new fixture for each row, so every case gets its own rig, camera and fault map,
// and no fault carries over between rows.
class CommandTable : public ::testing::TestWithParam<CommandCase> {
protected:
    QSIInterfaceRig rig;
};

TEST_P(CommandTable, SendsItsRequestAndGivesItsResult) {
    const CommandCase &c = GetParam();
    // Only a case whose camera leaves a request unanswered lowers the time-out it waits out.
    std::optional<KitLimitScale> quick;
    if (c.waitsOutATimeout)
        quick.emplace(0.01);
    // Connects before any count is taken, so the requests and calls of connecting are never
    // counted against the row.
    QSI_Interface &qsi = rig.Connected();
    ASSERT_EQ(qsi.InterfaceStatus, 0);
    // Setups may themselves send requests, as withWheelSent and ExtTrigMode do. The counts below
    // are therefore taken after the setup.
    if (c.setup)
        c.setup(rig.Camera, qsi);
    const size_t firstRequest = rig.RequestCount();
    const size_t firstCall = rig.Emulator->Calls.size();
    // Measured in device time, which the kit's time scale controls, so the pause bound holds
    // however fast the fake time runs.
    const double start = QSIPlatform::DeviceNowMs();
    std::string outputs;
    const int result = c.call(qsi, outputs);
    const double took = QSIPlatform::DeviceNowMs() - start;

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(qsi.InterfaceStatus, c.statusAfter);
    auto requests = rig.RequestsSince(firstRequest);
    EXPECT_EQ(requests.size(), c.exchanges);
    // Compares only as many requests as the row lists. A row listing fewer than it sends still
    // checks its first ones.
    requests.resize(std::min(requests.size(), c.requests.size()));
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(rig.ReadTimeoutsSince(firstCall), c.readTimeouts);
    // The GetStatus count is pinned only for a single successful exchange. Retries and failures
    // look at the queue a varying number of times.
    if (c.result == 0 && c.exchanges == 1) {
        // One look at the queue before the request, and with draining at least one after the reply.
        if (c.drained)
            EXPECT_GE(rig.CallsNamedSince(firstCall, "GetStatus"), 2u);
        else
            EXPECT_EQ(rig.CallsNamedSince(firstCall, "GetStatus"), 1u);
    }
    // Only the lower bound is checked: the tries are counted exactly above, and an upper bound in
    // device time turns into a fraction of a second of real time that a loaded machine overruns.
    EXPECT_GE(took, c.pausesMs);
}

// Runs every row of commandCases as its own test, named by CaseName.
INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandTable, ::testing::ValuesIn(commandCases), CaseName());

TEST(CommandLayerWithoutCamera, CommandsAndPassThroughGive250AndSendNothing) {
    QSIInterfaceRig rig;
    // Make builds the interface without connecting it. There is therefore no transport, unlike the
    // table's Connected rig.
    QSI_Interface &qsi = rig.Make();
    uint8_t mode = 0x77;
    // The command fails with QSINoTransport before writing its output, so mode keeps 0x77.
    EXPECT_EQ(qsi.GetAltMode1(mode), QSINoTransport);
    EXPECT_EQ(mode, 0x77);
    uint8_t buffer[4];
    int count = -1;
    EXPECT_EQ(qsi.QSIRead(buffer, 4, count), QSINoTransport);
    EXPECT_EQ(qsi.ReadImage(buffer, 4, count), QSINoTransport);
    // This read reports its failure as the byte 255 rather than as a status.
    EXPECT_EQ(qsi.ReadEepromByte(24), 255);
    // Nothing reached the fake chip's camera.
    EXPECT_TRUE(rig.Chip->Camera.Requests().empty());
}

} // namespace
