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
//
// Each store (connect, and the drop of disconnect) starts a new connection number. Work that runs
// on past its connection (a readout deaf to interrupts) asks for the delegate of the connection it
// began under, and finds none once that connection has ended, even when the same panel has
// connected again meanwhile.

#include <cstdint>
#include <mutex>

template <class Delegate> class QKDelegateSlot {
public:
    // The stored delegate; null when the device is not connected.
    Delegate *get() const {
        std::lock_guard guard(lock_);
        return delegate_;
    }
    // The stored delegate while `connection` is still the current connection; null otherwise.
    Delegate *get(uint64_t connection) const {
        std::lock_guard guard(lock_);
        return connection == connection_ ? delegate_ : nullptr;
    }
    // The number of the current connection (0 before the first store).
    uint64_t connection() const {
        std::lock_guard guard(lock_);
        return connection_;
    }
    // Replaces the stored delegate (null drops it) and starts a new connection number.
    void set(Delegate *delegate) {
        std::lock_guard guard(lock_);
        delegate_ = delegate;
        ++connection_;
    }

private:
    mutable std::mutex lock_;
    Delegate *delegate_ = nullptr;
    uint64_t connection_ = 0;
};
