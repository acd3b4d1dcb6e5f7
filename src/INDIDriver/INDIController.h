#pragma once
// INDIController: the program's INDI connection manager. It finds servers by Bonjour
// ("_indi._tcp" and "_indigo._tcp") and takes servers typed in by the user, runs one connection
// thread per server (open the stream, make the INDIClient, send "<getProperties version='1.7'/>",
// parse until the stream ends), restarts wanted servers that have no connection from a monitor
// thread every 10 s (device time), keeps the listeners every client reports to, and sends text to all
// connected servers. It also holds the widget-free half of the INDI servers panel (rows, add,
// remove, the typed-in servers in the settings); QBINDIController adds the widgets.
//
// Records: a server is a shared QKNetService. One found by Bonjour has its resolved port; a typed-in
// one is made with the NEGATIVE of its port, the only mark of a typed-in server. Wherever a port is
// used to connect, log or show, its absolute value is used.
//
// Threads: the main thread runs construction, Bonjour events, the panel operations and the table
// reload; one monitor thread; one connection thread per attempt, which runs every notification of
// its client. A record has at most one attempt at a time (connecting or parsing), so a slow connect
// never gets a duplicate. One recursive lock (lock()) guards the tables; clients hold it around every
// notification of the listeners. Nothing that holds it blocks on the network: clients queue what
// they send. A stream is closed when its parse ends; a record dropped while its connection was being
// made is dropped once connected.
//
// Lifetime: the destructor stops the monitor, closes every connection and joins every thread.
// Listeners must be removed (removeDelegate) before they are destroyed.

#include "Common/QKNetService.h"
#include "Common/QKServiceBrowser.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class INDIClient;
class INDIClientDelegate;
class INDIDevice;
class QKStream;

class INDIController {
public:
    using Record = std::shared_ptr<QKNetService>;
    using BrowserFactory = std::function<std::unique_ptr<QKServiceBrowser>(QKServiceBrowser::Events)>;

    enum class RowStatus { Found, Wanted, Connected };
    struct Row {
        Record record;
        RowStatus status;
        QString problem; // why the last connection attempt failed, in words; empty once connected
    };

    // The monitor's period in device time.
    static constexpr double monitorPeriod = 10.0;
    // How long one connect may take before it is given up (a give-up bound, QKTime::limit).
    static constexpr double connectTimeout = 10.0;
    // Typed-in servers kept in the settings ("indiName1" ... "indiName9").
    static constexpr int maxTypedServers = 9;

    // Starts the monitor thread. Bonjour browsing starts with initialize(), last of the launch.
    explicit INDIController(bool enableBLOB, BrowserFactory browserFactory = {});
    INDIController(const INDIController &) = delete;
    INDIController &operator=(const INDIController &) = delete;
    virtual ~INDIController();

    bool enableBLOB() const { return enableBLOB_; }
    // The largest BLOB the clients made from now on accept (INDIClient::maxInflatedBLOB unless
    // lowered; tests lower it).
    qint64 blobLimit() const { return blobLimit_.load(); }
    void setBLOBLimit(qint64 bytes) { blobLimit_ = bytes; }
    std::recursive_mutex &lock() const { return lock_; }

    // Listeners, told of every client event in registration order (a listener added twice is told
    // twice). removeDelegate waits for a notification in progress to end.
    void addDelegate(INDIClientDelegate *delegate);
    void removeDelegate(INDIClientDelegate *delegate);
    // Calls `call` on every listener, holding the lock (a copy of the list taken under it).
    void notifyDelegates(const std::function<void(INDIClientDelegate &)> &call);

    // Queues the text to every connected server.
    void write(const QString &text);

    // Starts a connection thread for the record unless an attempt for it is running.
    void addServer(const Record &record);
    // Reloads the table (a wanted Bonjour record went away).
    void removeServer(const Record &record);
    // Posts a reload of the servers table to the main thread (reloadHandler); any thread.
    void reloadList();
    std::function<void()> reloadHandler;

    // Bonjour events (main thread).
    void serviceFound(const QKNetService &service);
    void serviceResolved(const QKNetService &service);
    void serviceRemoved(const QKNetService &service);

    // The servers panel, widget-free (main thread).
    // One row per record, in the order records were added; a consistent snapshot of both tables.
    std::vector<Row> rows() const;
    // Adds a typed-in server from the host and port fields (an empty or unreadable port: 7624; a host
    // without a dot is looked up in "local."). Returns the record, or none with `error` set when the
    // host is empty, the port is not a TCP port (a typed 0 included: it is no server's port), the
    // list has that host and port already (a second connection would offer every device twice), or
    // nine servers are already typed in (the settings keep nine: limitText()).
    Record addTypedServer(const QString &hostText, const QString &portText, QString *error = nullptr);
    // The refusal of a server typed in past the nine the settings keep.
    static QString limitText();
    // Removes a typed-in record and closes its connection; false for a Bonjour record.
    bool removeTypedServer(const Record &record);

    // Launch: restores the typed-in servers of the settings and connects them, then starts browsing.
    virtual void initialize();
    virtual void loadPreferences();
    // Stores the typed-in servers under "indiName"/"indiDomain"/"indiPort" 1 to 9, removing the rest.
    // Adding or removing a typed-in server stores them at once as well.
    virtual void savePreferences();

    // Offers a device a client has just made under an alias no other connection's device bears: two
    // servers on this computer (or on one host) that each run "CCD Simulator" gave two cameras of
    // one alias, "CCD Simulator [local]", and only one could be chosen. The device that comes second
    // is told apart by its server's port ("CCD Simulator [local:7625]"); a device whose alias is
    // free keeps its own. Its client calls it holding its device list's lock, before any listener
    // hears of the device, and calls releaseAlias once the device is no longer its own.
    void nameApart(const std::shared_ptr<INDIDevice> &device);
    void releaseAlias(const INDIDevice *device);

    // The client connected for the record, or none.
    std::shared_ptr<INDIClient> client(const Record &record) const;
    std::vector<std::shared_ptr<INDIClient>> clients() const;
    // Whether the record is this program's own published INDI server.
    static bool isOwnService(const QKNetService &service);

private:
    struct Connection {
        Record record;
        std::thread thread;
        std::shared_ptr<QKStream> stream; // once connected; guarded by the lock
        std::atomic<bool> done{false};
    };

    void run(Connection *connection);
    void monitor();
    void reapConnections();
    Record findBonjourRecord(const QKNetService &service) const;
    void setWanted(const Record &record, bool wanted);
    void dropRecord(const Record &record);
    void startBrowsing();
    void saveTypedServers();

    const bool enableBLOB_;
    std::atomic<qint64> blobLimit_{qint64(1) << 30};
    BrowserFactory browserFactory_;
    mutable std::recursive_mutex lock_;
    std::vector<std::pair<Record, bool>> services_;
    std::map<QKNetService *, std::shared_ptr<INDIClient>> servers_;
    std::vector<QKNetService *> attempts_;
    std::map<QKNetService *, QString> problems_; // why a record's last attempt failed
    std::list<std::unique_ptr<Connection>> connections_;
    std::vector<INDIClientDelegate *> delegates_;
    // The devices the clients hold now, each with the alias it is offered under.
    std::vector<std::pair<const INDIDevice *, QString>> aliases_;
    std::vector<std::unique_ptr<QKServiceBrowser>> browsers_;

    std::atomic<bool> stopping_{false};
    std::mutex monitorMutex_;
    std::condition_variable monitorWake_;
    std::thread monitor_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
