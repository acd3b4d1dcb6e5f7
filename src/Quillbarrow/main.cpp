#include "Common/QKThread.h"
#include "Quillbarrow/QBApplicationDelegate.h"
#include "Quillbarrow/QBMainWindow.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcApp, "quillbarrow.app")

namespace {
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    char byte = 1;
    // Only async-signal-safe work here: the event loop picks the byte up and quits normally, so
    // the termination order (devices disconnected, guiding resumed) still runs.
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

void quitOnTerminationSignals(QApplication &app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        notifier->setEnabled(false);
        char byte;
        [[maybe_unused]] auto got = ::read(signalPipe[0], &byte, 1);
        qCInfo(lcApp) << "Termination requested";
        QApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillbarrow"));
    QApplication::setOrganizationName(QStringLiteral("Quillbarrow"));
    QApplication::setApplicationVersion(QStringLiteral(QB_VERSION));
    quitOnTerminationSignals(app);

    QBMainWindow window;
    QBApplicationDelegate *delegate = window.delegate();
    QApplication::setQuitOnLastWindowClosed(delegate->applicationShouldTerminateAfterLastWindowClosed());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, delegate,
                     &QBApplicationDelegate::applicationWillTerminate);
    window.show();
    // Launching has finished once the event loop runs with the window on screen.
    QTimer::singleShot(0, delegate, &QBApplicationDelegate::applicationDidFinishLaunching);
    qCInfo(lcApp) << "Quillbarrow started";
    const int status = QApplication::exec();
    // A frame still being made for a device (the simulator draws it with Qt) ends before the
    // application object goes; a job stuck on a device does not hold the exit for long.
    if (!waitBackgroundIdle(5000))
        qCWarning(lcApp) << "Background work still running at exit";
    qCInfo(lcApp) << "Quillbarrow finished";
    return status;
}
