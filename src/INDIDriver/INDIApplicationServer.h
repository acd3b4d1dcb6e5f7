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
// - Requests reach the main thread through the server's own turns, not one block each: a client
//   whose earlier requests have all been applied is served first, in the order such requests came
//   (small requests before large ones); clients with a backlog take one request each in turn after
//   them. The main thread applies
//   requests for at most `requestSlice` at a time and then leaves it free for as long as that took,
//   so a flood of requests from many clients takes at most about half of it, and the panels, their
//   publishers and a client that asks one thing are served meanwhile.
// - Requests waiting for the main thread are bounded for all clients together
//   (`maxWaitingBytes`) as well as per client (INDIConnection::maxPendingRequests): a client over
//   either bound is read no more until its requests have room (so it slows down), but a client with
//   nothing waiting always gets its request in.
// - `write` (any thread) never blocks: under the table lock it appends the text to every
//   connection's own queue; each connection's writer thread sends its queue in order. A text goes
//   into every queue as one shared buffer, counted once in `queuedBytes`; the answers to
//   getProperties share theirs too, so many clients asking for the same definition hold it once.
//   So a client that stops reading holds up nobody: once its queue exceeds `queueLimit` bytes it is
//   dropped (its socket is shut down), as indiserver does with a client too far behind. While the
//   clients together hold more than the total limit, only clients with a single request waiting are
//   served (requests make most of what is sent; the others' readers slow down meanwhile), and once
//   that has lasted a tenth of a second every client that has taken nothing meanwhile is dropped;
//   past twice the total the one furthest behind is, whatever it does.
// - The table lock guards the list of connections: held while a connection is made and inserted,
//   while a broadcast queues a text, and while an ended connection takes itself out.
// - Places: at most `maxClients` clients. When every place is taken, the longest-connected client
//   that has not yet sent a request gives its place to the newcomer (and any client that stays
//   silent for INDIConnection::idleSeconds is closed); failing that, the client that has neither
//   asked nor taken anything from us for longest, at least `quietSeconds`, gives it. So clients that
//   never speak, or speak once and go quiet, cannot lock out one that does; only when every client
//   is asking or reading is the newcomer refused.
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

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

class INDIConnection;
class INDIProperty;

// One client's requests on their way to the main thread, shared by its connection and the server's
// turns: a client that hung up of its own accord still has its requests applied, and a dropped
// one's are skipped.
struct INDIApplicationServerRequests {
    std::deque<std::pair<std::function<void()>, std::size_t>> waiting; // under the server's request lock
    std::size_t bytes = 0;                                             // under the server's request lock
    bool inTurn = false; // in one of the server's lines of turns (under its request lock)
    std::atomic<int> count{0};
    std::atomic<bool> dropped{false};
};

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
    // What every client's queue holds together, a text queued for many clients counted once; beyond
    // the total limit (default 32 MiB) requests wait and clients that take nothing are dropped (see
    // above). Any thread.
    std::size_t queuedBytes() const { return queuedTotal_->load(); }
    void setTotalQueueLimit(std::size_t bytes) { totalQueueLimit_ = bytes; }
    // Bytes of requests waiting for the main thread, all clients together (any thread), and their
    // bound (an estimate of what they hold in memory: their item texts as QString and a little more).
    std::size_t waitingRequestBytes() const;
    static constexpr std::size_t maxWaitingBytes = std::size_t(8) << 20;
    // A client that has neither sent a request nor taken anything we sent for this many seconds (a
    // give-up bound, QKTime::limit) may give its place to a newcomer when every place is taken.
    static constexpr double quietSeconds = 5;
    // The main thread's turns at requests: at most this long, then free for as long as it took.
    static constexpr std::chrono::milliseconds requestSlice{8};
    // A request of at most this many bytes (as counted for the bound above) is a small one.
    static constexpr std::size_t lightRequestBytes = 4096;

    // A text queued for clients: one buffer however many queues hold it.
    using Chunk = std::shared_ptr<const QByteArray>;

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
    using Requests = INDIApplicationServerRequests;
    template <typename Values>
    Update checked(const QString &device, const QString &property, const char *kind, const Values &values);
    // Hands a connection's request of about `bytes` to the main thread (its reader thread); waits
    // while the client has no room (see the bounds above). False when the client was dropped or the
    // server stops meanwhile.
    bool submit(const std::shared_ptr<Requests> &requests, std::function<void()> work, std::size_t bytes);
    // Forgets a dropped client's waiting requests and wakes its reader (any thread).
    void discard(Requests &requests);
    // The main thread's turn at the requests; the next turn after `pause` of real time.
    void drain();
    void postDrain(std::chrono::nanoseconds pause);
    // A connection whose client has gone takes itself out of the table (its own thread).
    void ended(INDIConnection *connection);
    // Queues `text` for one client (main thread), dropping it when it is too far behind.
    void answer(INDIConnection &connection, const QString &text);
    // A buffer counted in queuedBytes() while any queue holds it.
    Chunk shared(QByteArray bytes) const;
    // The buffer of a getProperties answer, shared with the clients that have the same one queued.
    Chunk sharedAnswer(const QString &text);
    // Drops the client furthest behind when the queues together pass twice the total limit (table
    // lock held).
    void boundQueues();
    // Drops the clients that took nothing since `since` and have something queued (main thread).
    void shedStuck(std::chrono::steady_clock::time_point since);

    std::shared_ptr<Broadcast> writer_;
    mutable std::mutex tableLock_;
    std::vector<std::shared_ptr<INDIConnection>> connections_;
    std::vector<std::shared_ptr<INDIConnection>> ended_;
    std::atomic<std::size_t> queueLimit_{std::size_t(16) << 20};
    std::atomic<std::size_t> totalQueueLimit_{std::size_t(32) << 20};
    std::shared_ptr<std::atomic<std::size_t>> queuedTotal_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::unordered_map<std::size_t, std::weak_ptr<const QByteArray>> answers_; // main thread
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool stopping_ = false;

    // The requests' turns.
    mutable std::mutex requestLock_;
    std::condition_variable requestRoom_;
    std::deque<std::shared_ptr<Requests>> light_;   // clients whose one waiting request is small
    std::deque<std::shared_ptr<Requests>> fresh_;   // clients whose one waiting request is large
    std::deque<std::shared_ptr<Requests>> backlog_; // clients with more waiting, one each in turn
    std::size_t waitingBytes_ = 0;
    bool draining_ = false;
    // Since when the queues together are past the total limit (main thread).
    std::optional<std::chrono::steady_clock::time_point> overSince_;
    bool requestsStopping_ = false;
};
