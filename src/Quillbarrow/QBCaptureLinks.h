#pragma once
// What the capture session tells the neighbours of a run that are not the panel presenting it: the
// INDI server that publishes the run, the link to the guiding application, and the batch browser
// that lists the frames stored. Each is a small interface the neighbour implements, so the session
// knows none of their classes and runs whole without any of them (a null link is skipped).
//
// Threads: every call comes from the main thread.

#include <QString>
#include <QStringList>

// The INDI server (QBServer).
class QBCaptureServerLink {
public:
    virtual ~QBCaptureServerLink() = default;
    // The run's state changed (a frame counted, the remaining time, the run ended): publish it.
    virtual void captureInfoChanged() = 0;
    // The header cards remote clients set, written into every frame after the filter's.
    virtual QStringList captureHeaderCards() const = 0;
};

// The guiding application's link (QFClient); nothing is sent while it is not connected.
class QBCaptureGuiderLink {
public:
    virtual ~QBCaptureGuiderLink() = default;
    // Guiding pauses while a frame is read out, and goes on once the frame (or its loss) arrived.
    virtual void suspend() = 0;
    virtual void resume() = 0;
    // Moves the guide star a little between two frames of a batch.
    virtual void dither() = 0;
};

// The batch browser (QBBatchController).
class QBCaptureBatchLink {
public:
    virtual ~QBCaptureBatchLink() = default;
    // A batch starts: the frames of the previous one are forgotten (their files stay).
    virtual void captureBatchStarted() = 0;
    // A frame of the batch was written under `path`.
    virtual void captureFrameStored(const QString &path) = 0;
};
