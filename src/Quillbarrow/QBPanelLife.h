#pragma once
// QBPanelLife: a device panel's life as the threads that report to it see it, and its one way to
// go away.
//
// Threads: drivers and devices call a panel's notifications from their own threads; each
// notification only queues its work with onMain(), which runs it on the main thread while the
// panel is alive. The token that says so is created with the panel and never replaced or reset:
// reporting threads copy it while the main thread may be tearing the panel down, so only the
// flag inside it changes (atomically).
//
// Teardown (main thread, once, in the panel's destructor or its termination step): the selected
// device is disconnected, which stops and joins its worker and drops the panel as its delegate,
// and only then is the panel marked gone. Work queued before that finds the mark and does
// nothing; the device holds no pointer to the panel any more.

#include "Common/QKThread.h"

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

class QBPanelLife {
public:
    // Queues `work` for the main thread; it runs only while the panel is alive. Any thread.
    void onMain(std::function<void()> work) const { later(0, std::move(work)); }
    // The same after `seconds` of device time.
    void later(double seconds, std::function<void()> work) const {
        dispatchMain(seconds, [alive = alive_, work = std::move(work)] {
            if (alive->load())
                work();
        });
    }
    bool alive() const { return alive_->load(); }

    // Disconnects `device` (when one is selected) and leaves the pointer empty, then marks the
    // panel gone. Main thread.
    template <class Device> void teardown(std::shared_ptr<Device> &device) {
        release(device);
        alive_->store(false);
    }
    // Disconnects `device` and leaves the pointer empty; the panel stays alive (termination).
    template <class Device> static void release(std::shared_ptr<Device> &device) {
        if (std::shared_ptr<Device> selected = std::exchange(device, nullptr))
            selected->disconnect();
    }

private:
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
