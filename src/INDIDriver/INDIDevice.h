#pragma once
// The upper levels of the INDI object model: INDIDevice and INDIGroup, and INDIWriter, the
// connection a device's texts leave through.
//
// A device goes on the wire by its `name` and is shown by its `alias`: the name and " [local]" for a
// device on this computer, else the name and " [host]" (" [host:port]" when the port is not 7624).
// `isLocal` and `alias` are decided once, when the device is made; a client's device whose alias a
// device of another connection already bears gets its server's port as well (" [local:7625]",
// " [host:7624]"), given by the connection manager (INDIController::nameApart).
//
// Commands: newTextVector, newSwitchVector and newNumberVector ask the remote device to take new
// values. Each command goes to the writer as ONE text, opening element, one member per entry and
// closing element without line ends ("<newSwitchVector device='D' name='CONNECTION'><oneSwitch
// name='CONNECT'>On</oneSwitch></newSwitchVector>"), so commands sent from different threads never
// interleave on a connection. Names and values are XML-escaped.
//
// Ownership runs down the tree only: a device owns its groups, a group its properties, a property its
// items, and a device owns its writer. The links up (an item's property, a property's group, a
// group's device) are weak, so a tree nobody holds from the top is freed whole, and a member whose
// owner is gone answers none. A client owns its devices until its stream ends; then it drops them
// and the devices drop it, so a device kept longer (by a camera) never keeps its connection.
//
// Threads: each list (a device's groups, a group's properties) has its own recursive lock; the
// accessors return copies taken under it. The INDI client takes the list lock while it finds or
// appends a member, and always takes a list lock before the connection manager's lock.

#include "INDIDriver/INDILocked.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class INDIDevice;
class INDIProperty;

// Anything an INDIDevice can send INDI text through: a client connection (the server it is
// connected to) or the program's own INDI server (every connected client).
class INDIWriter {
public:
    virtual ~INDIWriter() = default;
    // Hands one complete INDI text to the connection unchanged; nothing is added. Never blocks on
    // the peer.
    virtual void write(const QString &text) = 0;
    // Host name and TCP port of the peer.
    virtual QString host() const = 0;
    virtual qint64 port() const = 0;
};

class INDIGroup {
public:
    INDIGroup(std::shared_ptr<INDIDevice> device, const QString &name);
    INDIGroup(const INDIGroup &) = delete;
    INDIGroup &operator=(const INDIGroup &) = delete;

    // The device, or none once nothing else holds it.
    std::shared_ptr<INDIDevice> device() const { return device_.get().lock(); }
    void setDevice(const std::shared_ptr<INDIDevice> &v) { device_.set(v); }
    QString name() const { return name_.get(); }
    void setName(const QString &v) { name_.set(v); }

    std::vector<std::shared_ptr<INDIProperty>> properties() const { return properties_.all(); }
    // Out of line: the list reads its members' names, and INDIProperty is only declared here.
    void setProperties(std::vector<std::shared_ptr<INDIProperty>> properties);
    void appendProperty(std::shared_ptr<INDIProperty> property);
    // The first property of that name, or none.
    std::shared_ptr<INDIProperty> property(const QString &name) const;
    std::recursive_mutex &propertiesLock() const { return properties_.lock(); }

private:
    INDILocked<std::weak_ptr<INDIDevice>> device_;
    INDILocked<QString> name_;
    INDIList<INDIProperty> properties_;
};

class INDIDevice {
public:
    // `isLocal` true makes a local device whatever the writer's host; otherwise the device is local
    // when the writer's host is one of localHosts() (exact comparison, read now).
    INDIDevice(std::shared_ptr<INDIWriter> client, const QString &name, bool isLocal = false);
    INDIDevice(const INDIDevice &) = delete;
    INDIDevice &operator=(const INDIDevice &) = delete;

    std::shared_ptr<INDIWriter> client() const { return client_.get(); }
    void setClient(const std::shared_ptr<INDIWriter> &v) { client_.set(v); }
    QString name() const { return name_.get(); }
    void setName(const QString &v) { name_.set(v); }
    QString alias() const { return alias_.get(); }
    void setAlias(const QString &v) { alias_.set(v); }
    bool isLocal() const { return isLocal_.get(); }
    void setIsLocal(bool v) { isLocal_.set(v); }

    std::vector<std::shared_ptr<INDIGroup>> groups() const { return groups_.all(); }
    void setGroups(std::vector<std::shared_ptr<INDIGroup>> groups) { groups_.set(std::move(groups)); }
    void appendGroup(std::shared_ptr<INDIGroup> group) { groups_.append(std::move(group)); }
    // The first group of that name, or none.
    std::shared_ptr<INDIGroup> group(const QString &name) const { return groups_.find(name); }
    // The first property of that name in any group (groups in order), or none.
    std::shared_ptr<INDIProperty> property(const QString &name) const;
    std::recursive_mutex &groupsLock() const { return groups_.lock(); }

    // The panels that hold this device connected (a camera and a filter wheel may be one device of
    // a server): `hold` counts one more and `letGo` one less, returning how many still hold it
    // (never below 0). The device is disconnected at its server only when none does.
    int hold() { return holders_.fetch_add(1) + 1; }
    int letGo();
    // Whether the server last said the device is not connected (its CONNECTION with CONNECT Off);
    // false while it has said nothing of it.
    bool disconnectedAtServer() const;

    // Writes the definition of every property, one write per property, groups in order.
    void defineProperties() const;
    // Writes the property's update text.
    void update(const INDIProperty &property) const;
    void newTextVector(const QString &property, const QMap<QString, QString> &values) const;
    void newSwitchVector(const QString &property, const QMap<QString, bool> &values) const;
    void newNumberVector(const QString &property, const QMap<QString, double> &values) const;

private:
    void send(const QString &text) const;

    INDILocked<std::shared_ptr<INDIWriter>> client_;
    INDILocked<QString> name_;
    INDILocked<QString> alias_;
    INDILocked<bool> isLocal_{false};
    INDIList<INDIGroup> groups_;
    std::atomic<int> holders_{0};
};
