#pragma once
// How a focuser moves. The case numbers are fixed: they are the values stored and compared.

enum class QKFocuserType {
    // Moves for a time and cannot report a position; moveIn(amount)/moveOut(amount) take
    // milliseconds.
    Timed = 0,
    // Moves by steps and reports its position; moveIn(amount)/moveOut(amount) take steps.
    Stepper = 1,
};
