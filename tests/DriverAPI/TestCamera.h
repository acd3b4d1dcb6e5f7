#pragma once
// A minimal concrete camera for the device framework tests. It connects the way every camera
// does (base connect, then its own true notification) and records what its built-in wheel and
// focuser forward to it.

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKCameraDelegate.h"

#include <QList>
#include <QString>
#include <mutex>

class TestCamera : public QKCamera {
public:
    explicit TestCamera(QString name) : _name(std::move(name)) {}

    // What the camera reports in its cards.
    QKPizelSize pixel{6.45, 6.45};
    std::optional<double> sensorTemperature;
    QKBinning lastBinning{1, 1};

    // Calls that reached the camera's built-in wheel and focuser operations.
    QStringList calls() const {
        std::lock_guard guard(_lock);
        return _calls;
    }

    QString name() const override { return _name; }
    QList<QKBinning> binnings() const override { return {{1, 1}, {2, 2}}; }
    QKBinning binning() const override { return lastBinning; }
    void setBinning(QKBinning) override {}
    QKResolution resolution() const override { return {64, 48}; }
    QKPizelSize pixelSize() const override { return pixel; }
    QKFrame frame() const override { return {0, 0, 64, 48}; }
    void setFrame(QKFrame) override {}
    std::optional<double> temperature() const override { return sensorTemperature; }
    bool connect(QKCameraDelegate *delegate) override {
        QKCamera::connect(delegate);
        delegate->cameraNotificationConnected(shared<QKCamera>(), true);
        return true;
    }
    void startExposureDarkPreview(double, bool, bool) override {}
    void abortExposure() override {}

    int filterCount() const override { return 5; }
    int filter() const override { return 2; }
    void setFilter(int filter) override { call(QString("setFilter %1").arg(filter)); }
    double speed() const override { return _speed; }
    void setSpeed(double speed) override { _speed = speed; }
    void moveIn() override { call("moveIn"); }
    void moveIn(int64_t amount) override { call(QString("moveIn %1").arg(amount)); }
    void stop() override { call("stop"); }
    void moveOut(int64_t amount) override { call(QString("moveOut %1").arg(amount)); }
    void moveOut() override { call("moveOut"); }

private:
    void call(const QString &text) {
        std::lock_guard guard(_lock);
        _calls << text;
    }

    QString _name;
    double _speed = 0.25;
    mutable std::mutex _lock;
    QStringList _calls;
};
