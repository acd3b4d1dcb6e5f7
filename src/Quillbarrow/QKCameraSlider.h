#pragma once
// QKCameraSlider: a horizontal slider over a real range, for the camera's gain and gamma.
//
// QSlider only knows integers, but cameras give their gain and gamma as reals with ranges of their
// own (0..100, 1..3.5, ...). This slider keeps the exact real value it was given, so a value
// stored for a camera comes back unchanged, and maps it onto STEPS integer positions for display.
// Moving the slider by hand sets the real value from the position and emits
// doubleValueChanged(); setting a value from code emits nothing.
//
// Threads: main thread only, like every control.

#include <QSlider>

class QKCameraSlider : public QSlider {
    Q_OBJECT
public:
    // Number of integer positions between the minimum and the maximum.
    static constexpr int STEPS = 1000;

    explicit QKCameraSlider(QWidget *parent = nullptr);

    double doubleMinimum() const { return minimum_; }
    double doubleMaximum() const { return maximum_; }
    double doubleValue() const { return value_; }

    // Sets the range; an inverted range is taken the right way round and a non-finite bound is
    // refused (the range stays as it was). The value is kept inside the new range.
    void setDoubleRange(double minimum, double maximum);
    // Sets the value, kept inside the range; non-finite values are ignored.
    void setDoubleValue(double value);

signals:
    // The user moved the slider; `value` is the new real value.
    void doubleValueChanged(double value);

private:
    void showValue();
    void positionChanged(int position);

    double minimum_ = 0.0;
    double maximum_ = 100.0;
    double value_ = 50.0;
    bool updating_ = false;
};
