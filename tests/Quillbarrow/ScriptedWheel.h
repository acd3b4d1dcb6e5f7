#pragma once
// A filter wheel and its driver whose reports the panel tests play: the wheel panel's own tests and
// the capture tests that turn the wheel under a batch.

#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "DriverAPI/QKFilterWheelDriver.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// A wheel whose answers the test sets and whose commands it records. It reports its connection at
// once, like the simulated wheel, and leaves every slot report to the test.
class FakeWheel : public QKFilterWheel {
public:
    FakeWheel(QString name, int count, int filter) : name_(std::move(name)), count_(count), filter_(filter) {}
    QString name() const override { return name_; }
    std::optional<QStringList> filterNames() const override { return names; }
    int filterCount() const override { return count_; }
    int filter() const override { return filter_; }
    bool connect(QKFilterWheelDelegate *delegate) override {
        QKFilterWheel::connect(delegate);
        delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), true);
        return true;
    }
    void disconnect() override {
        if (QKFilterWheelDelegate *d = delegate())
            d->filterWheelNotificationConnected(shared<QKFilterWheel>(), false);
        QKFilterWheel::disconnect();
    }
    void setFilter(int filter) override { moves.push_back(filter); }

    // Reports as the wheel does, to whichever panel it is connected to, or to `to` when given.
    void report(int filter, QKFilterWheelDelegate *to = nullptr) {
        (to ? to : delegate())->filterWheelNotificationFilter(shared<QKFilterWheel>(), filter);
    }

    // The wheel gives up the move under way in these words, as a driver's time-out does.
    void fail(const QString &words) {
        delegate()->deviceNotificationErrorMessage(shared<QKFilterWheel>(), true, words);
    }

    // The wheel learns its slot count (an INDI server defining the slots after the connection).
    void setCount(int count) { count_ = count; }

    std::optional<QStringList> names;
    std::vector<int> moves;

private:
    QString name_;
    int count_;
    int filter_;
};

class FakeWheelDriver : public QKFilterWheelDriver {
public:
    using QKFilterWheelDriver::QKFilterWheelDriver;
    QString name() const override { return QStringLiteral("Fake Filter Wheel Driver"); }
    void add(const std::shared_ptr<QKFilterWheel> &w) { delegate()->driverNotificationDeviceAdded(this, w); }
    void remove(const std::shared_ptr<QKFilterWheel> &w) {
        delegate()->driverNotificationDeviceRemoved(this, w);
    }
    void say(const QString &text) { delegate()->driverNotificationMessage(this, text); }
};
