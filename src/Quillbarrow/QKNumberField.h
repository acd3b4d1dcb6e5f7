#pragma once
// Number fields: the editable number pop-ups of the camera panel and the sequencer rows (duration,
// time lapse, count; the sequencer's repeat count only takes what is typed) and the focuser speeds
// of the preferences sheet.
//
// A number pop-up takes exactly what is typed: its list offers choices but never completes a typed
// "2" to a listed "20", and a typed text is never added to the list. A key that cannot be part of a
// number is refused as it is typed (a comma is taken as the decimal point where the field takes
// fractions, so "1,5" is 1.5); a text that is not a number of the field's range (a lone "-", a
// count of 0) is not confirmed by Return or by leaving the field, so the panel's action does not
// run and nothing is stored, and leaving the field puts back the number it held before. Either
// way the observer gets a message that names the field. Texts
// set by a program (restored settings, a sequencer row) are not checked as they are set, so a run
// checks its fields again before it starts (runNumbersProblem, sequenceNumbersProblem).
//
// Main thread only, like the widgets.

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <array>
#include <functional>
#include <optional>

class QComboBox;
class QObject;
class QKSequencerController;

// The choices the duration, time-lapse and count pop-ups offer, in the camera panel and in the
// sequencer rows: exposure times in seconds (entries 2 and 4 sit between their neighbours on a
// 1-2-5-like scale), waits between frames in seconds, frames per batch.
inline constexpr std::array<double, 20> kDurationChoices = {
    0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 90, 120, 240, 300, 600, 900};
inline constexpr std::array<int, 11> kTimeLapseChoices = {0, 5, 10, 30, 60, 120, 300, 600, 900, 1800, 3600};
inline constexpr std::array<int, 8> kCountChoices = {1, 5, 10, 15, 20, 30, 50, 100};
// The same tables as the texts the pop-ups list (whole values without a point, fractions in their
// shortest form).
QStringList durationChoices();
QStringList timeLapseChoices();
QStringList countChoices();

// What a number field accepts: a decimal number (white space around it allowed), whole when
// `whole`, from `minimum` to `maximum`; an empty text only when `emptyAllowed`.
struct QKNumberRule {
    const char *field; // the field's name in messages, a translation key of "Localizable"
    double minimum;
    double maximum;
    bool whole;
    bool emptyAllowed;

    static const QKNumberRule duration;    // seconds of exposure
    static const QKNumberRule timeLapse;   // whole seconds between frames; empty means none
    static const QKNumberRule count;       // frames in a batch
    static const QKNumberRule lowestSpeed; // focuser speeds in percent
    static const QKNumberRule highestSpeed;
};

// Why a text was refused, as a status-line format and its arguments (QKFormat "%@"); the typed
// text travels as an argument, never inside the format.
struct QKNumberProblem {
    QString format;
    QVariantList arguments;

    // The same problem said of sequencer row `row` (1 to 9).
    QKNumberProblem inRow(int row) const;
    // The message as shown, localised.
    QString text() const;
};

// None when `text` is a number of `rule`; otherwise why not.
std::optional<QKNumberProblem> numberProblem(const QString &text, const QKNumberRule &rule);

// The first of a run's number fields it cannot start with, in the order duration, time lapse,
// count; `count` is null for a preview or focus loop, which takes no count.
std::optional<QKNumberProblem> runNumbersProblem(const QComboBox *duration, const QComboBox *timeLapse,
                                                 const QComboBox *count = nullptr);

// The first bad number of the sequencer's used rows (duration, time lapse, count; an empty field
// leaves the camera panel's value and is fine), said of its row.
std::optional<QKNumberProblem> sequenceNumbersProblem(const QKSequencerController &sequencer);

// The combo box's text is what is typed: no completion from its list, nothing added to the list.
void takeTypedText(QComboBox *combo);

// Makes an editable combo box a number pop-up of `rule` (see above). `refused` gets each refusal,
// as it happens; the combo box owns what is installed.
void makeNumberPopup(QComboBox *combo, const QKNumberRule &rule,
                     std::function<void(const QKNumberProblem &)> refused);

// Runs `action` once, queued on `context`, for each text the observer confirms in the editable
// combo box: a choice from its list, or a text really edited and confirmed by Return or by leaving
// the box. An editable combo box reports a confirmed text twice when it matches a list entry (its
// own activation and the line edit's end of editing): the action runs once for both. Losing focus
// also ends editing, and a box whose text matches an entry it is not set to then activates that
// entry (as happens when a run disables the controls one after the other): that runs nothing.
// The combo box owns what is installed.
void onConfirmedText(QComboBox *combo, QObject *context, std::function<void()> action);

// The leading number of a control's text, as a text field reads its value: "12 s" gives 12 and a
// text without a leading number gives 0. Never NaN or infinite. leadingInteger cuts it toward zero,
// within the range of int.
double leadingNumber(const QString &text);
int leadingInteger(const QString &text);
