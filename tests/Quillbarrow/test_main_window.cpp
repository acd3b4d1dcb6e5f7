/*
 * Shows the main window on Qt's offscreen platform, checks its title once exposed, and closes it.
 */
#include "Quillbarrow/QBMainWindow.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

TEST(MainWindow, ShowsAndClosesUnderTheOffscreenPlatform) {
    QBMainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillbarrow"));
    EXPECT_TRUE(window.close());
}

int main(int argc, char **argv) {
    // Must precede QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
