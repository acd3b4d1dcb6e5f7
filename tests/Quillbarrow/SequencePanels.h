#pragma once
// What the tests that run sequences through the real panels share: the camera, filter wheel and
// sequencer panels and the batch browser joined as the main window joins them, and the names of
// the images the batch browser says it saved.

#include "Common/QKStatusController.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKSequencerController.h"

#include <QRegularExpression>
#include <QStringList>

#include <functional>

// Joins the four panels to one another (their status lines and the camera's folder question are
// each test's own).
inline void joinSequencePanels(QKCameraController &camera, QKFilterWheelController &wheel,
                               QKSequencerController &sequencer, QBBatchController &batch) {
    camera.filterWheelController = &wheel;
    camera.sequencerController = &sequencer;
    camera.batchController = &batch;
    wheel.cameraController = &camera;
    wheel.sequencerController = &sequencer;
    sequencer.cameraController = &camera;
    sequencer.filterWheelController = &wheel;
}

// Gives the batch browser `status` as its status line, recording in `files` the name of each image
// it says it saved, in order; `saved`, when given, runs after each.
inline void recordSavedImages(QBBatchController &batch, QKStatusController &status, QStringList &files,
                              std::function<void()> saved = {}) {
    status.setStatusSink([&files, saved = std::move(saved)](const QString &text) {
        static const QRegularExpression savedImage(QStringLiteral("^Image (.*) saved$"));
        if (const auto match = savedImage.match(text); match.hasMatch()) {
            files << match.captured(1);
            if (saved)
                saved();
        }
    });
    batch.statusController = &status;
}
