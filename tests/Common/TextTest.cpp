// Text, number and platform helpers.
#include "Common/QKNetService.h"
#include "Common/QKText.h"

#include "QBTestSupport.h"

#include <QDir>
#include <QLocale>

#include <gtest/gtest.h>

#include <ostream>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace {
// A case of the tables below shows as its name in failure messages. Constrained, so it is chosen over
// GoogleTest's catch-all printer.
template <typename Case>
requires requires(const Case &c) {
    c.name;
}
// Accepts any case type with a name member; the plain PrintTo overloads below still win for their
// own structs, since a non-template is preferred on an equal match.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// --- Reading sexagesimal text ---
// Reference values: astropy.coordinates.Angle(<same angle with ":" separators>, unit=u.deg).degree,
// computed once with /usr/bin/python3 (astropy 5.2.1).
struct ParseCase {
    const char *name;
    const char *text;
    double degrees;
};
void PrintTo(const ParseCase &c, std::ostream *out) {
    *out << c.name;
}

// Empty minutes count as zero, so 12::36 is 12 + 36/3600 = 12.01. The leading minus applies even
// to zero degrees (-00:30:00 is -0.5). Sixty seconds carry, so -89:59:60 is -(89 + 59/60 +
// 60/3600) = -90. A fourth field is ignored, and empty or unreadable text gives 0.
const ParseCase parseCases[] = {
    {"colons", "12:30:00", 12.5},
    {"star_and_quote", "12*30'00", 12.5},
    {"blank", "12 30", 12.5},
    {"negative", "-12:30:00", -12.5},
    {"negative_zero_degrees", "-00:30:00", -0.5},
    {"plus_sign", "+5:15", 5.25},
    {"degrees_only", "12", 12.0},
    {"empty_minutes", "12::36", 12.01},
    {"extra_field_ignored", "12:30:00:99", 12.5},
    {"fractional_seconds", "45:07:24.4416", 45.123456},
    {"negative_one_second", "-0:0:1", -0.0002777777777777778},
    {"almost_360", "359:59:59.99", 359.99999722222225},
    {"blanks_fraction", "23 59 59.9", 23.999972222222222},
    {"sixty_seconds", "-89:59:60", -90.0},
    {"empty", "", 0.0},
    {"abc", "abc", 0.0},
};

class SexagesimalParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SexagesimalParseTest, ReadsDegreesWithMinutesAndSecondsAsFractions) {
    const ParseCase &c = GetParam();
    // Within 1e-12 degrees of the reference.
    EXPECT_NEAR(sexagesimalValue(QString::fromUtf8(c.text)), c.degrees, 1e-12) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, SexagesimalParseTest, ::testing::ValuesIn(parseCases), CaseName());

// --- Writing sexagesimal text ---
// Reference texts: Angle(value, unit=u.deg).to_string(sep=':', precision=2, pad=False) (astropy
// 5.2.1), which rounds to the shown hundredth of a second and carries into minutes and degrees.
struct FormatCase {
    const char *name;
    double value;
    const char *text;
};
void PrintTo(const FormatCase &c, std::ostream *out) {
    *out << c.name;
}

const FormatCase formatCases[] = {
    {"zero", 0.0, "0:00:00.00"},
    {"twelve_and_a_half", 12.5, "12:30:00.00"},
    {"negative", -12.5, "-12:30:00.00"},
    {"negative_below_one", -0.5, "-0:30:00.00"},
    {"one_second", 1.000277, "1:00:01.00"},
    {"carry_into_degrees", 0.999999, "1:00:00.00"}, // never "0:59:60.00": rounded first, then carried
    {"carry_to_360", 359.999999, "360:00:00.00"},
    {"carry_to_24", 23.9999999, "24:00:00.00"},
    {"fraction", 45.123456, "45:07:24.44"},
    {"negative_fraction", -45.123456, "-45:07:24.44"},
    {"third", 1.0 / 3.0, "0:20:00.00"},
    {"two_thirds", 2.0 / 3.0, "0:40:00.00"},
    {"five_seconds", 0.0013888889, "0:00:05.00"},
    // 59.994996 s: astropy 5.2.1 writes "180:00:00.00" here (it rounds to 4 decimals, then to 2);
    // the exactly rounded text, checked with Python's decimal module, is this one.
    {"just_below_180", 179.99999861, "179:59:59.99"},
    {"half", 89.5, "89:30:00.00"},
    {"tiny_negative", -0.0001, "-0:00:00.36"},
    {"negative_rounding_to_zero", -1e-9, "-0:00:00.00"},
    {"near_eleven", 10.9999, "10:59:59.64"},
    {"many_digits", 123.456789, "123:27:24.44"},
    {"hundredth", 0.01, "0:00:36.00"},
    {"quarter", 7.25, "7:15:00.00"},
    {"eighth", 0.125, "0:07:30.00"},
    {"two_and_a_half_seconds", 0.00069444444, "0:00:02.50"},
    {"carry_to_48", 47.99999999, "48:00:00.00"},
};

class SexagesimalFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SexagesimalFormatTest, ShowsSecondsRoundedToTheHundredthWithCarries) {
    const FormatCase &c = GetParam();
    EXPECT_EQ(sexagesimal(c.value), QString::fromUtf8(c.text)) << c.value;
}

TEST_P(SexagesimalFormatTest, ReadsBackWithinTheShownPrecision) {
    const FormatCase &c = GetParam();
    // 0.005/3600 degrees is half a hundredth of a second, the most the shown rounding can move a
    // value; 1e-12 covers floating-point error.
    EXPECT_NEAR(sexagesimalValue(sexagesimal(c.value)), c.value, 0.005 / 3600 + 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Table, SexagesimalFormatTest, ::testing::ValuesIn(formatCases), CaseName());

TEST(Sexagesimal, NeverShowsSixtySeconds) {
    // Steps of 0.000137 from -13 reach about 14.4 degrees, checking that neither seconds nor
    // minutes ever show 60.
    for (int i = 0; i < 200000; ++i) {
        const double value = i * 0.000137 - 13.0;
        const QString text = sexagesimal(value);
        EXPECT_FALSE(text.endsWith(QStringLiteral(":60.00"))) << value;
        EXPECT_FALSE(text.contains(QStringLiteral(":60:"))) << value;
    }
}

TEST(Sexagesimal, SeparatorsAndMinutesOnly) {
    // The two separators follow the degrees and the minutes.
    EXPECT_EQ(sexagesimal(12.5, QStringLiteral("h"), QStringLiteral("m")), QStringLiteral("12h30m00.00"));
    // Without a second separator the seconds are left off, not rounded into the minutes: 10.9999
    // is 59.994 minutes yet shows 10:59.
    EXPECT_EQ(sexagesimal(10.9999, QStringLiteral(":"), std::nullopt), QStringLiteral("10:59")); // dropped
    EXPECT_EQ(sexagesimal(-0.5, QStringLiteral(":"), std::nullopt), QStringLiteral("-0:30"));
    EXPECT_EQ(sexagesimal(1.0 / 6.0, QStringLiteral(":"), std::nullopt), QStringLiteral("0:10"));
    // NaN and infinities are spelled out rather than split into fields.
    EXPECT_EQ(sexagesimal(std::nan("")), QStringLiteral("NaN"));
    EXPECT_EQ(sexagesimal(-std::numeric_limits<double>::infinity()), QStringLiteral("-Inf"));
    // The format takes degrees, minutes and seconds in that order; %04.1f pads the seconds to
    // 00.0, and the sign stays on the degrees.
    EXPECT_EQ(sexagesimalFormat(-12.5, QStringLiteral("%d %02d %04.1f")), QStringLiteral("-12 30 00.0"));
}

// --- Numbers of a text, under a comma-decimal locale ---
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        // setlocale returns a string that a later call may overwrite, so the name is copied before
        // switching.
        previousC_ = std::setlocale(LC_ALL, nullptr);
        // Both the C locale and Qt's default locale are switched to German, whose decimal
        // separator is a comma, so any reading that followed the locale would fail.
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locale de_DE.UTF-8 is not installed";
        previousQt_ = QLocale();
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    // Restores both locales so later tests run in the locale they started with.
    void TearDown() override {
        std::setlocale(LC_ALL, previousC_.c_str());
        QLocale::setDefault(previousQt_);
    }

private:
    std::string previousC_;
    QLocale previousQt_;
};

struct NumberCase {
    const char *name;
    const char *text;
    double real;
    qint64 integer;
};
void PrintTo(const NumberCase &c, std::ostream *out) {
    *out << c.name;
}

// Only the leading number is read, always with a point: 1,5 gives 1. integerValue stops at the
// point or the exponent (1.5e3x gives 1), clamps overflow to the qint64 limits, and reads 1e999 as
// 1. doubleValue gives infinities on overflow and 0 on underflow. A dangling exponent, as in 2e,
// is left off; hex, nan and non-ASCII digits give 0.
const NumberCase numberCases[] = {
    {"plain", "12.5", 12.5, 12},
    {"unit", "12.5 s", 12.5, 12},
    {"leading_blanks", "  \t-2.7", -2.7, -2},
    {"comma_is_not_a_point", "1,5", 1.0, 1},
    {"exponent", "1.5e3x", 1500.0, 1},
    {"exponent_without_digits", "2e", 2.0, 2},
    {"point_first", ".5", 0.5, 0},
    {"point_last", "5.", 5.0, 5},
    {"plus", "+7", 7.0, 7},
    {"abc", "abc", 0.0, 0},
    {"empty", "", 0.0, 0},
    {"sign_only", "-", 0.0, 0},
    {"point_only", ".", 0.0, 0},
    {"hex_is_not_read", "0x1A", 0.0, 0},
    {"nan_is_not_read", "nan", 0.0, 0},
    {"integer_overflow", "99999999999999999999", 1e20, std::numeric_limits<qint64>::max()},
    {"integer_underflow", "-99999999999999999999", -1e20, std::numeric_limits<qint64>::min()},
    {"int64_min", "-9223372036854775808", -9223372036854775808.0, std::numeric_limits<qint64>::min()},
    {"real_overflow", "1e999", std::numeric_limits<double>::infinity(), 1},
    {"real_negative_overflow", "-1e999", -std::numeric_limits<double>::infinity(), -1},
    {"real_underflow", "1e-999", 0.0, 1},
    {"arabic_digits_are_not_read", "\u0661\u0662", 0.0, 0},
};

class NumberTest : public CommaLocale, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberTest, LeadingNumberInTheCLocale) {
    const NumberCase &c = GetParam();
    const QString text = QString::fromUtf8(c.text);
    // Doubles compare exactly: each row's literal rounds to the same double its text reads as.
    EXPECT_EQ(doubleValue(text), c.real);
    EXPECT_EQ(integerValue(text), c.integer);
}

INSTANTIATE_TEST_SUITE_P(Table, NumberTest, ::testing::ValuesIn(numberCases), CaseName());

// Under the German locale the parsed value must still match exactly, and the written texts must
// use a point.
TEST_F(CommaLocale, SexagesimalAndFormattingIgnoreTheLocale) {
    EXPECT_EQ(sexagesimalValue(QStringLiteral("12:30:30.5")), 12.5 + 30.5 / 3600);
    EXPECT_EQ(sexagesimal(45.123456), QStringLiteral("45:07:24.44"));
    EXPECT_EQ(shortestText(2.5), QStringLiteral("2.5"));
}

// --- Form encoding ---
// `python` is urllib.parse.quote_plus(text, safe='-._*') (Python 3.11), computed once with
// /usr/bin/python3. `expected` equals it except where our encoder keeps a character Python escapes:
// non-ASCII letters, marks and digits (Unicode categories L*, M*, N*) stay as they are; for those
// rows `expected` was computed with the same quote_plus applied per character, skipping kept ones.
struct FormCase {
    const char *name;
    const char *text;
    const char *python;
    const char *expected;
};
void PrintTo(const FormCase &c, std::ostream *out) {
    *out << c.name;
}

// Ω and ç pass through as letters, while ≈, √ and ∫ are maths symbols and escaped. ½ counts as a
// number and is kept. The euro and degree signs, the no-break space and the emoji are escaped as
// UTF-8 bytes.
const FormCase formCases[] = {
    {"blank_plus_and_slash", "a b+c/d", "a+b%2Bc%2Fd", "a+b%2Bc%2Fd"},
    {"kept_punctuation", "x-y_z.*", "x-y_z.*", "x-y_z.*"},
    {"blank", "hello world", "hello+world", "hello+world"},
    {"percent", "100%", "100%25", "100%25"},
    {"form_pairs", "key=value&other=1", "key%3Dvalue%26other%3D1", "key%3Dvalue%26other%3D1"},
    {"json", "{\"apikey\": \"abc123\"}", "%7B%22apikey%22%3A+%22abc123%22%7D",
     "%7B%22apikey%22%3A+%22abc123%22%7D"},
    {"tab", "tab\there", "tab%09here", "tab%09here"},
    {"newline", "line\nbreak", "line%0Abreak", "line%0Abreak"},
    {"reserved", "!#$&'()+,/:;=?@[]", "%21%23%24%26%27%28%29%2B%2C%2F%3A%3B%3D%3F%40%5B%5D",
     "%21%23%24%26%27%28%29%2B%2C%2F%3A%3B%3D%3F%40%5B%5D"},
    {"unsafe", "\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
    {"euro_symbol", "€5", "%E2%82%AC5", "%E2%82%AC5"},
    {"degree_symbol", "25°C", "25%C2%B0C", "25%C2%B0C"},
    {"no_break_space", "x\u00a0y", "x%C2%A0y", "x%C2%A0y"},
    {"emoji", "\U0001F600", "%F0%9F%98%80", "%F0%9F%98%80"},
    {"empty", "", "", ""},
    {"only_blank", " ", "+", "+"},
    {"leading_blanks", "  lead", "++lead", "++lead"},
    {"object_name", "M31 / NGC 224", "M31+%2F+NGC+224", "M31+%2F+NGC+224"},
    // Non-ASCII letters, marks and digits: kept by our encoder, escaped by Python.
    {"e_acute", "é", "%C3%A9", "é"},
    {"accented_words", "naïve café", "na%C3%AFve+caf%C3%A9", "naïve+café"},
    {"cjk", "日本語", "%E6%97%A5%E6%9C%AC%E8%AA%9E", "日本語"},
    {"greek_and_maths", "Ω≈ç√∫", "%CE%A9%E2%89%88%C3%A7%E2%88%9A%E2%88%AB", "Ω%E2%89%88ç%E2%88%9A%E2%88%AB"},
    {"astral_letter", "\U0001D538", "%F0%9D%94%B8", "\U0001D538"},
    {"combining_mark", "e\u0301", "e%CC%81", "e\u0301"},
    {"arabic_digit", "\u0663", "%D9%A3", "\u0663"},
    {"vulgar_fraction", "½", "%C2%BD", "½"},
    {"umlauts", "Ärger über Öl", "%C3%84rger+%C3%BCber+%C3%96l", "Ärger+über+Öl"},
};

class FormEncodedTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormEncodedTest, EncodesLikeQuotePlusButKeepsNonAsciiLettersMarksAndDigits) {
    const FormCase &c = GetParam();
    const auto encoded = formEncoded(QString::fromUtf8(c.text));
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, QString::fromUtf8(c.expected));
    bool ascii = true;
    // A byte of 0x80 or above marks non-ASCII UTF-8, where only the expected column applies.
    for (const char ch : QByteArray(c.text))
        ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) {
        EXPECT_EQ(*encoded, QString::fromUtf8(c.python)) << "ASCII text must match Python exactly";
    }
}

TEST_P(FormEncodedTest, DecodesBackToTheText) {
    const FormCase &c = GetParam();
    QString encoded = *formEncoded(QString::fromUtf8(c.text));
    // Every plus left in the output stands for a blank, since a literal plus is escaped as %2B, so
    // this swap must come before percent-decoding.
    encoded.replace(u'+', u' ');
    // Kept non-ASCII characters pass through as their UTF-8 bytes and decode back unchanged.
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toUtf8())),
              QString::fromUtf8(c.text));
}

INSTANTIATE_TEST_SUITE_P(Table, FormEncodedTest, ::testing::ValuesIn(formCases), CaseName());

TEST(FormEncoded, TildeIsEscapedThoughPythonKeepsIt) {
    // Python's quote_plus always keeps "~"; our kept set does not hold it.
    EXPECT_EQ(formEncoded(QStringLiteral("~user")), QStringLiteral("%7Euser"));
}

TEST(FormEncoded, UnpairedSurrogateHasNoEncoding) {
    // A high surrogate between letters, or a low surrogate alone, has no UTF-8 form, so no
    // encoding is returned.
    const QChar lone[] = {QChar(u'a'), QChar(char16_t(0xD800)), QChar(u'b')};
    EXPECT_FALSE(formEncoded(QString(lone, 3)).has_value());
    const QChar lowFirst[] = {QChar(char16_t(0xDC00))};
    EXPECT_FALSE(formEncoded(QString(lowFirst, 1)).has_value());
}

// --- Paths ---
struct PathCase {
    const char *name;
    const char *path;
    const char *withoutLast;
    const char *withoutExtension;
};
void PrintTo(const PathCase &c, std::ostream *out) {
    *out << c.name;
}

// A trailing slash is ignored, the root stays the root, and a name without a folder has an empty
// parent. Only the last extension goes; a dot in a folder name or the leading dot of a hidden file
// is not an extension.
const PathCase pathCases[] = {
    {"file_with_extension", "/tmp/scratch.tiff", "/tmp", "/tmp/scratch"},
    {"trailing_slash", "/tmp/lock/", "/tmp", "/tmp/lock"},
    {"folder_under_root_with_slash", "/tmp/", "/", "/tmp"},
    {"folder_under_root", "/tmp", "/", "/tmp"},
    {"root", "/", "/", "/"},
    {"bare_file_name", "scratch.tiff", "", "scratch"},
    {"two_extensions", "a/b.fits.z", "a", "a/b.fits"},
    {"dot_in_folder_only", "x.y/a", "x.y", "x.y/a"},
    {"hidden_file", "dir/.profile", "dir", "dir/.profile"},
    {"empty", "", "", ""},
};

class PathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTest, DeletingComponentsAndExtensions) {
    const PathCase &c = GetParam();
    EXPECT_EQ(deletingLastPathComponent(QString::fromUtf8(c.path)), QString::fromUtf8(c.withoutLast))
        << c.path;
    EXPECT_EQ(deletingPathExtension(QString::fromUtf8(c.path)), QString::fromUtf8(c.withoutExtension))
        << c.path;
}

INSTANTIATE_TEST_SUITE_P(Table, PathTest, ::testing::ValuesIn(pathCases), CaseName());

TEST(Paths, AppendStandardizeSubstring) {
    // Exactly one slash joins the parts, whether or not the base ends in one; an empty base yields
    // the component alone.
    EXPECT_EQ(appendingPathComponent(QStringLiteral("/tmp"), QStringLiteral("a.fits")),
              QStringLiteral("/tmp/a.fits"));
    EXPECT_EQ(appendingPathComponent(QStringLiteral("/tmp/"), QStringLiteral("a")), QStringLiteral("/tmp/a"));
    EXPECT_EQ(appendingPathComponent(QStringLiteral("/"), QStringLiteral("a")), QStringLiteral("/a"));
    EXPECT_EQ(appendingPathComponent(QString(), QStringLiteral("a")), QStringLiteral("a"));
    // Dots and doubled slashes go, .. removes the folder before it, and a leading tilde becomes
    // the home folder.
    EXPECT_EQ(standardizingPath(QStringLiteral("/a/./b//c/../d")), QStringLiteral("/a/b/d"));
    EXPECT_EQ(standardizingPath(QStringLiteral("~/x")), QDir::homePath() + QStringLiteral("/x"));
    EXPECT_EQ(substringFrom(QStringLiteral("abcdef"), 2), QStringLiteral("cdef"));
    // A start beyond the end gives an empty string.
    EXPECT_EQ(substringFrom(QStringLiteral("abc"), 9), QString());
}

// --- Number text for people, bytes, host ---
TEST(Formatted, UsesTheLocaleTakenAtFirstUse) {
    // The shared formatter keeps the locale of its first use; the test process starts in "C".
    const QString text = formatted(1234.56789012);
    // Built after the first formatted call from the default locale, which the test takes to be the
    // one the formatter kept.
    const QLocale locale;
    // The expectations show at most five fraction digits with trailing zeros dropped:
    // 1234.56789012 gives 1234.56789, 2.5 keeps one digit and 3.0 keeps none.
    EXPECT_EQ(text, locale.toString(1234.56789, 'f', 5));
    EXPECT_EQ(formatted(2.5), locale.toString(2.5, 'f', 1));
    EXPECT_EQ(formatted(3.0), QStringLiteral("3"));
    EXPECT_EQ(formatted(std::nan("")), QStringLiteral("NaN"));
}

TEST(AppendString, AddsUtf8BytesWithoutTerminator) {
    QByteArray data("x");
    // An empty string appends nothing.
    appendString(data, QString());
    EXPECT_EQ(data, QByteArray("x"));
    appendString(data, QStringLiteral("é1"));
    // The literal is split because a hex escape takes every hex digit after it, so \xA91 would be
    // one escape.
    EXPECT_EQ(data, QByteArray("x\xC3\xA9"
                               "1"));
}

struct HostCase {
    const char *name;
    QKNetService service;
    const char *host;
};
void PrintTo(const HostCase &c, std::ostream *out) {
    *out << c.name;
}

// Expected hosts: a resolved host name loses its trailing dot, localhost stays as it is, and the
// unresolved row, whose fourth field is empty, yields its name plus .local.
const HostCase hostCases[] = {
    {"resolved", {"indi", "_indi._tcp.", "local.", "nova.local.", 7624, ""}, "nova.local"},
    {"localhost", {"localhost", "_indi._tcp.", "local.", "", 0, ""}, "localhost"},
    {"unresolved", {"scope", "_indi._tcp.", "local.", "", 0, ""}, "scope.local"},
};

class HostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTest, HostOfAService) {
    EXPECT_EQ(GetParam().service.host(), QString::fromUtf8(GetParam().host));
}

INSTANTIATE_TEST_SUITE_P(Table, HostTest, ::testing::ValuesIn(hostCases), CaseName());
} // namespace
