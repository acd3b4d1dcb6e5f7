#pragma once
// QKDelegateSlot: where a device keeps its delegate (the panel it reports to), shared by the
// camera, filter wheel and focuser kinds.
//
// Threads: the main thread stores and drops the delegate (connect, disconnect); every thread that
// reports (the device's worker, the background queue, hardware callbacks) reads it. The lock is
// held only while the pointer is read or replaced, never while the delegate is called, so a
// delegate may call back into the device from its notification. A report that read the delegate
// just before it was dropped may still reach the panel: the panel's teardown stops the device's
// worker (disconnect) before it marks itself gone, and its notifications only queue work that
// checks that mark.

#include <mutex>

template <class Delegate> class QKDelegateSlot {
public:
    // The stored delegate; null when the device is not connected.
    Delegate *get() const {
        std::lock_guard guard(lock_);
        return delegate_;
    }
    // Replaces the stored delegate (null drops it).
    void set(Delegate *delegate) {
        std::lock_guard guard(lock_);
        delegate_ = delegate;
    }

private:
    mutable std::mutex lock_;
    Delegate *delegate_ = nullptr;
};
