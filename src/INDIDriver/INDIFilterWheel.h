#pragma once
// INDIFilterWheel: one filter wheel of an INDI server as a QKFilterWheel. It learns its slot count
// (the maximum of FILTER_SLOT.FILTER_SLOT_VALUE) and the names of slots 1 to 9 (FILTER_NAME) from the
// server's definitions, moves by sending FILTER_SLOT and reports a slot once the server carries the
// slot asked for (0 while it does not: the wheel is moving).
//
// Threads: defined/updated run on the parser thread of the device's connection (under the connection
// manager's lock); the panel calls connect, disconnect and setFilter on the main thread. The slot
// numbers are atomics; the names are copied in and out under a small lock. "Connected" reaches the
// panel on the main thread 0.5 s after the server's confirmation, unless the wheel was connected or
// disconnected again meanwhile; every other report runs on the thread that caused it.
//
// A move of ours that the server ends without reaching the slot asked for (in Alert, or Ok or Idle
// at another slot) is reported as failed (deviceNotificationErrorMessage) and the wheel's actual
// slot is reported, so a waiting sequence goes on instead of waiting forever. A slot at rest that
// no request of ours asked for (another client's move) is simply reported.

#include "DriverAPI/QKFilterWheel.h"
#include "INDIDriver/INDIDeviceSupport.h"

#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

class INDIDevice;
class INDIItem;

class INDIFilterWheel : public QKFilterWheel {
public:
    static constexpr int64_t interfaceBit = 16;
    static constexpr int nameCount = 9;

    explicit INDIFilterWheel(std::shared_ptr<INDIDevice> device);

    // The INDI device's alias; its plain name; true.
    QString name() const override;
    QString baseName() const override;
    bool isINDI() const override { return true; }

    // The nine slot names ("Slot #k" until the server names slot k), whatever the slot count.
    std::optional<QStringList> filterNames() const override;
    int filterCount() const override { return filterCount_.load(); }
    // The slot the server last reported, 1-based.
    int filter() const override { return filter_.load(); }

    // Stores the delegate and sends the connect vectors; "connected" comes with the server's answer.
    bool connect(QKFilterWheelDelegate *delegate) override;
    // Sends DISCONNECT unless another panel still holds the device (sendDisconnect), reports
    // "disconnected" (when connected) and drops the delegate.
    void disconnect() override;
    // Not connected: nothing. At the slot: reports it. Otherwise reports 0 and sends the slot.
    void setFilter(int filter) override;

    // One item definition / update of this device, in stream order.
    void defined(const std::shared_ptr<INDIItem> &item);
    void updated(const std::shared_ptr<INDIItem> &item);

private:
    void slotUpdated(const INDIItem &item);
    // The slot number of "FILTER_NAME.FILTER_SLOT_NAME_k", 1 to 9; 0 for any other name.
    static int nameSlot(const QString &fullName);
    bool storeName(const INDIItem &item);

    const std::shared_ptr<INDIDevice> device_;
    std::atomic<int> filter_{0};
    std::atomic<int> requestedFilter_{0};
    std::atomic<bool> moveSent_{false}; // our FILTER_SLOT went out and the wheel has not come to rest
    std::atomic<int> filterCount_{0};
    mutable std::mutex namesLock_;
    QStringList filterNames_;
    INDIDeviceSupport::ConnectionEpoch epoch_;
};
