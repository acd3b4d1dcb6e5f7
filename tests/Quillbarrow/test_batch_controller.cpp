// GUI tests of the batch browser: storing frames without ever replacing a file, the failures that
// store nothing, and paging through the stored frames with the real buttons and menu commands,
// which read each frame back from disk into the image window.

#include "Quillbarrow/QBBatchController.h"

#include "Common/QKStatusController.h"
#include "HeldCalls.h"
#include "ImageWindowTestSupport.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBImageController.h"
#include "image/FITSImage.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int frameWidth = 8;
constexpr int frameHeight = 6;

// A small grey frame whose pixels tell it apart from the frames made with another seed.
std::shared_ptr<FITSImage> makeFrame(uint16_t seed) {
    auto *pixels = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * frameWidth * frameHeight));
    for (int i = 0; i < frameWidth * frameHeight; ++i)
        pixels[i] = uint16_t(seed * 1000 + i);
    return FITSImage::initWithPixelsWidthHeightGray(frameWidth, frameHeight, pixels);
}

// The seed of a frame made by makeFrame, or -1 when the pixels are not such a frame.
int seedOf(const std::shared_ptr<FITSImage> &image) {
    if (!image || !image->hasGray() || image->pixelsWide() != frameWidth ||
        image->pixelsHigh() != frameHeight)
        return -1;
    const int seed = image->gray()[0] / 1000;
    for (int i = 0; i < frameWidth * frameHeight; ++i)
        if (image->gray()[i] != uint16_t(seed * 1000 + i))
            return -1;
    return seed;
}

int seedOfFile(const QString &path) {
    return seedOf(FITSImage::initWithPath(path));
}

QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Enabled states of the segmented control, its previous and next segments and the three menu commands.
struct Controls {
    bool control, previous, next, previousMenu, showMenu, nextMenu;
    bool operator==(const Controls &) const = default;
};

class BatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        browser.imageController = &imageWindow;
        browser.statusController = &status;
        browser.fileRevealer = [this](const QString &file) {
            revealed << file;
            return fileManager;
        };
        browser.initialize();
    }

    QString path(const QString &name) const { return dir.filePath(name); }
    // The image window has read and shown (or refused) the file last asked for.
    bool settled() {
        return QTest::qWaitFor([this] { return !imageWindow.isLoadingFile(); }, sanitizerBound(20000));
    }

    // Stores frames with seeds 1..count under names of their own; returns their paths.
    QStringList storeFrames(int count) {
        QStringList paths;
        for (int i = 1; i <= count; ++i) {
            paths << path(QStringLiteral("M42_%1.fits").arg(i, 3, 10, QLatin1Char('0')));
            EXPECT_TRUE(browser.save(makeFrame(uint16_t(i)), paths.last()));
        }
        return paths;
    }

    Controls controls() const {
        return {browser.browseButtons()->isEnabled(),    button("previousButton")->isEnabled(),
                button("nextButton")->isEnabled(),       browser.previousImageMenu()->isEnabled(),
                browser.showInFinderMenu()->isEnabled(), browser.nextImageMenu()->isEnabled()};
    }
    QToolButton *button(const char *name) const {
        auto *found = browser.browseButtons()->findChild<QToolButton *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QListWidget *list() const { return browser.panel()->findChild<QListWidget *>(); }
    // The rows of the panel's list that are marked as current.
    std::vector<int> markedRows() const {
        std::vector<int> rows;
        for (int row = 0; row < list()->count(); ++row)
            if (list()->item(row)->isSelected())
                rows.push_back(row);
        return rows;
    }

    QTemporaryDir dir;
    QKStatusController status;
    QBImageController imageWindow;
    QBBatchController browser;
    QStringList revealed;
    bool fileManager = true; // whether the desktop opens a file manager
};

void PrintTo(const Controls &c, std::ostream *os) {
    *os << "{control " << c.control << ", previous " << c.previous << ", next " << c.next << ", menus "
        << c.previousMenu << c.showMenu << c.nextMenu << "}";
}

constexpr Controls allOff{false, false, false, false, false, false};

TEST_F(BatchTest, SavingUnderATakenNameUsesTheNextFreeNumberAndKeepsTheExistingFiles) {
    EXPECT_EQ(controls(), allOff);
    const QString name = path(QStringLiteral("M42_Light_001.fits"));
    const QStringList expected = {name, path(QStringLiteral("M42_Light_001-001.fits")),
                                  path(QStringLiteral("M42_Light_001-002.fits"))};
    QByteArray firstBytes;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(browser.save(makeFrame(uint16_t(i + 1)), name));
        EXPECT_EQ(status.lastMessage(), QStringLiteral("Image %1 saved").arg(expected[i]));
        EXPECT_EQ(browser.batch, expected.mid(0, i + 1));
        EXPECT_EQ(browser.index, i + 1);
        EXPECT_EQ(markedRows(), std::vector<int>{i});
        if (i == 0)
            firstBytes = contents(name);
    }
    // Each file holds its own frame; the first one was never rewritten.
    EXPECT_EQ(contents(name), firstBytes);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(seedOfFile(expected[i]), i + 1) << expected[i].toStdString();
    // Nothing else was left in the folder (no temporary files).
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
    EXPECT_EQ(controls(), (Controls{true, true, false, true, true, false}));

    // The written files are valid FITS by the standard's own checker.
    QProcess verify;
    verify.start(QStringLiteral("fitsverify"), {QStringLiteral("-q"), expected[1]});
    ASSERT_TRUE(verify.waitForFinished(30000));
    const QString report = QString::fromLocal8Bit(verify.readAllStandardOutput());
    EXPECT_EQ(verify.exitCode(), 0) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("verification OK"))) << report.toStdString();
}

TEST_F(BatchTest, FailuresStoreNothingAndLeaveTheBatchAsItWas) {
    const QStringList stored = storeFrames(2);
    browser.previousImage(); // position 1 of 2: the failures must not move it

    // The name and all of its 99 numbered alternatives already exist.
    const QString full = path(QStringLiteral("full.fits"));
    QStringList taken = {full};
    for (int i = 1; i <= 99; ++i)
        taken << path(QStringLiteral("full-%1.fits").arg(i, 3, 10, QLatin1Char('0')));
    for (const QString &file : taken)
        writeFile(file, "kept " + file.toUtf8());
    // A folder that cannot exist because its parent is a regular file (tests may run as root, so
    // permissions alone would not stop the write).
    writeFile(path(QStringLiteral("plain")), "not a folder");

    struct Case {
        const char *what;
        std::shared_ptr<FITSImage> image;
        QString path;
    };
    const Case cases[] = {
        {"no frame", nullptr, path(QStringLiteral("a.fits"))},
        {"a frame without pixels", FITSImage::init(), path(QStringLiteral("b.fits"))},
        {"no path", makeFrame(7), QString()},
        {"parent is a file", makeFrame(7), path(QStringLiteral("plain/c.fits"))},
        {"all numbered names taken", makeFrame(7), full},
    };
    const Controls before = controls();
    const QStringList filesBefore = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        status.setLastMessage(QString());
        EXPECT_FALSE(browser.save(c.image, c.path));
        EXPECT_EQ(status.lastMessage(), QStringLiteral("Failed to save image"));
        EXPECT_EQ(browser.batch, stored);
        EXPECT_EQ(browser.index, 1);
        EXPECT_EQ(controls(), before);
        EXPECT_EQ(markedRows(), std::vector<int>{0});
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), filesBefore);
    }
    for (const QString &file : taken)
        EXPECT_EQ(contents(file), "kept " + file.toUtf8()) << file.toStdString();
}

// One batch of three frames stepped through with the buttons and the menu commands; each row is one
// step and what the browser shows after it.
TEST_F(BatchTest, SteppingShowsEachFrameReadBackFromItsFileAndStopsAtTheEnds) {
    const QStringList stored = storeFrames(3);
    EXPECT_EQ(imageWindow.current, nullptr); // storing does not show the frame
    EXPECT_EQ(controls(), (Controls{true, true, false, true, true, false}));

    auto click = [](QToolButton *button) { return [button] { QTest::mouseClick(button, Qt::LeftButton); }; };
    auto trigger = [](QAction *action) { return [action] { action->trigger(); }; };
    auto call = [this](void (QBBatchController::*action)(QObject *)) {
        return [this, action] { (browser.*action)(nullptr); };
    };
    struct Step {
        const char *what;
        std::function<void()> run;
        int index;
        Controls after;
    };
    const Controls middle{true, true, true, true, true, true};
    const Controls first{true, false, true, false, true, true};
    const Controls last{true, true, false, true, true, false};
    const Step steps[] = {
        {"previous button", click(button("previousButton")), 2, middle},
        {"previous menu", trigger(browser.previousImageMenu()), 1, first},
        // The control is disabled at the first frame; the command itself still reloads it.
        {"previous at the first frame", call(&QBBatchController::previousImage), 1, first},
        {"next button", click(button("nextButton")), 2, middle},
        {"next menu", trigger(browser.nextImageMenu()), 3, last},
        {"next at the last frame", call(&QBBatchController::nextImage), 3, last},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        imageWindow.current.reset();
        status.setLastMessage(QString());
        step.run();
        ASSERT_TRUE(settled());
        EXPECT_EQ(browser.index, step.index);
        EXPECT_EQ(controls(), step.after);
        EXPECT_EQ(markedRows(), std::vector<int>{step.index - 1});
        EXPECT_EQ(status.lastMessage(), QStringLiteral("Image %1").arg(stored[step.index - 1]));
        ASSERT_NE(imageWindow.current, nullptr);
        EXPECT_EQ(seedOf(imageWindow.current), step.index);
        EXPECT_EQ(imageWindow.current->path(), stored[step.index - 1]);
    }
    EXPECT_TRUE(revealed.isEmpty());

    // A frame stored while browsing an earlier one becomes the current frame.
    browser.previousImage();
    browser.previousImage();
    ASSERT_EQ(browser.index, 1);
    EXPECT_TRUE(browser.save(makeFrame(4), path(QStringLiteral("M42_004.fits"))));
    EXPECT_EQ(browser.index, 4);
    EXPECT_EQ(controls(), last);
    EXPECT_EQ(markedRows(), std::vector<int>{3});
}

// A file reader that holds each read until the test releases it (or a long bound runs out, so a
// read made on the main thread fails the test instead of hanging it), recording the paths asked.
class HeldReader : public HeldCalls {
public:
    std::shared_ptr<FITSImage> read(const QString &path, QString *why) {
        hold(path);
        return FITSImage::initWithPath(path, why);
    }
};

// Stepping reads off the main thread: while a read is held back the window keeps the frame it shows
// and the browser takes further steps; the last step asked for is the frame shown, and a step
// overtaken before its read began is never read.
TEST_F(BatchTest, SteppingReadsOffTheMainThreadAndTheLastStepWins) {
    const QStringList stored = storeFrames(3);
    browser.previousImage();
    ASSERT_TRUE(settled());
    ASSERT_EQ(seedOf(imageWindow.current), 2);
    const std::shared_ptr<FITSImage> before = imageWindow.current;

    const auto reader = std::make_shared<HeldReader>();
    const std::unique_ptr<HeldReader, void (*)(HeldReader *)> releaseAtEnd(
        reader.get(), [](HeldReader *r) { r->release(); });
    imageWindow.fileReader = [reader](const QString &file, QString *why) { return reader->read(file, why); };
    browser.previousImage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader->asked().size() == 1; }, sanitizerBound(20000)));
    EXPECT_EQ(reader->asked(), QStringList{stored[0]});
    browser.nextImage();
    browser.nextImage();
    EXPECT_EQ(browser.index, 3);
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Image %1").arg(stored[2]));
    // Events still run and the window keeps its frame while the read is held.
    processEventsFor(50);
    EXPECT_EQ(imageWindow.current, before);
    EXPECT_TRUE(imageWindow.isLoadingFile());

    reader->release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(seedOf(imageWindow.current), 3);
    EXPECT_EQ(imageWindow.current->path(), stored[2]);
    EXPECT_EQ(reader->asked(), (QStringList{stored[0], stored[2]}));
}

TEST_F(BatchTest, ShowInFileManagerRevealsTheCurrentFileAndChangesNothingElse) {
    const QStringList stored = storeFrames(2);
    browser.previousImage();
    imageWindow.current.reset();
    const QString message = status.lastMessage();
    const Controls before = controls();

    QTest::mouseClick(button("showInFinderButton"), Qt::LeftButton);
    browser.showInFinderMenu()->trigger();
    EXPECT_EQ(revealed, QStringList({stored[0], stored[0]}));
    EXPECT_EQ(browser.index, 1);
    EXPECT_EQ(controls(), before);
    EXPECT_EQ(status.lastMessage(), message);
    EXPECT_EQ(imageWindow.current, nullptr);
    browser.browser(3); // no such segment
    EXPECT_EQ(revealed.size(), 2);
    EXPECT_EQ(browser.index, 1);

    // No file manager opens: the panel says so, naming the folder, instead of doing nothing.
    fileManager = false;
    QTest::mouseClick(button("showInFinderButton"), Qt::LeftButton);
    EXPECT_EQ(revealed.size(), 3);
    EXPECT_EQ(status.lastMessage(), "No file manager could be opened to show " + dir.path());
    EXPECT_EQ(controls(), before);
}

TEST_F(BatchTest, OneFrameAndEmptyBatchesKeepTheCommandsThatCannotRunDisabled) {
    storeFrames(1);
    EXPECT_EQ(controls(), (Controls{true, false, false, false, true, false}));

    browser.reset();
    EXPECT_TRUE(browser.batch.isEmpty());
    EXPECT_EQ(browser.index, 0);
    EXPECT_EQ(list()->count(), 0);
    EXPECT_EQ(controls(), allOff);
    // Commands that arrive anyway with an empty batch do nothing.
    status.setLastMessage(QString());
    for (int segment : {0, 1, 2})
        browser.browser(segment);
    browser.previousImage();
    browser.nextImage();
    browser.showInFinder();
    EXPECT_EQ(browser.index, 0);
    EXPECT_TRUE(revealed.isEmpty());
    EXPECT_EQ(imageWindow.current, nullptr);
    EXPECT_EQ(status.lastMessage(), QString());

    // The next batch starts afresh, also under names the previous batch used.
    storeFrames(1);
    EXPECT_EQ(browser.batch, QStringList{path(QStringLiteral("M42_001-001.fits"))});
    EXPECT_EQ(browser.index, 1);
}

// A stored frame that can no longer be shown (deleted, overwritten, or a copy broken off half-way) is
// reported on the browser's line in the reader's own sentence, naming the file and saying why, and
// the window keeps its frame; the next step to a good frame shows it and takes the refusal away.
// Each row is one step and what the browser shows after it.
TEST_F(BatchTest, AFrameFileThatCannotBeShownIsReportedInTheReadersWordsAndTheWindowKeepsItsFrame) {
    const QStringList stored = storeFrames(3);
    const QString cut = path(QStringLiteral("M42_004.fits.bz2"));
    writeHalfCopiedBzip2(makeFrame(4), cut);
    browser.stored(cut);
    ASSERT_TRUE(QFile::remove(stored[1]));
    writeFile(stored[0], "no longer FITS");
    // The reader's words for each, as it logs them.
    auto readersWords = [](const QString &file) {
        QString why;
        EXPECT_EQ(FITSImage::initWithPath(file, &why), nullptr) << file.toStdString();
        return why;
    };

    struct Step {
        const char *what;
        void (QBBatchController::*step)(QObject *);
        int index;
        QString shown; // the browser's line after the step
        int seed;      // of the frame the window shows after it
    };
    const Step steps[] = {
        {"a half-copied bzip2 file", &QBBatchController::nextImage, 4,
         QStringLiteral("Cannot open %1: the bzip2 file ends before its image does").arg(cut), -1},
        {"a good frame after it", &QBBatchController::previousImage, 3,
         QStringLiteral("Image %1").arg(stored[2]), 3},
        {"a deleted file", &QBBatchController::previousImage, 2, readersWords(stored[1]), 3},
        {"a file that is no longer FITS", &QBBatchController::previousImage, 1, readersWords(stored[0]), 3},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const std::shared_ptr<FITSImage> before = imageWindow.current;
        (browser.*step.step)(nullptr);
        ASSERT_TRUE(settled());
        EXPECT_EQ(browser.index, step.index);
        EXPECT_EQ(status.lastMessage(), step.shown);
        EXPECT_TRUE(step.shown.contains(browser.batch[step.index - 1])) << step.shown.toStdString();
        if (step.seed < 0) {
            EXPECT_EQ(imageWindow.current, before);
        } else {
            ASSERT_NE(imageWindow.current, nullptr);
            EXPECT_EQ(seedOf(imageWindow.current), step.seed);
        }
    }
}

} // namespace
