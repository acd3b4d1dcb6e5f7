/*
 * Runs the auto-focus search as a step machine driven by the frames the observer takes. start() or
 * clear() resets the state, and each frame() call feeds one measured star. Four finite qualities
 * are averaged per position, and the average is compared against bestQuality_. The search then
 * moves on in the same direction, reverses, or moves back and ends. move() records in moving_
 * whether a frame must follow, and takeMove() consumes that flag once when the focuser reports
 * back.
 */
#include "Quillbarrow/QBFocusSearch.h"

#include "image/FITSStar.h"

#include <cmath>
#include <limits>

namespace {
// Frames averaged at each focuser position.
constexpr int64_t kStackedFrames = 4;
// Frames in a row whose star cannot be measured before a run gives up.
constexpr int64_t kMaxFailedMeasurements = 4;
} // namespace

double QBFocusSearch::quality(const FITSStar &star) {
    return (star.peak / star.hfd) / (star.sx + star.sy);
}

void QBFocusSearch::start(const QBFocusSteps &steps) {
    steps_ = steps;
    averageSum_ = 0.0;
    averageCount_ = 0;
    bestQuality_ = 0.0;
    // Kept true until the first reversal, so that reversal reuses the initial step instead of
    // halving it.
    firstMove_ = true;
    failedMeasurements_ = 0;
    movingOut_ = true;
    stepSize_ = steps.initial;
}

void QBFocusSearch::clear() {
    // With default steps the initial step is 0, so the first improving average ends the run with
    // the "Initial step" message instead of moving.
    start({});
}

bool QBFocusSearch::takeMove() {
    if (!moving_)
        return false;
    moving_ = false;
    return true;
}

void QBFocusSearch::move(bool outward, int64_t count, bool frameDue) {
    // A move with no frame due, such as the final move back, leaves nothing for takeMove() to
    // report.
    moving_ = frameDue;
    observer_.focusMove(outward, count, frameDue);
}

void QBFocusSearch::end(const QString &format, const QVariantList &arguments) {
    moving_ = false;
    observer_.focusMessage(format, arguments);
    observer_.focusEnded();
}

bool QBFocusSearch::sum(int64_t steps, int64_t backlash, int64_t *total) {
    // Tested before adding, because signed overflow is undefined; comparing against max minus
    // steps stays in range.
    if (backlash > std::numeric_limits<int64_t>::max() - steps) {
        observer_.focusMessage(QStringLiteral("Step and backlash are too large"));
        return false;
    }
    *total = steps + backlash;
    return true;
}

void QBFocusSearch::frame(const FITSStar &star) {
    double q = quality(star);

    // A star the measurement could not fit (at the frame's edge) tells nothing about the focus:
    // the frame is not counted, another is taken, and a star that stays unmeasurable ends the run.
    if (!std::isfinite(q)) {
        if (++failedMeasurements_ >= kMaxFailedMeasurements) {
            failedMeasurements_ = 0;
            end(QStringLiteral("Autofocus stopped: the star cannot be measured"));
            observer_.focusBeep();
            return;
        }
        observer_.focusMessage(QStringLiteral("Autofocus cannot measure the star"));
        observer_.focusNextFrame();
        return;
    }
    failedMeasurements_ = 0;

    // The first three finite frames are only summed; the fourth completes the average, e.g. 10,
    // 12, 14 and 16 give 13.
    if (averageCount_ < kStackedFrames - 1) {
        observer_.focusMessage(QStringLiteral("Autofocus stacking images"));
        averageSum_ += q;
        averageCount_ += 1;
        observer_.focusNextFrame();
        return;
    }
    q = (averageSum_ + q) / double(kStackedFrames);
    averageSum_ = 0.0;
    averageCount_ = 0;
    // Adding 0.0 turns a truncated -0 into +0.
    const QString shownQuality = QString::number(std::trunc(q) + 0.0, 'f', 0); // never "-0"

    // bestQuality_ starts at 0, so the first positive average moves on in the starting direction.
    if (q > bestQuality_) {
        if (stepSize_ < 1) {
            end(QStringLiteral("%@ must be a whole number of at least %d"),
                {QStringLiteral("Initial step"), QVariant::fromValue<qint64>(1)});
            return;
        }
        bestQuality_ = q;
        move(movingOut_, stepSize_, true);
        observer_.focusMessage(QStringLiteral("Autofocus moving %@, quality = %@, stepSize = %@"),
                               {movingOut_ ? QStringLiteral("out") : QStringLiteral("in"), shownQuality,
                                QVariant::fromValue<qint64>(stepSize_)});
        return;
    }

    const int64_t half = stepSize_ / 2;
    // Example: step 10 and final 6 give half 5, which is below 6, so the run finishes.
    if (half < steps_.final) {
        // Back over the last step to the better position, taking up the backlash of the reversal.
        int64_t count = 0;
        moving_ = false;
        // Reverses over the step that made things worse, adding the backlash of the new direction;
        // moving out, that is backlashIn.
        if (sum(stepSize_, movingOut_ ? steps_.backlashIn : steps_.backlashOut, &count))
            move(!movingOut_, count, false);
        observer_.focusMessage(QStringLiteral("Autofocus done"));
        observer_.focusBeep();
        observer_.focusEnded();
        return;
    }

    const int64_t newStep = firstMove_ ? stepSize_ : stepSize_ / 2;
    const bool newOut = !movingOut_;
    int64_t count = 0;
    if (!sum(newStep, newOut ? steps_.backlashOut : steps_.backlashIn, &count)) {
        moving_ = false;
        observer_.focusEnded();
        return;
    }
    // The worse quality becomes the reference, so the next position is judged against this one.
    bestQuality_ = q;
    stepSize_ = newStep;
    firstMove_ = false;
    movingOut_ = newOut;
    move(movingOut_, count, true);
    observer_.focusMessage(QStringLiteral("Autofocus switching %@, quality = %@, stepSize = %@"),
                           {movingOut_ ? QStringLiteral("out") : QStringLiteral("in"), shownQuality,
                            QVariant::fromValue<qint64>(stepSize_)});
}
