// Writing FITS files: fitsverify and astropy check every kind of file we write; failures leave no
// partial file and never lose the file being replaced.

#include "ImageTestSupport.h"
#include "QBLogCapture.h"
#include "QBTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>

namespace {

// A camera frame's standard cards, as the device framework writes them.
const QStringList cameraCards = {
    "SIMPLE  =                    T / file does conform to FITS standard",
    "BITPIX  =                   16 / number of bits per data pixel",
    "NAXIS   =                    2 / number of data axes",
    "NAXIS1  =                   16 / length of data axis 1",
    "NAXIS2  =                   12 / length of data axis 2",
    "EXTEND  =                    T / FITS dataset may contain extensions",
    "COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy",
    "COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H",
    "PROGRAM = 'Quillbarrow 1.0 (https://quillbarrow.example.org)'",
    "BZERO   =                32768 / offset data range to that of unsigned short",
    "BSCALE  =                    1 / default scaling factor",
    "EXPOSURE=                5.000 / Exposure time [s]",
    "EXPTIME =                5.000 / Exposure time [s]",
    "XPIXSZ  =                6.450 / X pixel size microns",
    "YPIXSZ  =                6.450 / Y pixel size microns",
    "CCD-TEMP=                -20.0 / CCD temp in C",
    "BIN_MODE=                    1 / Camera binning mode",
    "XBINNING=                    1 / Camera binning mode",
    "YBINNING=                    1 / Camera binning mode",
    "INSTRUME= 'Simulated Camera'   / instrument name",
    "DATE    = '2024-05-01T21:07:33' / UTC date that FITS file was created",
    "DATE-OBS= '2024-05-01T21:07:33' / YYYY-MM-DDThh:mm:ss observation start, UT",
    "FILTER  = 'Red     '           / Filter name",
};

// The cards a reader must find unchanged: everything but the structure, which CFITSIO writes.
QStringList keptCards(const QStringList &cards) {
    QStringList kept;
    for (const QString &card : cards)
        if (!card.startsWith("SIMPLE") && !card.startsWith("BITPIX") && !card.startsWith("NAXIS") &&
            !card.startsWith("EXTEND") && !card.startsWith("COMMENT"))
            kept << card;
    return kept;
}

std::vector<uint16_t> ramp(size_t n, uint32_t step) {
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint16_t((i * step) % 65536);
    v.front() = 0;
    v.back() = 65535;
    return v;
}

struct SaveCase {
    const char *name;
    bool colour;
    int bayerX, bayerY;
    bool cards;
};
void PrintTo(const SaveCase &c, std::ostream *out) {
    *out << c.name;
}

class FitsSaveTest : public testing::TestWithParam<SaveCase> {};

TEST_P(FitsSaveTest, FitsverifyAndAstropyAccept) {
    const SaveCase c = GetParam();
    const int32_t w = 16, h = 12;
    auto image = c.colour ? colourImage(w, h, ramp(192, 331), ramp(192, 977), ramp(192, 4099))
                          : grayImage(w, h, ramp(192, 347));
    image->setBayerOffsetX(c.bayerX);
    image->setBayerOffsetY(c.bayerY);
    if (c.cards)
        image->setHeader(cameraCards);
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(c.name) + ".fits");
    const FITSSaveResult result = image->saveToReplace(path, false);
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(result.path, path);
    EXPECT_EQ(fitsverifyProblems(path), QString());
    QStringList expected = c.cards ? keptCards(cameraCards) : QStringList();
    if (c.bayerX != -1)
        expected << QString::asprintf("XBAYROFF= %20d / Bayer Mask Offset", c.bayerX);
    if (c.bayerY != -1)
        expected << QString::asprintf("YBAYROFF= %20d / Bayer Mask Offset", c.bayerY);
    EXPECT_EQ(astropyProblems(path, *image, expected), QString());
    // Only the file itself is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // Our own reader gives back the same samples and offsets.
    const auto back = FITSImage::initWithPath(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bayerOffsetX(), c.bayerX);
    EXPECT_EQ(back->bayerOffsetY(), c.bayerY);
    if (c.colour) {
        EXPECT_EQ(planeOf(back->blue(), *back), planeOf(image->blue(), *image));
        EXPECT_EQ(back->depth(), 48);
    } else {
        EXPECT_EQ(planeOf(back->gray(), *back), planeOf(image->gray(), *image));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FitsSaveTest,
                         testing::Values(SaveCase{"mono", false, -1, -1, false},
                                         SaveCase{"colour", true, -1, -1, false},
                                         SaveCase{"bayer", false, 1, 0, false},
                                         SaveCase{"camera", false, 0, 1, true},
                                         SaveCase{"colour_camera", true, -1, -1, true}),
                         CaseName());

TEST(FitsSave, SourceScalingAndChecksumsAreNotCopied) {
    // A float file, and cards that would mis-scale the written samples or fail their checksums.
    for (const char *name : {"f32_nan.fits", "i32.fits", "cube_f32.fits", "cards.fits", "u8.fits"}) {
        SCOPED_TRACE(name);
        auto image = FITSImage::initWithPath(fixture(name));
        ASSERT_TRUE(image);
        image->appendHeaderCards({"BZERO   =                  100", "BSCALE  =                    2",
                                  "BLANK   =                   -1", "CHECKSUM= 'hcHjjc9ghcEghc9g'",
                                  "DATASUM = '1234'"});
        QTemporaryDir dir;
        const QString path = dir.filePath("out.fits");
        ASSERT_TRUE(image->saveToReplace(path, true).ok());
        EXPECT_EQ(fitsverifyProblems(path), QString());
        EXPECT_EQ(astropyProblems(path, *image, {}), QString());
    }
}

TEST(FitsSave, InvalidCardsAreLeftOutNotFatal) {
    auto image = grayImage(4, 4, ramp(16, 1000));
    image->setHeader({"OBSERVER= 'Zoë'", "lower   = 1", "GOOD    =                    3 / fine"});
    QTemporaryDir dir;
    const FITSSaveResult result = image->saveToReplace(dir.filePath("cards.fits"), false);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.skippedCards.size(), 2);
    EXPECT_EQ(fitsverifyProblems(result.path), QString());
    EXPECT_EQ(astropyProblems(result.path, *image, {"GOOD    =                    3 / fine"}), QString());
}

TEST(FitsSave, ExistingFileGetsANumberedNameOrIsReplaced) {
    QTemporaryDir dir;
    auto first = grayImage(4, 4, std::vector<uint16_t>(16, 1));
    auto second = grayImage(4, 4, std::vector<uint16_t>(16, 2));
    const QString path = dir.filePath("frame.fits");
    ASSERT_TRUE(first->saveToReplace(path, false).ok());
    ASSERT_TRUE(first->saveToReplace(dir.filePath("frame-001.fits"), false).ok());
    const FITSSaveResult numbered = second->saveToReplace(path, false);
    ASSERT_TRUE(numbered.ok());
    EXPECT_EQ(numbered.path, dir.filePath("frame-002.fits"));
    EXPECT_EQ(FITSImage::initWithPath(path)->gray()[0], 1);

    const FITSSaveResult replaced = second->saveToReplace(path, true);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(replaced.path, path);
    EXPECT_EQ(FITSImage::initWithPath(path)->gray()[0], 2);

    for (int i = 3; i <= 99; ++i)
        ASSERT_TRUE(QFile(dir.filePath(QString::asprintf("frame-%03d.fits", i))).open(QIODevice::WriteOnly));
    const FITSSaveResult full = second->saveToReplace(path, false);
    EXPECT_EQ(full.status, FITSSaveResult::Status::NoFreeName);
    EXPECT_TRUE(full.path.isEmpty());
}

TEST(FitsSave, ImageWithoutPlanesIsNotWritten) {
    QTemporaryDir dir;
    const FITSSaveResult result = FITSImage::init()->saveToReplace(dir.filePath("empty.fits"), true);
    EXPECT_EQ(result.status, FITSSaveResult::Status::NoPlanes);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("empty.fits")));
}

TEST(FitsSave, NamesRoundTripAsPlainFiles) {
    QTemporaryDir dir;
    auto image = grayImage(5, 3, ramp(15, 4000));
    for (const QString &name :
         {QStringLiteral("a(1)[2]!x.fits"), QStringLiteral("!bang.fits"), QStringLiteral("b[0].fits"),
          QStringLiteral("ends[1]"), QStringLiteral("Ωmega é.fits"), QStringLiteral("c.fits.gz")}) {
        SCOPED_TRACE(name.toStdString());
        const QString path = dir.filePath(name);
        const FITSSaveResult result = image->saveToReplace(path, false);
        ASSERT_TRUE(result.ok()) << result.error.toStdString();
        EXPECT_EQ(result.path, path);
        ASSERT_TRUE(QFileInfo(path).isFile());
        const auto back = FITSImage::initWithPath(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(planeOf(back->gray(), *back), planeOf(image->gray(), *image));
    }
}

// A file name longer than the file system takes (built of a filter's or a client's name) fails the
// save, and the log quotes it short: it was logged whole, 2,041 characters and more at each frame.
TEST(FitsSave, AFileNameTooLongFailsAndIsLoggedShort) {
    QTemporaryDir dir;
    LogCapture log;
    const QString name = QString(2041, u'G') + QStringLiteral(".fits");
    const FITSSaveResult result = grayImage(4, 4, ramp(16, 1000))->saveToReplace(dir.filePath(name), true);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    const QStringList said = log.lines().filter(QStringLiteral("Saving "));
    ASSERT_EQ(said.size(), 1) << log.lines().join(" | ").left(1000).toStdString();
    EXPECT_LT(said[0].size(), 600) << said[0].left(600).toStdString();
    EXPECT_TRUE(said[0].contains(QStringLiteral("(2046 characters)"))) << said[0].left(600).toStdString();
}

TEST(FitsSave, FolderThatCannotTakeTheFileFailsCleanly) {
    QTemporaryDir dir;
    auto image = grayImage(4, 4, ramp(16, 1000));
    // A "folder" that is a regular file, and a folder that does not exist.
    QFile blocker(dir.filePath("notafolder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    for (const QString &path : {dir.filePath("notafolder/x.fits"), dir.filePath("missing/x.fits")}) {
        const FITSSaveResult result = image->saveToReplace(path, true);
        EXPECT_EQ(result.status, FITSSaveResult::Status::CannotCreate);
        EXPECT_FALSE(result.error.isEmpty());
    }
    if (::geteuid() != 0) {
        // A read-only folder holding an older file: the save fails and the old file stays.
        const QString folder = dir.filePath("readonly");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + "/old.fits";
        ASSERT_TRUE(grayImage(4, 4, std::vector<uint16_t>(16, 7))->saveToReplace(path, false).ok());
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
        const FITSSaveResult result = image->saveToReplace(path, true);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"old.fits"});
        EXPECT_EQ(FITSImage::initWithPath(path)->gray()[0], 7);
    }
}

// Writes fail half way (the file size limit is hit, as on a full disk): the save reports failure,
// leaves no partial file, and the file it was to replace is still the old one.
TEST(FitsSave, FailedWriteKeepsTheOldFileAndLeavesNothingBehind) {
    QTemporaryDir dir;
    const QString path = dir.filePath("frame.fits");
    ASSERT_TRUE(grayImage(4, 4, std::vector<uint16_t>(16, 7))->saveToReplace(path, false).ok());
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    const QByteArray before = old.readAll();
    old.close();

    auto big = grayImage(512, 512, ramp(512 * 512, 7));
    FITSSaveResult replaced, numbered;
    {
        FileSizeLimit fullDisk(64 * 1024);
        replaced = big->saveToReplace(path, true);
        numbered = big->saveToReplace(path, false);
    }

    EXPECT_EQ(replaced.status, FITSSaveResult::Status::WriteFailed);
    EXPECT_EQ(numbered.status, FITSSaveResult::Status::WriteFailed);
    EXPECT_TRUE(replaced.path.isEmpty());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"frame.fits"});
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), before);
}

// ---- the system's causes of a failed save, each made real in a child process ----------------------

// What a save in a child process reported: the result's status and text and the folder's entries
// after it, or why the child could not set its folder up.
struct ChildSave {
    QString skipped;
    int status = -1;
    QString error;
    QStringList leftBehind;
};

ChildSave skippedSave(const QString &why) {
    ChildSave save;
    save.skipped = why;
    return save;
}

bool writeProcFile(const char *path, const QByteArray &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return written;
}

// Gives the child a private mount table in which it may mount: as root where the system lets root
// unshare mounts, otherwise as root of a user namespace of its own. Empty on success.
QString enterPrivateMounts() {
    const QByteArray uid = QByteArray::number(uint(::getuid()));
    const QByteArray gid = QByteArray::number(uint(::getgid()));
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1"))
            return QStringLiteral("cannot map the user namespace");
    } else if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
        return QStringLiteral("no private mount namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("cannot make the mounts private");
    return {};
}

// Runs `prepare` (which returns why it could not, or nothing) and then `image`'s save to `path` in a
// forked child, so mounts and a changed user end with it. Bounded at 30 s.
ChildSave saveInChild(const std::function<QString()> &prepare, FITSImage &image, const QString &path) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return skippedSave(QStringLiteral("no pipe"));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        QString reply;
        if (const QString why = prepare(); !why.isEmpty()) {
            reply = QStringLiteral("skip\n") + why;
        } else {
            const FITSSaveResult result = image.saveToReplace(path, true);
            reply = QString::number(int(result.status)) + u'\n' + result.error + u'\n' +
                    QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden).join(u'|');
        }
        const QByteArray bytes = reply.toUtf8();
        const bool sent = ::write(pipe[1], bytes.constData(), size_t(bytes.size())) == bytes.size();
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        return skippedSave(QStringLiteral("cannot fork"));
    }
    QByteArray reply;
    int exitStatus = 0;
    const bool ended = waitUntil([&] {
        char buffer[4096];
        ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
            reply.append(buffer, n);
        return ::waitpid(child, &exitStatus, WNOHANG) == child;
    });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &exitStatus, 0);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        reply.append(buffer, n);
    ::close(pipe[0]);
    if (!ended || !WIFEXITED(exitStatus) || WEXITSTATUS(exitStatus) != 0)
        return {{}, -1, QStringLiteral("the child did not finish its save"), {}};
    const QStringList parts = QString::fromUtf8(reply).split(u'\n');
    if (parts.value(0) == QLatin1String("skip"))
        return skippedSave(parts.value(1));
    return {{}, parts.value(0).toInt(), parts.value(1), parts.value(2).split(u'|', Qt::SkipEmptyParts)};
}

// A full disk, a read-only disk and a folder the user may not write: the message says the system's
// own words for the cause and names the folder, so the observer knows what to change; nothing is
// left in the folder.
TEST(FitsSave, FailuresSayTheSystemsCauseAndNameTheFolder) {
    struct Case {
        const char *name;
        const char *mountOptions; // a tmpfs mounted on the folder with these options; null: none
        unsigned long mountFlags;
        FITSSaveResult::Status status;
        const char *cause;
    };
    const Case cases[] = {
        {"full disk", "size=64k", 0, FITSSaveResult::Status::WriteFailed, "No space left on device"},
        {"read-only disk", "size=1m", MS_RDONLY, FITSSaveResult::Status::CannotCreate,
         "Read-only file system"},
        {"no write permission", nullptr, 0, FITSSaveResult::Status::CannotCreate, "Permission denied"},
    };
    // Half a megabyte of pixels: more than the full disk takes.
    auto big = grayImage(512, 512, ramp(512 * 512, 7));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString folder = dir.filePath("night");
        ASSERT_TRUE(QDir().mkpath(folder));
        std::function<QString()> prepare;
        if (c.mountOptions) {
            prepare = [&] {
                if (const QString why = enterPrivateMounts(); !why.isEmpty())
                    return why;
                const QByteArray target = QFile::encodeName(folder);
                return ::mount("tmpfs", target.constData(), "tmpfs", c.mountFlags, c.mountOptions) == 0
                           ? QString()
                           : QStringLiteral("cannot mount a tmpfs: %1")
                                 .arg(QString::fromLocal8Bit(strerror(errno)));
            };
        } else {
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
            // Root writes anywhere: the child saves as an ordinary user.
            prepare = [] {
                if (::geteuid() == 0 &&
                    (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                    return QStringLiteral("cannot become an ordinary user");
                return QString();
            };
        }
        const ChildSave saved = saveInChild(prepare, *big, folder + "/frame_001.fits");
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!saved.skipped.isEmpty()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << saved.skipped.toStdString() << std::endl;
            continue;
        }
        EXPECT_EQ(saved.status, int(c.status)) << saved.error.toStdString();
        EXPECT_TRUE(saved.error.contains(QLatin1String(c.cause))) << saved.error.toStdString();
        EXPECT_TRUE(saved.error.contains(folder)) << saved.error.toStdString();
        EXPECT_FALSE(saved.error.contains(QLatin1String("CFITSIO"))) << saved.error.toStdString();
        EXPECT_EQ(saved.leftBehind, QStringList()); // the partial file is gone
    }
}

} // namespace
