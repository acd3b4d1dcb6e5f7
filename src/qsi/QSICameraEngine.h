#pragma once
// The camera object of the QSI kit, behind QSICameraAPI: connects a camera by role and serial,
// reports its state and capabilities, runs its cooler, exposes and reads out with AutoZero and
// hot-pixel correction, drives its filter wheel and keeps the per-role settings.
//
// Results: every operation returns a 32-bit code, 0 for success, else one of the kit's codes
// below or a command-layer code passed on unchanged. A failure sets the last-error fields and,
// while StructuredExceptions is on (the default), throws std::runtime_error "0x%x:" + text
// instead of returning. Out-arguments are written only on success.
//
// Units: temperatures in degrees Celsius, durations in seconds, pixel sizes in micrometres,
// subframe and sizes in binned pixels, guide pulses in milliseconds.
//
// Threads: one engine may be called from several threads (the bridge polls temperature and wheel
// while a frame is read). Every exchange with the camera runs under QSICameraLock, one command at
// a time, except that an image stream is read under one hold from the command that starts it to
// its last overscan pixel, so no other command can take the stream's bytes. The engine's own
// fields sit behind a lock of its own, which is never held across a camera command or while
// waiting for QSICameraLock. The image buffer is freed only when no readout or copy uses it.

#include "AdvancedSettings.h"
#include "AutoZeroData.h"
#include "DeviceDetails.h"
#include "ExposureSettings.h"
#include "FilterWheel.h"
#include "HotPixelMap.h"
#include "QSI_Interface.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <vector>

// The kit's own result codes.
namespace QSICode {
constexpr int OK = 0;
constexpr int NotSupported = static_cast<int>(0x80040400u);
constexpr int Unrecoverable = static_cast<int>(0x80040401u);
constexpr int NoFilter = static_cast<int>(0x80040402u);
constexpr int NoMemory = static_cast<int>(0x80040403u);
constexpr int BadRowSize = static_cast<int>(0x80040404u);
constexpr int BadColumnSize = static_cast<int>(0x80040405u);
constexpr int InvalidBinningMode = static_cast<int>(0x80040406u);
constexpr int AsymBinningNotSupported = static_cast<int>(0x80040407u);
constexpr int BadExposure = static_cast<int>(0x80040408u);
constexpr int BadBinSize = static_cast<int>(0x80040409u);
constexpr int NoExposure = static_cast<int>(0x8004040au);
constexpr int BadRelayStatus = static_cast<int>(0x8004040bu);
constexpr int BadAbortRelays = static_cast<int>(0x8004040cu);
constexpr int RelayError = static_cast<int>(0x8004040du);
constexpr int InvalidImageParameter = static_cast<int>(0x8004040eu);
constexpr int NoImageAvailable = static_cast<int>(0x8004040fu);
constexpr int NotConnected = static_cast<int>(0x80040410u);
constexpr int InvalidFilterNumber = static_cast<int>(0x80040411u);
constexpr int Recoverable = static_cast<int>(0x80040412u);
constexpr int Connected = static_cast<int>(0x80040413u);
constexpr int InvalidTemperature = static_cast<int>(0x80040414u);
constexpr int TriggerTimeout = static_cast<int>(0x80040415u);
constexpr int EepromReadError = static_cast<int>(0x80040416u);

// The code's text ("not connected", "OK", "unspecified error" for any code not listed).
const char *Text(int64_t code);
} // namespace QSICode

class QSICameraEngine {
public:
    explicit QSICameraEngine(std::shared_ptr<FtdiLibrary> library = MakeLibFtdiLibrary());
    // Closes a connected camera (under the camera lock) and frees the image buffer.
    ~QSICameraEngine();
    QSICameraEngine(const QSICameraEngine &) = delete;
    QSICameraEngine &operator=(const QSICameraEngine &) = delete;

    // Failure report.
    int get_LastError(std::string &text);
    int put_StructuredExceptions(bool on);

    // Connection, roles and selection.
    int put_Connected(bool connect);
    int put_ConnectedNoSetup(bool connect);
    int get_Connected(bool &connected);
    int get_IsMainCamera(bool &isMain);
    int put_IsMainCamera(bool isMain);
    int put_SelectCamera(std::string serial);
    int get_SelectCamera(std::string &serial);
    int get_SelectedCamera(std::string &serial);
    int put_SelectedCamera(std::string serial);
    // Tables of 128 entries: the first `count` cameras, then empty texts.
    int get_AvailableCameras(std::vector<std::string> &serials, std::vector<std::string> &descriptions,
                             int &count);
    int get_DeviceList(std::vector<std::string> &serials, int &count);
    int get_DeviceCount(short &count);
    int get_FilterWheelConnected(bool &connected);
    int put_FilterWheelConnected(bool connect);

    // State, capabilities, cooling.
    int get_CameraState(int &state);
    int get_CanAbortExposure(bool &can);
    int get_CanStopExposure(bool &can);
    int get_CanAsymmetricBin(bool &can);
    int get_CanPulseGuide(bool &can);
    int get_CanSetCCDTemperature(bool &can);
    int get_HasShutter(bool &has);
    int get_CanGetCoolerPower(bool &can);
    int get_Description(std::string &text);
    int get_ElectronsPerADU(double &value);
    int get_FullWellCapacity(double &value);
    int get_ImageArraySize(int &width, int &height, int &bytesPerPixel);
    int get_CCDTemperature(double &celsius);
    int get_HeatSinkTemperature(double &celsius);
    int get_CoolerOn(bool &on);
    int put_CoolerOn(bool on);
    int get_CoolerPower(double &percent);
    int get_SetCCDTemperature(double &celsius);
    int put_SetCCDTemperature(double celsius);

    // Geometry and exposure.
    int get_BinX(short &bin);
    int put_BinX(short bin);
    int get_BinY(short &bin);
    int put_BinY(short bin);
    int get_StartX(int64_t &x);
    int put_StartX(int64_t x);
    int get_StartY(int64_t &y);
    int put_StartY(int64_t y);
    int get_NumX(int64_t &width);
    int put_NumX(int64_t width);
    int get_NumY(int64_t &height);
    int put_NumY(int64_t height);
    int get_CameraXSize(int64_t &columns);
    int get_CameraYSize(int64_t &rows);
    int get_MaxBinX(short &bin);
    int get_MaxBinY(short &bin);
    int get_PixelSizeX(double &micrometres);
    int get_PixelSizeY(double &micrometres);
    int get_MaxADU(int64_t &adu);
    int StartExposure(double seconds, bool light);
    int AbortExposure();
    int StopExposure();

    // Readout. The buffers hold get_ImageArraySize's width x height pixels.
    int get_ImageReady(bool &ready);
    int get_ImageArray(uint16_t *pixels);
    int get_ImageArray(double *pixels);

    // Guiding and the last exposure.
    int PulseGuide(uint32_t direction, int64_t milliseconds);
    int get_IsPulseGuiding(bool &guiding);
    int get_LastExposureDuration(double &seconds);
    int get_LastExposureStartTime(std::string &utc);

    // Advanced settings of the role.
    int get_SoundEnabled(bool &on);
    int put_SoundEnabled(bool on);
    int get_LEDEnabled(bool &on);
    int put_LEDEnabled(bool on);
    int get_FanMode(int &mode);
    int put_FanMode(int mode);
    int get_OptimizeReadoutSpeed(int &on);
    int put_OptimizeReadoutSpeed(int on);
    int get_CameraGain(int &gain);
    int put_CameraGain(int gain);
    int get_AntiBlooming(int &index);
    int put_AntiBlooming(int index);
    int get_ShutterPriority(int &index);
    int put_ShutterPriority(int index);
    int get_PreExposureFlush(int &index);
    int put_PreExposureFlush(int index);
    int get_LegacyFlushSetting(int &value);
    int put_LegacyFlushSetting(int value);
    int get_LegacyShutterSetting(int &value);
    int put_LegacyShutterSetting(int value);

    // Filter wheel and its stored definitions (positions from 0).
    int get_FilterCount(int &count);
    int get_Names(std::vector<std::string> &names);
    int put_Names(std::vector<std::string> names);
    int get_Position(short &position);
    int put_Position(short position);
    int get_FocusOffset(std::vector<int64_t> &offsets);
    int put_FocusOffset(std::vector<int64_t> offsets);
    int get_Filters(std::vector<Filter> &filters);
    int put_Filters(std::vector<Filter> filters);
    int get_HasFilterWheelTrim(bool &has);
    int get_FilterWheelNames(std::vector<std::string> &names);
    int get_FilterWheelName(std::string &name);
    int put_FilterWheelName(std::string name);
    int NewFilterWheel(std::string name);
    int DeleteFilterWheel(std::string name);

    // Identity, capabilities, mode byte.
    int get_DriverInfo(std::string &text);
    int get_ModelNumber(std::string &text);
    int get_ModelName(std::string &text);
    int get_SerialNumber(std::string &text);
    int get_HasFilterWheel(bool &has);
    int get_PowerOfTwoBinning(bool &on);
    int get_CanSetGain(bool &can);
    int get_MinExposureTime(double &seconds);
    int get_MaxExposureTime(double &seconds);
    int put_AltMode1Bit0(bool on);
    int get_AltMode1Bit0(bool &on);
    int get_ManualShutterMode(bool &on);
    int put_ManualShutterMode(bool on);
    int put_ManualShutterOpen(bool open);
    int put_AltMode1Bit2(bool on);

    // Raw transport and hot-pixel map.
    int QSIRead(uint8_t *buffer, int count, int &bytesRead);
    int QSIWrite(const uint8_t *buffer, int count, int &bytesWritten);
    int QSIReadDataAvailable(int &count);
    int QSIWriteDataPending(int &count);
    int QSIReadTimeout(int milliseconds);
    int QSIWriteTimeout(int milliseconds);
    int put_EnableHotPixelMapping(bool on);
    int get_EnableHotPixelMapping(bool &on);
    int put_HotPixelMap(std::vector<HotPixel> pixels);
    int get_HotPixelMap(std::vector<HotPixel> &pixels);

    // High-speed readout, flush, triggers, auxiliary readings.
    int get_AutoZeroOverscanLevel(uint16_t &level);
    int get_PCBTemperature(double &celsius);
    int StartHSRExposure(double seconds, uint16_t *pixels);
    int put_HSRMode(bool on);
    int Flush();
    int EnableTriggerMode(int mode, int polarity);
    int TerminatePendingTrigger();
    int CancelTriggerMode();
    int get_ShutterState(int &state);

    static constexpr int ListingSize = 128;
    static constexpr size_t OverscanCapacity = 8192;
    // Largest block one transport read asks for.
    static constexpr int64_t MaxBlockBytes = int64_t{1} << 30;

private:
    struct Failure {
        std::string text;
        int code = 0;
    };
    enum class Opening { Full, OpenOnly };

    // The failure report: fields, then a throw or the code.
    int fail(const std::string &text, int code);
    int fail(const Failure &failure) { return fail(failure.text, failure.code); }
    // 0, or the failure of the check.
    int checkConnected(const char *text = "Not Connected");
    int checkPending();
    int checkConnectedAndPending();

    // One command-layer call under the camera lock; its result also goes to PendingResult.
    template <typename Call> int command(Call call);
    // The same without storing the result.
    template <typename Call> int exchange(Call call);
    // Connected with no failure pending, then one exchange; a failed exchange fails with the text.
    template <typename Call> int ask(const char *failedText, Call call);

    int connect(Opening opening);
    Failure connectSteps(Opening opening);
    int disconnect();
    void closeAndRelease();
    // Connected and fitted with a wheel, or the failure that says which is missing.
    int checkWheel(const char *notConnectedText = "Not Connected",
                   const char *noWheelText = "No Filter Wheel");

    // Subframe, binning and duration checks of a start (text and code of the first that fails).
    bool validate(double seconds, bool hsr, Failure &failure);
    // The exposure record of a start that passed the checks, with the image size and duration
    // it records; then, once the camera took it, the start's bookkeeping (field lock held).
    ExposureSettings prepareStart(double seconds, bool openShutter, bool extended);
    void markStarted(const ExposureSettings &exposure);
    struct Temperatures {
        int coolerState = 0;
        double ccd = 0, body = 0;
        uint16_t power = 0;
    };
    int readTemperatures(Temperatures &t, const char *failedText);
    // One figure of the cooler's reading, after the connected and nothing-pending checks.
    template <typename Out, typename Pick> int coolerReading(Out &out, const char *failedText, Pick pick);
    static void splitDuration(double seconds, bool extended, ExposureSettings &exposure);

    // Readout; called with the camera lock held. False and the failure when it failed.
    bool readout(bool withCommand, Failure &failure);
    // AutoZero data (refreshed when `fetch`) and the overscan analysis; camera lock held.
    int AutoZeroFetch(bool fetch);
    // Copies the image in the buffer to the caller with the AutoZero adjustment.
    template <typename Pixel> int copyImage(Pixel *pixels);

    // Advanced settings: the role's record reloaded from the settings file.
    void reloadSettings();
    template <typename Value> int getSetting(Value &out, Value AdvancedSettings::*member);
    // A figure of the current sensor specs, once connected (and, if asked, with no failure pending).
    template <typename Out, typename Field> int readSpec(Out &out, Field CCDSpecs::*member, bool pendingToo);
    int putSetting(bool AdvancedEnabled::*offered, const std::function<void(AdvancedSettings &)> &change);

    int alterMode(uint8_t bit, bool on);
    int readModeBit(uint8_t bit, bool &on);
    int triggerMode(uint8_t mode, uint8_t polarity, const char *failedText, bool notSupported);
    int rawCall(const char *failedText, const std::function<int(QSI_Interface &)> &call);
    static bool storableName(const std::string &name);
    int invalidName();
    void saveCurrentWheel();

    // Touched only under QSICameraLock.
    QSI_Interface qsi_;
    uint16_t overscan_[OverscanCapacity] = {};

    // Guarded by fields_.
    mutable std::mutex fields_;
    std::condition_variable bufferFree_;
    DeviceDetails details_;
    ExposureSettings exposure_;
    ExposureSettings started_; // the exposure the image in the buffer belongs to
    AdvancedSettings currentAdv_;
    AdvancedSettings defaultAdv_;
    AutoZeroData autoZero_;
    AdvancedEnabled advEnabled_;
    std::unique_ptr<uint16_t[]> imageBuffer_;
    int64_t imagePixels_ = 0;
    int bufferUsers_ = 0;
    int64_t pixelsTransferred_ = 0;
    int32_t pendingResult_ = 0;
    int64_t maxPixelsPerBlock_ = 32640;
    std::string selectedSerial_;
    std::string hardwareVersion_;
    std::string firmwareVersion_;
    bool isMainCamera_ = true;
    bool isConnected_ = false;
    timeval exposureStart_{};
    bool exposureTaken_ = false;
    int32_t imageColumns_ = 0;
    int32_t imageRows_ = 0;
    bool readoutPending_ = false;
    std::string lastErrorText_ = "No Error";
    uint32_t lastErrorCode_ = 0;
    std::string lastErrorCodeText_;
    bool structuredExceptions_ = true;
    uint16_t overscanLevel_ = 0;
    double autoZeroAdjustReal_ = 0.0;
    int autoZeroAdjust_ = 0;
    bool imageInBuffer_ = false;
    double lastExposureDuration_ = 0.0;
};
