// main() of the tests that need no QApplication: a QGuiApplication (offscreen) whose event loop
// serves dispatchMain, a private settings store for the whole run, and the real time scale.
#include "QBTestSupport.h"

#include "Common/QKThread.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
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
    return RUN_ALL_TESTS();
}
