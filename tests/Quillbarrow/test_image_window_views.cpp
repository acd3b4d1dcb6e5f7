// The image window's two views: the clickable image view's mouse events and the centring scroll view.

#include "Quillbarrow/QKCenteringClipView.h"
#include "Quillbarrow/QKClickableImageView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Records each delegate callback as one string, in call order, so a case can check the whole
// sequence and its numbers with a single equality.
struct Recorder : QKClickableImageViewDelegate {
    std::vector<QString> events;
    void selected(const QPointF &p) override {
        events.push_back(QStringLiteral("selected %1 %2").arg(p.x()).arg(p.y()));
    }
    // The last word tells a drag still in progress from one ended by the release.
    void draggedFinished(const QRectF &r, bool finished) override {
        events.push_back(QStringLiteral("dragged %1 %2 %3 %4 %5")
                             .arg(r.x())
                             .arg(r.y())
                             .arg(r.width())
                             .arg(r.height())
                             .arg(finished ? QStringLiteral("finished") : QStringLiteral("dragging")));
    }
    void deselected() override { events.push_back(QStringLiteral("deselected")); }
    void moved(const QPointF &p) override {
        events.push_back(QStringLiteral("moved %1 %2").arg(p.x()).arg(p.y()));
    }
    void exited() override { events.push_back(QStringLiteral("exited")); }
};

// One mouse action on the view, in widget coordinates (y down).
struct Action {
    // Leave sends a plain QEvent::Leave, so its `at` is left default and never read.
    enum Kind { Press, Drag, Release, Move, RightPress, Leave } kind;
    QPointF at;
};

// sendEvent delivers synchronously, so the delegate has run by the time this returns. Drag and
// Move are both MouseMove and differ only in whether the left button is still held in `buttons`. A
// release names the released button while no buttons remain held.
void perform(QWidget *view, const Action &action) {
    auto send = [view](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    switch (action.kind) {
    case Action::Press:
        send(QEvent::MouseButtonPress, action.at, Qt::LeftButton, Qt::LeftButton);
        break;
    case Action::Drag:
        send(QEvent::MouseMove, action.at, Qt::NoButton, Qt::LeftButton);
        break;
    case Action::Release:
        send(QEvent::MouseButtonRelease, action.at, Qt::LeftButton, Qt::NoButton);
        break;
    case Action::Move:
        send(QEvent::MouseMove, action.at, Qt::NoButton, Qt::NoButton);
        break;
    case Action::RightPress:
        send(QEvent::MouseButtonPress, action.at, Qt::RightButton, Qt::RightButton);
        break;
    case Action::Leave: {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(view, &leave);
        break;
    }
    }
}

// A 200 x 100 picture: view y = 100 - widget y.
TEST(ClickableImageView, TurnsMouseActionsIntoDelegateEvents) {
    struct Case {
        const char *name;
        std::vector<Action> actions;
        std::vector<QString> events;
    };
    // Worked numbers: a click at widget (30, 20) expects 30 + 0.5 and 100 - 20 - 0.5, giving 30.5
    // 79.5. A press at (50, 60) dragged to (20, 30) flips to view points (50, 40) and (20, 70),
    // giving the rectangle at (20, 40), 30 by 30. A drag to (-20, -30) flips to (-20, 130) and is
    // expected clamped to (0, 100).
    const std::vector<Case> cases{
        {"click reports the pixel centre once",
         {{Action::Press, {30, 20}}, {Action::Release, {30, 20}}},
         {QStringLiteral("selected 30.5 79.5")}},
        {"drag orders the corners",
         {{Action::Press, {50, 60}}, {Action::Drag, {20, 30}}, {Action::Release, {20, 30}}},
         {QStringLiteral("dragged 20 40 30 30 dragging"), QStringLiteral("dragged 20 40 30 30 finished")}},
        {"drag back to the press point ends as a click",
         {{Action::Press, {50, 60}},
          {Action::Drag, {60, 50}},
          {Action::Drag, {50, 60}},
          {Action::Release, {50, 60}}},
         {QStringLiteral("dragged 50 40 10 10 dragging"), QStringLiteral("dragged 50 40 0 0 dragging"),
          QStringLiteral("selected 50.5 39.5")}},
        {"drag ends are clamped to the picture",
         {{Action::Press, {50, 60}}, {Action::Drag, {-20, -30}}, {Action::Release, {250, 130}}},
         {QStringLiteral("dragged 0 40 50 60 dragging"), QStringLiteral("dragged 50 0 150 40 finished")}},
        {"release without a press sends nothing", {{Action::Release, {10, 10}}}, {}},
        {"right click deselects", {{Action::RightPress, {10, 10}}}, {QStringLiteral("deselected")}},
        {"moves are not clamped",
         {{Action::Move, {-5, 10}}, {Action::Leave, {}}},
         {QStringLiteral("moved -4.5 89.5"), QStringLiteral("exited")}},
    };
    // Each case gets a new view and recorder, so no press state carries over between cases. The
    // closing downPoint check expects every sequence, a lone release included, to leave no press
    // pending.
    for (const Case &c : cases) {
        QKClickableImageView view;
        Recorder recorder;
        view.delegate = &recorder;
        QImage picture(200, 100, QImage::Format_RGB32);
        picture.fill(Qt::black);
        view.setImage(picture);
        // Sizing the widget to the picture makes widget and picture units match one to one, which
        // the expected values' flip about 100 assumes.
        view.resize(picture.size());
        for (const Action &action : c.actions)
            perform(&view, action);
        EXPECT_EQ(recorder.events, c.events) << c.name;
        EXPECT_FALSE(view.downPoint.has_value()) << c.name;
    }
}

// The view here has no image, and a move and a leave over it are expected to reach the delegate
// with nothing.
TEST(ClickableImageView, ReportsPointerMovesOnlyOverAPicture) {
    QKClickableImageView view;
    Recorder recorder;
    view.delegate = &recorder;
    view.resize(200, 100);
    perform(&view, {Action::Move, {10, 10}});
    perform(&view, {Action::Leave, {}});
    EXPECT_TRUE(recorder.events.empty());

    // Without a delegate a press records nothing.
    view.delegate = nullptr;
    perform(&view, {Action::Press, {10, 10}});
    EXPECT_FALSE(view.downPoint.has_value());
}

// Frame and scroll bars are turned off, so the viewport is the whole 1000 by 800 and the centring
// arithmetic is exact.
TEST(CenteringClipView, CentresASmallPictureAndScrollsALargeOne) {
    QKCenteringClipView clip;
    clip.setFrameShape(QFrame::NoFrame);
    clip.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    clip.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *document = new QKClickableImageView;
    document->resize(400, 300);
    clip.setWidget(document);
    clip.resize(1000, 800);
    clip.show();
    // processEvents lets the show and the resize be laid out before the widget position is read.
    QCoreApplication::processEvents();
    // (1000 - 400) / 2 = 300 and (800 - 300) / 2 = 250.
    EXPECT_EQ(document->pos(), QPoint(300, 250));
    EXPECT_EQ(clip.viewport()->cursor().shape(), Qt::CrossCursor);

    // At 2000 wide the picture overflows only horizontally. Its x then follows the scroll bar, so
    // a value of 100 places it at -100, while its height still fits and stays centred at 250.
    document->resize(2000, 300);
    QCoreApplication::processEvents();
    clip.horizontalScrollBar()->setValue(100);
    EXPECT_EQ(document->pos(), QPoint(-100, 250));
}

} // namespace
