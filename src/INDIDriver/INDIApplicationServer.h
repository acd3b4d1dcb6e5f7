#pragma once
// INDIApplicationServer: the socket server (QKServer) as an INDI server. It listens on a port the
// system chooses, announces itself by Bonjour as "_indi._tcp" under its owner's name (and lists the
// record in publishedServices(), so our own INDI client never connects to it), keeps one
// INDIConnection per client, answers property requests and applies new values to the devices a
// subclass serves (`devices`). The definitions that answer a property request go to the client
// that asked; every other text (updates, definitions a device sends of its own) goes to every
// connected client.
//
// Threads and locks:
// - The served devices' model is read and changed on the main thread only: each connection hops
//   every request there (dispatchMain(0, ...)), so property requests and value requests never race
//   the subclass's publishers, which run on the main thread too. Requests are applied one at a time,
//   in the order their blocks reach the main thread.
// - `write` (any thread) never blocks: under the table lock it appends the text to every
//   connection's own queue; each connection's writer thread sends its queue in order. So a client
//   that stops reading holds up nobody: once its queue exceeds `queueLimit` bytes it is dropped (its
//   socket is shut down), as indiserver does with a client too far behind.
// - The table lock guards the list of connections: held while a connection is made and inserted,
//   while a broadcast queues a text, and while an ended connection takes itself out.
// - Places: at most `maxClients` clients. When every place is taken, the longest-connected client
//   that has not yet sent a request gives its place to the newcomer (and any client that stays
//   silent for INDIConnection::idleSeconds is closed), so clients that never speak cannot lock out
//   one that does; only when all have spoken is the newcomer refused.
//
// The base value update checks what a remote client may do: a read-only property is not changed, a
// number outside its item's minimum and maximum (or not finite), a request of another kind than the
// property, an item the property does not have and a text holding a character XML cannot carry
// refuse the whole request, as does a number item whose text was not a number; a one-of-many
// switch keeps exactly one switch on. A refusal puts the property in state Alert and says why in
// the update's message.

#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/QKServer.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class INDIConnection;
class INDIProperty;

class INDIApplicationServer : public QKServer {
public:
    INDIApplicationServer();
    // Stops accepting, drops every client and waits for their threads.
    ~INDIApplicationServer() override;

    // Listens on a system-chosen port and publishes `name` as "_indi._tcp" in the default domain
    // (with `publish` false only listens: tests). False when the socket cannot be set up.
    bool start(const QString &name, bool publish = true);

    // The writer the served devices send through: every text goes to every client (`write`).
    std::shared_ptr<INDIWriter> writer() const;
    // Queues `text` for every connected client; returns at once. Any thread.
    void write(const QString &text);
    // Clients connected now. Any thread.
    int connectionCount() const;
    // Clients served at once; one more is sent an INDI message saying why and closed.
    static constexpr int maxClients = 64;

    // A client queue beyond this many bytes drops that client (default 16 MiB).
    void setQueueLimit(std::size_t bytes) { queueLimit_ = bytes; }
    std::size_t queueLimit() const { return queueLimit_; }

    // Why a value request was refused by `update`; empty when it was applied.
    struct Update {
        std::shared_ptr<INDIProperty> property; // the property named, or none
        QString refusal;                        // empty when applied
    };

protected:
    friend class INDIConnection;

    // The devices served, searched in order (main thread). Base: none.
    virtual std::vector<std::shared_ptr<INDIDevice>> devices() const;

    // Requests, on the main thread. getProperties hands `answer` the definition of every matching
    // property (absent names match all), in device, group and property order; the value requests
    // apply the base update below.
    virtual void getProperties(const std::optional<QString> &device, const std::optional<QString> &property,
                               const std::function<void(const QString &)> &answer);
    virtual void newTextVector(const QString &device, const QString &property,
                               const QMap<QString, QString> &values, const std::optional<QString> &message);
    virtual void newNumberVector(const QString &device, const QString &property,
                                 const QMap<QString, double> &values, const std::optional<QString> &message);
    virtual void newSwitchVector(const QString &device, const QString &property,
                                 const QMap<QString, bool> &values, const std::optional<QString> &message);

    // The base update (main thread): finds the device's property, checks the request and applies
    // the named items; the property goes to state Ok (Alert when refused for its values) and its
    // update goes to every client, unless `publish` is Later: then the caller's own publisher sends
    // it (a refusal is sent at once all the same). Nothing is sent when no such property exists.
    enum class Publish { Now, Later };
    Update updateText(const QString &device, const QString &property, const QMap<QString, QString> &values,
                      Publish publish = Publish::Now);
    Update updateNumber(const QString &device, const QString &property, const QMap<QString, double> &values,
                        Publish publish = Publish::Now);
    Update updateSwitch(const QString &device, const QString &property, const QMap<QString, bool> &values);
    std::shared_ptr<INDIProperty> findProperty(const QString &device, const QString &property) const;
    // Refuses a request for `property` (main thread): logs the reason, puts the property in state
    // Alert and sends its update to every client with the reason as its message.
    Update refuse(const std::shared_ptr<INDIProperty> &property, const QString &reason);

    void accept(std::unique_ptr<QKStream> stream) override;
    // Ends and joins the connections that left the table (done at each accept; a subclass may do it
    // sooner, once its clients are known to be gone).
    void reap();

private:
    class Broadcast;
    template <typename Values>
    Update checked(const QString &device, const QString &property, const char *kind, const Values &values);
    // A connection's request, run on the main thread while the server exists.
    void request(std::function<void()> work);
    // A connection whose client has gone takes itself out of the table (its own thread).
    void ended(INDIConnection *connection);
    // Queues `text` for one client (main thread), dropping it when it is too far behind.
    void answer(INDIConnection &connection, const QString &text);

    std::shared_ptr<Broadcast> writer_;
    mutable std::mutex tableLock_;
    std::vector<std::shared_ptr<INDIConnection>> connections_;
    std::vector<std::shared_ptr<INDIConnection>> ended_;
    std::atomic<std::size_t> queueLimit_{std::size_t(16) << 20};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool stopping_ = false;
};
