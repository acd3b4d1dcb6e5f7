#include "Quillbarrow/QKNumberField.h"

#include "Common/QKFormat.h"
#include "Common/QKText.h"
#include "Quillbarrow/QKSequencerController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QValidator>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

const QKNumberRule QKNumberRule::duration{"Duration", 0, 86400, false, false};
const QKNumberRule QKNumberRule::timeLapse{"Time lapse", 0, 86400, true, true};
const QKNumberRule QKNumberRule::count{"Count", 1, 100000, true, false};
const QKNumberRule QKNumberRule::lowestSpeed{"Lowest speed", 0, 100, false, false};
const QKNumberRule QKNumberRule::highestSpeed{"Highest speed", 0, 100, false, false};

namespace {

// A text on its way to a number: only the characters of a decimal number in their places, any of
// them still missing ("", "-", "1.", "2e"). Blanks are not typed into a number.
const QRegularExpression &partialNumber(bool whole) {
    static const QRegularExpression real(QStringLiteral(R"(^[+-]?(\d*\.?\d*)([eE][+-]?\d*)?$)"));
    static const QRegularExpression integer(QStringLiteral(R"(^[+-]?\d*$)"));
    return whole ? integer : real;
}

class NumberValidator : public QValidator {
public:
    NumberValidator(const QKNumberRule &rule, QObject *parent) : QValidator(parent), rule_(rule) {}

    State validate(QString &input, int &) const override {
        // A decimal comma is the decimal point: "1,5" typed in a duration means 1.5, and dropping
        // the comma would make it 15. A field of whole numbers still refuses it.
        if (!rule_.whole)
            input.replace(QLatin1Char(','), QLatin1Char('.'));
        if (!partialNumber(rule_.whole).match(input).hasMatch())
            return Invalid;
        return numberProblem(input, rule_) ? Intermediate : Acceptable;
    }

private:
    const QKNumberRule rule_;
};

// Reports a text that Return or leaving the field did not confirm: the line edit confirms only
// acceptable texts, and says nothing of the others. Leaving the field with such a text (not an
// empty one) also puts back the number it held when the observer came to it, so the field never
// keeps a number a run would refuse. An editable combo box takes the focus events itself and hands them to
// its line edit directly, past any event filter: the box's own events are watched too.
class UnconfirmedText : public QObject {
public:
    UnconfirmedText(QLineEdit *edit, QWidget *box, const QKNumberRule &rule,
                    std::function<void(const QKNumberProblem &)> refused)
        : QObject(edit), edit_(edit), rule_(rule), refused_(std::move(refused)) {
        connect(edit, &QLineEdit::textEdited, this, [this] { edited_ = true; });
        edit->installEventFilter(this);
        if (box)
            box->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::FocusIn && !edited_)
            before_ = edit_->text();
        const bool leaving = event->type() == QEvent::FocusOut;
        const bool confirm = leaving || (event->type() == QEvent::KeyPress &&
                                         (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Return ||
                                          static_cast<QKeyEvent *>(event)->key() == Qt::Key_Enter));
        // An emptied field is left as it is: a sequencer row's empty field takes the camera panel's
        // number, and the camera panel's own fields are checked again before a run.
        const bool emptied = leaving && edit_->text().trimmed().isEmpty();
        if (confirm && edited_ && !emptied) {
            if (const auto problem = numberProblem(edit_->text(), rule_)) {
                refused_(*problem);
                if (leaving && !numberProblem(before_, rule_))
                    edit_->setText(before_);
            }
            edited_ = false;
        }
        if (leaving)
            before_ = edit_->text();
        return false;
    }

private:
    QLineEdit *edit_;
    const QKNumberRule rule_;
    std::function<void(const QKNumberProblem &)> refused_;
    bool edited_ = false;
    QString before_; // the text when the observer came to the field
};

QVariantList ruleArguments(const QKNumberRule &rule) {
    return {QCoreApplication::translate("Localizable", rule.field), QString::number(rule.minimum, 'g', 15),
            QString::number(rule.maximum, 'g', 15)};
}

// A key that cannot be part of a number.
QKNumberProblem keyRefused(const QKNumberRule &rule) {
    return {rule.whole ? QStringLiteral("%@ takes a whole number from %@ to %@")
                       : QStringLiteral("%@ takes a number from %@ to %@"),
            ruleArguments(rule)};
}

// The state of an editable combo box's text between two runs of its action: whether the observer
// edited it, whether the box is losing focus right now (set by the focus-out event before the box
// handles it, cleared when the event loop turns), and whether the action is already queued.
class EditTracker : public QObject {
public:
    using QObject::QObject;
    bool edited = false;
    bool leaving = false;
    bool queued = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::FocusOut && !leaving) {
            leaving = true;
            QTimer::singleShot(0, this, [this] { leaving = false; });
        }
        return false;
    }
};

} // namespace

QKNumberProblem QKNumberProblem::inRow(int row) const {
    QVariantList rowArguments{row};
    rowArguments.append(arguments);
    return {QStringLiteral("Row %@: ") + format, rowArguments};
}

QString QKNumberProblem::text() const {
    return stringWithFormat(QCoreApplication::translate("Localizable", format.toUtf8().constData()),
                            arguments);
}

std::optional<QKNumberProblem> numberProblem(const QString &text, const QKNumberRule &rule) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() && rule.emptyAllowed)
        return std::nullopt;
    double value = 0;
    const bool number = scanWholeDouble(trimmed, &value) && std::isfinite(value);
    if (number && value >= rule.minimum && value <= rule.maximum &&
        (!rule.whole || value == std::floor(value)))
        return std::nullopt;
    QVariantList arguments = ruleArguments(rule);
    arguments << text;
    return QKNumberProblem{rule.whole
                               ? QStringLiteral("%@ must be a whole number from %@ to %@, not \u201c%@\u201d")
                               : QStringLiteral("%@ must be a number from %@ to %@, not \u201c%@\u201d"),
                           arguments};
}

std::optional<QKNumberProblem> runNumbersProblem(const QComboBox *duration, const QComboBox *timeLapse,
                                                 const QComboBox *count) {
    if (auto problem = numberProblem(duration->currentText(), QKNumberRule::duration))
        return problem;
    if (auto problem = numberProblem(timeLapse->currentText(), QKNumberRule::timeLapse))
        return problem;
    if (count)
        return numberProblem(count->currentText(), QKNumberRule::count);
    return std::nullopt;
}

std::optional<QKNumberProblem> sequenceNumbersProblem(const QKSequencerController &sequencer) {
    for (size_t i = 0; i < sequencer.useCheckboxes.size(); ++i) {
        if (!sequencer.useCheckboxes[i]->isChecked())
            continue;
        const std::pair<const QComboBox *, const QKNumberRule *> fields[] = {
            {sequencer.durationCombos[i], &QKNumberRule::duration},
            {sequencer.timeLapseCombos[i], &QKNumberRule::timeLapse},
            {sequencer.countCombos[i], &QKNumberRule::count}};
        for (const auto &[combo, rule] : fields) {
            const QString text = combo->currentText();
            if (text.isEmpty())
                continue;
            if (const auto problem = numberProblem(text, *rule))
                return problem->inRow(int(i) + 1);
        }
    }
    return std::nullopt;
}

QStringList durationChoices() {
    QStringList texts;
    for (double value : kDurationChoices)
        texts << QString::number(value, 'g', QLocale::FloatingPointShortest);
    return texts;
}

QStringList timeLapseChoices() {
    QStringList texts;
    for (int value : kTimeLapseChoices)
        texts << QString::number(value);
    return texts;
}

QStringList countChoices() {
    QStringList texts;
    for (int value : kCountChoices)
        texts << QString::number(value);
    return texts;
}

void takeTypedText(QComboBox *combo) {
    // The list's completion would turn a typed "2" into "20" before the observer types on.
    combo->setCompleter(nullptr);
    combo->setInsertPolicy(QComboBox::NoInsert);
}

void makeNumberPopup(QComboBox *combo, const QKNumberRule &rule,
                     std::function<void(const QKNumberProblem &)> refused) {
    takeTypedText(combo);
    combo->setValidator(new NumberValidator(rule, combo));
    QLineEdit *edit = combo->lineEdit();
    QObject::connect(edit, &QLineEdit::inputRejected, combo, [rule, refused] { refused(keyRefused(rule)); });
    new UnconfirmedText(edit, combo, rule, std::move(refused));
}

void onConfirmedText(QComboBox *combo, QObject *context, std::function<void()> action) {
    // The box's activation on focus loss resets the line edit's modified flag first, so edits are
    // tracked here.
    auto *edit = new EditTracker(combo);
    combo->installEventFilter(edit);
    combo->lineEdit()->installEventFilter(edit);
    QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, edit, [edit] { edit->edited = true; });
    const auto run = [context, edit, action = std::move(action)] {
        edit->edited = false;
        if (edit->queued)
            return;
        edit->queued = true;
        QTimer::singleShot(0, context, [edit = QPointer<EditTracker>(edit), action] {
            if (edit)
                edit->queued = false;
            action();
        });
    };
    QObject::connect(combo, &QComboBox::activated, context, [edit, run] {
        if (edit->leaving && !edit->edited)
            return;
        run();
    });
    QObject::connect(combo->lineEdit(), &QLineEdit::editingFinished, context, [edit, run] {
        if (edit->edited)
            run();
    });
}

double leadingNumber(const QString &text) {
    static const QRegularExpression number(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?"));
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch())
        return 0;
    const double value = QLocale::c().toDouble(match.captured(0).trimmed());
    return std::isfinite(value) ? value : 0;
}

int leadingInteger(const QString &text) {
    const double value = std::trunc(leadingNumber(text));
    return static_cast<int>(
        std::clamp(value, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}
