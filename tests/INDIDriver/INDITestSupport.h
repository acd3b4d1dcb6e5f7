#pragma once
// Helpers of the INDI client tests: a listener that records every notification as a short text and a
// writer that keeps what a device sends (the scripted TCP peer and the private network are in
// QBNetworkSupport.h).

#include "INDIDriver/INDIClientDelegate.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIPeer.h" // the real peer: indiserver in a private network namespace
#include "QBTestSupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

// Records each notification as a text: "added D", "addedGroup D/G", "definedProperty D.P",
// "defined P.I=value", "updated P.I=value", "updatedProperty P=Busy", "removed D", "removedGroup G",
// "removedProperty P", "message D: text" (device "-" when none), "connected host",
// "disconnected <message>". Any thread.
class RecordingListener : public INDIClientDelegate {
public:
    QStringList events() const;
    void clear();
    // Whether an event equal to `text` (or, with prefix true, starting with it) was recorded.
    bool has(const QString &text, bool prefix = false) const;
    int count(const QString &prefix) const;
    // The items and devices seen, by full name / name (the latest object).
    std::shared_ptr<INDIItem> item(const QString &fullName) const;
    std::shared_ptr<INDIDevice> device(const QString &name) const;

    void connected(const std::shared_ptr<INDIClient> &client) override;
    void messageMessage(const std::shared_ptr<INDIDevice> &device, const QString &message) override;
    void added(const std::shared_ptr<INDIDevice> &device) override;
    void addedGroup(const std::shared_ptr<INDIGroup> &group) override;
    void definedProperty(const std::shared_ptr<INDIProperty> &property) override;
    void defined(const std::shared_ptr<INDIItem> &item) override;
    void updated(const std::shared_ptr<INDIItem> &item) override;
    void updatedProperty(const std::shared_ptr<INDIProperty> &property) override;
    void removed(const std::shared_ptr<INDIDevice> &device) override;
    void removedGroup(const std::shared_ptr<INDIGroup> &group) override;
    void removedProperty(const std::shared_ptr<INDIProperty> &property) override;
    void disconnectedMessage(const std::shared_ptr<INDIClient> &client, const QString &message) override;

private:
    void record(const QString &text);
    void keep(const std::shared_ptr<INDIItem> &item);
    mutable std::mutex mutex_;
    QStringList events_;
    std::vector<std::shared_ptr<INDIItem>> items_;
    std::vector<std::shared_ptr<INDIDevice>> devices_;
};

// An INDIWriter that keeps every text, with a chosen host and port.
class RecordingWriter : public INDIWriter {
public:
    RecordingWriter(QString host = QStringLiteral("example.org"), qint64 port = 7624)
        : host_(std::move(host)), port_(port) {}
    void write(const QString &text) override {
        std::lock_guard lock(mutex_);
        texts_.append(text);
    }
    QString host() const override { return host_; }
    qint64 port() const override { return port_; }
    QStringList texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    QString host_;
    qint64 port_;
    mutable std::mutex mutex_;
    QStringList texts_;
};

// Runs xmllint --noout on the text; true when it is well-formed XML. Skips (returns true) when
// xmllint is missing, after noting it in `why`.
bool wellFormed(const QString &text, QString *why = nullptr);
