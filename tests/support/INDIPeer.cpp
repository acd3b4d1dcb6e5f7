#include "INDIPeer.h"
#include "QBNetworkSupport.h"

#include "QBTestSupport.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

void usePrivateTemporaryFolder() {
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/qb-test-XXXXXX"));
    static const bool set = qputenv("TMPDIR", folder.path().toLocal8Bit());
    (void)set;
}

QString serverHomeFolder() {
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/qb-indi-home-XXXXXX"));
    return folder.path();
}

INDIServerPeer::INDIServerPeer(QStringList drivers) : drivers_(std::move(drivers)) {}

QString INDIServerPeer::unavailable() const {
    const QString why = enterPrivateNetwork();
    if (!why.isEmpty())
        return why;
    for (const QString &program : QStringList{QStringLiteral("indiserver")} + drivers_) {
        if (!program.contains(u'@') && QStandardPaths::findExecutable(program).isEmpty())
            return program + QStringLiteral(" is not installed (Debian's indi-bin)");
    }
    return {};
}

bool INDIServerPeer::start() {
    if (port_ == 0)
        port_ = freePort();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->setStandardOutputFile(QProcess::nullDevice());
    // The simulators save their settings in ~/.indi whenever a test changes them and load them at
    // each connection: with the user's home, a test program running beside this one would find
    // the sensor this one chose.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), serverHomeFolder());
    process_->setProcessEnvironment(environment);
    // An abstract local socket of this server's own: the default name is one per network namespace.
    const QStringList server = QStringList{QStringLiteral("indiserver"), QStringLiteral("-u"),
                                           QStringLiteral("/tmp/qb-indiserver-%1").arg(port_),
                                           QStringLiteral("-p"), QString::number(port_)} +
                               drivers_;
    if (uid_ >= 0)
        process_->start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=%1").arg(uid_),
                                                               QStringLiteral("--regid=%1").arg(uid_),
                                                               QStringLiteral("--clear-groups")} +
                                                       server);
    else
        process_->start(server.first(), server.mid(1));
    return process_->waitForStarted(10000) && waitUntil([&] { return acceptsConnections(port_); }) &&
           process_->state() == QProcess::Running; // not another program that took the port
}

void INDIServerPeer::stop() {
    if (process_) {
        process_->kill();
        process_->waitForFinished(10000);
        process_.reset();
        // Its drivers may hold the listening socket until they see it gone.
        waitUntil([&] { return !acceptsConnections(port_); });
    }
}
