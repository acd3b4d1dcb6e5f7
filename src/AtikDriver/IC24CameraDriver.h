#pragma once
// IC24CameraDriver and IC24Camera: Atik IC24-family cameras (314L to FS90) on the USB bus. The
// camera keeps the requested and the last binning and frame, times exposures below 1 s in the
// camera (on the background queue) and counts longer ones down on its worker, which also polls
// the cooler and, while a move is under way, the built-in filter wheel. A camera whose details
// report a wheel offers it (5 slots) to the filter wheel panel through the internal wheel driver,
// and takes it back when it disconnects or is unplugged (a wheel left listed after an unplug would
// take moves that never report). Each wheel move is timed like the other wheels' moves
// (USBMoveWatchdog): a move whose slot never comes back is reported on the wheel ("Filter wheel
// did not reach filter n"), the last slot reached is shown again and the polling stops. A request
// for the slot the wheel was last read resting at is answered at once and sends nothing, as the
// other wheels do: the camera reports its wheel turning for a poll or two after any move command.
//
// Threads: the wheel's watchdog runs on the main thread (a move asked for on any thread starts it
// there); the worker's poll reports the slot and hands the end of the move to the main thread.

#include "AtikDriver/AtikCamera.h"
#include "usb/USBCameraDriver.h"
#include "usb/USBMoveWatchdog.h"

#include <mutex>

class IC24Camera : public AtikCamera {
public:
    IC24Camera(const QString &name, USBHandle handle);
    ~IC24Camera() override;

    bool hasShutter() const override { return _hasShutter; }
    void setCooler(double temperature) override;
    void setCoolerOff() override;
    int filterCount() const override { return _filterCount; }
    int filter() const override { return _filter; }
    void setFilter(int filter) override;

    void filterWheel(int position) override;

    // The camera was unplugged: its built-in wheel leaves the filter wheel panel. Main thread.
    void unplugged();

protected:
    bool openCamera() override;
    void closeCamera() override;
    bool startOnCamera(double seconds, bool dark, const AtikReadout &readout) override;
    bool readOnCamera(double seconds, const AtikReadout &readout) override;
    bool abortOnCamera() override;
    void poll() override;
    void afterShortExposure() override;
    void connected(const AtikParams &params) override;
    void disconnecting() override;

private:
    // Takes the built-in wheel off the panel's list, once; voids a move being timed.
    void dropWheel();
    // The move to `filter` has not ended in time. Main thread.
    void wheelMoveTimedOut(uint64_t move, int filter);
    // No slot is known to be where the wheel rests (a new connection, the wheel taken away).
    void forgetRestingSlot();

    std::atomic<bool> _hasShutter{false};
    std::atomic<bool> _requestedCoolerStatus{false};
    std::atomic<double> _requestedTemperature{20.0};
    std::atomic<bool> _checkFilter{false};
    std::atomic<int> _filterCount{0};
    std::atomic<int> _filter{0};
    std::atomic<int> _lastSlot{0};       // the last slot the wheel reached, 0 before any
    std::atomic<int> _wheelTarget{0};    // the slot of the move under way
    std::atomic<uint64_t> _wheelMove{0}; // moves started; a report or time-out of an older one is void
    // Moves sent to the camera, and that count when the worker's last wheel reading began: a
    // reading taken before the latest move went out says nothing of that move.
    std::atomic<uint64_t> _movesSent{0};
    uint64_t _movesSentAtReading = 0; // the worker's own
    // The slot the wheel was last read resting at, by a reading begun after every move asked had
    // been sent, when it is the last move's target (or no move was asked), with no move asked
    // since (0: none). A request for it is answered at once and nothing is sent. Guarded by
    // `_restLock`, with the count of moves asked, so a reading that began before a request cannot
    // store the slot the move is leaving once the request is made.
    std::mutex _restLock;
    int _restingSlot = 0;
    uint64_t _movesAsked = 0;
    USBMoveWatchdog _wheelWatchdog; // main thread only
};

class IC24CameraDriver : public USBCameraDriver {
public:
    // "Atik IC24 Camera Driver".
    explicit IC24CameraDriver(QKDriverDelegate *delegate);

    // The camera's built-in wheel goes with it, then the camera is unloaded and reported removed.
    void removed(const USBHandle &handle) override;
};
