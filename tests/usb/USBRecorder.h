/*
 * Stands between the device threads and a test. Each of the four overridden notifications appends
 * its value to its own list under _valuesLock, then hands the call on unchanged to
 * RecordingDelegate. The getters return copies made under the same lock, so a test can read them
 * while devices keep reporting. clearValues empties all four lists together and leaves what
 * RecordingDelegate recorded alone.
 */
#pragma once
// The panel stand-in of the device framework tests, keeping also the values of the frequent
// reports the USB and HID devices send (remaining times, frames, positions). A value is kept
// before its report is recorded, so a test that has seen the report finds the value.

#include "RecordingDelegate.h"
#include "image/FITSImage.h"

#include <mutex>
#include <optional>
#include <vector>

class USBRecorder : public RecordingDelegate {
public:
    void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &camera, double remaining) override {
        {
            // The lock is held only inside this inner block, so the base class's recording below
            // runs with _valuesLock released.
            std::lock_guard guard(_valuesLock);
            _remaining.push_back(remaining);
        }
        RecordingDelegate::cameraNotificationRemainingTime(camera, remaining);
    }
    void cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                 const std::shared_ptr<FITSImage> &image) override {
        {
            std::lock_guard guard(_valuesLock);
            _images.push_back(image);
        }
        RecordingDelegate::cameraNotificationImage(camera, image);
    }
    void cameraNotificationTemperaturePower(const std::shared_ptr<QKCamera> &camera, std::optional<double> t,
                                            std::optional<double> p) override {
        {
            std::lock_guard guard(_valuesLock);
            // Only the temperature is kept; the power p is passed on to the base class without
            // being stored here.
            _temperatures.push_back(t);
        }
        RecordingDelegate::cameraNotificationTemperaturePower(camera, t, p);
    }
    void focuserNotificationPosition(const std::shared_ptr<QKFocuser> &focuser,
                                     std::optional<int64_t> position) override {
        {
            std::lock_guard guard(_valuesLock);
            _positions.push_back(position);
        }
        RecordingDelegate::focuserNotificationPosition(focuser, position);
    }

    // Returns a copy, so the caller can iterate over it while device threads keep appending.
    std::vector<double> remaining() const {
        std::lock_guard guard(_valuesLock);
        return _remaining;
    }
    std::vector<std::shared_ptr<FITSImage>> images() const {
        std::lock_guard guard(_valuesLock);
        return _images;
    }
    std::vector<std::optional<double>> temperatures() const {
        std::lock_guard guard(_valuesLock);
        return _temperatures;
    }
    std::vector<std::optional<int64_t>> positions() const {
        std::lock_guard guard(_valuesLock);
        return _positions;
    }
    void clearValues() {
        std::lock_guard guard(_valuesLock);
        _remaining.clear();
        _images.clear();
        _temperatures.clear();
        _positions.clear();
    }

private:
    // Mutable so the const getters can lock it.
    mutable std::mutex _valuesLock;
    std::vector<double> _remaining;
    std::vector<std::shared_ptr<FITSImage>> _images;
    std::vector<std::optional<double>> _temperatures;
    std::vector<std::optional<int64_t>> _positions;
};
