/*
 * Drives a camera over a packet link. Each public command builds a request payload and hands it to
 * run, which chains send (the exchange and its retries) with judge (the reply's status byte and
 * length check), and then decodes the reply's big-endian fields. Per-command behaviour lives in
 * the Command rows of the anonymous namespace: reply size, error offsets, timeout mode, tries and
 * log lines. So a failure returns the camera's status byte or the transport error plus that row's
 * offset. RequestPacket, ReplyPacket and InterfaceStatus are shared by every command: a reply must
 * be decoded before the next command, and a nonzero InterfaceStatus stops GetDeviceState until
 * another call clears it. OpenCamera comes first, initialising the camera and probing optional
 * commands; GetDeviceDetails then fills CachedDetails, which GetCCDSpecs, SetFilterTrim and
 * GetTemperatureEx read; AutoZeroAnalyzeOverscan yields an offset that AutoZeroAdjustPixels
 * applies.
 */
#include "QSI_Interface.h"

#include "QSIException.h"
#include "QSIModelInfo.h"
#include "QSIPlatform.h"
#include "QSIRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <type_traits>

namespace {
// Pause between tries of a row that sets pause: the state query and both temperature queries. send
// skips it when the wait was cut or the camera left the bus, and otherwise also sleeps it after
// the last failed try before returning.
constexpr double retryPauseMs = 2500;

// The log formats with "%I32x" (on glibc a value in a 32-character field) are kept as the log's
// readers know them; held here so the compiler's format check, which does not know the flag,
// stays quiet about them.
const char *listFailedLine = "ListDevices failed. Error Code: %I32x";
const char *listCompletedLine = "ListDevices completed ok.  Num found: %I32x";
const char *featuresFailedLine = "GetFeatures failed. Error Code: %I32x";
const char *specsAfterSendFailedLine = "SendAdvSettings, GetCCDSPecs failed. Error Code %I32x";
const char *trimStartedLine = "SetFilterTrim started. Pos: %I32x, Trim: %d";
const char *hasTrimFailedLine = "HasFilterTrim failed. Error Code %I32x";

// Replies carry their numbers high byte first: {0x01, 0x2C} gives 300.
uint16_t u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// The same two bytes read as two's complement, for values in hundredths: {0xFF, 0x38} is 65336
// unsigned but -200 here, so -2.00 after the division by 100.
int16_t s16(const uint8_t *p) {
    return static_cast<int16_t>(u16(p));
}
// Three bytes, high first; GetLastExposureTime maps the all-ones value 0xFFFFFF to -1.
uint32_t u24(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
// Keeps only the low 16 bits, high byte first: 70000 (0x11170) goes out as 0x11, 0x70, and -200 as
// 0xFF, 0x38.
void put16(std::vector<uint8_t> &out, int32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
// Low 24 bits, high byte first: one byte here, then the remaining two through put16.
void put24(std::vector<uint8_t> &out, int32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 16));
    put16(out, value);
}
// Booleans in exposure and shutter payloads go out as 0xFF or 0x00, while SendAdvSettings casts
// its booleans to 1 or 0.
uint8_t flag(bool value) {
    return value ? 0xFF : 0x00;
}
const char *tf(bool value) {
    return value ? "T" : "F";
}

// The camera reads these fields by position, so their order cannot change. The short form is 16
// bytes, with one-byte bin factors, so a bin of 300 would go out as 44. The long form is 24 bytes:
// it adds the microsecond byte after the duration, uses 16-bit bin factors, and appends the
// trigger, strobe, repeat count and probe fields.
std::vector<uint8_t> exposurePayload(const ExposureSettings &e, bool longForm) {
    std::vector<uint8_t> out;
    put24(out, e.Duration);
    if (longForm)
        out.push_back(e.DurationUSec);
    put16(out, e.ColumnOffset);
    put16(out, e.RowOffset);
    put16(out, e.ColumnsToRead);
    put16(out, e.RowsToRead);
    if (longForm) {
        put16(out, e.BinFactorY);
        put16(out, e.BinFactorX);
    } else {
        out.push_back(static_cast<uint8_t>(e.BinFactorY));
        out.push_back(static_cast<uint8_t>(e.BinFactorX));
    }
    out.push_back(flag(e.OpenShutter));
    out.push_back(flag(e.FastReadout));
    out.push_back(flag(e.HoldShutterOpen));
    if (longForm) {
        out.push_back(flag(e.ExtTriggerOutput));
        out.push_back(flag(e.StrobeShutterOutput));
        put16(out, e.ExpRepeatCount);
        out.push_back(flag(e.ProbeForImplemented));
    }
    return out;
}

// A text field of the reply: its characters up to the first NUL (the camera pads with NULs).
std::string textField(const uint8_t *p, size_t width) {
    // strnlen stops at width, so a field filled to its full width with no NUL still yields width
    // characters and is never read past.
    const auto *text = reinterpret_cast<const char *>(p);
    return std::string(text, strnlen(text, width));
}

// Five bytes: the enable byte, then the target level and the overscan pixel count as 16-bit
// values, matching the reply size of 5 in the GetAutoZero and HSRExposure rows.
AutoZeroData autoZeroFrom(const uint8_t *p) {
    return AutoZeroData{p[0] != 0, u16(p + 1), u16(p + 3)};
}

// Electrons per ADU of the models whose figures the camera does not report reliably.
bool modelEADU(const std::string &prefix, double &high, double &low) {
    struct Row {
        const char *prefix;
        double high, low;
    };
    static const Row rows[] = {{"503", 2.6, 2.6}, {"504", 2.6, 2.6}, {"516", 2.6, 2.6}, {"520", 0.8, 1.9},
                               {"532", 1.3, 1.3}, {"540", 0.8, 1.9}, {"583", 0.5, 1.1}};
    // Exact match on the digit prefix only: "520" gives 0.8 high and 1.9 low. "5200" or an empty
    // prefix finds nothing and returns false with high and low untouched, so GetCCDSpecs uses the
    // camera's own figure.
    for (const Row &row : rows)
        if (prefix == row.prefix) {
            high = row.high;
            low = row.low;
            return true;
        }
    return false;
}

using C = QSI_Interface::Command;
// clang-format off
//                                   code  reply status  packet T/O drain failed line
const C getDeviceDetailsCmd      = {0x41, 101, 20000,  0,     0, true,  "GetDeviceDetails failed. Error Code: %x", nullptr, 1, false, nullptr, nullptr};
// Row columns in order: code; payload bytes the reply must hold before its status byte; offset
// added to a nonzero status byte; offset added to a transport failure; timeout mode for the packet
// link; drain; failure line; optional separate line for a bad status; tries; pause between tries;
// retry and final lines. For example, a reply size of 3 makes judge demand a payload of at least 4
// bytes.
const C getDeviceStateCmd        = {0x42, 3,   70000,  0,     0, true,  "GetDeviceState CMD Response Error Code %x", nullptr, 3, true,
                                    "GetDeviceState Send/Rec Packet Error %x, retries left: %x", "GetDeviceState Send/Receive Packet Error %x, failed"};
// The packet offset is 0, so a transport error comes back bare, while a status byte comes back
// plus 30000.
const C startExposureCmd         = {0x43, 0,   30000,  0,     2, true,  "StartExposure failed. Error Code: %x", nullptr, 1, false, nullptr, nullptr};
const C abortExposureCmd         = {0x44, 0,   40000,  0,     0, true,  "AbortExposure failed. Error Code: %x", nullptr, 1, false, nullptr, nullptr};
// One of three rows with drain off, with getAutoZeroCmd and hsrExposureCmd.
const C transferImageCmd         = {0x45, 0,   50000,  0,     0, false, "TransferImage failed. Error Code: %x", nullptr, 1, false, nullptr, nullptr};
const C setTemperatureCmd        = {0x46, 0,   80000,  0,     0, true,  "SetTemperature failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
// Three tries with a pause after each failure, the last included, so a silent camera holds the
// caller for 7.5 seconds of pauses plus the exchange waits.
const C getTemperatureCmd        = {0x47, 7,   90000,  0,     0, true,  "GetTemperature CMD Response Error Code %x", nullptr, 3, true,
                                    "GetTemperature Send/Rec Packet Error %x, retries left: %x", "GetTemperature Send/Rec Packet Error %x, failed"};
const C activateRelayCmd         = {0x48, 0,   100000, 0,     0, true,  "ActivateRelay failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C isRelayDoneCmd           = {0x49, 1,   110000, 0,     0, true,  "IsRelayDone failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
// Filter moves use timeout mode 2 and 120000 for both failure kinds, so a transport error 5 and a
// status byte 5 both return 120005.
const C setFilterWheelCmd        = {0x4A, 0,   120000, 120000,2, true,  "SetFilterWheel failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
// Three tries without pauses or retry lines; only the final failure is logged, with the failure
// line.
const C initCameraCmd            = {0x4B, 0,   10000,  0,     0, true,  "InitCamera failed. Error Code: %x", nullptr, 3, false, nullptr, nullptr};
const C getAdvDetailsCmd         = {0x4C, 18,  300000, 0,     0, true,  "GetAdvDetails failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C sendAdvSettingsCmd       = {0x4D, 0,   320000, 0,     0, true,  "SendAdvSettings failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C getAutoZeroCmd           = {0x4E, 5,   50000,  0,     0, false, "GetAutoZero failed. Error Code: %x", nullptr, 1, false, nullptr, nullptr};
// The second text replaces the failure line when the reply's status byte is nonzero, so the two
// failure kinds log differently.
const C setAltMode1Cmd           = {0x4F, 0,   290000, 0,     0, true,  "SetAltMode1 failed. Error Code %x", "SetAltMode failed. Error Code %x", 1, false, nullptr, nullptr};
const C getAltMode1Cmd           = {0x50, 1,   290000, 0,     0, true,  "GetAltMode1 failed. Error Code %x", "GetAltMode failed. Error Code %x", 1, false, nullptr, nullptr};
const C getSetPointCmd           = {0x51, 2,   90000,  0,     0, true,  "GetSetPoint failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C setShutterCmd            = {0x52, 0,   110000, 0,     0, true,  "SetShutter failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C abortRelaysCmd           = {0x53, 0,   240000, 0,     0, true,  "AbortRelays failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C getLastExposureTimeCmd   = {0x54, 3,   250000, 0,     0, true,  "GetLastExposureTime failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C canAbortExposureCmd      = {0x55, 1,   260000, 0,     0, true,  "CanAbortExposure failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C canStopExposureCmd       = {0x56, 1,   270000, 0,     0, true,  "CanStopExposure failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C getFilterPositionCmd     = {0x57, 1,   280000, 0,     0, true,  "GetFilterPosition failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C getCCDSpecsCmd           = {0x58, 10,  290000, 0,     0, true,  "GetCCDSpecs failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
// Transport errors add 300 and status bytes add 30000, which keeps the two ranges apart.
const C startExposureExCmd       = {0x59, 0,   30000,  300,   2, true,  "StartExposureEx failed. Error Code: %I32x", nullptr, 1, false, nullptr, nullptr};
const C setFilterTrimCmd         = {0x5A, 0,   120000, 120000,1, true,  "SetFilterTrim failed. Error Code %I32x", nullptr, 1, false, nullptr, nullptr};
const C getTemperatureExCmd      = {0x5B, 9,   90000,  0,     0, true,  "GetTemperatureEx CMD Response Error Code %I32x", nullptr, 3, true,
                                    "GetTemperatureEx Send/Rec Packet Error %I32x, retries left: %I32x", "GetTemperatureEx Send/Rec Packet Error %I32x, failed"};
const C setHSRModeCmd            = {0x5E, 0,   100000, 0,     0, true,  "SetHSRMode failed. Error Code %I32x", nullptr, 1, false, nullptr, nullptr};
// Its five reply bytes are auto-zero data, decoded by autoZeroFrom.
const C hsrExposureCmd           = {0x5F, 5,   30000,  300,   0, false, "HSRExposure failed. Error Code: %I32x", nullptr, 1, false, nullptr, nullptr};
const C getEEPROMCmd             = {0x60, 1,   290000, 0,     1, true,  "GetEEPROM failed. Error Code %x", nullptr, 1, false, nullptr, nullptr};
const C getShutterStateCmd       = {0x6A, 1,   350000, 0,     0, true,  "Get Shutter State failed. Error Code %I32x", nullptr, 1, false, nullptr, nullptr};
// ExtTrigMode uses this row with send, not run, and inspects the status byte itself before calling
// judge.
const C extTrigModeCmd           = {0x71, 0,   330000, 0,     0, true,  "ExtTrigMode failed. Error Code %I32x", nullptr, 1, false, nullptr, nullptr};
// clang-format on
constexpr uint8_t getFeaturesCode = 0x5C;
constexpr uint8_t burstBlockCode = 0x65;
// The largest count whose reply still fits: the one-byte reply length must cover count data bytes
// plus the status byte, so 254 + 1 = 255.
constexpr int burstBlockMax = 254;
// Status byte that ExtTrigMode reports as an unsupported mode, returning 340000 instead of going
// through judge.
constexpr uint8_t triggerUnsupported = 0x80;
} // namespace

// The registry settings are read once here, so a changed value takes effect only in a new
// instance; the per-serial gain overrides are read on each OpenCamera instead.
QSI_Interface::QSI_Interface(std::shared_ptr<FtdiLibrary> library)
    : InterfaceLog(std::make_unique<QSILog>("QSIINTERFACELOG.TXT", "LOGINTERFACETOFILE", "INT")),
      Connection(std::move(library)) {
    // Every number of the details starts at 0, so nothing the first open reads from them (the
    // filter-trim probe) depends on a camera not yet seen.
    CachedDetails.MaxHBinning = 0;
    CachedDetails.MaxVBinning = 0;
    InterfaceLog->ReadSwitch();
    readSettings();
}

QSI_Interface::~QSI_Interface() {
    InterfaceLog->Close();
    InterfaceLog->ReadSwitch();
}

// The tests differ by key: COLORPROFILING and TESTBAYERIMAGE turn on for any value above 0,
// AUTOZEROENABLE stays on only for exactly 1 (a 2 turns it off), and AUTOZEROMEDIANNOTMEAN turns
// on only for exactly 1. Values other than the defaults are logged at level 2.
void QSI_Interface::readSettings() {
    QSIRegistry registry;
    const std::string section = "SOFTWARE/QSI";
    ColorProfiling = registry.GetNumber(section, "COLORPROFILING", 0) > 0;
    if (ColorProfiling)
        LogMessage(2, "COLORPROFILING enabled");
    TestBayerImage = registry.GetNumber(section, "TESTBAYERIMAGE", 0) > 0;
    if (TestBayerImage)
        LogMessage(2, "TESTBAYERIMAGE enabled");
    AutoZeroEnable = registry.GetNumber(section, "AUTOZEROENABLE", 1) == 1;
    if (!AutoZeroEnable)
        LogMessage(2, "AUTOZEROENABLE set to %d", 0);
    AutoZeroSatThreshold = registry.GetNumber(section, "AUTOZEROSATTHRESHOLD", 10000);
    if (AutoZeroSatThreshold != 10000)
        LogMessage(2, "AUTOZEROSATTHRESHOLD set to %d", AutoZeroSatThreshold);
    AutoZeroMaxADU = registry.GetNumber(section, "AUTOZEROMAXADU", 64000);
    if (AutoZeroMaxADU != 64000)
        LogMessage(2, "AUTOZEROMAXADU set to %d", AutoZeroMaxADU);
    AutoZeroMedianNotMean = registry.GetNumber(section, "AUTOZEROMEDIANNOTMEAN", 0) == 1;
    if (AutoZeroMedianNotMean)
        LogMessage(2, "AUTOZEROMEDIANNOTMEAN set to %d", 1);
    AutoZeroSkipStartPixels = registry.GetNumber(section, "AUTOZEROSKIPSTARTPIXELS", 32);
    if (AutoZeroSkipStartPixels != 32)
        LogMessage(2, "AUTOZEROSKIPSTARTPIXELS set to %d", AutoZeroSkipStartPixels);
    // Read under the key AUTOSKIPENDPIXELS and, unlike the others, not logged when it differs from
    // 32.
    AutoZeroSkipEndPixels = registry.GetNumber(section, "AUTOSKIPENDPIXELS", 32);

    // The file is the user's: values the analysis cannot use are limited, not trusted. A negative
    // skip would read outside the overscan, a maximum outside 16 bits would wrap pixels.
    const int32_t maxADU = std::clamp(AutoZeroMaxADU, 0, 65535);
    // For example 70000 becomes 65535 and -5 becomes 0, and both old and new values are logged.
    if (maxADU != AutoZeroMaxADU) {
        LogMessage(2, "AUTOZEROMAXADU %d out of range, limited to %d", AutoZeroMaxADU, maxADU);
        AutoZeroMaxADU = maxADU;
    }
    if (AutoZeroSkipStartPixels < 0) {
        LogMessage(2, "AUTOZEROSKIPSTARTPIXELS %d below 0, using 0", AutoZeroSkipStartPixels);
        AutoZeroSkipStartPixels = 0;
    }
    if (AutoZeroSkipEndPixels < 0) {
        LogMessage(2, "AUTOSKIPENDPIXELS %d below 0, using 0", AutoZeroSkipEndPixels);
        AutoZeroSkipEndPixels = 0;
    }
}

// Returns before formatting when the level is off. Text past 1023 characters is cut by vsnprintf,
// and the result goes on through "%s", so a percent sign coming from an argument is not read as a
// format a second time.
void QSI_Interface::LogMessage(int level, const char *format, ...) {
    if (!InterfaceLog->IsEnabledAt(level))
        return;
    char message[1024]; // as long as the log's own lines
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    InterfaceLog->Log(level, "%s", message);
}

// ---- Listing and opening ----

int QSI_Interface::ListDevices(std::vector<CameraID> &cameras, int connectionType) {
    // A transport failure comes back as its code plus 200000, while InterfaceStatus keeps the code
    // unshifted; on success the logged count is the size of the list the connection filled.
    LogMessage(2, "ListDevices started");
    InterfaceStatus = Connection.ListDevices(cameras, connectionType);
    if (InterfaceStatus != 0) {
        LogMessage(2, listFailedLine, InterfaceStatus);
        return InterfaceStatus + 200000;
    }
    LogMessage(2, listCompletedLine, static_cast<int>(cameras.size()));
    return 0;
}

// count is set from the list even when listing failed.
int QSI_Interface::ListDevices(std::vector<CameraID> &cameras, uint32_t &count) {
    const int result = ListDevices(cameras, CONNECTION_ALL);
    count = static_cast<uint32_t>(cameras.size());
    return result;
}

// Any error yields 0, the same as an empty bus; the reason is left in InterfaceStatus, already
// shifted into the 200000 range.
int QSI_Interface::CountDevices() {
    LogMessage(2, "CountDevices started");
    std::vector<CameraID> cameras;
    uint32_t count = 0;
    InterfaceStatus = ListDevices(cameras, count);
    LogMessage(2, "CountDevice complete. Devices: %x , Error Code: %x", count, InterfaceStatus);
    return InterfaceStatus != 0 ? 0 : static_cast<int>(count);
}

// Lists again on every call. A bad index, including a negative one, which the cast makes huge, or
// a listing failure adds 230000: index 3 of two cameras gives 230000, and a listing error 5 gives
// 5 + 200000 + 230000 = 430005.
int QSI_Interface::GetDeviceInfo(int index, CameraID &camera) {
    LogMessage(2, "GetDeviceInfo Description started");
    std::vector<CameraID> cameras;
    uint32_t count = 0;
    InterfaceStatus = ListDevices(cameras, count);
    if (static_cast<uint32_t>(index) >= count || InterfaceStatus != 0) {
        InterfaceStatus += 230000;
        LogMessage(2, "GetDeviceInfo Description failed. iIndex: %d, iNumFound: %d, Error Code: %x", index,
                   static_cast<int>(count), InterfaceStatus);
        return InterfaceStatus;
    }
    camera = cameras[static_cast<size_t>(index)];
    LogMessage(2, "GetDeviceInfo Description complete. Serial number: %s, Desc: %s, Error Code: %x",
               camera.SerialNumber.c_str(), camera.Description.c_str(), InterfaceStatus);
    return InterfaceStatus;
}

// Run only for its effects: it lists the cameras and leaves the outcome in InterfaceStatus; the
// camera at index 0 is discarded.
void QSI_Interface::PrimeDeviceInfo() {
    CameraID scratch;
    GetDeviceInfo(0, scratch);
}

// If listing fails, it still tries to open a CameraID built from the serial alone, with fixed
// identifiers and "Unknown". If listing works but no entry has the serial, it returns 200 without
// opening. The closing log shows InterfaceStatus, not the returned result.
int QSI_Interface::OpenCamera(const std::string &serial) {
    InterfaceLog->ReadSwitch();
    LogMessage(2, "OpenCamera by serial number started.");
    std::vector<CameraID> cameras;
    uint32_t count = 0;
    CameraID camera;
    int result = 0;
    if (ListDevices(cameras, count) != 0) {
        camera = CameraID(serial, serial, "Unknown", 0x0403, 0xEB48);
    } else {
        auto found = std::find_if(cameras.begin(), cameras.end(),
                                  [&](const CameraID &listed) { return listed.SerialNumber == serial; });
        if (found == cameras.end())
            result = 200;
        else
            camera = *found;
    }
    if (result == 0)
        result = OpenCamera(camera);
    LogMessage(2, "OpenCamera by serial completed. Error Code: %d", InterfaceStatus);
    return result;
}

// The order is fixed: open the link, initialise the camera, read its gain overrides, read features
// before the trigger reset that consults them, then run the three probes whose results
// GetDeviceDetails reports. Only an Open or InitCamera failure fails the call; a feature or probe
// failure only leaves a flag false.
int QSI_Interface::OpenCamera(const CameraID &camera) {
    InterfaceLog->ReadSwitch();
    PacketLink.ReadLogSwitch();
    LogMessage(2, "OpenCamera by CameraID number started.");
    const int result = Connection.Open(camera);
    // Returned as is: InterfaceStatus and the hot pixel map stay those of the earlier camera.
    if (result != 0)
        return result;
    HotPixels = HotPixelMap(camera.SerialNumber);
    LogMessage(2, "OpenCamera completed. Error Code: %x", InterfaceStatus);
    InterfaceStatus = InitCamera();
    if (InterfaceStatus != 0)
        return InterfaceStatus;
    // Read on every open and per serial, so the overrides are in place before GetCCDSpecs applies
    // them.
    readGainOverrides(camera.SerialNumber);

    // Zeroed so entries the camera does not report read as 0.
    uint8_t features[CameraFeatures::Count] = {};
    int count = 0;
    InterfaceStatus = GetFeatures(features, CameraFeatures::Count, count);
    if (InterfaceStatus != 0) {
        FeaturesValid = false;
        CamFeatures.Set(nullptr, 0);
        LogMessage(2, featuresFailedLine, InterfaceStatus);
        InterfaceStatus = 0; // a camera without the feature command opens all the same
    } else {
        FeaturesValid = true;
        CamFeatures.Set(features, count);
        LogMessage(2, "GetFeatures completed OK.");
        InterfaceLog->HexDump(3, features, CameraFeatures::Count, count, 256);
    }
    if (CamFeatures.HasBasicHWTrigger())
        ExtTrigMode(0, 0); // cancel a trigger mode an earlier session left in the camera

    int coolerState = 0;
    uint16_t power = 0;
    double cold = 0, hot = 0, pcb = 0;
    // Each probe sends a real command. This one is a bare exchange with no status check, so only a
    // transport-level answer counts. The StartExposureEx probe goes through startExposure, which
    // may first resend the gain via CheckAutoGain. The trim probe fails at once when CachedDetails
    // has no filter wheel.
    TemperatureExProbed = GetTemperatureEx(coolerState, cold, hot, power, pcb, true) == 0;
    ProbeStartExposureEx(StartExposureExProbed);
    FilterTrimProbed = HasFilterTrim();
    // Still the 0 from Open; no failure after InitCamera reaches the caller.
    return result;
}

// The four-argument GetNumber's result decides whether an override applies, and its value is in
// thousandths of an electron per ADU, so 1300 gives 1.3. value is reset to 1000 before the second
// read so the first override cannot carry into the second.
void QSI_Interface::readGainOverrides(const std::string &serial) {
    QSIRegistry registry;
    const std::string section = "Software\\QSI\\" + serial;
    int value = 1000;
    HighGainOverride = registry.GetNumber(section, "HIGHGAIN", 1000, value);
    HighGainEADU = value / 1000.0;
    if (HighGainOverride)
        LogMessage(2, "High gain override: %f", HighGainEADU);
    value = 1000;
    LowGainOverride = registry.GetNumber(section, "LOWGAIN", 1000, value);
    LowGainEADU = value / 1000.0;
    if (LowGainOverride)
        LogMessage(2, "Low gain override: %f", LowGainEADU);
}

// The log prints InterfaceStatus as left by earlier calls; the return value is Close's own result.
int QSI_Interface::CloseCamera() {
    LogMessage(2, "CloseCamera started");
    const int result = Connection.Close();
    LogMessage(2, "CloseCamera completed. Error Code: %x", InterfaceStatus);
    return result;
}

// ---- Common steps ----

int QSI_Interface::exchange(uint8_t code, const std::vector<uint8_t> &payload, bool drain, int timeoutMode) {
    // Request layout: byte 0 is the code, byte 1 the payload length, and the payload starts at
    // byte 2. Each reply overwrites ReplyPacket, which is why callers decode a reply before
    // issuing another command.
    IHostIO *transport = Connection.ActiveTransport;
    if (transport == nullptr)
        return QSINoTransport;
    RequestPacket[0] = code;
    RequestPacket[1] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), RequestPacket + 2);
    return PacketLink.Exchange(*transport, RequestPacket, ReplyPacket, drain, timeoutMode);
}

// Worked case for a three-try row with pause: the first failure leaves 2, logs the retry line with
// 2 and sleeps 2500 ms. The third failure leaves 0, sleeps again, logs the final line and returns
// the error plus the packet offset. A cut wait or vanished camera sets left to 0 at once and skips
// the pause. LastExchangeCut is cleared on entry and set only when giving up.
int QSI_Interface::send(const Command &command, const std::vector<uint8_t> &payload) {
    LastExchangeCut = false;
    for (int left = command.tries;;) {
        InterfaceStatus = exchange(command.code, payload, command.drain, command.timeoutMode);
        if (InterfaceStatus == 0)
            return 0;
        // Cut waits fail every try at once, and a camera that left the bus never answers: no
        // retry, no pause.
        const IHostIO *transport = Connection.ActiveTransport;
        const bool cut = transport != nullptr && (transport->Interrupted() || transport->Gone());
        left = cut ? 0 : left - 1;
        if (command.retryLine != nullptr)
            LogMessage(2, command.retryLine, InterfaceStatus, left);
        if (command.pause && !cut)
            QSIPlatform::SleepMs(retryPauseMs);
        if (left <= 0) {
            LastExchangeCut = cut;
            // Rows without a final line log their failure line, with the transport error.
            LogMessage(2, command.finalLine != nullptr ? command.finalLine : command.failed, InterfaceStatus);
            return InterfaceStatus + command.packetOffset;
        }
    }
}

// The status byte is read from the end of the payload before the length is checked. With an empty
// payload the status index is 1, the length byte itself, which is 0. It therefore passes as status
// and then fails the length test, since every row needs at least the status byte. For
// getTemperatureCmd, a 6-byte payload gives ShortPayload plus 0.
int QSI_Interface::judge(const Command &command) {
    const int length = ReplyPacket[1];
    InterfaceStatus = ReplyPacket[1 + length]; // the last payload byte
    if (InterfaceStatus != 0) {
        LogMessage(2, command.statusFailed != nullptr ? command.statusFailed : command.failed,
                   InterfaceStatus);
        return InterfaceStatus + command.statusOffset;
    }
    if (length < command.replyBytes + 1) {
        // Too short to hold the command's fields: what lies beyond is an earlier reply's.
        InterfaceStatus = QSIPacketError::ShortPayload;
        LogMessage(2, command.failed, InterfaceStatus);
        return InterfaceStatus + command.packetOffset;
    }
    return 0;
}

// judge runs only after a transport success, so a reply left from an earlier exchange is never
// judged as this command's.
int QSI_Interface::run(const Command &command, const std::vector<uint8_t> &payload) {
    const int result = send(command, payload);
    return result != 0 ? result : judge(command);
}

// Both texts go through "%s", so they are printed literally.
int QSI_Interface::simple(const Command &command, const std::vector<uint8_t> &payload, const char *started,
                          const char *completed) {
    LogMessage(2, "%s", started);
    const int result = run(command, payload);
    if (result == 0)
        LogMessage(2, "%s", completed);
    return result;
}

// ---- Commands ----

int QSI_Interface::GetDeviceDetails(DeviceDetails &details) {
    // The reply holds 101 bytes before its status. Flags sit at 0 to 4; the 16-bit array size and
    // aspect at 5 to 12; binning and block fields at 13 to 19; the filter count at 20. NUL-padded
    // texts of 32, 32 and 16 bytes follow at 21, 53 and 85. Decoding goes into a copy of the
    // caller's details, and details and CachedDetails change only after the reply was accepted.
    LogMessage(2, "GetDeviceDetails started");
    const int result = run(getDeviceDetailsCmd, {});
    if (result != 0)
        return result;
    const uint8_t *p = reply();
    DeviceDetails d = details;
    d.HasCamera = p[0] != 0;
    d.HasShutter = p[1] != 0;
    d.HasFilter = p[2] != 0;
    d.HasRelays = p[3] != 0;
    d.HasTempReg = p[4] != 0;
    d.ArrayColumns = u16(p + 5);
    d.ArrayRows = u16(p + 7);
    d.XAspect = u16(p + 9);
    d.YAspect = u16(p + 11);
    d.MaxHBinning = p[13];
    d.MaxVBinning = p[14];
    d.AsymBin = p[15] != 0;
    d.TwoTimesBinning = p[16] != 0;
    d.NumRowsPerBlock = u16(p + 17);
    d.ControlEachBlock = p[19] != 0;
    d.NumFilters = p[20];
    d.ModelNumberRaw = textField(p + 21, 32);
    const std::string reportedName = textField(p + 53, 32);
    d.SerialNumber = textField(p + 85, 16);
    // Keeps the leading digits only: "583WS" gives "583", a name not starting with a digit gives
    // an empty prefix, and an all-digit name is kept whole since npos takes the full string.
    const size_t digits = d.ModelNumberRaw.find_first_not_of("0123456789");
    d.ModelNumberPrefix = d.ModelNumberRaw.substr(0, digits);

    // The model texts come from the EEPROM, read with commands of their own (ReplyPacket is
    // reused): the reply above is fully decoded by now.
    QSIModelInfo model(this);
    d.ModelBaseNumber = model.GetBaseModelNumber(d.ModelNumberPrefix);
    d.ModelNumber = model.GetModelNumber(d.ModelNumberRaw);
    d.ModelName = model.GetModelName(reportedName);

    // These capability flags come from the last OpenCamera's probes and feature list, not from
    // this reply, so before OpenCamera they report their initial values.
    d.HasFilterTrim = d.HasSetFilterWheelTrim = FilterTrimProbed;
    d.HasGetTemperatureEx = TemperatureExProbed;
    d.HasStartExposureEx = StartExposureExProbed;
    d.HasHSRExposure = CamFeatures.HasHSRExposure();
    d.HasPVIMode = CamFeatures.HasPVIMode();
    d.HasLockCamera = CamFeatures.HasLockCamera();
    d.HasBasicHWTrigger = CamFeatures.HasBasicHWTrigger();

    LogMessage(2, "GetDeviceDetails: Has Camera: %d", d.HasCamera);
    LogMessage(2, "GetDeviceDetails: Has Shutter: %d", d.HasShutter);
    LogMessage(2, "GetDeviceDetails: Has Filter: %d", d.HasFilter);
    LogMessage(2, "GetDeviceDetails: Has Relays: %d", d.HasRelays);
    LogMessage(2, "GetDeviceDetails: Has TempReg: %d", d.HasTempReg);
    LogMessage(2, "GetDeviceDetails: Columns: %d", d.ArrayColumns);
    LogMessage(2, "GetDeviceDetails: Rows: %d", d.ArrayRows);
    LogMessage(2, "GetDeviceDetails: XAspect: %f", d.XAspect);
    LogMessage(2, "GetDeviceDetails: YAspect: %f", d.YAspect);
    LogMessage(2, "GetDeviceDetails: Max H Bin: %d", d.MaxHBinning);
    LogMessage(2, "GetDeviceDetails: Max V Bin: %d", d.MaxVBinning);
    LogMessage(2, "GetDeviceDetails: Asym Binnning: %d", d.AsymBin);
    LogMessage(2, "GetDeviceDetails: Two Times Binnning: %d", d.TwoTimesBinning);
    LogMessage(2, "GetDeviceDetails: Num Rows per Block: %d", d.NumRowsPerBlock);
    LogMessage(2, "GetDeviceDetails: ControlEachBlock: %d", d.ControlEachBlock);
    LogMessage(2, "GetDeviceDetails: Num Filters: %d", d.NumFilters);
    LogMessage(2, "GetDeviceDetails: Model Number: %s", d.ModelNumber.c_str());
    LogMessage(2, "GetDeviceDetails: Model Name: %s", d.ModelName.c_str());
    LogMessage(2, "GetDeviceDetails: Model Serial Number: %s", d.SerialNumber.c_str());
    LogMessage(2, "GetDeviceDetails: Filter Wheel Trim: %d", d.HasFilterTrim);
    LogMessage(2, "GetDeviceDetails: Has HSRExposure: %d", d.HasHSRExposure);
    LogMessage(2, "GetDeviceDetails: Has GetTemperatureEx: %d", d.HasGetTemperatureEx);
    LogMessage(2, "GetDeviceDetails: Has Set FilterWheel Trim: %d", d.HasSetFilterWheelTrim);
    LogMessage(2, "GetDeviceDetails: Has StartExposureEx: %d", d.HasStartExposureEx);
    LogMessage(2, "GetDeviceDetails: Has HSR Exposure: %d", d.HasHSRExposure);
    LogMessage(2, "GetDeviceDetails: Has PVI Mode: %d", d.HasPVIMode);
    LogMessage(2, "GetDeviceDetails: Has Lock Camera: %d", d.HasLockCamera);
    LogMessage(2, "GetDeviceDetails: Has Basic HW Trigger: %d", d.HasBasicHWTrigger);
    LogMessage(2, "GetDeviceDetails completed OK.");
    details = d;
    // CachedDetails feeds GetCCDSpecs, SetFilterTrim and GetTemperatureEx, which read initial or
    // older values until this has succeeded.
    CachedDetails = d;
    return 0;
}

// InterfaceStatus holds the last exchange's error or status byte. While it is nonzero, this
// returns it with state -1 and sends nothing. Polling resumes only after another method leaves it
// 0; ProbeStartExposureEx clears it explicitly.
int QSI_Interface::GetDeviceState(int &cameraState, bool &shutterOpen, bool &filterWheelMoving) {
    if (InterfaceStatus != 0) {
        cameraState = -1;
        return InterfaceStatus;
    }
    LogMessage(2, "GetDeviceState started");
    const int result = run(getDeviceStateCmd, {});
    if (result != 0)
        return result;
    const uint8_t *p = reply();
    cameraState = p[0];
    shutterOpen = p[1] != 0;
    filterWheelMoving = p[2] != 0;
    // The three fields are read before ExtTrigMode reuses ReplyPacket. Mode 1 is not one
    // ExtTrigMode stores, so TriggerMode keeps its value, and mode 1 is sent again, its result
    // ignored, each time state 0 comes back.
    if (TriggerMode != 0 && cameraState == 0)
        ExtTrigMode(1, 0);
    LogMessage(2, "GetDeviceState completed OK. Camera: %d Shutter: %d Filter: %d", cameraState, shutterOpen,
               filterWheelMoving);
    return 0;
}

// Logs in payload order. The short form stops after the three shutter flags. For HSR the trigger
// field gets another label and TriggerMode is left out.
void QSI_Interface::logExposureFields(const ExposureSettings &e, bool longForm, bool hsr) {
    LogMessage(2, "Duration: %d", e.Duration);
    if (longForm)
        LogMessage(2, "DurationUSec: %d", e.DurationUSec);
    LogMessage(2, "Column Offset: %d", e.ColumnOffset);
    LogMessage(2, "Row Offset: %d", e.RowOffset);
    LogMessage(2, "Columns: %d", e.ColumnsToRead);
    LogMessage(2, "Rows: %d", e.RowsToRead);
    LogMessage(2, "Bin Y: %d", e.BinFactorY);
    LogMessage(2, "Bin X: %d", e.BinFactorX);
    LogMessage(2, "Open Shutter: %d", e.OpenShutter);
    LogMessage(2, "Fast Readout: %d", e.FastReadout);
    LogMessage(2, "Hold Shutter Open: %d", e.HoldShutterOpen);
    if (!longForm)
        return;
    LogMessage(2, hsr ? "Ext Trigger: %d" : "Ext Trigger Output: %d", e.ExtTriggerOutput);
    LogMessage(2, "Strobe Shutter Output: %d", e.StrobeShutterOutput);
    LogMessage(2, "Exp Repeat Count: %d", e.ExpRepeatCount);
    if (!hsr)
        LogMessage(2, "Ext Trigger Input Mode: %d", TriggerMode);
    LogMessage(2, "Implemented: %d", e.ProbeForImplemented);
}

// CheckAutoGain runs first so the camera's gain matches this exposure's binning before the start
// command. The row is copied so a probe can switch to timeout mode 1 without altering the shared
// row. The short-form log multiplies Duration by 10 for milliseconds, so 150 logs 1500.
int QSI_Interface::startExposure(const ExposureSettings &exposure, bool longForm) {
    CheckAutoGain(RequestedAdvSettings, exposure);
    Command command = longForm ? startExposureExCmd : startExposureCmd;
    if (longForm) {
        LogMessage(2, "StartExposureEx started. Duration: %d, DurationUSec: %d.", exposure.Duration,
                   exposure.DurationUSec);
        LogMessage(2,
                   exposure.OpenShutter ? "StartExposureEx Light = true." : "StartExposureEx Light = false.");
        if (exposure.ProbeForImplemented)
            command.timeoutMode = 1;
    } else {
        LogMessage(2, "StartExposure Started %d milliseconds, %d x, %d y", exposure.Duration * 10,
                   exposure.ColumnsToRead, exposure.RowsToRead);
    }
    logExposureFields(exposure, longForm, false);
    const int result = run(command, exposurePayload(exposure, longForm));
    if (result == 0)
        LogMessage(2, longForm ? "StartExposureEx completed OK" : "StartExposure completed OK");
    return result;
}

int QSI_Interface::StartExposure(ExposureSettings exposure) {
    return startExposure(exposure, false);
}

int QSI_Interface::StartExposureEx(ExposureSettings exposure) {
    return startExposure(exposure, true);
}

// The probe keeps the shutter closed and sets the probe flag, which startExposure turns into
// timeout mode 1. Any failure, transport or status, counts as not implemented. InterfaceStatus is
// cleared so a rejected probe does not stop GetDeviceState, and 0 is always returned.
int QSI_Interface::ProbeStartExposureEx(bool &implemented) {
    LogMessage(2, "Probe for StartExposureEx started.");
    ExposureSettings probe;
    probe.OpenShutter = false;
    probe.ProbeForImplemented = true;
    implemented = StartExposureEx(probe) == 0;
    InterfaceStatus = 0;
    LogMessage(2, "Probe for StartExposureEx completed OK Result: %d", implemented);
    return 0;
}

int QSI_Interface::AbortExposure() {
    // The request names two payload bytes; they carry nothing, so they go out as zeros.
    return simple(abortExposureCmd, {0, 0}, "AbortExposure started", "AbortExposure completed OK.");
}

int QSI_Interface::TransferImage() {
    return simple(transferImageCmd, {}, "TransferImage started", "TransferImage completed OK");
}

// Payload: cooler flag, second flag, then the set point in hundredths as 16 bits.
int QSI_Interface::SetTemperature(bool coolerOn, bool secondFlag, double setPoint) {
    LogMessage(2, "SetTemperature started Cooler: %s, Set point: %f", coolerOn ? "On" : "Off", setPoint);
    std::vector<uint8_t> payload{flag(coolerOn), flag(secondFlag)};
    // Truncated toward zero to 32 bits, of which 16 go out. A value beyond 32 bits (or not a
    // number) has no such truncation: it is limited first rather than converted undefined.
    const double hundredths =
        std::isnan(setPoint) ? 0.0 : std::clamp(setPoint * 100, -2147483648.0, 2147483647.0);
    // -15.5 becomes -1550, sent as 0xF9, 0xF2; only 16 bits go out, so 400.0 (40000 hundredths) is
    // sent as 0x9C, 0x40.
    put16(payload, static_cast<int32_t>(hundredths));
    const int result = run(setTemperatureCmd, payload);
    if (result == 0)
        LogMessage(2, "SetTemperature completed OK.");
    return result;
}

// The 7-byte reply holds the cooler state, the CCD and body temperatures as signed hundredths, and
// cooler power in hundredths, cut by integer division: a raw 4550 gives 45.
int QSI_Interface::GetTemperature(int &coolerState, double &ccdTemperature, double &bodyTemperature,
                                  uint16_t &coolerPower) {
    LogMessage(2, "GetTemperature started");
    const int result = run(getTemperatureCmd, {});
    if (result != 0)
        return result;
    const uint8_t *p = reply();
    coolerState = p[0];
    ccdTemperature = s16(p + 1) / 100.0;
    bodyTemperature = s16(p + 3) / 100.0;
    coolerPower = static_cast<uint16_t>(u16(p + 5) / 100);
    LogMessage(2, "GetTemperature completed OK. Cooler power: %d, Temp: %f Camera Body Temp: %f", coolerPower,
               ccdTemperature, bodyTemperature);
    return 0;
}

// Only one axis pulses per call: a nonzero X forces Y to 0, so (10, 20) sends 10 and 0. Both are
// sent as 16 bits, so values above 65535 lose their high bits.
int QSI_Interface::ActivateRelay(int xPulse, int yPulse) {
    if (xPulse != 0)
        yPulse = 0;
    LogMessage(2, "ActivateRelay started. X: %x Y: %x", xPulse, yPulse);
    std::vector<uint8_t> payload;
    put16(payload, xPulse);
    put16(payload, yPulse);
    const int result = run(activateRelayCmd, payload);
    if (result == 0)
        LogMessage(2, "ActivateRelay completed OK");
    return result;
}

int QSI_Interface::IsRelayDone(bool &done) {
    LogMessage(2, "IsRelayDone started.");
    const int result = run(isRelayDoneCmd, {});
    if (result != 0)
        return result;
    done = reply()[0] != 0;
    LogMessage(2, "IsRelayDone completed OK. State %s", tf(done));
    return 0;
}

int QSI_Interface::SetFilterWheel(int position) {
    LogMessage(2, "SetFilterWheel started. Pos: %x", position);
    // Only the low byte of position is sent: 257 goes out as 1.
    const int result = run(setFilterWheelCmd, {static_cast<uint8_t>(position)});
    if (result == 0)
        LogMessage(2, "SetFilterWheel completed OK.");
    return result;
}

// Sent first by OpenCamera; its row allows three tries without pauses.
int QSI_Interface::InitCamera() {
    LogMessage(2, "InitCamera started.");
    return simple(initCameraCmd, {}, "Send InitCamera packet.", "InitCamera completed OK.");
}

// The 18 reply bytes alternate: even positions say whether a setting is offered, odd positions
// hold its default. The filter wheel default comes from details.NumFilters, not from the reply.
int QSI_Interface::GetAdvDetails(AdvancedSettings &defaults, AdvancedEnabled &enabled,
                                 DeviceDetails details) {
    LogMessage(2, "GetAdvDetails started.");
    const int result = run(getAdvDetailsCmd, {});
    if (result != 0)
        return result;
    const uint8_t *p = reply();
    enabled = AdvancedEnabled{p[0] != 0,  p[2] != 0,  p[4] != 0,  p[6] != 0, p[8] != 0,
                              p[10] != 0, p[12] != 0, p[14] != 0, p[16] != 0};
    defaults.LEDIndicatorOn = p[1] != 0;
    defaults.SoundOn = p[3] != 0;
    defaults.FanModeIndex = p[5];
    defaults.CameraGainIndex = p[7];
    defaults.ShutterPriorityIndex = p[9];
    defaults.AntiBloomingIndex = p[11];
    defaults.PreExposureFlushIndex = p[13];
    defaults.ShowDLProgress = p[15] != 0;
    defaults.OptimizeReadoutSpeed = p[17] != 0;
    defaults.FilterWheel = FilterWheel(details.NumFilters);
    LogMessage(2, "GetAdvDetails completed OK.");
    return 0;
}

int QSI_Interface::GetAdvDefaultSettings(AdvancedSettings &defaults, DeviceDetails details) {
    AdvancedEnabled offered;
    // The offered flags are discarded.
    return GetAdvDetails(defaults, offered, std::move(details));
}

// CurrentWheel is replaced before the send and stays replaced even if the send fails;
// SetFilterTrim takes its trims from it. The nine payload bytes are the booleans as 1 or 0 and the
// indices cut to a byte, in this fixed order.
int QSI_Interface::SendAdvSettings(AdvancedSettings settings) {
    CurrentWheel = settings.FilterWheel;
    LogMessage(2, "SendAdvSettings started.");
    LogMessage(2, "SendAdvSettings: LED Enabled %d", settings.LEDIndicatorOn);
    LogMessage(2, "SendAdvSettings: Sound Enabled %d", settings.SoundOn);
    LogMessage(2, "SendAdvSettings: Fan index %d", settings.FanModeIndex);
    LogMessage(2, "SendAdvSettings: Gain index %d", settings.CameraGainIndex);
    LogMessage(2, "SendAdvSettings: Shutter Priority index %d", settings.ShutterPriorityIndex);
    LogMessage(2, "SendAdvSettings: AntiBloom index %d", settings.AntiBloomingIndex);
    LogMessage(2, "SendAdvSettings: Flush index %d", settings.PreExposureFlushIndex);
    LogMessage(2, "SendAdvSettings: Show progress %d", settings.ShowDLProgress);
    LogMessage(2, "SendAdvSettings: Optimize readout speed %d", settings.OptimizeReadoutSpeed);
    const std::vector<uint8_t> payload{static_cast<uint8_t>(settings.LEDIndicatorOn),
                                       static_cast<uint8_t>(settings.SoundOn),
                                       static_cast<uint8_t>(settings.FanModeIndex),
                                       static_cast<uint8_t>(settings.CameraGainIndex),
                                       static_cast<uint8_t>(settings.ShutterPriorityIndex),
                                       static_cast<uint8_t>(settings.AntiBloomingIndex),
                                       static_cast<uint8_t>(settings.PreExposureFlushIndex),
                                       static_cast<uint8_t>(settings.ShowDLProgress),
                                       static_cast<uint8_t>(settings.OptimizeReadoutSpeed)};
    const int result = run(sendAdvSettingsCmd, payload);
    if (result != 0)
        return result; // the camera keeps its old settings, so the next exposure sends them again
    // Recorded only once the camera accepted the settings; CheckAutoGain compares its gain index
    // with this copy.
    SentAdvSettings = settings;
    // Specs are read again because they depend on the gain just sent. A failure is shifted twice:
    // status byte 3 is already 290003 from GetCCDSpecs and returns as 610003. SentAdvSettings is
    // already updated by then.
    InterfaceStatus = GetCCDSpecs(CurrentSpecs);
    if (InterfaceStatus != 0) {
        LogMessage(2, specsAfterSendFailedLine, InterfaceStatus);
        return InterfaceStatus + 320000;
    }
    LogMessage(2, "SendAdvSettings completed OK.");
    return 0;
}

// RequestedAdvSettings keeps index 2 so each later exposure can choose its gain by binning.
// Meanwhile the camera gets index 0, and so does the caller's settings, since it is passed by
// reference.
int QSI_Interface::SendAdvSettingsDefaultGain(AdvancedSettings &settings) {
    RequestedAdvSettings = settings;
    if (settings.CameraGainIndex == 2) {
        settings.CameraGainIndex = 0;
        LogMessage(2, "Autogain setting detected, camera set to default high gain.");
    }
    return SendAdvSettings(settings);
}

// Auto gain (index 2) picks high gain (0) for 1x1 binning and low gain (1) for anything else;
// other indices pass through. Nothing is sent when the choice equals the gain the camera last
// accepted. For example, auto with 2x2 binning while 0 was sent resends the settings with 1. The
// send's result is ignored and 0 returned; a failed send leaves SentAdvSettings as it was, so the
// next exposure tries again.
int QSI_Interface::CheckAutoGain(AdvancedSettings settings, ExposureSettings exposure) {
    LogMessage(3, "Checking for Automatic Gain Selection");
    int gain = settings.CameraGainIndex;
    if (gain != 2) {
        LogMessage(3, "Not Autogain. No gain adjusted.");
    } else if (exposure.BinFactorY == 1 && exposure.BinFactorX == 1) {
        gain = 0;
        LogMessage(3, "AutoGain has selected is High Gain");
    } else {
        gain = 1;
        LogMessage(3, "AutoGain has selected is Low Gain");
    }
    if (gain == SentAdvSettings.CameraGainIndex) {
        LogMessage(3, "Using AutoGain cache setting on camera. Gain index: %d", gain);
        return 0;
    }
    LogMessage(3, "AutoGain cache invalid.  Update Gain setting camera to gain index: %d", gain);
    settings.CameraGainIndex = gain;
    SendAdvSettings(settings);
    return 0;
}

// The 10-byte reply holds MaxADU, electrons per ADU in thousandths, full well in hundreds of
// electrons, and minimum and maximum exposure. The minimum's scale follows CachedDetails: a raw 30
// gives 0.003 with StartExposureEx and 0.03 without. Electrons per ADU come from the model table
// when the prefix is listed, otherwise from the reply for both gains, and registry overrides beat
// both. GetDeviceDetails must have filled CachedDetails first.
int QSI_Interface::GetCCDSpecs(CCDSpecs &specs) {
    LogMessage(2, "GetCCDSpecs started.");
    const int result = run(getCCDSpecsCmd, {});
    if (result != 0)
        return result;
    const uint8_t *p = reply();
    CCDSpecs s;
    s.MaxADU = u16(p);
    s.FullWellCapacity = u16(p + 4) * 100.0;
    s.MinExposure = u16(p + 6) / (CachedDetails.HasStartExposureEx ? 10000.0 : 1000.0);
    s.MaxExposure = u16(p + 8);
    if (!modelEADU(CachedDetails.ModelNumberPrefix, s.EADUHigh, s.EADULow))
        s.EADUHigh = s.EADULow = u16(p + 2) / 1000.0;
    if (HighGainOverride)
        s.EADUHigh = HighGainEADU;
    if (LowGainOverride)
        s.EADULow = LowGainEADU;
    specs = s;
    LogMessage(2, "GetCCDSpecs completed ok. MaxADU: %x E/ADU High: %f E/ADU Low: %f Full: %f Min: %f Max %f",
               s.MaxADU, s.EADUHigh, s.EADULow, s.FullWellCapacity, s.MinExposure, s.MaxExposure);
    return 0;
}

int QSI_Interface::GetAutoZero(AutoZeroData &data) {
    LogMessage(2, "GetAutoZero started.");
    const int result = run(getAutoZeroCmd, {});
    if (result != 0)
        return result;
    data = autoZeroFrom(reply());
    LogMessage(2, "GetAutoZero completed OK. Enable: %s Level: %x Count: %x", tf(data.ZeroEnable),
               data.ZeroLevel, data.ZeroPixelCount);
    return 0;
}

int QSI_Interface::SetAltMode1(uint8_t mode) {
    LogMessage(2, "SetAltMode1 started. Altmode1: %x ", mode);
    const int result = run(setAltMode1Cmd, {mode});
    if (result == 0)
        LogMessage(2, "SetAltMode1 completed ok.");
    return result;
}

int QSI_Interface::GetAltMode1(uint8_t &mode) {
    LogMessage(2, "GetAltMode1 started.");
    const int result = run(getAltMode1Cmd, {});
    if (result != 0)
        return result;
    mode = reply()[0];
    LogMessage(2, "GetAltMode1 completed ok. Altmode1: %x ", mode);
    return 0;
}

int QSI_Interface::GetSetPoint(double &setPoint) {
    LogMessage(2, "GetSetPoint started");
    const int result = run(getSetPointCmd, {});
    if (result != 0)
        return result;
    // Signed hundredths: 0xFA, 0x24 is -1500, giving -15.00.
    setPoint = s16(reply()) / 100.0;
    LogMessage(2, "GetSetPoint completed OK. Set point %f", setPoint);
    return 0;
}

int QSI_Interface::SetShutter(bool open) {
    LogMessage(2, "SetShutter started. Shutter Open: %s", tf(open));
    const int result = run(setShutterCmd, {flag(open)});
    if (result == 0)
        LogMessage(2, "SetShutter competed OK.");
    return result;
}

int QSI_Interface::AbortRelays() {
    return simple(abortRelaysCmd, {}, "AbortRelays started.", "AbortRelays completed OK");
}

int QSI_Interface::GetLastExposureTime(double &seconds) {
    LogMessage(2, "GetLastExposureTime started.");
    const int result = run(getLastExposureTimeCmd, {});
    if (result != 0)
        return result;
    // Three bytes of hundredths: 12345 gives 123.45, and 0xFFFFFF gives -1.
    const uint32_t hundredths = u24(reply());
    seconds = hundredths == 0xFFFFFF ? -1.0 : hundredths / 100.0;
    LogMessage(2, "GetLastExposureTime completed. Exp: %f", seconds);
    return 0;
}

// canAbort is written only on success, and no completion line is logged.
int QSI_Interface::CanAbortExposure(bool &canAbort) {
    LogMessage(2, "CanAbortExposure started.");
    const int result = run(canAbortExposureCmd, {});
    if (result == 0)
        canAbort = reply()[0] != 0;
    return result;
}

int QSI_Interface::CanStopExposure(bool &canStop) {
    LogMessage(2, "CanStopExposure started.");
    const int result = run(canStopExposureCmd, {});
    if (result != 0)
        return result;
    canStop = reply()[0] != 0;
    LogMessage(2, "CanStopExposure completed ok. Can stop %s", tf(canStop));
    return 0;
}

int QSI_Interface::GetFilterPosition(int &position) {
    LogMessage(2, "GetFilterPosition started.");
    const int result = run(getFilterPositionCmd, {});
    if (result != 0)
        return result;
    position = reply()[0];
    LogMessage(2, "GetFilterPosition completed OK. Pos %x", position);
    return 0;
}

// Without a filter wheel in CachedDetails, this returns 120000 without sending. A probe sends trim
// 0 and skips the position check. Otherwise the position must be below both NumFilters and the
// number of stored filters: with 8 filters and 5 entries, only 0 to 4 pass. The trim is sent as a
// signed 16-bit value, high byte first.
int QSI_Interface::SetFilterTrim(int position, bool probe) {
    if (!CachedDetails.HasFilter) {
        LogMessage(2, "SetFilterTrim: No filter wheel configured.");
        return 120000;
    }
    int16_t trim = 0;
    if (probe) {
        LogMessage(2, "SetFilterTrim probe started.");
    } else {
        const int filters =
            std::min<int>(CurrentWheel.NumFilters, static_cast<int>(CurrentWheel.Filters.size()));
        if (position < 0 || position + 1 > filters) {
            LogMessage(2, "SetFilterTrim Invalid position : %d", position);
            return 120000;
        }
        trim = CurrentWheel.Filters[static_cast<size_t>(position)].Trim;
        LogMessage(2, trimStartedLine, position, trim);
    }
    std::vector<uint8_t> payload;
    put16(payload, trim);
    const int result = run(setFilterTrimCmd, payload);
    if (result == 0)
        LogMessage(2, "SetFilterTrim completed OK.");
    return result;
}

// True only when the trim command succeeded, so a camera with no filter wheel in CachedDetails,
// which fails before sending, reports false.
bool QSI_Interface::HasFilterTrim() {
    LogMessage(2, "HasFilterTrim started.");
    const int result = SetFilterTrim(0, true);
    if (result != 0)
        LogMessage(2, hasTrimFailedLine, result);
    if (InterfaceLog->IsEnabledAt(2))
        LogMessage(2, "HasFilterTrim completed OK.");
    return result == 0;
}

// Outside a probe, without the extended command it falls back to GetTemperature: the CCD and body
// temperatures become the cold and hot sides, and the PCB temperature is 0. The probe is a single
// bare exchange in timeout mode 1, with no status or length check and no retries, and it decodes
// nothing. The full reply is 9 bytes: state, three signed hundredths, then power in hundredths.
int QSI_Interface::GetTemperatureEx(int &coolerState, double &coldSide, double &hotSide,
                                    uint16_t &coolerPower, double &pcbTemperature, bool probe) {
    if (!probe && !CachedDetails.HasGetTemperatureEx) {
        const int result = GetTemperature(coolerState, coldSide, hotSide, coolerPower);
        if (result == 0)
            pcbTemperature = 0;
        return result;
    }
    LogMessage(2, "GetTemperatureEx started");
    if (probe) {
        InterfaceStatus = exchange(getTemperatureExCmd.code, {}, true, 1);
        LogMessage(2, "GetTemperatureEx Probe returning with status %d", InterfaceStatus);
        return InterfaceStatus;
    }
    const int result = run(getTemperatureExCmd, {});
    if (result != 0)
        return result;
    const uint8_t *p = reply();
    coolerState = p[0];
    coldSide = s16(p + 1) / 100.0;
    hotSide = s16(p + 3) / 100.0;
    pcbTemperature = s16(p + 5) / 100.0;
    coolerPower = static_cast<uint16_t>(u16(p + 7) / 100);
    LogMessage(
        2,
        "GetTemperatureEx completed OK. Cooler power: %d, cold side temp: %f, Hotside temp: %f, PCB Temp: %f",
        coolerPower, coldSide, hotSide, pcbTemperature);
    return 0;
}

// Reset first, so every failure path leaves count at 0.
int QSI_Interface::GetFeatures(uint8_t *buffer, int capacity, int &count) {
    count = 0;
    LogMessage(2, "GetFeatures started.");
    InterfaceStatus = exchange(getFeaturesCode, {}, true, 1);
    // Returns 0 with count 0, so OpenCamera marks the features valid with an empty list;
    // InterfaceStatus takes the purge result.
    if (InterfaceStatus == QSIPacketError::StaleRead) {
        // Older firmware answers with more than its reply holds: empty the queues and go on
        // without features.
        InterfaceStatus = Connection.ActiveTransport->Purge();
        LogMessage(
            2, "GetFeatures - Too much Rx data.  Please upgrade camera firmware to version 6.1.8 or later");
        return 0;
    }
    if (InterfaceStatus != 0) {
        LogMessage(2, "GetFeatures failed. Error Code %x", InterfaceStatus);
        return InterfaceStatus + 290000;
    }
    const int length = ReplyPacket[1];
    const uint8_t *p = reply();
    // Fewer than two bytes leaves no room for a feature plus the status, and a two-byte reply
    // starting with 0xFF is refused as well; both cases return 290000.
    if (length < 2 || (length == 2 && p[0] == 0xFF)) {
        LogMessage(2, "GetFeature failed. Invalid Feature Count %d. Error Code %x", length, InterfaceStatus);
        return 290000;
    }
    // The last payload byte is the status, the same byte judge would read, and everything before
    // it is features.
    InterfaceStatus = p[length - 1];
    if (InterfaceStatus != 0) {
        LogMessage(2, "GetFeature failed. Bad Status Code.  Error Code %x", InterfaceStatus);
        return InterfaceStatus + 290000;
    }
    // Only capacity bytes are copied, with zeros after count; count still reports every feature,
    // even past capacity.
    count = length - 1;
    for (int i = 0; i < capacity; ++i)
        buffer[i] = i < count ? p[i] : 0;
    LogMessage(2, "GetFeatures completed ok. %d features returned", count);
    return 0;
}

int QSI_Interface::SetHSRMode(bool on) {
    LogMessage(2, "SetHSRMode started. : %d", on);
    const int result = run(setHSRModeCmd, {flag(on)});
    if (result == 0)
        LogMessage(2, "SetHSRMode completed OK");
    return result;
}

// Uses the long payload; unlike startExposure, it runs no CheckAutoGain first. The 5-byte reply is
// auto-zero data, laid out as GetAutoZero's.
int QSI_Interface::HSRExposure(ExposureSettings exposure, AutoZeroData &data) {
    LogMessage(2, "HSRExposure started.");
    logExposureFields(exposure, true, true);
    const int result = run(hsrExposureCmd, exposurePayload(exposure, true));
    if (result != 0)
        return result;
    data = autoZeroFrom(reply());
    LogMessage(2, "HSRExposure completed OK");
    return 0;
}

// The address goes out as two bytes, and the reply holds one data byte.
int QSI_Interface::GetEEPROM(uint16_t address, uint8_t &data) {
    LogMessage(2, "GetEEPROM started.");
    std::vector<uint8_t> payload;
    put16(payload, address);
    const int result = run(getEEPROMCmd, payload);
    if (result != 0)
        return result;
    data = reply()[0];
    LogMessage(2, "GetEEPROM1 completed ok. Address: %x, Data: %x ", address, data);
    return 0;
}

// A count outside 1 to 254 returns -1 without sending. The row is built per call with reply size
// count, so judge demands count data bytes before the status. The camera should send 0, 1, 2 and
// so on; firstMismatch is the first index that differs, or -1. For example, 00 01 07 03 gives 2,
// and the call still returns 0.
int QSI_Interface::BurstBlock(int count, uint8_t *bytes, int &firstMismatch) {
    if (count < 1 || count > burstBlockMax)
        return -1;
    LogMessage(2, "BurstBlock started. Count: %d", count);
    const Command command{
        burstBlockCode, count, 0,     0,       0,      true, "BurstBlock failed. Error Code %I32x",
        nullptr,        1,     false, nullptr, nullptr};
    const int result = run(command, {static_cast<uint8_t>(count)});
    if (result != 0)
        return result;
    const uint8_t *p = reply();
    std::copy(p, p + count, bytes);
    firstMismatch = -1;
    for (int i = 0; i < count && firstMismatch < 0; ++i)
        if (p[i] != i)
            firstMismatch = i;
    LogMessage(6, "BurstBlock Data");
    InterfaceLog->HexDump(6, bytes, count, count, 256);
    LogMessage(2, "BurstBlock completed. Status Code %d.", firstMismatch);
    return 0;
}

int QSI_Interface::GetShutterState(uint32_t &state) {
    LogMessage(2, "Get Shutter State started.");
    const int result = run(getShutterStateCmd, {});
    if (result != 0)
        return result;
    state = reply()[0];
    LogMessage(2, "Get Shutter State completed OK, State: %d", state);
    return 0;
}

// Modes 0, 4 and 6 are stored in TriggerMode before sending, even if the send then fails, and
// GetDeviceState uses a nonzero value to resend mode 1. Modes 4 and 6 carry the polarity in their
// low bits, so mode 4 with polarity 1 sends 5; other modes are sent unchanged.
int QSI_Interface::ExtTrigMode(uint8_t mode, uint8_t polarity) {
    LogMessage(2, "ExtTrigMode started. : %d, %d", mode, polarity);
    const bool remembered = mode == 0 || mode == 4 || mode == 6;
    if (remembered)
        TriggerMode = mode;
    const uint8_t sent = (mode == 4 || mode == 6) ? static_cast<uint8_t>(mode | polarity) : mode;
    int result = send(extTrigModeCmd, {sent});
    if (result != 0)
        return result;
    // Checked before judge so the unsupported status returns 340000 rather than 0x80 + 330000.
    if (ReplyPacket[1 + ReplyPacket[1]] == triggerUnsupported) {
        InterfaceStatus = triggerUnsupported;
        LogMessage(2, "Selected trigger mode not supported on this model");
        return 340000;
    }
    result = judge(extTrigModeCmd);
    if (result == 0)
        LogMessage(2, "ExtTrigMode completed OK");
    return result;
}

// ---- AutoZero ----

void QSI_Interface::dumpPixels(const uint16_t *pixels, int count) {
    // Writes sixteen values per line, six characters each, into the log's line buffer and flushes
    // each line at level 6; snprintf is bounded by the room left.
    char *line = InterfaceLog->LineBuffer;
    for (int start = 0; start < count; start += 16) {
        int at = 0;
        for (int i = start; i < std::min(count, start + 16); ++i)
            at += std::snprintf(line + at, sizeof InterfaceLog->LineBuffer - static_cast<size_t>(at), "%5u ",
                                pixels[i]);
        InterfaceLog->WriteBuffer(6);
    }
}

// Sorts the caller's overscan buffer in place; the buffer must hold ZeroPixelCount values. The
// skipped pixels are therefore the lowest AutoZeroSkipStartPixels and the highest
// AutoZeroSkipEndPixels. With 100 pixels and 32 skipped at each end, net is 36, sorted values 32
// to 67 move to the front, and the median averages positions 17 and 18. level is untouched when
// auto zero is off or net is not positive.
void QSI_Interface::AutoZeroAnalyzeOverscan(AutoZeroData data, uint16_t *overscan, uint16_t &level,
                                            int &adjust, double &adjustReal) {
    adjust = 0;
    adjustReal = 0.0;
    if (!AutoZeroEnable) {
        LogMessage(2, "WARNING: AutoZero disabled via user setting.");
        return;
    }
    const int count = data.ZeroPixelCount;
    std::sort(overscan, overscan + count);
    const int net = count - AutoZeroSkipStartPixels - AutoZeroSkipEndPixels;
    if (net <= 0) {
        LogMessage(2, "WARNING: AutoZero net overscan size less than or equal to zero.  AutoZero skipped.");
        return;
    }
    if (AutoZeroSkipStartPixels != 0)
        std::copy(overscan + AutoZeroSkipStartPixels, overscan + AutoZeroSkipStartPixels + net, overscan);

    const int mid = net / 2;
    double medianReal = overscan[mid];
    // For an even count the two middle values are averaged: 382 and 383 give 382.5, which rounds
    // to 383.
    if (net % 2 == 0)
        medianReal = (overscan[mid - 1] + overscan[mid]) / 2.0;
    const int median = static_cast<int>(medianReal + 0.5); // never negative: half rounds up
    int32_t sum = 0;
    for (int i = 0; i < net; ++i)
        sum += overscan[i];
    // The integer mean truncates: a sum of 1001 over 2 pixels gives 500, while meanReal keeps
    // 500.5.
    const int mean = sum / net;
    const double meanReal = static_cast<double>(sum) / net;
    const int chosen = AutoZeroMedianNotMean ? median : mean;
    const double chosenReal = AutoZeroMedianNotMean ? medianReal : meanReal;
    // level reports the chosen value even when a branch below makes no adjustment.
    level = static_cast<uint16_t>(chosen);

    // With 65535 added, AutoZeroAdjustPixels limits every pixel to AutoZeroMaxADU.
    if (chosen > AutoZeroSatThreshold) {
        LogMessage(2, "WARNING: AutoZero median/mean, %d, exceeds saturation threshold.", chosen);
        LogMessage(2, "         CCD is most likely saturated.");
        LogMessage(2, "         Pixels forced to Max ADU.");
        adjust = 65535;
        adjustReal = 65535.0;
    } else if (chosen == 0) {
        LogMessage(2, "WARNING: AutoZero median/mean, %d, is zero.", chosen);
        LogMessage(2, "         CCD is most likely is saturated. ");
        LogMessage(2, "         No Autozero adjustment performed (but pixels still limited to Max ADU).");
    } else {
        // Target minus measured: a target of 400 with a median of 382 raises every pixel by 18.
        adjust = data.ZeroLevel - chosen;
        adjustReal = data.ZeroLevel - chosenReal;
    }

    if (!InterfaceLog->IsEnabledAt(6))
        return;
    LogMessage(6, "AutoZero Data:");
    LogMessage(6, "Target: %d, Median: % d, Mean: %d, Adjust By: %d", data.ZeroLevel, median, mean, adjust);
    LogMessage(6, "AutoZero Float (double) Data:");
    LogMessage(6, "Target: %f, Median: % f, Mean: %f, Adjust By: %f", static_cast<double>(data.ZeroLevel),
               medianReal, meanReal, static_cast<double>(adjust));
    LogMessage(6, "Overscan Pixels values:");
    dumpPixels(overscan, net);
}

// Each pixel plus the adjustment is computed in a wider type. A negative result becomes 0 and
// counts as negative; one above AutoZeroMaxADU becomes that maximum and counts as saturated. For
// example, adjust -50 takes a 30 to 0, and adjust 65535 takes a 100 to 65635 and then, with the
// default maximum, to 64000. Without AutoZeroEnable nothing is added, but the limits still apply.
// Negative dimensions give no pixels.
template <typename Pixel, typename Adjust>
int QSI_Interface::adjustPixels(const uint16_t *source, Pixel *destination, int columns, int rows,
                                Adjust adjust, bool apply, const char *kind) {
    constexpr bool real = std::is_floating_point_v<Pixel>;
    LogMessage(2, "AutoZero adjust pixels (%s) started.", kind);
    if (!AutoZeroEnable)
        LogMessage(2, "WARNING: AutoZero disabled via user setting.");
    apply = apply && AutoZeroEnable;
    // Only the first row, capped at 512 pixels, is dumped before and after adjusting.
    const int firstRow = std::min(columns, 512);
    if (InterfaceLog->IsEnabledAt(6)) {
        LogMessage(6, "First row of un-adjusted image data (up to the first 512 bytes):");
        dumpPixels(source, firstRow);
    }
    // Wide enough that no adjustment a caller passes can overflow before the limits apply.
    using Value = std::conditional_t<real, double, int64_t>;
    const Value maximum = AutoZeroMaxADU;
    int negatives = 0, saturated = 0;
    Value lowest = 65535;
    const size_t total = static_cast<size_t>(std::max(columns, 0)) * static_cast<size_t>(std::max(rows, 0));
    for (size_t i = 0; i < total; ++i) {
        Value v = source[i];
        if (apply)
            v += static_cast<Value>(adjust);
        if (v < 0) {
            v = 0;
            ++negatives;
        }
        // Taken after the zero limit and before the maximum; it starts at 65535, so an image with
        // no pixels logs 65535.
        lowest = std::min(lowest, v);
        if (v > maximum) {
            v = maximum;
            ++saturated;
        }
        destination[i] = static_cast<Pixel>(v);
    }
    // Any negative pixel logs the summary at level 1 instead of 6.
    const int counterLevel = negatives > 0 ? 1 : 6;
    if (negatives > 0 || InterfaceLog->IsEnabledAt(6)) {
        LogMessage(counterLevel, "AutoZero Data:");
        if constexpr (real)
            LogMessage(counterLevel,
                       "NegPixels: %d, Lowest Net Pixel: %f, Pixels Exceeding Sat Threshold : %d", negatives,
                       lowest, saturated);
        else
            LogMessage(counterLevel,
                       "NegPixels: %d, Lowest Net Pixel: %d, Pixels Exceeding Sat Threshold : %d", negatives,
                       static_cast<int>(lowest), saturated);
    }
    if (InterfaceLog->IsEnabledAt(6)) {
        LogMessage(6, "First row of adjusted image data (up to the first 512 bytes):");
        char *line = InterfaceLog->LineBuffer;
        for (int start = 0; start < firstRow; start += 16) {
            int at = 0;
            for (int i = start; i < std::min(firstRow, start + 16); ++i) {
                const size_t room = sizeof InterfaceLog->LineBuffer - static_cast<size_t>(at);
                if constexpr (real)
                    at += std::snprintf(line + at, room, "%7.2f ", destination[i]);
                else
                    at += std::snprintf(line + at, room, "%5u ", static_cast<unsigned>(destination[i]));
            }
            InterfaceLog->WriteBuffer(6);
        }
    }
    LogMessage(2, "AutoZero adjust pixels (%s) complete.", kind);
    return 0;
}

int QSI_Interface::AutoZeroAdjustPixels(const uint16_t *source, uint16_t *destination, int columns, int rows,
                                        int adjust, bool apply) {
    return adjustPixels(source, destination, columns, rows, adjust, apply, "unsigned short");
}

int QSI_Interface::AutoZeroAdjustPixels(const uint16_t *source, double *destination, int columns, int rows,
                                        double adjust, bool apply) {
    return adjustPixels(source, destination, columns, rows, adjust, apply, "double");
}

int QSI_Interface::AutoZeroAdjustPixels(const uint16_t *source, int64_t *destination, int columns, int rows,
                                        int adjust, bool apply) {
    return adjustPixels(source, destination, columns, rows, adjust, apply, "unsigned short");
}

// ---- Pass-through ----

namespace {
const char *readFinished = "QSIRead finished. Error Code: %I32X";
const char *writeFinished = "QSIWrite finished. Error Code: %I32X";
const char *availableFinished = "QSIReadDataAvailable finished. Error Code: %I32X";
const char *pendingFinished = "QSIWriteDataAvailable finished. Error Code: %I32X";
const char *readTimeoutFinished = "QSIReadTimeout finished. Error Code: %I32X";
const char *writeTimeoutFinished = "QSIWriteTimeout finished. Error Code: %I32X";
} // namespace

// The result, or QSINoTransport when no link is active, lands in InterfaceStatus, so a failed
// pass-through call also makes GetDeviceState return early until another call clears it.
template <typename Call>
int QSI_Interface::passThrough(const char *started, const char *finished, Call call) {
    LogMessage(2, "%s", started);
    IHostIO *transport = Connection.ActiveTransport;
    InterfaceStatus = transport != nullptr ? call(*transport) : QSINoTransport;
    LogMessage(2, finished, InterfaceStatus);
    return InterfaceStatus;
}

int QSI_Interface::QSIRead(uint8_t *buffer, int count, int &bytesRead) {
    return passThrough("QSIRead started.", readFinished,
                       [&](IHostIO &io) { return io.Read(buffer, count, bytesRead); });
}

int QSI_Interface::QSIWrite(const uint8_t *buffer, int count, int &bytesWritten) {
    return passThrough("QSIWrite started.", writeFinished,
                       [&](IHostIO &io) { return io.Write(buffer, count, bytesWritten); });
}

// The queue query yields both counts; the write count is dropped here and the read count in
// QSIWriteDataPending.
int QSI_Interface::QSIReadDataAvailable(int &count) {
    return passThrough("QSIReadDataAvailable started.", availableFinished, [&](IHostIO &io) {
        int writeCount = 0;
        return io.GetReadWriteQueueStatus(count, writeCount);
    });
}

int QSI_Interface::QSIWriteDataPending(int &count) {
    return passThrough("QSIWriteDataPending started.", pendingFinished, [&](IHostIO &io) {
        int readCount = 0;
        return io.GetReadWriteQueueStatus(readCount, count);
    });
}

int QSI_Interface::QSIReadTimeout(int milliseconds) {
    return passThrough("QSIReadTimeout started.", readTimeoutFinished,
                       [&](IHostIO &io) { return io.SetStandardReadTimeouts(milliseconds); });
}

int QSI_Interface::QSIWriteTimeout(int milliseconds) {
    return passThrough("QSIWriteTimeout started.", writeTimeoutFinished,
                       [&](IHostIO &io) { return io.SetStandardWriteTimeouts(milliseconds); });
}

// Reads through the packet link's block reader without touching InterfaceStatus; bytesRead is
// zeroed first, so it stays 0 when no link is active.
int QSI_Interface::ReadImage(void *buffer, int count, int &bytesRead) {
    LogMessage(2, "ReadImage started. Bytes to read: %x", count);
    bytesRead = 0;
    IHostIO *transport = Connection.ActiveTransport;
    const int result = transport != nullptr ? PacketLink.ReadBlock(*transport, static_cast<uint8_t *>(buffer),
                                                                   count, bytesRead)
                                            : QSINoTransport;
    LogMessage(2, "ReadImage (block) completed. Error Code: %x", result);
    return result;
}

// Empties what the read queue still holds after the image and reports how many bytes were dropped.
int QSI_Interface::ReadImageTail(int &dropped) {
    dropped = 0;
    IHostIO *transport = Connection.ActiveTransport;
    if (transport == nullptr)
        return QSINoTransport;
    const int result = PacketLink.DrainReadQueue(*transport, &dropped);
    if (dropped > 0)
        LogMessage(2, "ReadImage: %d bytes beyond the image dropped", dropped);
    return result;
}

// Uses the map loaded for the serial at the last successful OpenCamera.
void QSI_Interface::HotPixelRemap(uint16_t *image, int extraBytesPerRow, const DeviceDetails &details,
                                  uint16_t replacement, ExposureSettings exposure) {
    LogMessage(2, "Hot Pixel Remap started.");
    HotPixels.Remap(image, extraBytesPerRow, details, replacement, *InterfaceLog, exposure);
    LogMessage(2, "Hot Pixel Remap complete.");
}

// Gives 255 on failure, which cannot be told apart from a stored 255.
uint8_t QSI_Interface::ReadEepromByte(uint16_t address) {
    uint8_t data = 0;
    return GetEEPROM(address, data) == 0 ? data : 255;
}

// Both buffers need at least 9 bytes: 8 EEPROM bytes each, hardware from address 24 and firmware
// from 32, plus the terminator at index 8, which the loop never writes. The first failed read
// throws and leaves the bytes read so far in place.
int QSI_Interface::GetVersionInfo(char *hardware, char *firmware) {
    LogMessage(2, "GetVersionInfo started.");
    // Terminated first, so a read that throws leaves two texts a caller can print.
    std::memset(hardware, 0, 9);
    std::memset(firmware, 0, 9);
    for (char *text : {hardware, firmware}) {
        const uint16_t first = text == hardware ? 24 : 32;
        for (uint16_t i = 0; i < 8; ++i) {
            uint8_t byte = 0;
            InterfaceStatus = GetEEPROM(static_cast<uint16_t>(first + i), byte);
            if (InterfaceStatus != 0)
                throw QSIException("EEPROM Read Failed", 0x80040416u);
            text[i] = static_cast<char>(byte);
        }
    }
    LogMessage(2, "GetVersionInfo completed. HW %s FW %s", hardware, firmware);
    return 0;
}
