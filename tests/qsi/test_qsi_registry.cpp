// The QSI settings store against real files in a private home folder, checked byte for byte.

#include "QBTestSupport.h"
#include "QSIRegistry.h"
#include "QSITestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {
// Section name shared by the tests that use the API settings; its trailing slash is part of the
// name, since names compare byte for byte.
const std::string api = "SOFTWARE/QSI/API/";

// Each test gets its own TemporaryHome, and Settings() is the path the store reads and writes, so
// a test starts without a settings file unless it writes one.
class QSIRegistryTest : public ::testing::Test {
protected:
    TemporaryHome home;
};

// With no file, reads give the defaults passed in. The status-returning calls give -1 and leave
// their out-arguments alone: QueryNumber keeps 7 and GetKeyNames keeps the list holding "kept".
TEST_F(QSIRegistryTest, AbsentFileReadsDefaultsAndCreatesNothing) {
    QSIRegistry registry;
    EXPECT_EQ(registry.GetNumber(api, "USBReadTimeout", 15000), 15000);
    EXPECT_EQ(registry.GetString(api, "SelectedMainCamera", "none"), "none");
    int value = 7;
    EXPECT_EQ(registry.QueryNumber(api, "USBReadTimeout", 0, 0, &value, 4), -1);
    EXPECT_EQ(value, 7);
    std::list<std::string> keys{"kept"};
    EXPECT_EQ(registry.GetKeyNames(api, keys), -1);
    EXPECT_EQ(keys, std::list<std::string>{"kept"});
    EXPECT_EQ(registry.DeleteSection(api), -1);
    EXPECT_EQ(registry.DeleteKey(api, "x"), -1);
    EXPECT_LT(registry.LastResult, 0);
    // Reads and failed deletes must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(home.Settings()));
}

TEST_F(QSIRegistryTest, FirstWriteMakesOneSectionLineAndOneKeyLineWithOwnerOnlyMode) {
    QSIRegistry registry;
    registry.SetNumber(api, "MaxPixelsPerBlock", 1000);
    EXPECT_EQ(registry.LastResult, 0);
    // Exactly a bracketed section line and one key=value line, each ending in a newline, with no
    // blank line after.
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[SOFTWARE/QSI/API/]\nMaxPixelsPerBlock=1000\n");
    struct stat info {};
    ASSERT_EQ(stat(home.Settings().c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits of st_mode, so only the permission, setuid,
    // setgid and sticky bits are compared.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(QSIRegistryTest, ReplacedFileKeepsItsModeAndNoTemporaryFileStays) {
    WriteWholeFile(home.Settings(), "[a]\nk=1\n");
    // 0640 is set by hand so that a kept mode can be told apart from the 0600 a new file gets.
    chmod(home.Settings().c_str(), 0640);
    QSIRegistry().SetNumber("a", "k", 2);
    struct stat info {};
    ASSERT_EQ(stat(home.Settings().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[a]\nk=2\n");
    // Only the settings file may remain in the home; a leftover temporary file would raise the
    // count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.Path()), {}), 1);
}

TEST_F(QSIRegistryTest, NumbersParseLikePercentD) {
    WriteWholeFile(home.Settings(), "[s]\nmixed=12ab\nletters=ab\nblank= 42\nneg=-5\n");
    QSIRegistry registry;
    // "12ab" reads as 12 because leading digits count and the rest is ignored; "ab" has no digits
    // and gives the default.
    EXPECT_EQ(registry.GetNumber("s", "mixed", 0), 12);
    EXPECT_EQ(registry.GetNumber("s", "letters", 99), 99);
    int value = 0;
    // This overload returns whether the key exists, not whether it parsed. "letters" exists, so it
    // returns true and stores the default 99; the missing key returns false and still stores its
    // default 3.
    EXPECT_TRUE(registry.GetNumber("s", "letters", 99, value));
    EXPECT_EQ(value, 99);
    EXPECT_FALSE(registry.GetNumber("s", "missing", 3, value));
    EXPECT_EQ(value, 3);
    EXPECT_EQ(registry.GetNumber("s", "neg", 0), -5);
    value = 77;
    // QueryNumber reports 0 for an unparsable value but leaves the output as it was, here 77.
    EXPECT_EQ(registry.QueryNumber("s", "letters", 0, 0, &value, 4), 0);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(registry.QueryNumber("s", "mixed", 0, 0, &value, 4), 0);
    EXPECT_EQ(value, 12);
    // A missing key in an existing file gives -2, unlike the -1 of a missing file.
    EXPECT_EQ(registry.QueryNumber("s", "missing", 0, 0, &value, 4), -2);
}

TEST_F(QSIRegistryTest, NegativeNumberSurvivesWriteAndRead) {
    QSIRegistry registry;
    registry.SetNumber("s", "n", -5);
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[s]\nn=-5\n");
    EXPECT_EQ(registry.GetNumber("s", "n", 0), -5);
}

// Dropping the trailing slash or changing the case of the section or of the key each miss the
// stored entry and give the default 0.
TEST_F(QSIRegistryTest, NamesCompareByteForByte) {
    QSIRegistry registry;
    registry.SetNumber("SOFTWARE/QSI/", "k", 1);
    EXPECT_EQ(registry.GetNumber("SOFTWARE/QSI", "k", 0), 0);
    EXPECT_EQ(registry.GetNumber("software/qsi/", "k", 0), 0);
    EXPECT_EQ(registry.GetNumber("SOFTWARE/QSI/", "K", 0), 0);
    EXPECT_EQ(registry.GetNumber("SOFTWARE/QSI/", "k", 0), 1);
}

TEST_F(QSIRegistryTest, DeleteKeyLeavesTheSectionLineDeleteSectionRemovesIt) {
    QSIRegistry registry;
    registry.SetNumber("s", "k", 1);
    registry.SetNumber("t", "k", 2);
    EXPECT_EQ(registry.DeleteKey("s", "k"), 0);
    // Removing the only key of [s] keeps its section line, followed by two blank lines before [t].
    EXPECT_EQ(ReadWholeFile(home.Settings()),
              "[s]\n\n\n[t]\nk=2\n"); // the library parts sections by blank lines
    EXPECT_EQ(registry.DeleteSection("s"), 0);
    // Deleting the section removes its line and the blank lines after it, so [t] comes first.
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[t]\nk=2\n");
}

TEST_F(QSIRegistryTest, KeyNamesComeAscendingByBytes) {
    QSIRegistry registry;
    for (const char *key : {"b", "A", "a"})
        registry.SetString("names", key, "");
    std::list<std::string> keys{"stale"};
    EXPECT_EQ(registry.GetKeyNames("names", keys), 0);
    // The list is replaced rather than appended to, and sorted by byte value: "A" (0x41) comes
    // before "a" (0x61), and "a" before "b".
    EXPECT_EQ(keys, (std::list<std::string>{"A", "a", "b"}));
    // A missing section in an existing file is not an error: the result is 0 with an empty list.
    // With no file at all, the result is -1 and the list is kept.
    EXPECT_EQ(registry.GetKeyNames("missing", keys), 0);
    EXPECT_TRUE(keys.empty());
}

TEST_F(QSIRegistryTest, StringsAndBooleans) {
    QSIRegistry registry;
    registry.SetString("s", "empty", "");
    registry.SetString("s", "text", "Blue filter");
    registry.SetBool("s", "yes", true);
    // A stored empty string comes back as it is, not as the default.
    EXPECT_EQ(registry.GetString("s", "empty", "default"), "");
    EXPECT_EQ(registry.GetString("s", "text", ""), "Blue filter");
    EXPECT_TRUE(registry.GetBool("s", "yes", false));
    EXPECT_TRUE(registry.GetBool("s", "missing", true));
    // Keys appear in the order they were set, and true is stored as 1.
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[s]\nempty=\ntext=Blue filter\nyes=1\n");
    EXPECT_EQ(registry.LoadSelectedFilterWheel("Q1", true), "Default");
    registry.StoreSelectedFilterWheel("Q1", false, "Narrow");
    // Passing false stores the name under SelectedGuiderFilterWheel in section SOFTWARE/QSI/Q1,
    // which has no trailing slash.
    EXPECT_EQ(registry.GetString("SOFTWARE/QSI/Q1", "SelectedGuiderFilterWheel", ""), "Narrow");
    EXPECT_EQ(registry.LoadSelectedFilterWheel("Q1", false), "Narrow");
    // The value read with true is kept apart and still gives "Default".
    EXPECT_EQ(registry.LoadSelectedFilterWheel("Q1", true), "Default");
}

// One refusal case: a name shown in test output, and the section, key and value passed to the
// writes.
struct HostileCase {
    std::string name;
    std::string section;
    std::string key;
    std::string value;
};

// Test names and failure messages show the case's name.
void PrintTo(const HostileCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIRegistryHostileTest : public QSIRegistryTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(QSIRegistryHostileTest, IsRefusedAndLeavesTheFileUnchanged) {
    // A valid entry is written first. The test can then show that a refused write neither changes
    // the file nor hides what it held.
    const std::string before = "[SOFTWARE/QSI/Q1]\nSelectedMainFilterWheel=Default\n";
    WriteWholeFile(home.Settings(), before);
    const HostileCase &c = GetParam();
    QSIRegistry registry;
    registry.SetString(c.section, c.key, c.value);
    if (c.value == "v") // a hostile section or key refuses numbers too
        registry.SetNumber(c.section, c.key, 1);
    EXPECT_EQ(ReadWholeFile(home.Settings()), before);
    EXPECT_EQ(registry.GetString(c.section, c.key, "nothing"), "nothing");
    EXPECT_EQ(registry.GetString("SOFTWARE/QSI/Q1", "SelectedMainFilterWheel", ""), "Default");
}

// The cases put a line break, a bracket, an equals sign, a leading ;, # or [, an edge blank, a tab
// or an empty key into a section, key or value. If written, the line-break cases would add lines
// of their own to the file.
INSTANTIATE_TEST_SUITE_P(
    Names, QSIRegistryHostileTest,
    ::testing::Values(
        HostileCase{"LineBreakInSection", "SOFTWARE/QSI/Q1\n[Evil]", "k", "v"},
        HostileCase{"LineBreakInKey", "s", "k\nother", "v"},
        HostileCase{"LineBreakInValue", "s", "k", "v\nSelectedMainFilterWheel=Evil"},
        HostileCase{"ClosingBracketInSection", "SOFTWARE/QSI/Q1]x", "k", "v"},
        HostileCase{"OpeningBracketInSection", "a[b", "k", "v"}, HostileCase{"EqualsInKey", "s", "a=b", "v"},
        HostileCase{"LeadingSemicolonInKey", "s", ";k", "v"}, HostileCase{"LeadingHashInKey", "s", "#k", "v"},
        HostileCase{"LeadingBracketInKey", "s", "[k", "v"},
        HostileCase{"TrailingBlankInValue", "s", "k", "v "}, HostileCase{"LeadingBlankInKey", "s", " k", "v"},
        HostileCase{"TrailingBlankInSection", "s ", "k", "v"}, HostileCase{"TabInValue", "s", "k", "a\tb"},
        HostileCase{"EmptyKey", "s", "", "v"}),
    CaseName());

TEST_F(QSIRegistryTest, RefusedNamesAreNeverDeletedOrListed) {
    WriteWholeFile(home.Settings(), "[s]\nk=1\n");
    QSIRegistry registry;
    // Deletes with refused names give -1 instead of matching the existing s or k.
    EXPECT_EQ(registry.DeleteSection("s\n"), -1);
    EXPECT_EQ(registry.DeleteKey("s", "k\n"), -1);
    std::list<std::string> keys;
    // Listing under a refused section behaves like listing a missing section: 0 and an empty list.
    EXPECT_EQ(registry.GetKeyNames("s]", keys), 0);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[s]\nk=1\n");
}

// One unloadable case: a name, and a function that puts something at the settings path.
struct UnloadableCase {
    std::string name;
    std::function<void(const std::string &path)> make;
};

// Test names and failure messages show the case's name.
void PrintTo(const UnloadableCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIRegistryUnloadableTest : public QSIRegistryTest,
                                  public ::testing::WithParamInterface<UnloadableCase> {};

TEST_P(QSIRegistryUnloadableTest, ReadsGiveDefaultsAndWritesLeaveItAsItWas) {
    GetParam().make(home.Settings());
    // Captures the state of the path itself. lstat looks at a link and not its target.
    // read_symlink with an error_code gives an empty target for anything but a link. Contents are
    // read only for a regular file, because opening a FIFO for reading would block.
    auto snapshot = [&] {
        struct stat info {};
        lstat(home.Settings().c_str(), &info);
        std::error_code ignored;
        return std::make_tuple(info.st_mode, info.st_size, info.st_ino,
                               std::filesystem::read_symlink(home.Settings(), ignored).string(),
                               S_ISREG(info.st_mode) ? ReadWholeFile(home.Settings()) : std::string());
    };
    const auto before = snapshot();
    QSIRegistry registry;
    EXPECT_EQ(registry.GetNumber(api, "USBReadTimeout", 15000), 15000);
    registry.SetNumber(api, "USBReadTimeout", 1);
    EXPECT_LT(registry.LastResult, 0);
    registry.SetString(api, "SelectedMainCamera", "Q1");
    EXPECT_LT(registry.LastResult, 0);
    EXPECT_EQ(registry.DeleteSection(api), -1);
    // Mode, size, inode, link target and bytes all match the first snapshot, so the path was
    // neither rewritten nor replaced.
    EXPECT_EQ(snapshot(), before);
    // Still one entry in the home: no temporary file was left behind, and a dangling link's target
    // was not created.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.Path()), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    AtThePath, QSIRegistryUnloadableTest,
    ::testing::Values(
        UnloadableCase{"Folder", [](const std::string &path) { std::filesystem::create_directory(path); }},
        UnloadableCase{
            "DanglingLink",
            [](const std::string &path) { std::filesystem::create_symlink(path + "-missing", path); }},
        UnloadableCase{"Fifo", [](const std::string &path) { mkfifo(path.c_str(), 0600); }},
        UnloadableCase{"SectionLineWithoutClosingBracket", // its name would swallow a line at each save
                       [](const std::string &path) {
                           WriteWholeFile(path, "[SOFTWARE/QSI/API/\nUSBReadTimeout=3000\n");
                       }},
        UnloadableCase{"FileWithZeroByte",
                       [](const std::string &path) {
                           // The explicit length 20 keeps the zero byte and what follows it: 8
                           // bytes of "[s]\nk=1\n", the zero, then 11 bytes of "[t]\nlost=1\n".
                           // Built from the literal alone, the string would stop at the zero.
                           WriteWholeFile(path, std::string("[s]\nk=1\n\0[t]\nlost=1\n", 20));
                       }}),
    CaseName());

TEST_F(QSIRegistryTest, UnreadableFileIsNeverWrittenOver) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root; the folder and link cases cover it";
    WriteWholeFile(home.Settings(), "[s]\nk=1\n");
    // Mode 0200 gives the owner write access but no read access, so the store cannot load the
    // file.
    chmod(home.Settings().c_str(), 0200);
    QSIRegistry registry;
    EXPECT_EQ(registry.GetNumber("s", "k", 5), 5);
    // This write must not replace the file with one holding only other=2.
    registry.SetNumber("s", "other", 2);
    chmod(home.Settings().c_str(), 0600);
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[s]\nk=1\n");
}

TEST_F(QSIRegistryTest, LinkToTheFileIsFollowedAndStays) {
    const std::string target = home.File("real-config");
    WriteWholeFile(target, "[s]\nk=1\n");
    std::filesystem::create_symlink(target, home.Settings());
    QSIRegistry registry;
    EXPECT_EQ(registry.GetNumber("s", "k", 0), 1);
    registry.SetNumber("s", "k", 2);
    EXPECT_TRUE(std::filesystem::is_symlink(home.Settings()));
    EXPECT_EQ(ReadWholeFile(target), "[s]\nk=2\n");
}

TEST(QSIRegistryNoHome, NothingIsReadOrWrittenAnywhere) {
    // Whether /tmp/.QSIConfig already existed is recorded first, so the test checks only that this
    // run neither made nor removed it.
    const bool tmpFileBefore = std::filesystem::exists("/tmp/.QSIConfig");
    // An empty override means no home, so the store gets an empty FilePath.
    QSIPlatform::SetHomeOverride("");
    {
        QSIRegistry registry;
        EXPECT_TRUE(registry.FilePath.empty());
        registry.SetNumber(api, "MaxPixelsPerBlock", 1000);
        registry.SetString(api, "SelectedMainCamera", "Q1");
        EXPECT_LT(registry.LastResult, 0);
        EXPECT_EQ(registry.GetNumber(api, "MaxPixelsPerBlock", 32640), 32640);
        EXPECT_EQ(registry.GetString(api, "SelectedMainCamera", ""), "");
    }
    QSIPlatform::SetHomeOverride(std::nullopt);
    EXPECT_EQ(std::filesystem::exists("/tmp/.QSIConfig"), tmpFileBefore);
}

TEST(QSIRegistryLongHome, PathBeyondTheLimitIsNeitherReadNorWritten) {
    TemporaryHome base;
    std::string folder = base.Path();
    // Appends 200-byte folder names until the path to .QSIConfig is longer than MaxPathLength. For
    // example, with a limit of 1000 and a 30-byte base, four pieces give 30 + 4*201 + 11 = 845, so
    // a fifth is added, reaching 1046.
    while (folder.size() + std::string("/.QSIConfig").size() <= QSIPlatform::MaxPathLength)
        folder += "/" + std::string(200, 'd');
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder + "/.QSIConfig", "[s]\nk=1\n");
    QSIPlatform::SetHomeOverride(folder);
    QSIRegistry registry;
    EXPECT_EQ(registry.GetNumber("s", "k", 9), 9);
    registry.SetNumber("s", "k", 2);
    QSIPlatform::SetHomeOverride(base.Path());
    // The read gave the default 9, and the bytes show that the write did not reach the file at the
    // over-long path.
    EXPECT_EQ(ReadWholeFile(folder + "/.QSIConfig"), "[s]\nk=1\n");
}

TEST_F(QSIRegistryTest, TwoWritingThreadsLoseNoKeyAndReadersNeverSeeAPartialFile) {
    // The marker is written before the reader starts, so any read that lacks it caught the file
    // mid-write.
    QSIRegistry().SetString("fixed", "marker", "present");
    std::atomic<bool> writing{true};
    std::atomic<int> partialReads{0};
    // Reads the file itself, beside the store's lock: only whole files may ever be seen.
    std::thread reader([&] {
        while (writing) {
            std::string contents = ReadWholeFile(home.Settings());
            // A whole file holds the marker line and ends in a newline; anything else counts as a
            // partial read.
            if (contents.find("[fixed]\nmarker=present\n") == std::string::npos || contents.back() != '\n')
                ++partialReads;
        }
    });
    auto writer = [](const std::string &prefix) {
        for (int i = 0; i < 40; ++i)
            QSIRegistry().SetNumber("keys", prefix + std::to_string(i), i);
    };
    // The prefixes a and b give 80 distinct keys, each stored through a new QSIRegistry.
    std::thread first(writer, "a"), second(writer, "b");
    first.join();
    second.join();
    writing = false;
    reader.join();
    EXPECT_EQ(partialReads, 0);
    std::list<std::string> keys;
    QSIRegistry().GetKeyNames("keys", keys);
    // If one thread's save overwrote the other's, a key would be lost and the count would fall
    // below 80.
    EXPECT_EQ(keys.size(), 80u);
}

} // namespace
