#pragma once
// INDIClientDelegate: the twelve notifications of an INDI client, told to every listener registered
// with the connection manager (INDIController::addDelegate), in registration order.
//
// Threads: every notification runs on the parser thread of the connection that raised it, while that
// thread holds the connection manager's lock, so notifications of different connections never
// overlap. A listener that needs the main thread posts its work there (dispatchMain) and never waits
// for it. The objects passed are the client's own; a listener may keep them beyond their removal.
//
// Order of one delProperty that empties its group and device: removedProperty, removedGroup, removed.
// At the end of a stream: disconnectedMessage first, then removed for each device still defined.

#include <QString>

#include <memory>

class INDIClient;
class INDIDevice;
class INDIGroup;
class INDIItem;
class INDIProperty;

class INDIClientDelegate {
public:
    virtual ~INDIClientDelegate() = default;
    // The server's stream has started.
    virtual void connected(const std::shared_ptr<INDIClient> &) {}
    // An element carried a "message" attribute; the device it names (null when it names none).
    virtual void messageMessage(const std::shared_ptr<INDIDevice> &, const QString &) {}
    virtual void added(const std::shared_ptr<INDIDevice> &) {}
    virtual void addedGroup(const std::shared_ptr<INDIGroup> &) {}
    // A definition vector has ended (its items are defined).
    virtual void definedProperty(const std::shared_ptr<INDIProperty> &) {}
    // An item definition has ended; its value is set.
    virtual void defined(const std::shared_ptr<INDIItem> &) {}
    // A member of a set vector has ended; its value is stored (for a BLOB: the file is written, or
    // the value is cleared when the content could not be stored).
    virtual void updated(const std::shared_ptr<INDIItem> &) {}
    // A set vector changed the property's state (raised before its members).
    virtual void updatedProperty(const std::shared_ptr<INDIProperty> &) {}
    virtual void removed(const std::shared_ptr<INDIDevice> &) {}
    virtual void removedGroup(const std::shared_ptr<INDIGroup> &) {}
    virtual void removedProperty(const std::shared_ptr<INDIProperty> &) {}
    // The stream has ended: " Disconnected from <host>: <error text>".
    virtual void disconnectedMessage(const std::shared_ptr<INDIClient> &, const QString &) {}
};
