/*
 * Wraps one heap-allocated engine, built from the FTDI library that is passed in, or from a new
 * LibFtdiLibrary made by MakeLibFtdiLibrary when none is given. The engine pointer is set in the
 * only constructor, and the class can be neither copied nor moved, so it is never null while the
 * object lives and each forwarder dereferences it without a check. The output parameters are
 * references whose types must match the engine's exactly, so callers declare variables of those
 * widths.
 */
#pragma once
// The QSI kit's public camera object, the only way into the kit: it owns one QSICameraEngine and
// forwards every operation to the engine operation of the same name, returning its result
// unchanged. Texts and lists are handed to the engine as copies of its own; exceptions the
// engine throws (std::runtime_error of the failure report) pass through. No Qt, no checks, no
// lock and no state of its own; the engine's threads rules apply.

#include "QSICameraEngine.h"

#include <memory>
#include <string>
#include <vector>

// The default argument is evaluated at each construction, so two APIs made without an argument get
// separate library objects, each with its own channel table and last listing. Destroying the API
// destroys its engine too, since the engine is held by a unique_ptr and never handed out.
class QSICameraAPI {
public:
    // The FTDI library reaches the cameras; tests pass an emulator.
    explicit QSICameraAPI(std::shared_ptr<FtdiLibrary> library = MakeLibFtdiLibrary())
        : engine_(std::make_unique<QSICameraEngine>(std::move(library))) {}
    // Deleting the copy operations also suppresses the implicit move operations, so no moved-from
    // instance with a null engine can exist.
    QSICameraAPI(const QSICameraAPI &) = delete;
    QSICameraAPI &operator=(const QSICameraAPI &) = delete;

    // None of the methods is const, the getters included, so a const QSICameraAPI can call none of
    // them.
    int get_LastError(std::string &text) { return engine_->get_LastError(text); }
    int put_StructuredExceptions(bool on) { return engine_->put_StructuredExceptions(on); }
    int put_Connected(bool connect) { return engine_->put_Connected(connect); }
    int put_ConnectedNoSetup(bool connect) { return engine_->put_ConnectedNoSetup(connect); }
    int get_Connected(bool &connected) { return engine_->get_Connected(connected); }
    int get_IsMainCamera(bool &isMain) { return engine_->get_IsMainCamera(isMain); }
    int put_IsMainCamera(bool isMain) { return engine_->put_IsMainCamera(isMain); }
    // put_SelectCamera and put_SelectedCamera, and their getters, reach separate engine
    // operations; this layer does not relate them to each other.
    int put_SelectCamera(const std::string &serial) { return engine_->put_SelectCamera(serial); }
    int get_SelectCamera(std::string &serial) { return engine_->get_SelectCamera(serial); }
    int get_SelectedCamera(std::string &serial) { return engine_->get_SelectedCamera(serial); }
    int put_SelectedCamera(const std::string &serial) { return engine_->put_SelectedCamera(serial); }
    // The engine fills both lists and the count; nothing here checks that the list sizes agree
    // with count.
    int get_AvailableCameras(std::vector<std::string> &serials, std::vector<std::string> &descriptions,
                             int &count) {
        return engine_->get_AvailableCameras(serials, descriptions, count);
    }
    int get_DeviceList(std::vector<std::string> &serials, int &count) {
        return engine_->get_DeviceList(serials, count);
    }
    // get_DeviceCount reports through a short while get_DeviceList counts through an int, so the
    // two need variables of different types.
    int get_DeviceCount(short &count) { return engine_->get_DeviceCount(count); }
    int get_FilterWheelConnected(bool &connected) { return engine_->get_FilterWheelConnected(connected); }
    int put_FilterWheelConnected(bool connect) { return engine_->put_FilterWheelConnected(connect); }
    int get_CameraState(int &state) { return engine_->get_CameraState(state); }
    int get_CanAbortExposure(bool &can) { return engine_->get_CanAbortExposure(can); }
    int get_CanStopExposure(bool &can) { return engine_->get_CanStopExposure(can); }
    int get_CanAsymmetricBin(bool &can) { return engine_->get_CanAsymmetricBin(can); }
    int get_CanPulseGuide(bool &can) { return engine_->get_CanPulseGuide(can); }
    int get_CanSetCCDTemperature(bool &can) { return engine_->get_CanSetCCDTemperature(can); }
    int get_HasShutter(bool &has) { return engine_->get_HasShutter(has); }
    int get_CanGetCoolerPower(bool &can) { return engine_->get_CanGetCoolerPower(can); }
    int get_Description(std::string &text) { return engine_->get_Description(text); }
    int get_ElectronsPerADU(double &value) { return engine_->get_ElectronsPerADU(value); }
    int get_FullWellCapacity(double &value) { return engine_->get_FullWellCapacity(value); }
    int get_ImageArraySize(int &width, int &height, int &bytesPerPixel) {
        return engine_->get_ImageArraySize(width, height, bytesPerPixel);
    }
    int get_CCDTemperature(double &celsius) { return engine_->get_CCDTemperature(celsius); }
    int get_HeatSinkTemperature(double &celsius) { return engine_->get_HeatSinkTemperature(celsius); }
    int get_CoolerOn(bool &on) { return engine_->get_CoolerOn(on); }
    int put_CoolerOn(bool on) { return engine_->put_CoolerOn(on); }
    int get_CoolerPower(double &percent) { return engine_->get_CoolerPower(percent); }
    int get_SetCCDTemperature(double &celsius) { return engine_->get_SetCCDTemperature(celsius); }
    int put_SetCCDTemperature(double celsius) { return engine_->put_SetCCDTemperature(celsius); }
    // Binning uses short, while the sub-frame origin and size use int64_t; passing an int variable
    // to any of these references fails to compile rather than converting.
    int get_BinX(short &bin) { return engine_->get_BinX(bin); }
    int put_BinX(short bin) { return engine_->put_BinX(bin); }
    int get_BinY(short &bin) { return engine_->get_BinY(bin); }
    int put_BinY(short bin) { return engine_->put_BinY(bin); }
    int get_StartX(int64_t &x) { return engine_->get_StartX(x); }
    int put_StartX(int64_t x) { return engine_->put_StartX(x); }
    int get_StartY(int64_t &y) { return engine_->get_StartY(y); }
    int put_StartY(int64_t y) { return engine_->put_StartY(y); }
    int get_NumX(int64_t &width) { return engine_->get_NumX(width); }
    int put_NumX(int64_t width) { return engine_->put_NumX(width); }
    int get_NumY(int64_t &height) { return engine_->get_NumY(height); }
    int put_NumY(int64_t height) { return engine_->put_NumY(height); }
    int get_CameraXSize(int64_t &columns) { return engine_->get_CameraXSize(columns); }
    int get_CameraYSize(int64_t &rows) { return engine_->get_CameraYSize(rows); }
    int get_MaxBinX(short &bin) { return engine_->get_MaxBinX(bin); }
    int get_MaxBinY(short &bin) { return engine_->get_MaxBinY(bin); }
    int get_PixelSizeX(double &micrometres) { return engine_->get_PixelSizeX(micrometres); }
    int get_PixelSizeY(double &micrometres) { return engine_->get_PixelSizeY(micrometres); }
    int get_MaxADU(int64_t &adu) { return engine_->get_MaxADU(adu); }
    // The duration and the light flag are passed by value to the engine.
    int StartExposure(double seconds, bool light) { return engine_->StartExposure(seconds, light); }
    int AbortExposure() { return engine_->AbortExposure(); }
    int StopExposure() { return engine_->StopExposure(); }
    int get_ImageReady(bool &ready) { return engine_->get_ImageReady(ready); }
    // The two get_ImageArray overloads are chosen by pointer type, so a bare nullptr argument
    // matches both and does not compile. Neither overload takes a length, so the buffer's size is
    // a matter between the engine and the caller.
    int get_ImageArray(uint16_t *pixels) { return engine_->get_ImageArray(pixels); }
    int get_ImageArray(double *pixels) { return engine_->get_ImageArray(pixels); }
    // The direction is passed as uint32_t and the duration as int64_t, with no narrowing on the
    // way.
    int PulseGuide(uint32_t direction, int64_t milliseconds) {
        return engine_->PulseGuide(direction, milliseconds);
    }
    int get_IsPulseGuiding(bool &guiding) { return engine_->get_IsPulseGuiding(guiding); }
    int get_LastExposureDuration(double &seconds) { return engine_->get_LastExposureDuration(seconds); }
    int get_LastExposureStartTime(std::string &utc) { return engine_->get_LastExposureStartTime(utc); }
    int get_SoundEnabled(bool &on) { return engine_->get_SoundEnabled(on); }
    int put_SoundEnabled(bool on) { return engine_->put_SoundEnabled(on); }
    int get_LEDEnabled(bool &on) { return engine_->get_LEDEnabled(on); }
    int put_LEDEnabled(bool on) { return engine_->put_LEDEnabled(on); }
    int get_FanMode(int &mode) { return engine_->get_FanMode(mode); }
    int put_FanMode(int mode) { return engine_->put_FanMode(mode); }
    int get_OptimizeReadoutSpeed(int &on) { return engine_->get_OptimizeReadoutSpeed(on); }
    int put_OptimizeReadoutSpeed(int on) { return engine_->put_OptimizeReadoutSpeed(on); }
    int get_CameraGain(int &gain) { return engine_->get_CameraGain(gain); }
    int put_CameraGain(int gain) { return engine_->put_CameraGain(gain); }
    int get_AntiBlooming(int &index) { return engine_->get_AntiBlooming(index); }
    int put_AntiBlooming(int index) { return engine_->put_AntiBlooming(index); }
    int get_ShutterPriority(int &index) { return engine_->get_ShutterPriority(index); }
    int put_ShutterPriority(int index) { return engine_->put_ShutterPriority(index); }
    int get_PreExposureFlush(int &index) { return engine_->get_PreExposureFlush(index); }
    int put_PreExposureFlush(int index) { return engine_->put_PreExposureFlush(index); }
    int get_LegacyFlushSetting(int &value) { return engine_->get_LegacyFlushSetting(value); }
    int put_LegacyFlushSetting(int value) { return engine_->put_LegacyFlushSetting(value); }
    int get_LegacyShutterSetting(int &value) { return engine_->get_LegacyShutterSetting(value); }
    int put_LegacyShutterSetting(int value) { return engine_->put_LegacyShutterSetting(value); }
    // Filter names, focus offsets and Filter records travel as whole vectors, taken by const
    // reference on the way in and filled through a reference on the way out.
    int get_FilterCount(int &count) { return engine_->get_FilterCount(count); }
    int get_Names(std::vector<std::string> &names) { return engine_->get_Names(names); }
    int put_Names(const std::vector<std::string> &names) { return engine_->put_Names(names); }
    int get_Position(short &position) { return engine_->get_Position(position); }
    int put_Position(short position) { return engine_->put_Position(position); }
    int get_FocusOffset(std::vector<int64_t> &offsets) { return engine_->get_FocusOffset(offsets); }
    int put_FocusOffset(const std::vector<int64_t> &offsets) { return engine_->put_FocusOffset(offsets); }
    int get_Filters(std::vector<Filter> &filters) { return engine_->get_Filters(filters); }
    int put_Filters(const std::vector<Filter> &filters) { return engine_->put_Filters(filters); }
    // Filter-wheel names are plain strings; creating, deleting and choosing a wheel by name are
    // separate engine operations.
    int get_HasFilterWheelTrim(bool &has) { return engine_->get_HasFilterWheelTrim(has); }
    int get_FilterWheelNames(std::vector<std::string> &names) { return engine_->get_FilterWheelNames(names); }
    int get_FilterWheelName(std::string &name) { return engine_->get_FilterWheelName(name); }
    int put_FilterWheelName(const std::string &name) { return engine_->put_FilterWheelName(name); }
    int NewFilterWheel(const std::string &name) { return engine_->NewFilterWheel(name); }
    int DeleteFilterWheel(const std::string &name) { return engine_->DeleteFilterWheel(name); }
    int get_DriverInfo(std::string &text) { return engine_->get_DriverInfo(text); }
    int get_ModelNumber(std::string &text) { return engine_->get_ModelNumber(text); }
    int get_ModelName(std::string &text) { return engine_->get_ModelName(text); }
    int get_SerialNumber(std::string &text) { return engine_->get_SerialNumber(text); }
    int get_HasFilterWheel(bool &has) { return engine_->get_HasFilterWheel(has); }
    int get_PowerOfTwoBinning(bool &on) { return engine_->get_PowerOfTwoBinning(on); }
    int get_CanSetGain(bool &can) { return engine_->get_CanSetGain(can); }
    int get_MinExposureTime(double &seconds) { return engine_->get_MinExposureTime(seconds); }
    int get_MaxExposureTime(double &seconds) { return engine_->get_MaxExposureTime(seconds); }
    int put_AltMode1Bit0(bool on) { return engine_->put_AltMode1Bit0(on); }
    int get_AltMode1Bit0(bool &on) { return engine_->get_AltMode1Bit0(on); }
    int get_ManualShutterMode(bool &on) { return engine_->get_ManualShutterMode(on); }
    int put_ManualShutterMode(bool on) { return engine_->put_ManualShutterMode(on); }
    int put_ManualShutterOpen(bool open) { return engine_->put_ManualShutterOpen(open); }
    int put_AltMode1Bit2(bool on) { return engine_->put_AltMode1Bit2(on); }
    // Raw byte exchange: the caller's buffer and count reach the engine as given, and the number
    // of bytes moved comes back through the int reference. No length beyond count is known at this
    // layer.
    int QSIRead(uint8_t *buffer, int count, int &bytesRead) {
        return engine_->QSIRead(buffer, count, bytesRead);
    }
    int QSIWrite(const uint8_t *buffer, int count, int &bytesWritten) {
        return engine_->QSIWrite(buffer, count, bytesWritten);
    }
    int QSIReadDataAvailable(int &count) { return engine_->QSIReadDataAvailable(count); }
    int QSIWriteDataPending(int &count) { return engine_->QSIWriteDataPending(count); }
    // Each takes one int, forwarded as it is.
    int QSIReadTimeout(int milliseconds) { return engine_->QSIReadTimeout(milliseconds); }
    int QSIWriteTimeout(int milliseconds) { return engine_->QSIWriteTimeout(milliseconds); }
    int put_EnableHotPixelMapping(bool on) { return engine_->put_EnableHotPixelMapping(on); }
    int get_EnableHotPixelMapping(bool &on) { return engine_->get_EnableHotPixelMapping(on); }
    // The HotPixel positions are unbinned sensor coordinates, as the HotPixelMap header declares
    // them.
    int put_HotPixelMap(const std::vector<HotPixel> &pixels) { return engine_->put_HotPixelMap(pixels); }
    int get_HotPixelMap(std::vector<HotPixel> &pixels) { return engine_->get_HotPixelMap(pixels); }
    int get_AutoZeroOverscanLevel(uint16_t &level) { return engine_->get_AutoZeroOverscanLevel(level); }
    int get_PCBTemperature(double &celsius) { return engine_->get_PCBTemperature(celsius); }
    // Like get_ImageArray, StartHSRExposure takes a pixel buffer without a length.
    int StartHSRExposure(double seconds, uint16_t *pixels) {
        return engine_->StartHSRExposure(seconds, pixels);
    }
    int put_HSRMode(bool on) { return engine_->put_HSRMode(on); }
    int Flush() { return engine_->Flush(); }
    // Mode and polarity are passed through as plain ints; what their values select is up to the
    // engine.
    int EnableTriggerMode(int mode, int polarity) { return engine_->EnableTriggerMode(mode, polarity); }
    int TerminatePendingTrigger() { return engine_->TerminatePendingTrigger(); }
    int CancelTriggerMode() { return engine_->CancelTriggerMode(); }
    int get_ShutterState(int &state) { return engine_->get_ShutterState(state); }

private:
    // Set once in the constructor and never reset or released early; every method above relies on
    // it being non-null.
    std::unique_ptr<QSICameraEngine> engine_;
};
