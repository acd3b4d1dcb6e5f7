#pragma once
// QBFocusSearch: the auto-focus search. It climbs a star-sharpness figure measured on successive
// frames: four frames are averaged per focuser position; the search moves on while the average
// improves, reverses with a halved step (the first reversal keeps the step) when it does not, and
// ends by moving back over the last step once half the step would fall below the final step. A
// reversal and the move back add the backlash of their direction.
//
// The steps are given once per run (start); nothing is read from a form mid-run. The search moves
// the focuser, asks for frames and ends the run through its observer (the focuser panel, which
// passes them on to the focuser and the capture session).
//
// Units: steps and backlash in the focuser's move units. Main thread only.

#include <QString>
#include <QVariantList>

#include <cstdint>

struct FITSStar;

// The steps of one run: the first step, the step below which the run ends, and the backlash added
// to a move inward and outward when it reverses the direction.
struct QBFocusSteps {
    int64_t initial = 0; // at least 1
    int64_t final = 1;   // at least 1
    int64_t backlashIn = 0;
    int64_t backlashOut = 0;
};

class QBFocusSearchObserver {
public:
    virtual ~QBFocusSearchObserver() = default;
    // Moves the focuser `count` units outward or inward. `frameDue`: the next frame is to follow
    // the move (takeMove() tells when it arrives); false for the final move back.
    virtual void focusMove(bool outward, int64_t count, bool frameDue) = 0;
    // Takes the next frame at the current position.
    virtual void focusNextFrame() = 0;
    // The run is over (done or given up): the frames go on as a preview.
    virtual void focusEnded() = 0;
    virtual void focusMessage(const QString &format, const QVariantList &arguments = {}) = 0;
    virtual void focusBeep() = 0;
};

class QBFocusSearch {
public:
    explicit QBFocusSearch(QBFocusSearchObserver &observer) : observer_(observer) {}

    // A new run with these steps: clears the stacked frames and the reference quality.
    void start(const QBFocusSteps &steps);
    // No usable run (the steps were refused): nothing will move.
    void clear();
    // One step of the search from the marked star measured on the frame just taken.
    void frame(const FITSStar &star);
    // The focuser reported after a move: true (once per move) when the move's frame is now due.
    bool takeMove();

    // The sharpness figure of a star: (peak / hfd) / (sx + sy); larger is sharper. Not finite for
    // a star the measurement could not fit (hfd or both widths 0).
    static double quality(const FITSStar &star);

    // State, for the panel and the tests.
    bool isMoving() const { return moving_; }              // a move's frame is still due
    int64_t stepSize() const { return stepSize_; }         // current step
    bool movingOut() const { return movingOut_; }          // current direction
    double bestQuality() const { return bestQuality_; }    // averaged quality of the previous position
    int64_t averageCount() const { return averageCount_; } // frames stacked here (0 to 3)

private:
    void move(bool outward, int64_t count, bool frameDue);
    void end(const QString &format, const QVariantList &arguments = {});
    // a + b, or none (with a message) when the sum leaves the 64-bit range.
    bool sum(int64_t steps, int64_t backlash, int64_t *total);

    QBFocusSearchObserver &observer_;
    QBFocusSteps steps_;
    bool moving_ = false;
    double averageSum_ = 0;
    int64_t averageCount_ = 0;
    double bestQuality_ = 0;
    int64_t stepSize_ = 0;
    bool firstMove_ = true;
    bool movingOut_ = true;
    int64_t failedMeasurements_ = 0;
};
