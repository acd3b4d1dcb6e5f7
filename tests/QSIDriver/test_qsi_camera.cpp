// The QSI camera device on the shared timeline, through the bridge and the kit over the
// emulated camera: connection, exposures short and long, the frame as the camera streamed it.

#include "QSIDriverRig.h"

#include "image/FITSImage.h"

namespace {

using ::testing::ElementsAre;

class QSICam : public QSIDriverTest {
protected:
    // The frame delivered matches what the camera streamed for its last exposure.
    void expectStreamedFrame(const FITSImage &image, const EmulatedExposure &e) {
        ASSERT_EQ(int(image.width()), e.columns);
        ASSERT_EQ(int(image.height()), e.rows);
        const uint16_t *gray = image.gray();
        for (int y = 0; y < e.rows; y += 7)
            for (int x = 0; x < e.columns; x += 5)
                ASSERT_EQ(gray[size_t(y) * size_t(e.columns) + size_t(x)], FramePixel(e, x, y))
                    << x << "," << y;
    }
};

TEST_F(QSICam, ConnectsExposesAndDeliversTheBinnedSubframe) {
    plug([](EmulatedCameraRecord &r) {
        r.Columns = 1000;
        r.Rows = 800;
        r.Timeline = exposureTimeline(300);
    });
    std::shared_ptr<QSICamera> camera = connected();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->resolution().width, 1000);
    EXPECT_EQ(camera->resolution().height, 800);
    camera->setBinning(QKBinning{2, 2});
    camera->setFrame(QKFrame{100, 10, 400, 200});
    camera->startExposureDarkPreview(0.3, false, false);
    ASSERT_TRUE(waitUntil([&] { return delegate.images().size() == 1; }, 10000))
        << delegate.events().join('\n').toStdString();
    const EmulatedExposure e = lastExposure();
    EXPECT_EQ(e.startX, 50);
    EXPECT_EQ(e.startY, (800 - 10 - 200) / 2);
    EXPECT_EQ(e.columns, 200);
    EXPECT_EQ(e.rows, 100);
    EXPECT_EQ(e.binX, 2);
    EXPECT_TRUE(e.openShutter);
    expectStreamedFrame(*delegate.images()[0], e);
    EXPECT_EQ(camera->binning().horizontal, 2);
    EXPECT_EQ(camera->frame().top, 10);
    EXPECT_THAT(delegate.remainingTimes(), ElementsAre(0.0));
}

} // namespace
