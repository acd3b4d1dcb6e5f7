#pragma once
// INDIClient: this program's end of one connection to one INDI server (INDI 1.7). It owns the tree of
// devices, groups, properties and items that its server defines, keeps it current from the stream
// (it is the connection's INDIParserDelegate), tells every listener of the connection manager of each
// change (INDIClientDelegate), and is the INDIWriter its devices send commands through.
//
// Sending: write() only queues the text; a writer thread of the client sends the queue in order, so
// no caller (a device on the main thread, a parser thread holding the manager's lock) ever blocks on
// a server that stops reading. A queue that grows beyond maxQueuedBytes closes the connection. After
// the stream has ended, writes are dropped.
//
// For each device the server defines, the client sends that server (and only that server) its
// enableBLOB text and the DEBUG switch vector chosen by the setting "debugINDI".
//
// BLOBs: each received member is base64-decoded, inflated when its format ends in ".z" (to at most
// the announced size, itself capped by the encoded length and an absolute maximum), cut to the
// announced size otherwise (bytes a server sends past it are padding), a FITS file also after its
// last HDU (INDIBLOBFile::trimToFITS), and written
// atomically into the private BLOB folder (INDIBLOBFile) as <prefix><device><format>; the item's value is
// the file's path. The prefix is the client's own (blobPrefix: the process number and a number counted
// per client made), since the folder is shared by every connection of the process and by every
// program of the user: two servers (or two programs) that each offer a device of one name would
// otherwise write one file, and each camera would take, or delete, the other's frames. Content that cannot be
// decoded, inflated or written clears the item's value, so a stale file is never reported as a new frame. The
// folder stays bounded: a camera deletes each frame it takes, and each device keeps at most
// maxBLOBFilesPerDevice files (one per format) of what nobody took. Every file is also recorded in the
// folder's bounds as a whole (INDIBLOBFile::recordFile), and what nobody took is removed when the connection
// ends. A BLOB of more bytes than the client's limit (its manager's blobLimit) is dropped with a log line,
// whatever size it announces.
//
// Threads and locks: every operation except write() runs on the connection's parser thread. Each list
// of the tree has its own recursive lock; the client takes a list lock before the manager's lock
// (every notification), never the other way round.

#include "INDIDriver/INDIBLOBFile.h"
#include "INDIDriver/INDIBase64.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIParser.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class INDIClientDelegate;
class INDIController;
class INDIGroup;
class INDIItem;
class INDIBLOBItem;
class INDIProperty;
class QKStream;

class INDIClient : public INDIParserDelegate,
                   public INDIWriter,
                   public std::enable_shared_from_this<INDIClient> {
public:
    static constexpr qint64 maxQueuedBytes = 64 << 20;
    // The largest BLOB a client accepts (decoded, or inflated), whatever the server announces,
    // unless its connection manager sets a lower limit.
    static constexpr qint64 maxInflatedBLOB = qint64(1) << 30;
    // The longest text, number, switch or light value kept; longer content is cut there.
    static constexpr qint64 maxTextValue = 16 << 20;
    // The most BLOB files one device keeps in the folder (one per format); older ones are removed.
    static constexpr size_t maxBLOBFilesPerDevice = 4;

    // The tokenizer's limits for a server's stream. A run of text has no bound there: the client
    // holds each member's content to bounds of its own while the pieces arrive (a BLOB to its BLOB
    // limit, dropped whole beyond it with a log line; any other value cut at maxTextValue), so a
    // long run costs no memory. A bound in the tokenizer ends the connection instead, and base64 (and
    // the line breaks a server may put into it) makes a BLOB within the limit a third longer than it.
    static XMLLimits parserLimits();

    // Made on the connection's thread once the stream is open; sends nothing, notifies nobody.
    INDIClient(INDIController *controller, const QString &host, qint64 port, std::shared_ptr<QKStream> stream,
               bool enableBLOB);
    ~INDIClient() override;
    INDIClient(const INDIClient &) = delete;
    INDIClient &operator=(const INDIClient &) = delete;

    // INDIWriter: queues the text for the server.
    void write(const QString &text) override;
    QString host() const override { return host_; }
    qint64 port() const override { return port_; }

    INDIController *controller() const { return controller_; }
    // What begins the name of every BLOB file of this client ("<pid>-<n>_").
    const QString &blobPrefix() const { return blobPrefix_; }
    const std::shared_ptr<QKStream> &stream() const { return stream_; }
    bool enableBLOB() const { return enableBLOB_; }
    INDIState status() const;
    std::vector<std::shared_ptr<INDIDevice>> devices() const;
    // The first device of that name, or none.
    std::shared_ptr<INDIDevice> device(const QString &name) const;

    // The find-or-create operations of the stream handling: each sets one current pointer from the
    // element's attributes and returns whether it is set.
    bool deviceForAttributes(const INDIAttributes &attributes);
    bool groupForAttributes(const INDIAttributes &attributes);
    bool propertyForAttributes(const INDIAttributes &attributes, INDIType type);
    bool itemForAttributes(const INDIAttributes &attributes, INDIType type);
    // Tells the listeners each device has gone (definition order), then forgets them all.
    void removeAllDevices();

    // INDIParserDelegate.
    void parserDidStartStream() override;
    void parserDidStartElementAttributes(const QString &element, const INDIAttributes &attributes) override;
    void parserFoundCharacters(std::string_view text) override;
    void parserDidEndElement(const QString &element) override;
    void parserDidFinishStream(const QString &error) override;

private:
    void notify(const std::function<void(INDIClientDelegate &)> &call);
    void startSetVector(const QString &element, const INDIAttributes &attributes);
    void deleteProperty(const INDIAttributes &attributes);
    void deliverMessage(const INDIAttributes &attributes);
    void storeValue(const std::shared_ptr<INDIItem> &item);
    void storeBLOB(INDIBLOBItem &item);
    // Appends decoded BLOB bytes to the open file, up to the announced size.
    bool appendBLOB(const QByteArray &data);
    // Records a stored BLOB file of the device, removing the device's oldest beyond the cap.
    void keepBLOBFile(const QString &device, const QString &path);
    static QString deviceName(const INDIItem &item);
    void writerLoop();
    void stopWriter();

    INDIController *const controller_;
    const QString host_;
    const qint64 port_;
    const std::shared_ptr<QKStream> stream_;
    const bool enableBLOB_;
    const QString blobPrefix_;
    // The client's BLOB limit: a BLOB of more bytes is dropped, announced size or not.
    const qint64 maxBLOB_;

    // Reading state, parser thread only. A BLOB's content is decoded as it arrives.
    QByteArray text_;
    QByteArray blobData_;
    INDIBase64Decoder blobDecoder_;
    bool blobValid_ = true;
    // An uncompressed BLOB goes to its file while it arrives; a ".z" one is inflated whole at the end.
    INDIBLOBFile::Writer blobFile_;
    // The size the BLOB announced (0: none) and how much of it is in the file so far.
    qint64 blobLimit_ = 0;
    qint64 blobKept_ = 0;
    bool blobTooLarge_ = false;
    // The member element being read (one<Type>, def<Type>), and how deep the parse is inside
    // elements a server wrongly put into it.
    QString member_;
    int nested_ = 0;
    // The BLOB files stored per device name, oldest first.
    std::map<QString, std::deque<QString>> blobFiles_;
    std::shared_ptr<INDIDevice> currentDevice_;
    std::shared_ptr<INDIGroup> currentGroup_;
    std::shared_ptr<INDIProperty> currentProperty_;
    std::shared_ptr<INDIItem> currentItem_;
    bool isSetVector_ = false;
    std::atomic<INDIState> status_{INDIState::IDLE};

    mutable std::recursive_mutex devicesLock_;
    std::vector<std::shared_ptr<INDIDevice>> devices_;

    // The send queue and its writer thread.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<QByteArray> queue_;
    qint64 queuedBytes_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread writer_;
};
