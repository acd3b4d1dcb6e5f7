// make_help_pdf: turns one help document written in Markdown into a PDF.
//
//   make_help_pdf <input.md> <output.pdf> <title>
//
// Runs at build time under Qt's offscreen platform (it needs fonts, not a display). The PDF is
// written to a temporary file beside the output and renamed into place, so an interrupted build
// never leaves a half-written document behind.

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: make_help_pdf <input.md> <output.pdf> <title>\n");
        return 2;
    }
    QFile input(args[1]);
    if (!input.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "make_help_pdf: cannot read %s\n", qPrintable(args[1]));
        return 1;
    }
    const QString markdown = QString::fromUtf8(input.readAll());
    if (markdown.trimmed().isEmpty()) {
        std::fprintf(stderr, "make_help_pdf: %s is empty\n", qPrintable(args[1]));
        return 1;
    }

    QSaveFile output(args[2]);
    if (!output.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "make_help_pdf: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    {
        QPdfWriter writer(&output);
        writer.setTitle(args[3]);
        writer.setCreator(QStringLiteral("Quillbarrow"));
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));

        QTextDocument document;
        // DejaVu Sans covers the accented letters of the French guide and the symbols we use.
        document.setDefaultFont(QFont(QStringLiteral("DejaVu Sans"), 11));
        document.setMarkdown(markdown);
        document.print(&writer);
    }
    if (!output.commit()) {
        std::fprintf(stderr, "make_help_pdf: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
