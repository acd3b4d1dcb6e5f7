/*
 * Extends the recording delegate for timeline tests. Each remaining-time report is still counted
 * by the base, and its seconds are also kept in order. Each non-null delivered image is kept
 * before the base records it. Both lists sit under a lock of their own, which is never held while
 * the base's lock is taken.
 */
#pragma once
// A recording delegate for camera timelines: also keeps the remaining times and the frames.

#include "RecordingDelegate.h"

#include <QList>

#include <memory>
#include <mutex>
#include <vector>

// Records the remaining times too, as "remaining <seconds>".
class TimelineDelegate : public RecordingDelegate {
public:
    void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &camera, double seconds) override {
        RecordingDelegate::cameraNotificationRemainingTime(camera, seconds);
        std::lock_guard guard(_timesLock);
        _times << seconds;
    }
    // A null image is not kept, but the base still records it as "no image".
    void cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                 const std::shared_ptr<FITSImage> &image) override {
        {
            std::lock_guard guard(_timesLock);
            if (image)
                _images.push_back(image);
        }
        RecordingDelegate::cameraNotificationImage(camera, image);
    }
    QList<double> remainingTimes() const {
        std::lock_guard guard(_timesLock);
        return _times;
    }
    std::vector<std::shared_ptr<FITSImage>> images() const {
        std::lock_guard guard(_timesLock);
        return _images;
    }

private:
    mutable std::mutex _timesLock;
    QList<double> _times;
    std::vector<std::shared_ptr<FITSImage>> _images;
};
