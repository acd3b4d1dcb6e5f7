// The printf-style formatter with "%@" (QKFormat.h).
#include "Common/QKFormat.h"

#include "QBTestSupport.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <ostream>

#include <clocale>
#include <string>

namespace {
struct FormatCase {
    const char *name;
    const char *format;
    QVariantList arguments;
    const char *expected;
};
// Lets googletest print a failing row by its name rather than by its raw bytes, in the same way
// that CaseName() names the instances.
void PrintTo(const FormatCase &c, std::ostream *os) {
    *os << c.name;
}

// Each row exercises one conversion rule. For example, "%*d|%.*f" takes the width 5 and the
// precision 1 from the arguments ahead of each value, so 42 becomes "   42" and 2.25 is expected
// as "2.2". Empty QStrings given to "%@" add nothing, which turns "/d/M42_L", "", "_10s", "" into
// "/d/M42_L_10s". A missing argument gives empty text but keeps its width, so "[%3d]" gives "[
// ]". Unknown or unfinished conversions stay in the output exactly as written.
const FormatCase formatCases[] = {
    {"object", "%@ connected", {QStringLiteral("SX Camera")}, "SX Camera connected"},
    {"two_objects", "%@/%@.fits", {QStringLiteral("/tmp"), QStringLiteral("M31")}, "/tmp/M31.fits"},
    {"object_number", "%@", {2.7}, "2.7"},
    {"object_integer", "%@", {42}, "42"},
    {"object_bool", "%@", {true}, "1"},
    {"object_padded", "[%-6@][%6@]", {QStringLiteral("ab"), QStringLiteral("cd")}, "[ab    ][    cd]"},
    {"decimal", "%d %i", {-5, 7}, "-5 7"},
    {"long", "%ld %lld %qd", {qlonglong(1) << 40, -3, 4}, "1099511627776 -3 4"},
    {"unsigned", "%u", {4000000000LL}, "4000000000"},
    {"zero_padded", "%03d", {7}, "007"},
    {"file_index",
     "%@/%@%@%@%@%@_%03d.fits",
     {QStringLiteral("/d"), QStringLiteral("M42"), QStringLiteral("_L"), QString(), QStringLiteral("_10s"),
      QString(), 12},
     "/d/M42_L_10s_012.fits"},
    {"hex", "%x %X %08x", {255, 255, 48879}, "ff FF 0000beef"},
    {"hex_negative_int", "%08x", {-1}, "ffffffff"},
    {"hex_negative_long", "%lx", {-1}, "ffffffffffffffff"},
    {"octal", "%o", {8}, "10"},
    {"general", "%g %g %g %g", {20.0, 0.5, 2.0 / 3.0, 1234567.0}, "20 0.5 0.666667 1.23457e+06"},
    {"general_negative_zero", "%g", {-0.0}, "-0"},
    {"fixed", "%f %.2f %.0f", {1.5, 3.14159, 2.5}, "1.500000 3.14 2"},
    {"fixed_width", "%8.3f|%-8.3f|%+.1f", {3.14159, 3.14159, 2.0}, "   3.142|3.142   |+2.0"},
    {"exponent", "%e %.1E", {12345.678, 0.00012}, "1.234568e+04 1.2E-04"},
    {"star_width", "%*d|%.*f", {5, 42, 1, 2.25}, "   42|2.2"},
    {"percent", "%d%%", {50}, "50%"},
    {"speed", "%g%%", {25.0}, "25%"},
    {"text", "%s", {QStringLiteral("abc")}, "abc"},
    {"text_precision", "%.2s", {QStringLiteral("abc")}, "ab"},
    {"character", "%c%c", {65, QStringLiteral("b")}, "Ab"},
    {"positional", "%2$@ %1$@", {QStringLiteral("a"), QStringLiteral("b")}, "b a"},
    {"number_from_text", "%d %.1f", {QStringLiteral("12 s"), QStringLiteral("2.75")}, "12 2.8"},
    {"header_card",
     "%@ = %20g / %@",
     {QStringLiteral("RA      "), 10.5, QStringLiteral("Right ascension")},
     "RA       =                 10.5 / Right ascension"},
    {"missing_argument", "value %@ and %d.", {}, "value  and ."},
    {"missing_argument_pads", "[%3d]", {}, "[   ]"},
    {"lone_percent_at_end", "100%", {}, "100%"},
    {"unknown_conversion", "%k %y", {1}, "%k %y"},
    {"incomplete_conversion", "abc %08", {1}, "abc %08"},
    {"null_argument", "[%@]", {QVariant()}, "[]"},
    {"list_argument", "%@", {QStringList{QStringLiteral("a"), QStringLiteral("b")}}, "a, b"},
    {"unicode", "%@ °C", {QStringLiteral("−5")}, "−5 °C"},
    {"huge_width", "%99999999d", {1}, nullptr}, // must not crash; checked for its length
};

// Has no members and is needed only so that TEST_P can hand each FormatCase to the body through
// GetParam().
class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, FormatsLikePrintfWithObjects) {
    const FormatCase &c = GetParam();
    // The format and the expected text are both UTF-8, so rows that contain "°" or "−" compare
    // character by character as QStrings.
    const QString result = stringWithFormat(QString::fromUtf8(c.format), c.arguments);
    // A null expected text means the output is not compared. The only check is that the huge-width
    // row produces some output instead of failing.
    if (c.expected)
        EXPECT_EQ(result, QString::fromUtf8(c.expected));
    else
        EXPECT_GT(result.size(), 0);
}

// Instantiates one test for each row of formatCases, and CaseName() gives each instance its name.
INSTANTIATE_TEST_SUITE_P(Table, FormatTest, ::testing::ValuesIn(formatCases), CaseName());

TEST(Format, IgnoresTheCLocaleUnlessAskedForOne) {
    // The name is copied into a std::string because the pointer that setlocale returns may be
    // overwritten by the call on the next line.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // If the German locale is not installed, setlocale returns null and the assertion ends the
    // test before any locale has been changed.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    // Under a German C locale, printf would write "1,50". The plain formatter still writes a
    // decimal point, and only the variant that takes a QLocale uses that locale's comma.
    EXPECT_EQ(stringWithFormat(QStringLiteral("%.2f %g"), {1.5, 0.25}), QStringLiteral("1.50 0.25"));
    EXPECT_EQ(stringWithFormatLocale(QStringLiteral("FWHM %.2f"), {2.5},
                                     QLocale(QLocale::German, QLocale::Germany)),
              QStringLiteral("FWHM 2,50"));
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(Format, OutsideTextWithPercentIsShownAsItStandsThroughTheObjectFormat) {
    // The argument text is full of conversions: "%@" must insert it exactly as it is, without
    // scanning it a second time as a format.
    const QString outside = QStringLiteral("Cooling at 100%d %@ %s %n");
    EXPECT_EQ(stringWithFormat(QStringLiteral("%@"), {outside}), outside);
}
} // namespace
