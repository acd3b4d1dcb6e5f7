/*
 * Keeps the exact real value apart from the slider's integer position: showValue() maps the value
 * onto positions 0..STEPS, and positionChanged() maps a position back into the range. The
 * updating_ flag is raised around every setValue() the code makes, so only positions the user sets
 * reach doubleValueChanged().
 */
#include "Quillbarrow/QKCameraSlider.h"

#include <algorithm>
#include <cmath>

QKCameraSlider::QKCameraSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent) {
    updating_ = true;
    setRange(0, STEPS);
    updating_ = false;
    showValue();
    connect(this, &QSlider::valueChanged, this, &QKCameraSlider::positionChanged);
}

void QKCameraSlider::setDoubleRange(double minimum, double maximum) {
    if (!std::isfinite(minimum) || !std::isfinite(maximum))
        return;
    minimum_ = std::min(minimum, maximum);
    maximum_ = std::max(minimum, maximum);
    value_ = std::clamp(value_, minimum_, maximum_);
    showValue();
}

void QKCameraSlider::setDoubleValue(double value) {
    if (!std::isfinite(value))
        return;
    value_ = std::clamp(value, minimum_, maximum_);
    showValue();
}

void QKCameraSlider::showValue() {
    const double span = maximum_ - minimum_;
    // With range 1..3.5 and value 2.25, (2.25 - 1) / 2.5 * 1000 gives position 500; an empty range
    // (minimum equal to maximum) shows position 0.
    const int position = span > 0.0 ? static_cast<int>(std::lround((value_ - minimum_) / span * STEPS)) : 0;
    updating_ = true;
    setValue(position);
    updating_ = false;
}

void QKCameraSlider::positionChanged(int position) {
    if (updating_)
        return;
    // The two ends give the bounds exactly, with no arithmetic drift; in between, position 500 in
    // 1..3.5 gives 1 + 2.5 * 500 / 1000 = 2.25.
    if (position <= 0)
        value_ = minimum_;
    else if (position >= STEPS)
        value_ = maximum_;
    else
        value_ = minimum_ + (maximum_ - minimum_) * position / STEPS;
    emit doubleValueChanged(value_);
}
