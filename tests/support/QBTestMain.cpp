// main() of the tests that need no QApplication: a QGuiApplication (offscreen) whose event loop
// serves dispatchMain, a private settings store for the whole run, and the real time scale.
#include "QBTestSupport.h"

#include "Common/QKParallel.h"
#include "Common/QKThread.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define QB_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QB_THREAD_SANITIZER 1
#endif
#endif

int main(int argc, char **argv) {
    const PrivateHome home;
    // Offscreen unless the caller chose a platform (CTest sets QT_QPA_PLATFORM=offscreen as well).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quillbarrow"));
    QCoreApplication::setApplicationName(QStringLiteral("QuillbarrowTests"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.0-test"));
    ::testing::InitGoogleTest(&argc, argv);
    // A private store for the whole run: tests never touch the user's own settings.
    const TemporarySettings runSettings;
    QKTime::setScale(1.0);
    QKTime::setLimitScale(1.0);
#ifdef QB_THREAD_SANITIZER
    // A program started by a test (QProcess) while other threads run makes ThreadSanitizer lose
    // track of this process. The parallel loop therefore runs on the calling thread unless a test
    // sets a thread count (ParallelThreads), whose workers end again when it restores this one.
    QKParallel::setThreadCount(1);
#endif
    const int result = RUN_ALL_TESTS();
    // Device jobs a test left running (a simulated frame being drawn) end before the application.
    waitBackgroundIdle(10000);
    return result;
}
