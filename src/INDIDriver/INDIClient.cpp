/*
 * Keeps the device tree of one INDI server connection current from parsed stream events and queues
 * outgoing text for a writer thread. The parser callbacks drive everything: a start element
 * selects or creates the current device, group, property and item through the find-or-create
 * methods, character data fills a text or BLOB buffer, and the end element stores the value and
 * tells the controller's delegates. The current pointers are the state these callbacks share, so
 * each element's start must run before its characters and end. BLOB content is decoded as it
 * arrives, streamed to a file or held for inflation, and bounded by maxBLOB_. When the stream
 * finishes, the writer stops, every device is dropped and unclaimed BLOB files are removed.
 */
#include "INDIDriver/INDIClient.h"

#include "Common/QKText.h"
#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIBLOBFile.h"
#include "INDIDriver/INDIClientDelegate.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"
#include "INDIDriver/QKStream.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <limits>
#include <utility>

Q_LOGGING_CATEGORY(lcClient, "quillbarrow.indi.client")

namespace {
// The type word of an element name: def<Type>Vector and set<Type>Vector give the characters between
// the first three and the last six, def<Type> and one<Type> those after the first three.
std::optional<INDIType> typeOf(const QString &element, bool vector) {
    // For example, "defTextVector" has 13 characters, so mid(3, 4) gives "Text"; names shorter
    // than 9 characters cannot hold a type and give none.
    if (vector)
        return element.size() >= 9 ? fromRawValue<INDIType>(element.mid(3, element.size() - 9))
                                   : std::nullopt;
    // For example, "oneNumber" gives "Number" and "defSwitch" gives "Switch".
    return fromRawValue<INDIType>(element.mid(3));
}

// Tells a missing attribute apart from one present with an empty value, which QHash::value alone
// cannot.
std::optional<QString> attribute(const INDIAttributes &attributes, const QString &name) {
    const auto it = attributes.constFind(name);
    if (it == attributes.cend())
        return std::nullopt;
    return *it;
}

// Each client made gets the next number for its BLOB files' prefix.
std::atomic<quint64> clientCounter{0};

// Removes every entry equal to `name` by the member's name.
template <typename T> void removeNamed(std::vector<std::shared_ptr<T>> &list, const QString &name) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto &e) { return e->name() == name; }),
               list.end());
}
} // namespace

// The prefix takes the process id and this client's number; fetch_add returns the old count, so
// the first client of a process with id 4242 gets "4242-1_". Without a controller the BLOB limit
// is the absolute 1 GiB maximum.
INDIClient::INDIClient(INDIController *controller, const QString &host, qint64 port,
                       std::shared_ptr<QKStream> stream, bool enableBLOB)
    : controller_(controller), host_(host), port_(port), stream_(std::move(stream)), enableBLOB_(enableBLOB),
      blobPrefix_(QStringLiteral("%1-%2_")
                      .arg(QCoreApplication::applicationPid())
                      .arg(clientCounter.fetch_add(1) + 1)),
      maxBLOB_(controller ? controller->blobLimit() : maxInflatedBLOB) {
    // The writer thread starts at once and waits on queueChanged_ until text is queued or
    // stopWriter() is called.
    writer_ = std::thread([this] { writerLoop(); });
}

XMLLimits INDIClient::parserLimits() {
    XMLLimits limits;
    // Only the text bound is lifted; the client bounds BLOB and text content itself while it
    // arrives.
    limits.maxText = std::numeric_limits<std::size_t>::max();
    return limits;
}

INDIClient::~INDIClient() {
    // Joins the writer so it never runs on a destroyed object.
    stopWriter();
}

void INDIClient::write(const QString &text) {
    QByteArray bytes = text.toUtf8();
    // Empty text would only wake the writer for nothing.
    if (bytes.isEmpty())
        return;
    bool overflow = false;
    {
        std::lock_guard lock(queueMutex_);
        // After the stream ends or the writer stops, text is dropped silently.
        if (stopping_ || finished_)
            return;
        // For example, with 63 MiB still queued, a 2 MiB text passes the 64 MiB bound: the queue
        // is emptied, further writes are dropped and the connection is closed.
        overflow = queuedBytes_ + bytes.size() > maxQueuedBytes;
        if (overflow) {
            finished_ = true;
            queue_.clear();
        } else {
            queuedBytes_ += bytes.size();
            queue_.push_back(std::move(bytes));
        }
    }
    if (overflow) {
        qCWarning(lcClient, "INDI server %s:%lld does not read what is sent to it; closing the connection",
                  indiLogged(host_).constData(), port_);
        // Closed outside the lock so the writer, which may be blocked in write(), is not held up
        // by this caller.
        stream_->close();
        return;
    }
    queueChanged_.notify_one();
}

void INDIClient::writerLoop() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        // The predicate guards against spurious wakeups; stopping takes precedence over any text
        // still queued.
        queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        QByteArray bytes = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released during the send, so write() callers never wait on a server that
        // stops reading.
        lock.unlock();
        const bool sent = stream_->write(bytes);
        lock.lock();
        // Counted down only after the send, so bytes in flight still count against maxQueuedBytes.
        queuedBytes_ -= bytes.size();
        if (!sent) {
            // The connection is gone; its parse ends on its own. Nothing more can reach the server.
            finished_ = true;
            queue_.clear();
            queuedBytes_ = 0;
        }
    }
}

void INDIClient::stopWriter() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
        // Unsent text is discarded; the writer returns on its next wake without sending it.
        queue_.clear();
    }
    queueChanged_.notify_all();
    // Joining from the writer thread itself would wait forever, so there the thread is detached
    // instead. A second call finds it no longer joinable.
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id())
        writer_.join();
    else if (writer_.joinable())
        writer_.detach();
}

INDIState INDIClient::status() const {
    // IDLE until the first def element arrives, then OK.
    return status_.load();
}

std::vector<std::shared_ptr<INDIDevice>> INDIClient::devices() const {
    std::lock_guard lock(devicesLock_);
    // A copy, so callers can iterate without holding devicesLock_.
    return devices_;
}

std::shared_ptr<INDIDevice> INDIClient::device(const QString &name) const {
    std::lock_guard lock(devicesLock_);
    for (const auto &device : devices_) {
        if (device->name() == name)
            return device;
    }
    return nullptr;
}

void INDIClient::notify(const std::function<void(INDIClientDelegate &)> &call) {
    // Without a controller there are no listeners and every notification is a no-op.
    if (controller_)
        controller_->notifyDelegates(call);
}

bool INDIClient::deviceForAttributes(const INDIAttributes &attributes) {
    const auto name = attribute(attributes, QStringLiteral("device"));
    // Clearing the current device makes the group and property lookups that follow fail as well.
    if (!name) {
        currentDevice_ = nullptr;
        return false;
    }
    // Recursive, so device() below can take the same lock again.
    std::lock_guard lock(devicesLock_);
    if (auto known = device(*name)) {
        currentDevice_ = known;
        return true;
    }
    // A new device holds a shared pointer to this client, which is why removeAllDevices later cuts
    // that link.
    auto device = std::make_shared<INDIDevice>(shared_from_this(), *name);
    if (controller_)
        controller_->nameApart(device);
    // Appended before the commands are queued and listeners are told, so a listener that looks the
    // device up finds it.
    devices_.push_back(device);
    const QString escaped = indiEscaped(*name);
    // Sent once per new device only, "Also" when this client accepts BLOBs, "Never" otherwise.
    write(QLatin1String("<enableBLOB device='") + escaped +
          (enableBLOB_ ? QLatin1String("'>Also</enableBLOB>") : QLatin1String("'>Never</enableBLOB>")));
    // The DEBUG switch vector selects ENABLE or DISABLE from the "debugINDI" setting, defaulting
    // to DISABLE.
    const bool debug = standardDefaults().boolForKeyDefaultValue(QStringLiteral("debugINDI"), false);
    write(QLatin1String("<newSwitchVector device='") + escaped + QLatin1String("' name='DEBUG'>") +
          (debug ? QLatin1String("<oneSwitch name='ENABLE'>On</oneSwitch>")
                 : QLatin1String("<oneSwitch name='DISABLE'>On</oneSwitch>")) +
          QLatin1String("</newSwitchVector>"));
    notify([&](INDIClientDelegate &d) { d.added(device); });
    currentDevice_ = device;
    return true;
}

bool INDIClient::groupForAttributes(const INDIAttributes &attributes) {
    const auto name = attribute(attributes, QStringLiteral("group"));
    // A group needs the device chosen by the same element; without it nothing current is kept
    // below the device.
    if (!name || !currentDevice_) {
        currentGroup_ = nullptr;
        return false;
    }
    std::lock_guard lock(currentDevice_->groupsLock());
    if (auto known = currentDevice_->group(*name)) {
        currentGroup_ = known;
        return true;
    }
    // Listeners learn of a new group at once, unlike a property, which is announced when its def
    // vector ends.
    auto group = std::make_shared<INDIGroup>(currentDevice_, *name);
    currentDevice_->appendGroup(group);
    notify([&](INDIClientDelegate &d) { d.addedGroup(group); });
    currentGroup_ = group;
    return true;
}

bool INDIClient::propertyForAttributes(const INDIAttributes &attributes, INDIType type) {
    const auto name = attribute(attributes, QStringLiteral("name"));
    // Cleared first, so any failed path below leaves no property current and the items that follow
    // are ignored.
    currentProperty_ = nullptr;
    if (!name || !currentGroup_)
        return false;
    std::lock_guard lock(currentGroup_->propertiesLock());
    // A known property is reused as is; its perm and state attributes are not checked again.
    if (auto known = currentGroup_->property(*name)) {
        currentProperty_ = known;
        return true;
    }
    const auto permission = fromRawValue<INDIPermission>(attributes.value(QStringLiteral("perm")));
    const auto state = fromRawValue<INDIState>(attributes.value(QStringLiteral("state")));
    // A new property needs a perm and a state that parse; otherwise nothing is created.
    if (!permission || !state)
        return false;
    const auto label = attribute(attributes, QStringLiteral("label"));
    std::shared_ptr<INDIProperty> property;
    switch (type) {
    case INDIType::TEXT:
        property = std::make_shared<INDITextProperty>(currentGroup_, *name, *state, *permission, label);
        break;
    case INDIType::NUMBER:
        property = std::make_shared<INDINumberProperty>(currentGroup_, *name, *state, *permission, label);
        break;
    case INDIType::LIGHT:
        property = std::make_shared<INDILightProperty>(currentGroup_, *name, *state, *permission, label);
        break;
    case INDIType::BLOB:
        property = std::make_shared<INDIBLOBProperty>(currentGroup_, *name, *state, *permission, label);
        break;
    case INDIType::SWITCH: {
        const auto rule = fromRawValue<INDIRule>(attributes.value(QStringLiteral("rule")));
        // A switch vector also needs a valid rule.
        if (!rule)
            return false;
        property =
            std::make_shared<INDISwitchProperty>(currentGroup_, *name, *state, *permission, *rule, label);
        break;
    }
    }
    // Listeners are not told here; parserDidEndElement sends definedProperty once the whole vector
    // has been read.
    currentGroup_->appendProperty(property);
    currentProperty_ = property;
    return true;
}

bool INDIClient::itemForAttributes(const INDIAttributes &attributes, INDIType type) {
    const auto name = attribute(attributes, QStringLiteral("name"));
    currentItem_ = nullptr;
    if (!name || !currentProperty_)
        return false;
    std::lock_guard lock(currentProperty_->itemsLock());
    // A redefined item is reused, so its later value replaces the old one in place.
    if (auto known = currentProperty_->item(*name)) {
        currentItem_ = known;
        return true;
    }
    const auto label = attribute(attributes, QStringLiteral("label"));
    std::shared_ptr<INDIItem> item;
    switch (type) {
    case INDIType::TEXT:
        item = std::make_shared<INDITextItem>(currentProperty_, *name, label);
        break;
    case INDIType::SWITCH:
        item = std::make_shared<INDISwitchItem>(currentProperty_, *name, label);
        break;
    case INDIType::LIGHT:
        item = std::make_shared<INDILightItem>(currentProperty_, *name, label);
        break;
    case INDIType::BLOB:
        item = std::make_shared<INDIBLOBItem>(currentProperty_, *name, label);
        break;
    case INDIType::NUMBER: {
        const auto format = attribute(attributes, QStringLiteral("format"));
        const auto min = attribute(attributes, QStringLiteral("min"));
        const auto max = attribute(attributes, QStringLiteral("max"));
        const auto step = attribute(attributes, QStringLiteral("step"));
        // A number item is created only when all four of format, min, max and step are present.
        if (!format || !min || !max || !step)
            return false;
        item = std::make_shared<INDINumberItem>(currentProperty_, *name, *format, doubleValue(*min),
                                                doubleValue(*max), doubleValue(*step), label);
        break;
    }
    }
    currentProperty_->appendItem(item);
    currentItem_ = item;
    return true;
}

void INDIClient::removeAllDevices() {
    std::vector<std::shared_ptr<INDIDevice>> dropped;
    {
        std::lock_guard lock(devicesLock_);
        // Listeners hear of each device in definition order, and the controller releases its alias
        // for it.
        for (const auto &device : devices_) {
            notify([&](INDIClientDelegate &d) { d.removed(device); });
            if (controller_)
                controller_->releaseAlias(device.get());
        }
        // The list is swapped out rather than cleared, so the devices stay alive until their
        // client link is cut below.
        dropped.swap(devices_);
        // The current members hold the last device defined, and a device holds this client: kept,
        // the two would keep each other alive for good.
        currentDevice_ = nullptr;
        currentGroup_ = nullptr;
        currentProperty_ = nullptr;
        currentItem_ = nullptr;
    }
    // A device a camera still holds must not keep the connection (stream, queue) alive with it;
    // nothing it sends could reach the server any more.
    for (const auto &device : dropped)
        device->setClient(nullptr);
}

void INDIClient::parserDidStartStream() {
    // Taken here so listeners receive a shared pointer to this client.
    auto self = shared_from_this();
    notify([&](INDIClientDelegate &d) { d.connected(self); });
}

void INDIClient::parserDidStartElementAttributes(const QString &element, const INDIAttributes &attributes) {
    // A non-empty member_ means the parse is inside a one or def member element.
    if (!member_.isEmpty()) {
        // A member holds only its value: an element inside one is not INDI. It is skipped with
        // everything in it, so the member's own value (a BLOB's megabytes) is kept and no other
        // item is taken for the member's.
        if (nested_++ == 0)
            qCWarning(lcClient, "INDI server %s:%lld sent <%s> inside <%s>; ignored",
                      indiLogged(host_).constData(), port_, indiLogged(element).constData(),
                      indiLogged(member_).constData());
        return;
    }
    if (element.startsWith(QLatin1String("one")) ||
        (element.startsWith(QLatin1String("def")) && !element.endsWith(QLatin1String("Vector"))))
        member_ = element;
    // Every new element starts empty buffers and aborts any unfinished BLOB file, so nothing
    // carries over from a previous member.
    text_.clear();
    blobData_ = QByteArray();
    blobDecoder_.reset();
    blobValid_ = true;
    blobFile_.abort();
    // A new vector only ends set handling; its members are not matched to items.
    if (element.startsWith(QLatin1String("new"))) {
        isSetVector_ = false;
        return;
    }
    if (element.startsWith(QLatin1String("def"))) {
        // Any def element marks the connection as having definitions.
        status_.store(INDIState::OK);
        if (element.endsWith(QLatin1String("Vector"))) {
            const auto type = typeOf(element, true);
            // Each step needs the one before it: without device, group, type or property,
            // currentProperty_ is null and the members that follow are ignored.
            if (!(deviceForAttributes(attributes) && groupForAttributes(attributes) && type &&
                  propertyForAttributes(attributes, *type)))
                currentProperty_ = nullptr;
        } else if (const auto type = typeOf(element, false)) {
            itemForAttributes(attributes, *type);
        } else {
            // An unknown def member type clears the item so its characters are dropped.
            currentItem_ = nullptr;
        }
    }
    if (element.startsWith(QLatin1String("set"))) {
        isSetVector_ = true;
        startSetVector(element, attributes);
    }
    if (isSetVector_ && element.startsWith(QLatin1String("one"))) {
        std::shared_ptr<INDIItem> found;
        const auto name = attribute(attributes, QStringLiteral("name"));
        // Only an item the server has already defined is updated; an unknown name leaves no
        // current item.
        if (typeOf(element, false) && currentProperty_ && name)
            found = currentProperty_->item(*name);
        currentItem_ = found;
        if (auto *blob = dynamic_cast<INDIBLOBItem *>(found.get())) {
            blob->setDownloading(true);
            if (const auto format = attribute(attributes, QStringLiteral("format")))
                blob->setFormat(*format);
            // Each BLOB member starts with no bytes kept, no limit and no size failure.
            blobKept_ = 0;
            blobLimit_ = 0;
            blobTooLarge_ = false;
            if (const auto size = attribute(attributes, QStringLiteral("size"))) {
                // For example, size 5000000 with a 1 GiB limit makes blobLimit_ 5000000; a size
                // above the limit leaves blobLimit_ at 0.
                blob->setSize(truncatedInteger(doubleValue(*size)));
                // A size beyond what we accept announces nothing we could keep: the BLOB is then
                // held to our limit like one of unknown size.
                if (blob->size() <= maxBLOB_)
                    blobLimit_ = blob->size();
            }
            const QString format = blob->format();
            // A ".z" BLOB is held in memory and inflated at its end; any other opens a part file
            // now, and a failed open marks the BLOB invalid so its content is skipped.
            if (!format.endsWith(QLatin1String(".z")))
                blobValid_ = blobFile_.open(blobPrefix_ + deviceName(*blob), format);
        }
    }
    // A delProperty without a device attribute is ignored.
    if (element == QLatin1String("delProperty") && attributes.contains(QStringLiteral("device")))
        deleteProperty(attributes);
    // Any element with a message attribute, whatever its name, delivers that message.
    if (attributes.contains(QStringLiteral("message")))
        deliverMessage(attributes);
}

void INDIClient::startSetVector(const QString &element, const INDIAttributes &attributes) {
    // Cleared first, so an unknown device or property leaves the members of this vector unmatched.
    currentProperty_ = nullptr;
    const auto deviceName = attribute(attributes, QStringLiteral("device"));
    if (!typeOf(element, true) || !deviceName)
        return;
    // Locks are taken device list, then groups, then properties, before any notification,
    // following the order the header requires.
    std::lock_guard lock(devicesLock_);
    const auto device = this->device(*deviceName);
    const auto name = attribute(attributes, QStringLiteral("name"));
    if (!device || !name)
        return;
    const auto state = fromRawValue<INDIState>(attributes.value(QStringLiteral("state")));
    std::lock_guard groupsLock(device->groupsLock());
    // Every group is searched; if two groups hold a property of this name, the last one found
    // becomes current.
    for (const auto &group : device->groups()) {
        std::lock_guard propertiesLock(group->propertiesLock());
        const auto property = group->property(*name);
        if (!property)
            continue;
        currentDevice_ = device;
        currentGroup_ = group;
        currentProperty_ = property;
        // Listeners are told only when the state actually changes; an unparsable state changes
        // nothing.
        if (state && *state != property->state()) {
            property->setState(*state);
            notify([&](INDIClientDelegate &d) { d.updatedProperty(property); });
        }
    }
}

void INDIClient::deleteProperty(const INDIAttributes &attributes) {
    std::lock_guard lock(devicesLock_);
    const QString deviceName = attributes.value(QStringLiteral("device"));
    const auto device = this->device(deviceName);
    if (!device)
        return;
    const auto name = attribute(attributes, QStringLiteral("name"));
    // With a name, only that property is removed from each group and emptied groups are dropped;
    // the device itself goes only when no group is left.
    if (name) {
        std::lock_guard groupsLock(device->groupsLock());
        for (const auto &group : device->groups()) {
            std::lock_guard propertiesLock(group->propertiesLock());
            if (const auto property = group->property(*name)) {
                auto properties = group->properties();
                removeNamed(properties, *name);
                group->setProperties(std::move(properties));
                notify([&](INDIClientDelegate &d) { d.removedProperty(property); });
            }
            // Checked for every group, so a group that was already empty is removed here as well.
            if (group->properties().empty()) {
                auto groups = device->groups();
                removeNamed(groups, group->name());
                device->setGroups(std::move(groups));
                notify([&](INDIClientDelegate &d) { d.removedGroup(group); });
            }
        }
        if (!device->groups().empty())
            return;
    }
    // Reached without a name, or when the device has no groups left; the whole device is forgotten
    // and its alias released.
    removeNamed(devices_, deviceName);
    notify([&](INDIClientDelegate &d) { d.removed(device); });
    if (controller_)
        controller_->releaseAlias(device.get());
}

void INDIClient::deliverMessage(const INDIAttributes &attributes) {
    const QString message = attributes.value(QStringLiteral("message"));
    const auto deviceName = attribute(attributes, QStringLiteral("device"));
    if (!deviceName) {
        // A message without a device goes to listeners with a null device.
        notify([&](INDIClientDelegate &d) { d.messageMessage(nullptr, message); });
        return;
    }
    std::lock_guard lock(devicesLock_);
    // A message for an unknown device is dropped.
    if (const auto device = this->device(*deviceName))
        notify([&](INDIClientDelegate &d) { d.messageMessage(device, message); });
}

void INDIClient::parserFoundCharacters(std::string_view text) {
    // Characters outside a known item, or inside stray nested elements, are ignored.
    if (!currentItem_ || nested_ > 0)
        return;
    if (dynamic_cast<INDIBLOBItem *>(currentItem_.get())) {
        // A BLOB already refused is not decoded further: its bytes would only pile up here.
        if (!blobValid_)
            return;
        // Once decoding fails, blobValid_ stays false for the rest of this member.
        blobValid_ = blobDecoder_.feed(text, blobData_) && blobValid_;
        // Without an open file the decoded bytes are held in memory; passing the limit drops them
        // all and marks the BLOB too large.
        if (!blobFile_.isOpen() && blobData_.size() > maxBLOB_) {
            blobTooLarge_ = true;
            blobValid_ = false;
            blobData_ = QByteArray();
            return;
        }
        // Written out in steps of a few megabytes while they are still in the cache.
        if (blobFile_.isOpen() && blobData_.size() >= (4 << 20)) {
            blobValid_ = appendBLOB(blobData_) && blobValid_;
            blobData_.resize(0);
        }
        return;
    }
    // Kept whole and trimmed when stored: a long value may arrive in pieces.
    if (text_.size() + qsizetype(text.size()) <= maxTextValue)
        text_.append(text.data(), qsizetype(text.size()));
}

void INDIClient::storeValue(const std::shared_ptr<INDIItem> &item) {
    // Surrounding whitespace, such as the line breaks around a value, is removed before parsing.
    text_ = text_.trimmed();
    INDIItem *i = item.get();
    if (auto *t = dynamic_cast<INDITextItem *>(i)) {
        t->setValue(QString::fromUtf8(text_));
    } else if (auto *n = dynamic_cast<INDINumberItem *>(i)) {
        n->setValue(doubleValue(QString::fromLatin1(text_)));
    } else if (auto *s = dynamic_cast<INDISwitchItem *>(i)) {
        // Only the exact text "On" turns a switch on; anything else turns it off.
        s->setValue(text_ == "On");
    } else if (auto *l = dynamic_cast<INDILightItem *>(i)) {
        // An unknown light state leaves the light's value as it was.
        if (const auto state = fromRawValue<INDIState>(QString::fromLatin1(text_)))
            l->setValue(*state);
    }
}

QString INDIClient::deviceName(const INDIItem &item) {
    // Walks item, property, group, device; if any link is gone the name is empty, and the file
    // name then has no device part.
    const auto property = item.property();
    const auto group = property ? property->group() : nullptr;
    const auto device = group ? group->device() : nullptr;
    return device ? device->name() : QString();
}

bool INDIClient::appendBLOB(const QByteArray &data) {
    // Only the announced bytes are the frame: a server may send a padded buffer (indiserver's
    // ".fits.fz" frames run on past their last FITS block), and a file with bytes after its last
    // HDU is not valid FITS. A BLOB announced without a size is kept whole up to our limit; one that
    // runs past it is refused whole, never kept cut as if it were the frame.
    qint64 keep = data.size();
    if (blobLimit_ > 0)
        keep = std::clamp<qint64>(blobLimit_ - blobKept_, 0, keep);
    // The absolute limit is checked on the running total, so an unannounced BLOB fails as soon as
    // it passes maxBLOB_.
    if (blobKept_ + keep > maxBLOB_) {
        blobTooLarge_ = true;
        blobFile_.abort();
        return false;
    }
    blobKept_ += keep;
    return blobFile_.append(data.constData(), qsizetype(keep));
}

void INDIClient::storeBLOB(INDIBLOBItem &item) {
    std::optional<QString> path;
    // finish() decodes any final partial group of base64 into blobData_.
    const bool decoded = blobDecoder_.finish(blobData_) && blobValid_;
    // The buffer is moved out, leaving it empty for the next member.
    const QByteArray data = std::exchange(blobData_, QByteArray());
    const QString format = item.format();
    const QString device = deviceName(item);
    const QByteArray named = indiLogged(item.fullName()), of = indiLogged(device);
    // The last bytes still go to the file first: a BLOB just over the limit (its last few megabytes
    // held here) is found too large only now, and must be said like one found earlier.
    bool stored = false;
    if (!blobTooLarge_ && decoded && blobFile_.isOpen())
        stored = appendBLOB(data);
    if (blobTooLarge_) {
        qCWarning(lcClient, "BLOB %s of %s is larger than the %lld bytes this client accepts; dropped",
                  named.constData(), of.constData(), maxBLOB_);
    } else if (!decoded) {
        qCWarning(lcClient, "BLOB %s of %s is not valid base64 or cannot be stored; dropped",
                  named.constData(), of.constData());
    } else if (blobFile_.isOpen()) {
        if (stored)
            path = blobFile_.commit();
        if (!path)
            qCWarning(lcClient, "BLOB %s of %s cannot be stored; dropped", named.constData(), of.constData());
    } else if (format.endsWith(QLatin1String(".z"))) {
        // zlib inflates at most about 1032 bytes per input byte; a larger announced size is a lie.
        const qint64 cap = std::min(maxBLOB_, qint64(data.size()) * 1032 + 1024);
        if (const auto inflated = inflateBLOBData(data, item.size(), cap))
            path = INDIBLOBFile::write(blobPrefix_ + device, deletingPathExtension(format), *inflated);
        else
            qCWarning(lcClient, "BLOB %s of %s does not inflate to its announced size %lld; dropped",
                      named.constData(), of.constData(), item.size());
    }
    // After a commit there is nothing left to abort; on every failure path the part file is
    // discarded here.
    blobFile_.abort();
    // Only files whose format begins with ".fits" are cut after their last HDU.
    if (path && format.startsWith(QLatin1String(".fits")))
        INDIBLOBFile::trimToFITS(*path);
    if (path) {
        keepBLOBFile(device, *path);
        INDIBLOBFile::recordFile(this, *path);
    }
    // A null path clears the item's value, so a failed BLOB never reports an older file.
    item.setValue(path);
    item.setDownloading(false);
}

void INDIClient::keepBLOBFile(const QString &device, const QString &path) {
    // Keyed by device name, so devices of one name share the cap.
    std::deque<QString> &files = blobFiles_[device];
    // A path stored again moves to the back rather than being counted twice.
    files.erase(std::remove(files.begin(), files.end(), path), files.end());
    files.push_back(path);
    // A server that names a new format with each BLOB would otherwise fill the folder; the oldest
    // file of the device goes first (each is handed over when it arrives).
    while (files.size() > maxBLOBFilesPerDevice) {
        QFile::remove(files.front());
        files.pop_front();
    }
}

void INDIClient::parserDidEndElement(const QString &element) {
    // Ends of stray nested elements only unwind the depth; the member stays open.
    if (nested_ > 0) {
        --nested_;
        return;
    }
    // Cleared for every real end, so the next member starts fresh.
    member_.clear();
    if (element.startsWith(QLatin1String("def"))) {
        if (element.endsWith(QLatin1String("Vector"))) {
            // A property that failed to be found or created is not announced.
            if (const auto property = currentProperty_)
                notify([&](INDIClientDelegate &d) { d.definedProperty(property); });
        } else if (const auto item = currentItem_) {
            storeValue(item);
            notify([&](INDIClientDelegate &d) { d.defined(item); });
        }
        return;
    }
    // Only members inside a set vector update values; members inside a new vector do not.
    if (isSetVector_ && element.startsWith(QLatin1String("one"))) {
        if (const auto item = currentItem_) {
            auto *blob = dynamic_cast<INDIBLOBItem *>(item.get());
            if (blob)
                storeBLOB(*blob);
            else
                storeValue(item);
            notify([&](INDIClientDelegate &d) { d.updated(item); });
            // The listeners have had the file: from now on it may go to keep the folder bounded.
            if (blob && blob->value())
                INDIBLOBFile::handedOver(*blob->value());
        }
    }
}

void INDIClient::parserDidFinishStream(const QString &error) {
    {
        std::lock_guard lock(queueMutex_);
        // Set before the writer stops, so any write() from now on is dropped.
        finished_ = true;
    }
    stopWriter();
    // A stream that ends inside a BLOB leaves neither its part file nor its buffers behind.
    blobFile_.abort();
    blobData_ = QByteArray();
    blobDecoder_.reset();
    // Assigning empty arrays releases their memory rather than only clearing the contents.
    text_ = QByteArray();
    member_.clear();
    // Reset so a later stream on this object does not start inside stray elements.
    nested_ = 0;
    // Holds this client alive while listeners and removeAllDevices release their references.
    auto self = shared_from_this();
    // The tokenizer's words for a stream that ended between elements say nothing to the observer.
    QString why = error;
    // A stream that ended between elements is worded by whether this side closed the connection.
    if (error == QLatin1String(XMLTokenizer::errorText(XMLTokenizer::NoDocument)))
        why = stream_->isClosed() ? QStringLiteral("the connection was closed here")
                                  : QStringLiteral("the server closed the connection");
    const QString message = QLatin1String(" Disconnected from ") + host_ + QLatin1String(": ") + why;
    notify([&](INDIClientDelegate &d) { d.disconnectedMessage(self, message); });
    // Done after the disconnect message, so listeners hear of the connection ending before the
    // devices go.
    removeAllDevices();
    // What nobody took of this connection's BLOBs is of no use any more.
    if (const int removed = INDIBLOBFile::removeFilesOf(this))
        qCInfo(lcClient, "Removed %d BLOB files of %s:%lld that nobody took", removed,
               indiLogged(host_).constData(), port_);
}
