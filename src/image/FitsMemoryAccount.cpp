#include "image/FitsMemoryAccount.h"

#include "image/FITSPlanePool.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace FitsReading {

namespace {
// A number a file of /proc or /sys holds; -1 when it cannot be read or is no number ("max").
int64_t numberInFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qlonglong value = file.readLine(64).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? int64_t(value) : -1;
}

// What a field of /proc/self/status ("VmSize") or /proc/meminfo ("MemAvailable") gives, in bytes;
// -1 when unknown.
int64_t kilobyteField(const char *file, const QByteArray &field) {
    QFile text(QString::fromLatin1(file));
    if (!text.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : text.readAll().split('\n')) {
        if (!line.startsWith(field + ':'))
            continue;
        bool ok = false;
        const qlonglong kilobytes = line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong(&ok);
        return ok ? int64_t(kilobytes) * 1024 : -1;
    }
    return -1;
}
} // namespace

MemoryRoom memoryRoom() {
    MemoryRoom found;
    int64_t &room = found.memory;
    room = kilobyteField("/proc/meminfo", "MemAvailable");
    auto least = [&](int64_t bound) {
        if (bound >= 0 && (room < 0 || bound < room))
            room = bound;
    };
    QFile groups(QStringLiteral("/proc/self/cgroup"));
    if (groups.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : groups.readAll().split('\n')) {
            // "0::/path" (v2) or "N:memory:/path" (v1, controllers separated by commas).
            const QList<QByteArray> parts = line.split(':');
            if (parts.size() < 3)
                continue;
            const bool v2 = parts[0] == "0" && parts[1].isEmpty();
            const bool v1 = parts[1].split(',').contains("memory");
            if (!v1 && !v2)
                continue;
            QString group = QString::fromLocal8Bit(line.mid(parts[0].size() + parts[1].size() + 2));
            const QStringList mounts =
                v2 ? QStringList{QStringLiteral("/sys/fs/cgroup"), QStringLiteral("/sys/fs/cgroup/unified")}
                   : QStringList{QStringLiteral("/sys/fs/cgroup/memory")};
            for (const QString &mount : mounts) {
                for (QString at = group;; at = at.left(std::max<qsizetype>(0, at.lastIndexOf(u'/')))) {
                    const QString folder = mount + (at.isEmpty() || at == u'/' ? QString() : at);
                    const int64_t limit =
                        numberInFile(folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
                    const int64_t used =
                        numberInFile(folder + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
                    // v1 says "no limit" with a number near 2^63.
                    if (limit >= 0 && used >= 0 && limit < (int64_t(1) << 60))
                        least(std::max<int64_t>(0, limit - used));
                    if (at.isEmpty() || at == u'/')
                        break;
                }
            }
        }
    }
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const int64_t inUse = kilobyteField("/proc/self/status", "VmSize");
        if (inUse >= 0)
            found.address = std::max<int64_t>(0, int64_t(space.rlim_cur) - inUse);
    }
    return found;
}

MemoryAccount &MemoryAccount::instance() {
    static MemoryAccount *account = new MemoryAccount(); // never destroyed: loads may end late
    return *account;
}

MemoryAccount::Decision MemoryAccount::take(uint64_t *id, MemoryNeed need) {
    std::unique_lock lock(_lock);
    release(std::exchange(*id, 0));
    const std::thread::id me = std::this_thread::get_id();
    _waiting.push_back(me);
    // A load whose thread now waits can no longer end: the other waiters look again.
    _changed.notify_all();
    for (;;) {
        Decision decision;
        decision.room = memoryRoom();
        bool canEnd = false;
        for (const Share &share : _shares) {
            decision.others.memory += share.need.memory;
            decision.others.address += share.need.address;
            canEnd = canEnd || std::find(_waiting.begin(), _waiting.end(), share.owner) == _waiting.end();
        }
        const bool memory =
            decision.room.memory < 0 || decision.others.memory + need.memory <= decision.room.memory;
        const bool address =
            decision.room.address < 0 || decision.others.address + need.address <= decision.room.address;
        decision.taken = memory && address;
        decision.addressShort = memory && !address;
        // Planes the pool keeps are room a load may take: given back, the room is measured again.
        // (A plane of an image let go is kept for the next image of its size, and refused the same
        // file's next load while the pool held it.)
        if (!decision.taken && FITSPlanePool::freeKept() > 0)
            continue;
        if (decision.taken || !canEnd) {
            _waiting.erase(std::find(_waiting.begin(), _waiting.end(), me));
            _changed.notify_all();
            if (decision.taken) {
                *id = _next++;
                _shares.push_back(Share{*id, me, need});
            }
            return decision;
        }
        _changed.wait(lock);
    }
}

void MemoryAccount::giveBack(uint64_t id) {
    std::lock_guard lock(_lock);
    release(id);
}

int64_t MemoryAccount::heldBytes() {
    std::lock_guard lock(_lock);
    int64_t bytes = 0;
    for (const Share &share : _shares)
        bytes += share.need.memory;
    return bytes;
}

void MemoryAccount::release(uint64_t id) {
    const auto found =
        std::find_if(_shares.begin(), _shares.end(), [&](const Share &share) { return share.id == id; });
    if (found == _shares.end())
        return;
    _shares.erase(found);
    _changed.notify_all();
}

} // namespace FitsReading
