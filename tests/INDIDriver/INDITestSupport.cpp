#include "INDITestSupport.h"

#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
QString itemText(const std::shared_ptr<INDIItem> &item) {
    QString value = item->stringValue();
    if (auto *blob = dynamic_cast<INDIBLOBItem *>(item.get()))
        value = blob->value().value_or(QStringLiteral("<none>"));
    return item->fullName() + u'=' + value;
}
} // namespace

QStringList RecordingListener::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingListener::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool RecordingListener::has(const QString &text, bool prefix) const {
    std::lock_guard lock(mutex_);
    for (const QString &e : events_) {
        if (prefix ? e.startsWith(text) : e == text)
            return true;
    }
    return false;
}

int RecordingListener::count(const QString &prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const QString &e : events_)
        n += e.startsWith(prefix) ? 1 : 0;
    return n;
}

std::shared_ptr<INDIItem> RecordingListener::item(const QString &fullName) const {
    std::lock_guard lock(mutex_);
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if ((*it)->fullName() == fullName)
            return *it;
    }
    return nullptr;
}

std::shared_ptr<INDIDevice> RecordingListener::device(const QString &name) const {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
        if ((*it)->name() == name)
            return *it;
    }
    return nullptr;
}

void RecordingListener::record(const QString &text) {
    std::lock_guard lock(mutex_);
    events_.append(text);
}

void RecordingListener::keep(const std::shared_ptr<INDIItem> &item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
}

void RecordingListener::connected(const std::shared_ptr<INDIClient> &client) {
    record(QStringLiteral("connected ") + client->host());
}

void RecordingListener::messageMessage(const std::shared_ptr<INDIDevice> &device, const QString &message) {
    record(QStringLiteral("message ") + (device ? device->name() : QStringLiteral("-")) +
           QStringLiteral(": ") + message);
}

void RecordingListener::added(const std::shared_ptr<INDIDevice> &device) {
    {
        std::lock_guard lock(mutex_);
        devices_.push_back(device);
    }
    record(QStringLiteral("added ") + device->name());
}

void RecordingListener::addedGroup(const std::shared_ptr<INDIGroup> &group) {
    record(QStringLiteral("addedGroup ") + group->device()->name() + u'/' + group->name());
}

void RecordingListener::definedProperty(const std::shared_ptr<INDIProperty> &property) {
    record(QStringLiteral("definedProperty ") + property->group()->device()->name() + u'.' +
           property->name());
}

void RecordingListener::defined(const std::shared_ptr<INDIItem> &item) {
    keep(item);
    record(QStringLiteral("defined ") + itemText(item));
}

void RecordingListener::updated(const std::shared_ptr<INDIItem> &item) {
    keep(item);
    record(QStringLiteral("updated ") + itemText(item));
}

void RecordingListener::updatedProperty(const std::shared_ptr<INDIProperty> &property) {
    record(QStringLiteral("updatedProperty ") + property->name() + u'=' + rawValue(property->state()));
}

void RecordingListener::removed(const std::shared_ptr<INDIDevice> &device) {
    record(QStringLiteral("removed ") + device->name());
}

void RecordingListener::removedGroup(const std::shared_ptr<INDIGroup> &group) {
    record(QStringLiteral("removedGroup ") + group->name());
}

void RecordingListener::removedProperty(const std::shared_ptr<INDIProperty> &property) {
    record(QStringLiteral("removedProperty ") + property->name());
}

void RecordingListener::disconnectedMessage(const std::shared_ptr<INDIClient> &, const QString &message) {
    record(QStringLiteral("disconnected") + message);
}

bool wellFormed(const QString &text, QString *why) {
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty()) {
        if (why)
            *why = QStringLiteral("xmllint is not installed");
        return true;
    }
    QProcess process;
    process.start(xmllint, {QStringLiteral("--noout"), QStringLiteral("-")});
    process.write(text.toUtf8());
    process.closeWriteChannel();
    process.waitForFinished(20000);
    if (why)
        *why = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
