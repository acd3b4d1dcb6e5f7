#pragma once
// The camera panel as the main window shows its frames, telling the test of each frame it shows.

#include "Common/QKThread.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBPanelLife.h"
#include "Quillbarrow/QKCameraController.h"
#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

// The panel as the window shows its frames, telling the test of each frame it shows (after the
// window has installed it): a test that compares files with what was shown sees every frame, not
// the one still on show when it looks.
class ShowingPanel : public QKCameraController {
public:
    std::function<void(const std::shared_ptr<FITSImage> &)> shown;

    // The panel's own teardown lets its camera go once this part is gone, and a camera's thread
    // still calling the panel then would call an object whose type is changing under it. The
    // camera is let go here first (the simulator's disconnect joins its worker), and the frame
    // jobs it left on the background queue end.
    ~ShowingPanel() override {
        QBPanelLife::release(device);
        EXPECT_TRUE(waitBackgroundIdle(kHangMs));
    }

private:
    std::optional<FITSStar> captureShow(const std::shared_ptr<FITSImage> &frame) override {
        std::optional<FITSStar> star = imageController ? imageController->view(frame) : std::nullopt;
        if (shown && frame)
            shown(frame);
        return star;
    }
};
