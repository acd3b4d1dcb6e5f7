#include "Quillbarrow/QBPreferencesSheet.h"

#include "ui_QBPreferences.h"

#include <QRegularExpression>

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
    const QString name = keyword.trimmed();
    if (name.isEmpty())
        return tr("a keyword cannot be made of blanks only");
    if (name == QLatin1String("COMMENT"))
        return {};
    static const QRegularExpression valid(QStringLiteral("^[A-Z0-9_-]{1,8}$"));
    if (!valid.match(name).hasMatch())
        return tr("a keyword has at most 8 characters among A-Z, 0-9, - and _");
    // The structural keywords of a FITS file, and the commentary ones that take no value.
    static const QRegularExpression reserved(
        QStringLiteral("^(SIMPLE|BITPIX|NAXIS[0-9]*|EXTEND|BZERO|BSCALE|BLANK|END|XTENSION|PCOUNT|GCOUNT|"
                       "GROUPS|CONTINUE|HISTORY)$"));
    if (reserved.match(name).hasMatch())
        return tr("the keyword is reserved by the FITS format");
    return {};
}

bool QBPreferencesSheet::valueIsAscii(const QString &value) {
    return std::all_of(value.begin(), value.end(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}
