#pragma once
// The command layer of the QSI kit: one object per camera engine. It lists the cameras the host
// can reach, opens one (running the open-time probes), sends every camera command of the QSI
// protocol as one request and one reply packet, decodes the records the replies carry, turns
// automatic gain into a fixed gain per exposure, measures the overscan and adjusts images
// (AutoZero), remaps hot pixels, and passes raw transport calls through.
//
// Results are 32-bit: 0 for success; a packet code of the packet layer (500 to 2400) unchanged or
// plus the command's packet offset; a camera status byte plus the command's status offset; or a
// command's own fixed code. After each command InterfaceStatus holds the unshifted code of the
// last step (0 after success). Outputs are written only on success. A reply whose status is 0 but
// whose payload is shorter than the command's reply fails with 1900 (plus the packet offset)
// rather than being decoded from an earlier reply's bytes. A command or pass-through with no
// open transport returns 250 and sends nothing.
//
// Units: temperatures in degrees Celsius, cooler power in whole percent, exposure durations in
// hundredths of a second (ExposureSettings) and seconds (GetLastExposureTime, CCDSpecs), pixel
// sizes in hundredths of a micrometre (DeviceDetails).
//
// Threads: no locks inside. The engine serialises every call under its process-wide camera lock;
// each call blocks its caller, retry pauses (2.5 s of device time) included.

#include "AdvancedSettings.h"
#include "AutoZeroData.h"
#include "CameraFeatures.h"
#include "DeviceDetails.h"
#include "ExposureSettings.h"
#include "FilterWheel.h"
#include "HostConnection.h"
#include "HotPixelMap.h"
#include "ICameraEeprom.h"
#include "QSILog.h"
#include "QSI_PacketLayer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Code of a command or pass-through issued while no transport is open.
constexpr int QSINoTransport = 250;

class QSI_Interface : public ICameraEeprom {
public:
    explicit QSI_Interface(std::shared_ptr<FtdiLibrary> library = MakeLibFtdiLibrary());
    ~QSI_Interface() override;
    QSI_Interface(const QSI_Interface &) = delete;
    QSI_Interface &operator=(const QSI_Interface &) = delete;

    // Listing and opening.
    // Appends the cameras of the transports `connectionType` admits; 0 or the host's code + 200000.
    int ListDevices(std::vector<CameraID> &cameras, int connectionType);
    // Every transport; `count` = entries in the list.
    int ListDevices(std::vector<CameraID> &cameras, uint32_t &count);
    int CountDevices(); // 0 when listing fails
    // Copies listed camera `index` (compared unsigned); 0, or the listing's code + 230000.
    int GetDeviceInfo(int index, CameraID &camera);
    void PrimeDeviceInfo();
    // Opens the listed camera whose serial is exactly `serial` (200 when none); a failed listing
    // tries it as USB 0x0403:0xEB48. Then as OpenCamera(CameraID).
    int OpenCamera(const std::string &serial);
    // Opens the transport, loads the camera's hot-pixel map, InitCamera (three tries), reads the
    // gain overrides, GetFeatures (trigger cancel when feature 4 is present) and the three probes.
    // Only the transport open and InitCamera can fail the open.
    int OpenCamera(const CameraID &camera);
    int CloseCamera();

    // One line in the interface log at `level`.
    void LogMessage(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

    // Camera commands.
    int GetDeviceDetails(DeviceDetails &details);
    // Refused (state -1, InterfaceStatus returned, nothing sent) while InterfaceStatus is not 0.
    int GetDeviceState(int &cameraState, bool &shutterOpen, bool &filterWheelMoving);
    int StartExposure(ExposureSettings exposure);
    int StartExposureEx(ExposureSettings exposure);
    int ProbeStartExposureEx(bool &implemented);
    int AbortExposure();
    int TransferImage();
    int SetTemperature(bool coolerOn, bool secondFlag, double setPoint);
    int GetTemperature(int &coolerState, double &ccdTemperature, double &bodyTemperature,
                       uint16_t &coolerPower);
    int ActivateRelay(int xPulse, int yPulse); // units of 10 ms; Y is sent as 0 when X is not 0
    int IsRelayDone(bool &done);
    int SetFilterWheel(int position); // zero-based
    int InitCamera();
    int GetAdvDetails(AdvancedSettings &defaults, AdvancedEnabled &enabled, DeviceDetails details);
    int GetAdvDefaultSettings(AdvancedSettings &defaults, DeviceDetails details);
    // Records the settings as the camera's only once it accepted them, then refreshes CurrentSpecs.
    int SendAdvSettings(AdvancedSettings settings);
    // Keeps the request in RequestedAdvSettings and sends automatic gain (2) as high gain (0).
    int SendAdvSettingsDefaultGain(AdvancedSettings &settings);
    // Sends the settings again when the gain this exposure needs differs from the gain last sent.
    int CheckAutoGain(AdvancedSettings settings, ExposureSettings exposure);
    int GetCCDSpecs(CCDSpecs &specs);
    int GetAutoZero(AutoZeroData &data);
    int SetAltMode1(uint8_t mode);
    int GetAltMode1(uint8_t &mode);
    int GetSetPoint(double &setPoint);
    int SetShutter(bool open);
    int AbortRelays();
    int GetLastExposureTime(double &seconds); // -1.0 when the camera reports none
    int CanAbortExposure(bool &canAbort);
    int CanStopExposure(bool &canStop);
    int GetFilterPosition(int &position); // zero-based
    int SetFilterTrim(int position, bool probe);
    bool HasFilterTrim();
    int GetTemperatureEx(int &coolerState, double &coldSide, double &hotSide, uint16_t &coolerPower,
                         double &pcbTemperature, bool probe);
    int GetFeatures(uint8_t *buffer, int capacity, int &count);
    int SetHSRMode(bool on);
    int HSRExposure(ExposureSettings exposure, AutoZeroData &data);
    int GetEEPROM(uint16_t address, uint8_t &data);
    // `bytes` receives `count` bytes (1 to 254); `firstMismatch` the first index i whose byte is
    // not i, or -1. A count out of range returns -1 and sends nothing.
    int BurstBlock(int count, uint8_t *bytes, int &firstMismatch);
    int GetShutterState(uint32_t &state);
    int ExtTrigMode(uint8_t mode, uint8_t polarity);

    // AutoZero. `overscan` holds at least data.ZeroPixelCount pixels and is sorted in place.
    void AutoZeroAnalyzeOverscan(AutoZeroData data, uint16_t *overscan, uint16_t &level, int &adjust,
                                 double &adjustReal);
    // Copies columns x rows pixels, adding the adjustment when `apply` and AutoZeroEnable, each
    // limited to 0 .. AutoZeroMaxADU; 0.
    int AutoZeroAdjustPixels(const uint16_t *source, uint16_t *destination, int columns, int rows, int adjust,
                             bool apply);
    int AutoZeroAdjustPixels(const uint16_t *source, double *destination, int columns, int rows,
                             double adjust, bool apply);
    int AutoZeroAdjustPixels(const uint16_t *source, int64_t *destination, int columns, int rows, int adjust,
                             bool apply);

    // Pass-through to the open transport; the transport's code.
    int QSIRead(uint8_t *buffer, int count, int &bytesRead);
    int QSIWrite(const uint8_t *buffer, int count, int &bytesWritten);
    int QSIReadDataAvailable(int &count);
    int QSIWriteDataPending(int &count);
    int QSIReadTimeout(int milliseconds);
    int QSIWriteTimeout(int milliseconds);
    // Exactly `count` raw bytes (image or overscan after TransferImage, GetAutoZero, HSRExposure);
    // 0 or the packet layer's block code. InterfaceStatus is left as it was.
    int ReadImage(void *buffer, int count, int &bytesRead);
    // The bytes the last ReadImage received, also those before it failed.
    int ImageBytesReceived() const { return PacketLink.blockReceived; }
    // After the last block of an image: reads off what the camera sent beyond it; `dropped` gets
    // the bytes discarded (0 when the image ended where it should).
    int ReadImageTail(int &dropped);
    void HotPixelRemap(uint16_t *image, int extraBytesPerRow, const DeviceDetails &details,
                       uint16_t replacement, ExposureSettings exposure);
    // The byte, or 255 when the camera cannot give it.
    uint8_t ReadEepromByte(uint16_t address) override;
    // Hardware (EEPROM 24..31) and firmware (32..39) texts into arrays of at least 9 characters,
    // both terminated before the first read. Throws QSIException "EEPROM Read Failed"
    // (0x80040416) at the first unreadable byte.
    int GetVersionInfo(char *hardware, char *firmware);

    // Settings read at construction ("SOFTWARE/QSI").
    bool ColorProfiling = false;
    bool TestBayerImage = false;
    bool AutoZeroEnable = true;
    int32_t AutoZeroSatThreshold = 10000;
    int32_t AutoZeroMaxADU = 64000;       // limited to 0 .. 65535
    int32_t AutoZeroSkipStartPixels = 32; // at least 0
    int32_t AutoZeroSkipEndPixels = 32;   // at least 0
    bool AutoZeroMedianNotMean = false;

    HotPixelMap HotPixels;
    std::unique_ptr<QSILog> InterfaceLog;
    CCDSpecs CurrentSpecs;
    AdvancedSettings SentAdvSettings; // what the camera last accepted
    int32_t InterfaceStatus = 0;
    // The last command's exchange failed because the transport's waits were cut (an abort or a
    // close on the host's side), not because of the camera.
    bool LastExchangeCut = false;
    HostConnection Connection;
    QSI_PacketLayer PacketLink;
    uint8_t RequestPacket[QSI_PacketLayer::PacketBufferSize] = {};
    uint8_t ReplyPacket[QSI_PacketLayer::PacketBufferSize] = {};
    DeviceDetails CachedDetails; // every flag false and every number 0 before the first details
    AdvancedSettings RequestedAdvSettings;
    FilterWheel CurrentWheel;
    bool HighGainOverride = false;
    bool LowGainOverride = false;
    double HighGainEADU = 0;
    double LowGainEADU = 0;
    bool TemperatureExProbed = false;
    bool StartExposureExProbed = false;
    bool FilterTrimProbed = false;
    bool FeaturesValid = false;
    CameraFeatures CamFeatures;
    uint8_t TriggerMode = 0; // last of the modes 0, 4 and 6 sent

    // How one command travels: the parts of the command table its common steps need.
    struct Command {
        uint8_t code;
        int replyBytes;   // payload bytes before the status byte
        int statusOffset; // added to a non-zero status byte
        int packetOffset; // added to a packet code (and to 1900 for a short reply)
        int timeoutMode;  // 0 standard, 1 short, 2 extended
        bool drain;
        const char *failed;       // packet failures, short replies; status failures unless below
        const char *statusFailed; // status failures when worded otherwise
        int tries;                // exchanges before a packet failure is returned
        bool pause;               // 2.5 s of device time after each failed try
        const char *retryLine;    // after each failed try: code, tries left
        const char *finalLine;    // all tries failed: code
    };

private:
    // Fills RequestPacket and exchanges it once; the packet code (QSINoTransport without one).
    int exchange(uint8_t code, const std::vector<uint8_t> &payload, bool drain, int timeoutMode);
    // Exchanges with the command's tries; 0, or the packet failure's result.
    int send(const Command &command, const std::vector<uint8_t> &payload);
    // The status byte and length of the reply received; 0, or the failure's result.
    int judge(const Command &command);
    // The common steps: send, then judge; 0 leaves the payload at ReplyPacket + 2.
    int run(const Command &command, const std::vector<uint8_t> &payload);
    const uint8_t *reply() const { return ReplyPacket + 2; }
    // A command with no reply fields: started line, run, completion line.
    int simple(const Command &command, const std::vector<uint8_t> &payload, const char *started,
               const char *completed);
    int startExposure(const ExposureSettings &exposure, bool longForm);
    void logExposureFields(const ExposureSettings &exposure, bool longForm, bool hsr);
    void readSettings();
    void readGainOverrides(const std::string &serial);
    template <typename Pixel, typename Adjust>
    int adjustPixels(const uint16_t *source, Pixel *destination, int columns, int rows, Adjust adjust,
                     bool apply, const char *kind);
    template <typename Call> int passThrough(const char *started, const char *finished, Call call);
    void dumpPixels(const uint16_t *pixels, int count);
};
