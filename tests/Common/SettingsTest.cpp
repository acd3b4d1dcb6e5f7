// Settings accessors and first launch.
#include "Common/QKUserDefaults.h"

#include "QBTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// Differs from every colour in the tables, so a read that falls back to the default shows up as
// this value.
const QKColor defaultColor{0.25, 0.5, 0.75, 1.0};

// One stored value and what each read gives back (defaults: "dflt", -1.5, -7, and both booleans).
struct ReadCase {
    // Becomes the test instance's name through PrintTo and CaseName().
    const char *name;
    QVariant stored; // invalid: absent
    QString text;    // text read with the default "dflt"
    double real;     // real read with the default -1.5
    qint64 integer;  // integer read with the default -7
    // Reading with both a false and a true default shows where a boolean came from. An absent or
    // unreadable value gives false and true, while a stored value gives the same answer under both
    // defaults.
    bool boolWhenDefaultFalse;
    bool boolWhenDefaultTrue;
    std::optional<QKColor> color; // none: the default colour
};
void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

// The leading number of a text is read and the rest is ignored. So "12.5 s" gives 12.5 and 12, and
// "1,5" stops at the comma and gives 1. "  -3e2x" gives the real -300 but the integer -3, because
// the integer read stops at the "e". "YES" is true although it reads as 0. Reals are truncated
// toward zero (2.7 gives 2, -2.7 gives -2) and saturate at the qint64 limits. Their text is
// written in full without an exponent, and lists and byte arrays read as if the key were absent.
const ReadCase readCases[] = {
    {"absent", QVariant(), "dflt", -1.5, -7, false, true, std::nullopt},
    {"text_number_unit", QStringLiteral("12.5 s"), "12.5 s", 12.5, 12, true, true, std::nullopt},
    {"text_abc", QStringLiteral("abc"), "abc", 0.0, 0, false, false, std::nullopt},
    {"text_empty", QStringLiteral(""), "", 0.0, 0, false, false, std::nullopt},
    {"text_blank_number", QStringLiteral("  -3e2x"), "  -3e2x", -300.0, -3, true, true, std::nullopt},
    {"text_YES", QStringLiteral("YES"), "YES", 0.0, 0, true, true, std::nullopt},
    {"text_NO", QStringLiteral("NO"), "NO", 0.0, 0, false, false, std::nullopt},
    {"text_true", QStringLiteral("true"), "true", 0.0, 0, true, true, std::nullopt},
    {"text_zero", QStringLiteral("0"), "0", 0.0, 0, false, false, std::nullopt},
    {"text_comma", QStringLiteral("1,5"), "1,5", 1.0, 1, true, true, std::nullopt},
    {"text_colour", QStringLiteral("1.0 0.5 0.0"), "1.0 0.5 0.0", 1.0, 1, true, true,
     QKColor{1.0, 0.5, 0.0, 1.0}},
    {"real_2_7", QVariant(2.7), "2.7", 2.7, 2, true, true, std::nullopt},
    {"real_minus_2_7", QVariant(-2.7), "-2.7", -2.7, -2, true, true, std::nullopt},
    {"real_small", QVariant(1e-7), "0.0000001", 1e-7, 0, true, true, std::nullopt},
    {"real_large", QVariant(1e18), "1000000000000000000", 1e18, 1000000000000000000LL, true, true,
     std::nullopt},
    {"real_beyond_64_bits", QVariant(1e20), "100000000000000000000", 1e20, std::numeric_limits<qint64>::max(),
     true, true, std::nullopt},
    {"real_most_negative", QVariant(-1.7976931348623157e308),
     QStringLiteral(
         "-1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895"
         "586327668781715404589535143824642343213268894641827684675467035375169860499105765512820"
         "762454900903893289440758685084551339423045832369032229481658085593321233482747978262041"
         "44723168738177180919299881250404026184124858368"),
     -1.7976931348623157e308, std::numeric_limits<qint64>::min(), true, true, std::nullopt},
    {"real_smallest", QVariant(5e-324), QStringLiteral("0.") + QString(323, u'0') + QStringLiteral("5"),
     5e-324, 0, true, true, std::nullopt},
    {"integer_42", QVariant(qlonglong(42)), "42", 42.0, 42, true, true, std::nullopt},
    {"integer_zero", QVariant(0), "0", 0.0, 0, false, false, std::nullopt},
    {"bool_true", QVariant(true), "1", 1.0, 1, true, true, std::nullopt},
    {"bool_false", QVariant(false), "0", 0.0, 0, false, false, std::nullopt},
    {"other_list", QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")}), "dflt", -1.5, -7, false,
     true, std::nullopt},
    {"other_bytes", QVariant(QByteArray("\x01\x02", 2)), "dflt", -1.5, -7, false, true, std::nullopt},
};

// The member keeps standardDefaults() on a temporary store file for the whole test and restores
// the run's own file afterwards, as the StoreFile test below checks.
class SettingsReadTest : public ::testing::TestWithParam<ReadCase> {
protected:
    TemporarySettings settings;
};

// Runs all six reads against "key" with the fixed defaults and compares each one with its column
// of the row.
void expectReads(const ReadCase &c) {
    auto &store = standardDefaults();
    const QString key = QStringLiteral("key");
    EXPECT_EQ(store.stringForKeyDefaultValue(key, QStringLiteral("dflt")), c.text);
    if (std::isnan(c.real))
        EXPECT_TRUE(std::isnan(store.doubleForKeyDefaultValue(key, -1.5)));
    else
        EXPECT_DOUBLE_EQ(store.doubleForKeyDefaultValue(key, -1.5), c.real);
    EXPECT_EQ(store.integerForKeyDefaultValue(key, -7), c.integer);
    EXPECT_EQ(store.boolForKeyDefaultValue(key, false), c.boolWhenDefaultFalse);
    EXPECT_EQ(store.boolForKeyDefaultValue(key, true), c.boolWhenDefaultTrue);
    // A row without a colour expects defaultColor, so only text made of three numbers yields a
    // colour.
    EXPECT_EQ(store.colorForKeyDefaultValue(key, defaultColor), c.color.value_or(defaultColor));
}

TEST_P(SettingsReadTest, ReadsFollowTheTableBeforeAndAfterReload) {
    const ReadCase &c = GetParam();
    auto &store = standardDefaults();
    // An invalid stored value marks the "absent" row, and nothing is written for it.
    if (c.stored.isValid())
        store.setObjectForKey(c.stored, QStringLiteral("key"));
    {
        SCOPED_TRACE("in memory");
        expectReads(c);
    }
    // Written to disk and read back by a fresh store object: the same answers.
    ASSERT_TRUE(store.synchronize());
    // Setting the store file back to its own path makes the second round of reads come from the
    // text that synchronize() wrote, not from the values in memory.
    const QString file = store.storeFile();
    store.setStoreFile(file);
    {
        SCOPED_TRACE("after reload");
        expectReads(c);
    }
}

// Reading with a default must not store that default: hasKey gives the same answer before and
// after every read.
TEST_P(SettingsReadTest, ReadsNeverWrite) {
    const ReadCase &c = GetParam();
    auto &store = standardDefaults();
    if (c.stored.isValid())
        store.setObjectForKey(c.stored, QStringLiteral("key"));
    const bool had = store.hasKey(QStringLiteral("key"));
    expectReads(c);
    EXPECT_EQ(store.hasKey(QStringLiteral("key")), had);
    // "other" is never set, so a true here would mean that a read had created a key.
    EXPECT_FALSE(store.hasKey(QStringLiteral("other")));
}

INSTANTIATE_TEST_SUITE_P(Matrix, SettingsReadTest, ::testing::ValuesIn(readCases), CaseName());

// The reads without a default fall back to false, 0 and 0.0. Only the string and object reads can
// show that the key is absent: an empty optional and an invalid QVariant.
TEST(Settings, PlainReadsGiveFalseZeroAndNoneWhenAbsent) {
    TemporarySettings settings;
    auto &store = standardDefaults();
    EXPECT_FALSE(store.boolForKey(QStringLiteral("missing")));
    EXPECT_EQ(store.integerForKey(QStringLiteral("missing")), 0);
    EXPECT_EQ(store.doubleForKey(QStringLiteral("missing")), 0.0);
    EXPECT_FALSE(store.stringForKey(QStringLiteral("missing")).has_value());
    EXPECT_FALSE(store.objectForKey(QStringLiteral("missing")).isValid());
}

// A store file written by another program may hold numbers with their type, as Qt writes the kinds
// it has no plain text for (an unsigned long, a short). An unsigned number beyond the signed 64-bit
// range reads as an integer saturated at the top of that range, as its decimal text does.
TEST(Settings, TypedNumbersInTheFileReadByTheTable) {
    TemporarySettings settings;
    {
        // Writes an ini file by hand before the store opens it, so that the typed "@Variant"
        // entries reach the store exactly as another program would have written them.
        QFile file(settings.file());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General]\n"
                   "ulong=@Variant(\\0\\0\\0\\x84\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff)\n"
                   "ulonglong=@Variant(\\0\\0\\0\\x5\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff)\n"
                   "short=@Variant(\\0\\0\\0\\x82\\xff\\xfd)\n");
    }
    auto &store = standardDefaults();
    // The store is pointed at the file only after the file has been written, so the typed entries
    // are what it loads.
    store.setStoreFile(settings.file());
    for (const char *key : {"ulong", "ulonglong"}) {
        SCOPED_TRACE(key);
        const QString k = QString::fromLatin1(key);
        // The text read keeps the full unsigned decimal. The real read gives the same value as a
        // double, and only the integer read saturates at the qint64 maximum.
        EXPECT_EQ(store.stringForKeyDefaultValue(k, QStringLiteral("dflt")),
                  QStringLiteral("18446744073709551615"));
        EXPECT_DOUBLE_EQ(store.doubleForKeyDefaultValue(k, -1.5), 18446744073709551615.0);
        EXPECT_EQ(store.integerForKeyDefaultValue(k, -7), std::numeric_limits<qint64>::max());
        EXPECT_TRUE(store.boolForKeyDefaultValue(k, false));
    }
    // The short entry reads as the signed value -3 in every form, not as an unsigned one.
    EXPECT_EQ(store.stringForKeyDefaultValue(QStringLiteral("short"), QStringLiteral("dflt")),
              QStringLiteral("-3"));
    EXPECT_EQ(store.integerForKeyDefaultValue(QStringLiteral("short"), -7), -3);
    EXPECT_DOUBLE_EQ(store.doubleForKeyDefaultValue(QStringLiteral("short"), -1.5), -3.0);
}

TEST(Settings, TypedWritersAndRemove) {
    TemporarySettings settings;
    auto &store = standardDefaults();
    store.setBoolForKey(true, QStringLiteral("b"));
    store.setIntegerForKey(-42, QStringLiteral("i"));
    store.setDoubleForKey(0.1, QStringLiteral("d"));
    // A stored boolean reads back as the text "1", the same as the bool_true row of the read
    // table.
    EXPECT_EQ(store.stringForKey(QStringLiteral("b")), QStringLiteral("1"));
    EXPECT_TRUE(store.boolForKey(QStringLiteral("b")));
    EXPECT_EQ(store.integerForKey(QStringLiteral("i")), -42);
    EXPECT_EQ(store.doubleForKey(QStringLiteral("d")), 0.1);
    EXPECT_EQ(store.stringForKey(QStringLiteral("d")), QStringLiteral("0.1"));
    store.removeObjectForKey(QStringLiteral("i"));
    // After removeObjectForKey, the default 5 is returned instead of -42.
    EXPECT_EQ(store.integerForKeyDefaultValue(QStringLiteral("i"), 5), 5);
    store.setObjectForKey(QVariant(), QStringLiteral("b")); // an invalid value removes the key
    EXPECT_FALSE(store.hasKey(QStringLiteral("b")));
}

TEST(Settings, KeysAreCaseSensitive) {
    TemporarySettings settings;
    auto &store = standardDefaults();
    // Only "Name" is stored, so the lowercase read on the next line must get the default "d".
    store.setObjectForKey(QStringLiteral("x"), QStringLiteral("Name"));
    EXPECT_EQ(store.stringForKeyDefaultValue(QStringLiteral("name"), QStringLiteral("d")),
              QStringLiteral("d"));
    EXPECT_EQ(store.stringForKeyDefaultValue(QStringLiteral("Name"), QStringLiteral("d")),
              QStringLiteral("x"));
}

TEST(Settings, StoreFileIsTheTemporaryOneAndTheRunsOwnIsRestored) {
    // Captured before the TemporarySettings scope opens, so that it can be compared once the scope
    // has ended.
    const QString before = standardDefaults().storeFile();
    {
        TemporarySettings settings;
        EXPECT_TRUE(settings.file().startsWith(settings.folder()));
        standardDefaults().setObjectForKey(QStringLiteral("v"), QStringLiteral("k"));
        // The key is forced out to disk so that the temporary file exists and can be checked.
        ASSERT_TRUE(standardDefaults().flush());
        EXPECT_TRUE(QFile::exists(settings.file()));
    }
    // After the scope the run's own store file is back, and the key written inside the scope is
    // not visible from it.
    EXPECT_EQ(standardDefaults().storeFile(), before);
    EXPECT_FALSE(standardDefaults().hasKey(QStringLiteral("k")));
}

// --- Colours ---

struct ColorCase {
    const char *name;
    const char *text;
    // Alpha is not part of the text: every colour that parses has alpha 1.0.
    std::optional<QKColor> color; // none: malformed, the default is returned
};
void PrintTo(const ColorCase &c, std::ostream *os) {
    *os << c.name;
}

// Fields must be separated by exactly one blank. "1.0  0.5 0.0" fails, a decimal comma fails and a
// trailing "s" fails, but a leading tab, an exponent or a fourth field is accepted. The fourth
// field is ignored, so 0.9 still gives alpha 1.0.
const ColorCase colorCases[] = {
    {"plain", "1.0 0.5 0.0", QKColor{1.0, 0.5, 0.0, 1.0}},
    {"fourth_field_ignored", "0.1 0.2 0.3 0.9", QKColor{0.1, 0.2, 0.3, 1.0}},
    {"two_blanks", "1.0  0.5 0.0", std::nullopt},
    {"not_a_number", "1.0 x 0.0", std::nullopt},
    {"trailing_garbage", "1.0 0.5 0.0s", std::nullopt},
    {"comma_decimal", "1,0 0,5 0,0", std::nullopt},
    {"two_fields", "1.0 0.5", std::nullopt},
    {"empty", "", std::nullopt},
    {"exponent", "1e-05 .5 1", QKColor{1e-5, 0.5, 1.0, 1.0}},
    {"leading_tab", "\t0.5 0.5 0.5", QKColor{0.5, 0.5, 0.5, 1.0}},
    // A component too large for a real has no text that would give it back: no colour.
    {"component_beyond_reals", "1e4000 0 0.5", std::nullopt},
    {"negative_component_beyond_reals", "0 -1e400 0.5", std::nullopt},
};

class ColorTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorTest, ReadsTheStoredText) {
    TemporarySettings settings;
    const ColorCase &c = GetParam();
    // The text is stored as a plain string, which is how a colour read finds it in a written file.
    standardDefaults().setObjectForKey(QString::fromUtf8(c.text), QStringLiteral("color"));
    EXPECT_EQ(standardDefaults().colorForKeyDefaultValue(QStringLiteral("color"), defaultColor),
              c.color.value_or(defaultColor));
}

INSTANTIATE_TEST_SUITE_P(Texts, ColorTest, ::testing::ValuesIn(colorCases), CaseName());

TEST(Settings, ColourWrittenAndReadBackKeepsItsComponents) {
    TemporarySettings settings;
    auto &store = standardDefaults();
    // Components such as 1/3 and 1e-9 are compared exactly below, so the written text has to carry
    // enough digits to rebuild each double.
    const QKColor colors[] = {
        {0.1, 0.2, 0.3, 0.4}, {1.0 / 3.0, 2.0 / 3.0, 1e-9, 1.0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
    for (const QKColor &c : colors) {
        store.setColorForKey(c, QStringLiteral("c"));
        const QKColor back = store.colorForKeyDefaultValue(QStringLiteral("c"), defaultColor);
        EXPECT_EQ(back.red, c.red);
        EXPECT_EQ(back.green, c.green);
        EXPECT_EQ(back.blue, c.blue);
        EXPECT_EQ(back.alpha, 1.0); // opacity is not stored
    }
    store.setColorForKey({1.0, 0.5, 0.0, 1.0}, QStringLiteral("c"));
    // The colour is written with three shortest-form numbers: 1.0 becomes "1" and 0.0 becomes "0".
    EXPECT_EQ(store.stringForKey(QStringLiteral("c")), QStringLiteral("1 0.5 0"));
}

TEST(Settings, ColourTextIgnoresTheLocale) {
    // A default-constructed QLocale is a copy of the current default, so the test can restore it
    // afterwards.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Under a German default locale the colour text still uses decimal points, so the text a
    // colour write produces reads back the same on any machine.
    EXPECT_EQ(colorText({0.25, 0.5, 0.75, 1.0}), QStringLiteral("0.25 0.5 0.75"));
    QLocale::setDefault(previous);
}

// --- First launch ---

TEST(Settings, FirstLaunchOfEachVersion) {
    // initialize() returns true only on the first call for a given application version. It records
    // that call as "initialized_<version>" = "YES", and the markers of earlier versions stay.
    TemporarySettings settings;
    auto &store = standardDefaults();
    const QString previousVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2"));
    EXPECT_TRUE(store.initialize());
    EXPECT_EQ(store.stringForKey(QStringLiteral("initialized_1.2")), QStringLiteral("YES"));
    EXPECT_FALSE(store.initialize()); // the next launch of the same version
    QCoreApplication::setApplicationVersion(QStringLiteral("1.3"));
    EXPECT_TRUE(store.initialize());
    EXPECT_EQ(store.stringForKey(QStringLiteral("initialized_1.2")), QStringLiteral("YES")); // kept
    EXPECT_EQ(store.stringForKey(QStringLiteral("initialized_1.3")), QStringLiteral("YES"));
    // The application version is global to the process, so it is restored for the tests that run
    // after this one.
    QCoreApplication::setApplicationVersion(previousVersion);
}

TEST(Settings, MarkerSetToNoStillCountsAsAnEarlierLaunch) {
    TemporarySettings settings;
    auto &store = standardDefaults();
    const QString previousVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0"));
    store.setObjectForKey(QStringLiteral("NO"), QStringLiteral("initialized_2.0"));
    EXPECT_FALSE(store.initialize());
    EXPECT_EQ(store.stringForKey(QStringLiteral("initialized_2.0")), QStringLiteral("NO"));
    store.setIntegerForKey(0, QStringLiteral("initialized_2.0")); // a number counts too
    EXPECT_FALSE(store.initialize());
    QCoreApplication::setApplicationVersion(previousVersion);
}

TEST(Settings, NoVersionMeansNoFirstLaunchAndNoMarker) {
    TemporarySettings settings;
    auto &store = standardDefaults();
    const QString previousVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QString());
    // With an empty version, initialize() returns false and does not write the bare key
    // "initialized_".
    EXPECT_FALSE(store.initialize());
    EXPECT_FALSE(store.hasKey(QStringLiteral("initialized_")));
    QCoreApplication::setApplicationVersion(previousVersion);
}

TEST(Settings, LocalHostsAfterInitialize) {
    TemporarySettings settings;
    standardDefaults().initialize();
    // Expects the machine's host name followed by "localhost", or only "localhost" when the host
    // name is empty.
    const QStringList hosts = localHosts();
    const QString hostName = QSysInfo::machineHostName();
    if (hostName.isEmpty())
        EXPECT_EQ(hosts, QStringList{QStringLiteral("localhost")});
    else
        EXPECT_EQ(hosts, (QStringList{hostName, QStringLiteral("localhost")}));
}

TEST(Settings, KeywordPaddingIsEightBlanks) {
    EXPECT_EQ(keywordPadding(), QStringLiteral("        "));
}

// Eight threads each write their own key 200 times. Each read must see that thread's latest write,
// and afterwards every key holds its last value, 199.
TEST(Settings, ReadsAndWritesFromManyThreads) {
    TemporarySettings settings;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const QString key = QStringLiteral("t%1").arg(t);
                standardDefaults().setIntegerForKey(i, key);
                EXPECT_EQ(standardDefaults().integerForKeyDefaultValue(key, -1), i);
            }
        });
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(standardDefaults().integerForKey(QStringLiteral("t%1").arg(t)), 199);
}

// --- Writing to disk ---

QByteArray fileText(const QString &path) {
    QFile file(path);
    // A file that cannot be opened yields an empty QByteArray, so the contains() checks below fail
    // instead of crashing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A panel's change of a setting never waits for the disk: synchronize() returns while a write is
// held back on the writer thread, and the changes made meanwhile reach the file in one more write,
// the newest value last.
TEST(SettingsWrite, SynchronizeNeverWaitsAndFoldsTheChangesMadeMeanwhile) {
    TemporarySettings settings;
    auto &store = standardDefaults();
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int writes = 0;
    std::thread::id writerThread;
    // The observer runs for each file write, on whatever thread performs it. It records that
    // thread and blocks the write until the test sets released.
    store.setWriteObserver([&](const QString &) {
        std::unique_lock<std::mutex> lock(mutex);
        ++writes;
        writerThread = std::this_thread::get_id();
        changed.notify_all();
        // Bounded, so that a store that wrote on the caller's thread fails instead of hanging.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    });

    store.setIntegerForKey(1, QStringLiteral("count"));
    // Returns true at once even though the first write is about to block inside the observer.
    EXPECT_TRUE(store.synchronize());
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until the writer thread has entered the first write, so that the 49 changes below
        // are all made while it is held back.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return writes == 1; }));
    }
    // The first write is held back; these calls return all the same.
    for (int i = 2; i <= 50; ++i) {
        store.setIntegerForKey(i, QStringLiteral("count"));
        EXPECT_TRUE(store.synchronize());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Still exactly one write: the calls to synchronize() in the loop returned without waiting
        // for the blocked write.
        EXPECT_EQ(writes, 1);
        released = true;
    }
    changed.notify_all();
    // flush() waits for the released write and any write still pending, so the file can be checked
    // right after it.
    EXPECT_TRUE(store.flush());
    // The observer captures local variables of this test, so it is removed before they go out of
    // scope.
    store.setWriteObserver(nullptr);

    EXPECT_NE(writerThread, std::this_thread::get_id());
    // The 49 changes made while the first write was held must be folded into at most one more
    // write.
    EXPECT_LE(writes, 2) << "the 49 changes made during the first write are at most one more write";
    EXPECT_TRUE(fileText(settings.file()).contains("count=50"));
}

// The file may hold a solving service's key: only its owner reads it, including a file an earlier
// version left readable by everyone, whose values are kept.
TEST(SettingsWrite, TheFileIsReadableByItsOwnerOnly) {
    TemporarySettings settings;
    const QString original = settings.file();
    auto &store = standardDefaults();
    // Runs once with a new file and once with a file that already exists and holds "kept=yes".
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "file left readable by everyone" : "new file");
        const QString path = QDir(settings.folder()).filePath(existed ? "old.ini" : "new.ini");
        if (existed) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("[General]\nkept=yes\n");
            file.close();
            // Mode 0644 stands for a file an earlier version left readable by everyone.
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
        }
        store.setStoreFile(path);
        store.setObjectForKey(QStringLiteral("secret"), QStringLiteral("apikey"));
        ASSERT_TRUE(store.flush());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Masking with 0777 keeps only the permission bits, so the check ignores the file-type
        // bits of st_mode.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const QByteArray text = fileText(path);
        EXPECT_TRUE(text.contains("apikey=secret"));
        // "kept=yes" must survive only where the file existed beforehand, so narrowing the
        // permissions rewrites no values.
        EXPECT_EQ(text.contains("kept=yes"), existed);
    }
    store.setStoreFile(original);
}

// A file an earlier version wrote readable by others is narrowed when it is first read, before any
// setting changes (the program may run for hours without storing one); its values are kept.
TEST(SettingsWrite, AnOlderFileIsNarrowedWhenItIsRead) {
    TemporarySettings settings;
    const QString original = settings.file();
    auto &store = standardDefaults();
    for (const mode_t mode : {mode_t(0644), mode_t(0666), mode_t(0640)}) {
        SCOPED_TRACE(QString::number(mode, 8).toStdString());
        // The mode is written in octal in the file name; 0644, for example, gives "older-644.ini".
        const QString path = QDir(settings.folder()).filePath(QStringLiteral("older-%1.ini").arg(mode, 0, 8));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General]\nkept=yes\n");
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        store.setStoreFile(path);
        // This read is the first access after setStoreFile, and the file's permissions must
        // already be narrowed when it returns.
        EXPECT_EQ(store.stringForKeyDefaultValue(QStringLiteral("kept"), QString()), QStringLiteral("yes"));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The permissions changed but the bytes did not: reading alone writes nothing.
        EXPECT_EQ(fileText(path), QByteArray("[General]\nkept=yes\n")) << "nothing was written";
    }
    store.setStoreFile(original);
}

// A write that fails is reported: by flush() at once, and by the next synchronize() after it; the
// values stay in memory.
TEST(SettingsWrite, AFailedWriteIsReportedAndTheValuesKept) {
    TemporarySettings settings;
    auto &store = standardDefaults();
    const QString notAFolder = QDir(settings.folder()).filePath(QStringLiteral("plain-file"));
    {
        QFile file(notAFolder);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The path runs through a plain file, so the folder for settings.ini cannot exist and every
    // write to it fails.
    store.setStoreFile(notAFolder + QStringLiteral("/settings.ini"));
    store.setObjectForKey(QStringLiteral("v"), QStringLiteral("k"));
    // flush() reports the failure directly, and the synchronize() after it reports it again, while
    // the value remains readable in memory.
    EXPECT_FALSE(store.flush());
    EXPECT_FALSE(store.synchronize());
    EXPECT_EQ(store.stringForKey(QStringLiteral("k")), QStringLiteral("v"));
    // Back in a folder that takes the file: the kept value is written.
    const QString good = QDir(settings.folder()).filePath(QStringLiteral("settings.ini"));
    store.setStoreFile(good);
    store.setObjectForKey(QStringLiteral("v"), QStringLiteral("k"));
    EXPECT_TRUE(store.flush());
    // Once the store file lies in a real folder, flush() succeeds and the file holds "k=v".
    EXPECT_TRUE(fileText(good).contains("k=v"));
}
} // namespace
