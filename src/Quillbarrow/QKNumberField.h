#pragma once
// Number fields: the editable number pop-ups of the camera panel and the sequencer rows (duration,
// time lapse, count; the sequencer's repeat count only takes what is typed) and the focuser speeds
// of the preferences sheet.
//
// A number pop-up takes exactly what is typed: its list offers choices but never completes a typed
// "2" to a listed "20", and a typed text is never added to the list. A key that cannot be part of a
// number is refused as it is typed; a text that is not a number of the field's range (a lone "-",
// a count of 0) is not confirmed by Return or by leaving the field, so the panel's action does not
// run and nothing is stored. Either way the observer gets a message that names the field. Texts
// set by a program (restored settings, a sequencer row) are not checked as they are set, so a run
// checks its fields again before it starts (runNumbersProblem, sequenceNumbersProblem).
//
// Main thread only, like the widgets.

#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

class QComboBox;
class QKSequencerController;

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
