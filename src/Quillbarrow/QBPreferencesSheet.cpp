/*
 * Builds the preferences dialog from its generated form as a window-modal sheet. Two static checks
 * serve the observer header rows: keywordProblem turns FITSImage's verdict on a keyword into a
 * message for the user, and valueIsAscii tests a value for printable ASCII.
 */
#include "Quillbarrow/QBPreferencesSheet.h"

#include "ui_QBPreferences.h"

#include "image/FITSImage.h"

#include <algorithm>

QBPreferencesSheet::QBPreferencesSheet(QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::QBPreferences>()) {
    ui->setupUi(this);
    // A sheet: it blocks its window only (open() keeps it window-modal), and the launch goes on
    // while it is open.
    setWindowModality(Qt::WindowModal);
}

QBPreferencesSheet::~QBPreferencesSheet() = default;

QString QBPreferencesSheet::keywordProblem(const QString &keyword) {
    // COMMENT, with any blanks around it, is accepted before the FITS check runs, so whatever
    // keywordFault would report for it never reaches the user.
    if (keyword.trimmed() == QLatin1String("COMMENT"))
        return {};
    switch (FITSImage::keywordFault(keyword)) {
    case FITSImage::KeywordFault::Empty:
        return tr("a keyword cannot be made of blanks only");
    case FITSImage::KeywordFault::Malformed:
        return tr("a keyword has at most 8 characters among A-Z, 0-9, - and _");
    case FITSImage::KeywordFault::Reserved:
        return tr("the keyword is reserved by the FITS format");
    case FITSImage::KeywordFault::None:
        break;
    }
    return {};
}

bool QBPreferencesSheet::valueIsAscii(const QString &value) {
    // Only codes 0x20 through 0x7E pass, so a tab, a newline or an accented letter fails. An empty
    // value passes, since all_of holds on an empty range.
    return std::all_of(value.begin(), value.end(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}
