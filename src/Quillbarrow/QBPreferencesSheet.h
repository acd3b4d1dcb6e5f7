#pragma once
// QBPreferencesSheet: the preferences sheet, the form QBPreferences.ui in a window-modal dialog on
// the main window. The application delegate fills and reads its controls (they are the delegate's
// outlets); the sheet itself only holds them and knows the FITS rules for the header rows.

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class QBPreferences;
}

class QBPreferencesSheet : public QDialog {
    Q_OBJECT
public:
    explicit QBPreferencesSheet(QWidget *parent = nullptr);
    ~QBPreferencesSheet() override;

    std::unique_ptr<Ui::QBPreferences> ui;

    // Why `keyword` (as typed; blanks around it are ignored, as the frame writer ignores them)
    // cannot head an observer header card, or an empty text when it can. A keyword has 1 to 8
    // characters among A-Z, 0-9, "-" and "_", and is not one FITS keeps for the file's structure
    // (SIMPLE, BITPIX, NAXIS, NAXISn, EXTEND, BZERO, BSCALE, END, ...). "COMMENT" is allowed: it
    // makes a comment card.
    static QString keywordProblem(const QString &keyword);
    // Whether a header value can be written as typed: printable ASCII only.
    static bool valueIsAscii(const QString &value);
};
