#pragma once
// QKCamera: the camera kind of QKDevice, what every camera (simulator, USB, kit and INDI
// cameras) provides to the capture panel, the sequencer and the INDI server; it also carries the
// hooks a built-in filter wheel or focuser forwards to (QKInternalFilterWheel, QKInternalFocuser).
//
// Threads:
// - The panel calls connect, disconnect, the setters and startExposureDarkPreview on the main
//   thread; each returns at once (a camera that talks to hardware hands the work to its own
//   thread or lane and reports the result through the delegate).
// - The camera reports from its worker thread, the shared background queue or a hardware
//   callback. Every report reads the delegate with delegate(), which takes the camera's delegate
//   lock and returns null once disconnect has dropped it; a report that finds null is skipped.
//   The lock is held only while the pointer is read, never while a delegate is called. A report
//   that read the delegate just before disconnect dropped it may still reach the panel after the
//   false connected notification; that is safe because panels outlive every device, and the
//   panel ignores reports of a camera it no longer has connected. Work that can outlast its
//   connection (a readout deaf to interrupts) reports through delegateOf with the connection it
//   began under, so nothing of it reaches the panel once that connection has ended, even when
//   the same panel has connected again.
// - addHeadersDuration runs on the thread that completes the frame, before the image is shared.
//
// Lifecycle: built (no delegate) -> connect (base stores the delegate and sets the date format;
// the concrete camera opens its hardware, returns false if that fails, and sends
// cameraNotificationConnected(true)) -> exposures -> disconnect (the concrete camera stops its
// worker, calls QKCamera::disconnect, which sends one cameraNotificationConnected(false) while
// the delegate is still stored and then drops it, and closes its hardware). It may connect again.
//
// Binning and frame: the setters record the values requested for the next exposure; the getters
// give the values the last frame was taken with. A camera updates them before it sends the image.
//
// Abstract operations: pure virtual where every camera provides them; the conditional ones
// (gain/gamma on cameras that report the control enabled, the cooler on cameras whose hasCooler
// is true, the built-in wheel and focuser on cameras that register one) have bodies that log
// "Abstract method called" and stop the program.

#include "DriverAPI/QKBinning.h"
#include "DriverAPI/QKDateFormatter.h"
#include "DriverAPI/QKDelegateSlot.h"
#include "DriverAPI/QKDevice.h"
#include "DriverAPI/QKFrame.h"
#include "DriverAPI/QKGuider.h"
#include "DriverAPI/QKPizelSize.h"
#include "DriverAPI/QKResolution.h"

#include <QDateTime>
#include <QList>
#include <cstdint>
#include <mutex>
#include <optional>

class QKCameraDelegate;
class FITSImage;

class QKCamera : public QKDevice, public QKGuider {
public:
    // The maker's web address written into the PROGRAM card.
    static constexpr const char *PROGRAM_ADDRESS = "https://www.quillbarrow.org";

    QKCamera();

    // Replaces the image's header cards with the standard set for a frame that completes now
    // after an exposure of `duration` seconds. Every camera calls it once per finished frame,
    // after the pixels are in and before cameraNotificationImage. Reads the camera's pixelSize,
    // temperature, binning (the finished frame's) and name.
    void addHeadersDuration(FITSImage &image, double duration);
    // The same for a frame completed at `completed` (any time zone): DATE is the completion
    // time and DATE-OBS the start of the exposure (completion minus duration), both in UTC.
    void addHeadersDuration(FITSImage &image, double duration, const QDateTime &completed);

    // The stored delegate, read under the camera's lock; null when not connected.
    QKCameraDelegate *delegate() const;
    // The number of the current connection: connect and disconnect each start a new one.
    uint64_t connection() const;
    // The stored delegate while `connection` is still current; null once it has ended (a report of
    // work begun under an earlier connection reaches nobody, even the same panel connected again).
    QKCameraDelegate *delegateOf(uint64_t connection) const;

    // The binnings the camera offers, in the order the capture panel lists them.
    virtual QList<QKBinning> binnings() const = 0;
    // Read: the binning of the last frame. Write: the binning requested for the next exposure.
    virtual QKBinning binning() const = 0;
    virtual void setBinning(QKBinning binning) = 0;
    // True when a binned frame still carries its colour mosaic (the panel then debayers it).
    virtual bool hasColourBinning() const { return false; }
    // Sensor size in pixels at 1x1 binning.
    virtual QKResolution resolution() const = 0;
    // Unbinned pixel size in micrometres.
    virtual QKPizelSize pixelSize() const = 0;
    // Read: the subframe of the last frame. Write: the subframe requested for the next exposure.
    // In sensor pixels at 1x1 binning.
    virtual QKFrame frame() const = 0;
    virtual void setFrame(QKFrame frame) = 0;
    virtual bool canSubframe() const { return false; }
    virtual bool hasShutter() const { return false; }

    // Only on cameras that report the control enabled (cameraNotificationEnabledGainMinMax /
    // ...GammaMinMax).
    virtual double gain() const;
    virtual void setGain(double gain);
    virtual double gamma() const;
    virtual void setGamma(double gamma);

    // Sets the date format for the header cards, stores the delegate (replacing an earlier one)
    // and returns true; sends nothing. A concrete camera calls it first, then opens its hardware
    // (returning false when that fails) and sends cameraNotificationConnected(true).
    virtual bool connect(QKCameraDelegate *delegate);
    // If a delegate is stored, sends it cameraNotificationConnected(false); then drops it. A
    // second call sends nothing. A concrete camera stops its worker before calling it.
    virtual void disconnect();

    // Starts one exposure of `duration` seconds with the binning and frame requested last; dark
    // keeps the shutter closed; preview marks the capture panel's preview mode. Progress and
    // the frame come back through the delegate; a failure as deviceNotificationErrorMessage.
    virtual void startExposureDarkPreview(double duration, bool dark, bool preview) = 0;
    virtual void abortExposure() = 0;

    // Cooler power in percent and sensor temperature in degrees Celsius of the last reading;
    // absent when the camera cannot tell.
    virtual std::optional<double> power() const { return std::nullopt; }
    virtual std::optional<double> temperature() const { return std::nullopt; }
    virtual bool hasCooler() const { return false; }
    // Only on cameras whose hasCooler is true. Target in degrees Celsius.
    virtual void setCooler(double temperature);
    virtual void setCoolerOff();

    // The built-in filter wheel; only on cameras that register one with
    // QKInternalFilterWheelDriver::added. Slots are numbered from 1.
    virtual int filterCount() const;
    virtual int filter() const;
    virtual void setFilter(int filter);

    // Speed of a built-in focuser: 0.0, and writes are ignored, unless the camera has one.
    virtual double speed() const { return 0.0; }
    virtual void setSpeed(double) {}
    // The built-in focuser; only on cameras that register one with
    // QKInternalFocuserDriver::added. Amounts in milliseconds (the built-in focuser is timed).
    virtual void moveIn();
    virtual void moveIn(int64_t amount);
    virtual void stop();
    virtual void moveOut(int64_t amount);
    virtual void moveOut();

protected:
    // Replaces the stored delegate under the camera's lock.
    void setDelegate(QKCameraDelegate *delegate);

    // Formats the date cards; connect gives it "yyyy-MM-dd'T'HH:mm:ss" in UTC.
    QKDateFormatter DATE_FORMATTER;

private:
    QKDelegateSlot<QKCameraDelegate> _delegate;
};
