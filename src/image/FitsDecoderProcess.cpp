#include "image/FitsDecoderProcess.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_PARENT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QB_PARENT_ASAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QB_PARENT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QB_PARENT_TSAN 1
#endif

namespace {

#ifdef QB_PARENT_ASAN
// The sanitizer trees build the program with AddressSanitizer too: it runs some times slower, and
// its exit status after a memory error is this one.
constexpr int kSlowdown = 4;
constexpr int kSanitizerExit = 86;
#elif defined(QB_PARENT_TSAN)
// The ThreadSanitizer tree builds the program with that sanitizer: slower still, and without the
// address-space limit its shadow memory cannot live with.
constexpr int kSlowdown = 8;
constexpr int kSanitizerExit = -1;
#else
constexpr int kSlowdown = 1;
constexpr int kSanitizerExit = -1;
#endif

constexpr int kRefusedExit = 3;

int64_t sampleBytes(const FitsDecoderProcess::Request &request) {
    return FitsTileDecoder::sampleBytes(request.samples);
}

int64_t outputBytes(const FitsDecoderProcess::Request &request) {
    return int64_t(request.planes) * request.width * request.height * sampleBytes(request);
}

QString signalWords(int signal) {
    switch (signal) {
    case SIGSEGV:
        return QStringLiteral("segmentation fault");
    case SIGBUS:
        return QStringLiteral("bus error");
    case SIGFPE:
        return QStringLiteral("arithmetic fault");
    case SIGILL:
        return QStringLiteral("illegal instruction");
    case SIGABRT:
        return QStringLiteral("aborted");
    case SIGXCPU:
        return QStringLiteral("it used up its processor time");
    case SIGKILL:
        return QStringLiteral("killed");
    case SIGTERM:
        return QStringLiteral("told to end");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

QString damaged(const QString &why) {
    return QStringLiteral("the compressed image is damaged: %1").arg(why);
}

QString notDecoded(const QString &why) {
    return QStringLiteral("the compressed image cannot be decoded: %1").arg(why);
}

// Reads a small /proc file whole into `text`; false when it cannot be read (the process has gone).
bool readProcFile(const char *name, char (&text)[1024]) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return false;
    text[got] = 0;
    return true;
}

// A look at the decoder program: its processor time (clock ticks, user and system, all threads)
// and state from /proc/PID/stat, and its main thread's time on a processor and waiting for one
// from /proc/PID/schedstat (in nanoseconds: ticks are sampled, and a program given slivers of a
// busy processor can go a while without being charged one).
FitsDecoderProcess::StallWatch::Look lookAt(pid_t pid) {
    FitsDecoderProcess::StallWatch::Look look;
    look.at = std::chrono::steady_clock::now();
    char name[64];
    char text[1024];
    std::snprintf(name, sizeof name, "/proc/%d/stat", int(pid));
    if (readProcFile(name, text)) {
        // The command's name (in parentheses) may hold blanks: fields are counted from its end. After
        // it come state (3) ... utime (14) and stime (15).
        if (const char *at = std::strrchr(text, ')')) {
            char state = 0;
            long long utime = 0, stime = 0;
            if (std::sscanf(at + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &state, &utime,
                            &stime) == 3) {
                look.processorTicks = utime + stime;
                look.runnable = state == 'R';
            }
        }
    }
    std::snprintf(name, sizeof name, "/proc/%d/schedstat", int(pid));
    if (readProcFile(name, text)) {
        long long ran = 0, queued = 0;
        if (std::sscanf(text, "%lld %lld", &ran, &queued) == 2) {
            look.ranNanoseconds = ran;
            look.queuedNanoseconds = queued;
        }
    }
    return look;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

QString executableFolder() {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    return QFileInfo(QString::fromLocal8Bit(buffer, qsizetype(length))).absolutePath();
}

bool isProgram(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// Why a file that is there cannot be run as the program; empty when there is no file at all.
QString unusableProgram(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists())
        return {};
    if (info.isDir())
        return QStringLiteral("the decoder program %1 cannot be run: it is a folder").arg(path);
    if (!info.isFile())
        return QStringLiteral("the decoder program %1 cannot be run: it is not a plain file").arg(path);
    return QStringLiteral("the decoder program %1 cannot be run: it is not executable").arg(path);
}

// Whether the program's process (its own group's leader) has ended, without reaping it: while it
// is not reaped its number still names its group, which can then be ended safely.
bool leaderEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

} // namespace

namespace {
thread_local FitsDecoderProcess::Cost lastCostOfThread;
} // namespace

FitsDecoderProcess::Cost FitsDecoderProcess::takeLastCost() {
    return std::exchange(lastCostOfThread, Cost());
}

namespace {
// A memfd and this process's read-only mapping of it.
struct Region {
    int fd = -1;
    void *data = nullptr;
    size_t bytes = 0;
};

void freeRegion(const Region &region) {
    if (region.data)
        ::munmap(region.data, region.bytes);
    if (region.fd >= 0)
        ::close(region.fd);
}

std::mutex keptLock;
Region kept; // the region of the last image decoded, for the next of the same size

// A region of exactly `bytes`: the kept one when it has that size, else a new one (none on failure,
// with errno); a kept region of another size is let go first, so two images' regions are never held.
Region takeRegion(size_t bytes) {
    Region old;
    {
        std::lock_guard lock(keptLock);
        old = std::exchange(kept, Region());
    }
    if (old.fd >= 0 && old.bytes == bytes)
        return old;
    freeRegion(old);
    Region region;
    region.fd = ::memfd_create("qb-fits-pixels", MFD_CLOEXEC);
    if (region.fd < 0)
        return Region();
    region.bytes = bytes;
    if (::ftruncate(region.fd, off_t(bytes)) != 0) {
        const int cause = errno;
        freeRegion(region);
        errno = cause;
        return Region();
    }
    region.data = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, region.fd, 0);
    if (region.data == MAP_FAILED) {
        const int cause = errno;
        region.data = nullptr;
        freeRegion(region);
        errno = cause;
        return Region();
    }
    return region;
}

// Keeps the region for the next image (letting go of the one kept before). Whatever a decoder wrote
// in it is overwritten whole by the next decoder before anyone reads it: the samples are read only
// after a program that wrote every one of them ended cleanly.
void giveRegion(const Region &region) {
    Region old;
    {
        std::lock_guard lock(keptLock);
        old = std::exchange(kept, region);
    }
    freeRegion(old);
}
} // namespace

FitsDecoderProcess::Samples::~Samples() {
    giveRegion(Region{_fd, _data, _bytes});
}

int64_t FitsDecoderProcess::keptBytes() {
    std::lock_guard lock(keptLock);
    return kept.fd >= 0 ? int64_t(kept.bytes) : 0;
}

void FitsDecoderProcess::releaseKeptMemory() {
    Region old;
    {
        std::lock_guard lock(keptLock);
        old = std::exchange(kept, Region());
    }
    freeRegion(old);
}

namespace {
// The program's path as programPath() finds it; when none is found, `unusable` says why the first
// file found in its place cannot be run, or that the path QB_FITS_DECODER names holds nothing (empty
// when no file was found where the program is looked for otherwise).
QString findProgram(QString *unusable) {
    const QByteArray chosen = qgetenv("QB_FITS_DECODER");
    if (!chosen.isEmpty()) {
        const QString path = QString::fromLocal8Bit(chosen);
        if (isProgram(path))
            return path;
        // The path named is the one the words give, whether or not there is a file there.
        *unusable = unusableProgram(path);
        if (unusable->isEmpty())
            *unusable = QStringLiteral("the decoder program %1 was not found").arg(path);
        return {};
    }
    QStringList candidates;
    const QString folder = executableFolder();
    const QString name = QStringLiteral("qb-fits-decoder");
    if (!folder.isEmpty())
        candidates << folder + u'/' + name << folder + QStringLiteral("/../libexec/quillbarrow/") + name;
#ifdef QB_FITS_DECODER_BUILT_AT
    candidates << QStringLiteral(QB_FITS_DECODER_BUILT_AT);
#endif
    for (const QString &candidate : std::as_const(candidates)) {
        if (isProgram(candidate))
            return candidate.startsWith(folder) ? QFileInfo(candidate).canonicalFilePath() : candidate;
    }
    for (const QString &candidate : std::as_const(candidates)) {
        if (unusable->isEmpty())
            *unusable = unusableProgram(candidate);
    }
    return {};
}
} // namespace

FitsDecoderProcess::StallWatch::StallWatch(double limitSeconds, std::chrono::nanoseconds maxCountedGap,
                                           Clock::time_point start)
    : limit_(limitSeconds), maxGap_(std::chrono::duration_cast<Clock::duration>(maxCountedGap)),
      lastLook_(start) {}

void FitsDecoderProcess::StallWatch::progressed(Clock::time_point at) {
    idle_ = Clock::duration::zero();
    lastLook_ = std::max(lastLook_, at);
}

bool FitsDecoderProcess::StallWatch::stalled(const Look &look) {
    const Clock::duration gap = look.at > lastLook_ ? look.at - lastLook_ : Clock::duration::zero();
    lastLook_ = std::max(lastLook_, look.at);
    // A counter that moved since the last look is progress; one that cannot be read (-1) moves
    // only if it could be read before, which the comparison counts as progress once.
    const bool moved =
        look.processorTicks != ticks_ || look.ranNanoseconds != ran_ || look.queuedNanoseconds != queued_;
    ticks_ = look.processorTicks;
    ran_ = look.ranNanoseconds;
    queued_ = look.queuedNanoseconds;
    if (moved || look.runnable) {
        idle_ = Clock::duration::zero();
        return false;
    }
    idle_ += std::min(gap, maxGap_);
    return idle_ >= limit_;
}

QString FitsDecoderProcess::programPath() {
    QString unusable;
    return findProgram(&unusable);
}

int64_t FitsDecoderProcess::memoryLimitBytes(const Request &request) {
    // The program and its libraries, the shared samples, and CFITSIO's work: a tile's integers and
    // packed bytes, at most the image's pixels at 8 bytes each, twice.
    const int64_t pixels = int64_t(request.planes) * request.width * request.height;
    return (int64_t(192) << 20) + outputBytes(request) + 2 * 8 * pixels;
}

int FitsDecoderProcess::cpuLimitSeconds(const Request &request) {
    // CFITSIO decodes tens of millions of pixels a second; a quarter of a microsecond for each and
    // two seconds to start is a bound no sound file comes near.
    const int64_t pixels = int64_t(request.planes) * request.width * request.height;
    return int(std::min<int64_t>(3600, (2 + pixels / 4'000'000) * kSlowdown));
}

double FitsDecoderProcess::stallLimitSeconds() {
    // The tests shorten it to see a program that never ends stopped.
    if (const QByteArray shorter = qgetenv("QB_FITS_DECODER_STALL_SECONDS"); !shorter.isEmpty()) {
        bool ok = false;
        const double seconds = shorter.toDouble(&ok);
        if (ok && seconds > 0)
            return seconds;
    }
    // A program that runs uses processor time, however busy the machine (the scheduler gives every
    // runnable process its share many times a second); one that used none and handed over nothing
    // for this long waits on something that will not come. Its processor time has its own limit.
    return 10.0 * kSlowdown;
}

namespace {
// Samples of one slot of the ring 16-bit samples come through: at least a row.
int64_t ringSlotPixels(int64_t width) {
    return std::max<int64_t>(width, int64_t(1) << 16);
}
} // namespace

int64_t FitsDecoderProcess::sharedBytes(FitsTileDecoder::Samples samples, int planes, int64_t width,
                                        int64_t height, bool intoPlanes) {
    if (samples == FitsTileDecoder::Samples::UShort && intoPlanes)
        return 2 * ringSlotPixels(width) * int64_t(sizeof(uint16_t));
    return int64_t(planes) * width * height * FitsTileDecoder::sampleBytes(samples);
}

FitsDecoderProcess::Outcome FitsDecoderProcess::decode(const Request &request) {
    Outcome outcome;
    lastCostOfThread = Cost();
    const auto started = std::chrono::steady_clock::now();
    QString unusable;
    const QString program = findProgram(&unusable);
    if (program.isEmpty()) {
        outcome.refusal = notDecoded(unusable.isEmpty()
                                         ? QStringLiteral("the decoder program qb-fits-decoder was not found")
                                         : unusable);
        return outcome;
    }
    const int64_t bytes = outputBytes(request);
    if (request.planes < 1 || request.width < 1 || request.height < 1 || bytes <= 0) {
        outcome.refusal = QStringLiteral("the compressed image has no pixels to decode");
        return outcome;
    }
    // 16-bit samples into the caller's planes come band by band through a ring of two slots (small
    // enough to stay in the cache), copied into the planes while the next band decodes: the frame is
    // written once. Other samples are written band by band where they lie in a region of the whole
    // image, which the program touches only as its tiles decode.
    const bool narrow = request.samples == FitsTileDecoder::Samples::UShort;
    const bool streamed = narrow && request.planesOut;
    const int64_t slotPixels = ringSlotPixels(request.width);
    const int64_t regionBytes =
        sharedBytes(request.samples, request.planes, request.width, request.height, streamed);

    Region region = takeRegion(size_t(regionBytes));
    // Let go of on every way out, unless the image loaded: the ring is then kept for the next image,
    // and a whole image's region goes to its samples (kept when they go). A refused image's region
    // is never kept: whatever its decoder touched of it would stay in memory, unseen by any figure.
    struct GiveBack {
        Region *region;
        bool keep = false;
        ~GiveBack() {
            if (region->fd >= 0 && keep)
                giveRegion(*region);
            else
                freeRegion(*region);
        }
    } giveBack{&region};
    if (region.fd < 0) {
        outcome.refusal = notDecoded(QStringLiteral("no shared memory for its pixels (%1)")
                                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return outcome;
    }
    // Standard output and error (the program's words), the bands' messages (program to us, a pipe)
    // and for a streamed image our answers (us to program, a socket pair, of which the program reads
    // the one end and we write the other).
    int words[2] = {-1, -1}, bands[2] = {-1, -1}, answers[2] = {-1, -1};
    if (::pipe2(words, O_CLOEXEC) != 0 || ::pipe2(bands, O_CLOEXEC) != 0 ||
        (streamed && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answers) != 0)) {
        for (int fd : {words[0], words[1], bands[0], bands[1], answers[0], answers[1]})
            if (fd >= 0)
                ::close(fd);
        outcome.refusal = QStringLiteral("the compressed image cannot be decoded: no pipe to its decoder");
        return outcome;
    }
    Descriptor readEnd, writeEnd, bandsIn, bandsOut, answersIn, answersOut;
    readEnd.fd = words[0];
    writeEnd.fd = words[1];
    bandsIn.fd = bands[0];
    bandsOut.fd = bands[1];
    answersIn.fd = answers[0];
    answersOut.fd = answers[1];

    // Arguments and environment are made before the program starts.
    // A file handed over open is read through the program's own copy of it (descriptor 6).
    const QByteArray path =
        request.fileDescriptor >= 0 ? QByteArrayLiteral("/proc/self/fd/6") : request.path.toLocal8Bit();
    const QByteArray programBytes = program.toLocal8Bit();
    std::vector<QByteArray> arguments{programBytes,
                                      path,
                                      QByteArray::number(request.hdu),
                                      request.samples == FitsTileDecoder::Samples::Double  ? QByteArray("f64")
                                      : request.samples == FitsTileDecoder::Samples::Float ? QByteArray("f32")
                                      : streamed ? QByteArray("u16s")
                                                 : QByteArray("u16"),
                                      QByteArray::number(request.planes),
                                      QByteArray::number(qint64(request.width)),
                                      QByteArray::number(qint64(request.height)),
                                      QByteArray::number(qint64(memoryLimitBytes(request))),
                                      QByteArray::number(cpuLimitSeconds(request))};
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> environment;
    for (char **entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0)
            environment.emplace_back(*entry);
    }
#ifdef QB_PARENT_ASAN
    // The sanitizer's own limit stands in for the address-space limit it cannot live with; its leak
    // check is left to the in-process tests and the fuzz target.
    QByteArray options = qgetenv("ASAN_OPTIONS");
    options += QByteArrayLiteral(":detect_leaks=0:abort_on_error=0:allocator_may_return_null=1:exitcode=") +
               QByteArray::number(kSanitizerExit) + QByteArrayLiteral(":hard_rss_limit_mb=") +
               QByteArray::number(qint64(memoryLimitBytes(request) >> 20) + 512);
    environment.push_back(QByteArrayLiteral("ASAN_OPTIONS=") + options);
#else
    if (const QByteArray options = qgetenv("ASAN_OPTIONS"); !options.isEmpty())
        environment.push_back(QByteArrayLiteral("ASAN_OPTIONS=") + options);
#endif
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The program's descriptors 3 to 6 are copies made above 9 first: a dup2 onto the number a
    // descriptor already has would leave it close-on-exec.
    Descriptor sharedCopy, bandsCopy, answersCopy, fileCopy;
    sharedCopy.fd = ::fcntl(region.fd, F_DUPFD_CLOEXEC, 10);
    bandsCopy.fd = ::fcntl(bandsOut.fd, F_DUPFD_CLOEXEC, 10);
    if (streamed)
        answersCopy.fd = ::fcntl(answersIn.fd, F_DUPFD_CLOEXEC, 10);
    if (request.fileDescriptor >= 0)
        fileCopy.fd = ::fcntl(request.fileDescriptor, F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    posix_spawn_file_actions_adddup2(&actions, sharedCopy.fd, 3);
    posix_spawn_file_actions_adddup2(&actions, bandsCopy.fd, 4);
    if (streamed)
        posix_spawn_file_actions_adddup2(&actions, answersCopy.fd, 5);
    if (request.fileDescriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, fileCopy.fd, 6);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The program starts with default signal handling, whatever the application installed.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A group of its own: whatever it starts ends with it (a program that forks leaves no process
    // holding the shared memory and our pipes after its refusal).
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned =
        (sharedCopy.fd < 0 || bandsCopy.fd < 0 || (streamed && answersCopy.fd < 0) ||
         (request.fileDescriptor >= 0 && fileCopy.fd < 0))
            ? EMFILE
            : ::posix_spawn(&pid, programBytes.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the program holds its ends now: its exit ends our reads.
    writeEnd.reset();
    bandsOut.reset();
    answersIn.reset();
    sharedCopy.reset();
    bandsCopy.reset();
    answersCopy.reset();
    fileCopy.reset();
    if (spawned == EACCES || spawned == ENOEXEC) {
        outcome.refusal = notDecoded(QStringLiteral("the decoder program %1 cannot be run (%2)")
                                         .arg(program, QString::fromLocal8Bit(std::strerror(spawned))));
        return outcome;
    }
    if (spawned != 0) {
        outcome.refusal = notDecoded(QStringLiteral("its decoder did not start (%1)")
                                         .arg(QString::fromLocal8Bit(std::strerror(spawned))));
        return outcome;
    }
    // Once the program has ended, what is left of its group is ended too, so nothing it started
    // keeps our pipes open (the reads below would wait for it) or writes the shared memory later.
    bool groupEnded = false;
    auto endGroupAfterLeader = [&] {
        if (!groupEnded && leaderEnded(pid)) {
            ::kill(-pid, SIGKILL);
            groupEnded = true;
        }
    };

    // What the program says (its refusal) and the bands it hands over, until it ends or stops making
    // progress: a stretch with no processor time used, no band handed over and nothing said.
    const double stallLimit = stallLimitSeconds();
    // The reader looks at least this often while the program runs; a longer gap between two looks
    // is the reader's own wait for a processor, not the program's.
    const auto lookPeriod = std::chrono::milliseconds(int(std::clamp(stallLimit * 250, 10.0, 250.0)));
    StallWatch watch(stallLimit, 2 * lookPeriod, std::chrono::steady_clock::now());
    auto stalled = [&] { return watch.stalled(lookAt(pid)); };
    QByteArray said;
    QByteArray message;
    // The range of the samples written in place, taken band by band while the program decodes the
    // next, so the reader's stretch after its exit is one pass, not two.
    double low = std::numeric_limits<double>::infinity(), high = -low;
    auto rangeOf = [&](const auto *samples, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            const double v = samples[i];
            if (std::isfinite(v)) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
    };
    std::vector<bool> rowsDone(size_t(request.planes * request.height), false);
    int64_t rowsLeft = request.planes * request.height;
    bool badBand = false, timedOut = false;
    const auto *ring = static_cast<const uint16_t *>(region.data);
    while (readEnd.fd >= 0 || bandsIn.fd >= 0) {
        endGroupAfterLeader();
        pollfd ends[2] = {{readEnd.fd, POLLIN, 0}, {bandsIn.fd, POLLIN, 0}};
        const int ready = ::poll(ends, 2, int(lookPeriod.count()));
        if (ready < 0 && errno != EINTR)
            break;
        // Only with nothing to read: a band the program handed over is taken before its wait for
        // the reader could count against it.
        if (ready == 0 && stalled()) {
            timedOut = true;
            break;
        }
        if (ready <= 0)
            continue;
        char buffer[1024];
        if (ends[0].revents) {
            const ssize_t got = ::read(readEnd.fd, buffer, sizeof buffer);
            if (got <= 0 && !(got < 0 && errno == EINTR))
                readEnd.reset(); // the program has ended (or closed its output)
            else if (got > 0 && said.size() < 4096)
                said.append(buffer, qsizetype(got));
            if (got > 0)
                watch.progressed(std::chrono::steady_clock::now());
        }
        if (ends[1].revents) {
            const ssize_t got = ::read(bandsIn.fd, buffer, sizeof buffer);
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                bandsIn.reset();
            } else if (got > 0) {
                watch.progressed(std::chrono::steady_clock::now());
                message.append(buffer, qsizetype(got));
                // Each band: slot (0 or 1 of the ring, 2 written in place), plane, first row (1-based),
                // rows; checked before it counts.
                while (message.size() >= qsizetype(4 * sizeof(int64_t)) && !badBand) {
                    int64_t band[4];
                    std::memcpy(band, message.constData(), sizeof band);
                    message.remove(0, qsizetype(sizeof band));
                    const int64_t slot = band[0], plane = band[1], row = band[2], rows = band[3];
                    if ((streamed ? (slot < 0 || slot > 1) : slot != 2) || plane < 0 ||
                        plane >= request.planes || row < 1 || rows < 1 || row > request.height ||
                        rows > request.height - row + 1 || (streamed && rows * request.width > slotPixels)) {
                        badBand = true;
                        break;
                    }
                    for (int64_t r = row; r < row + rows; ++r) {
                        const size_t at = size_t(plane * request.height + r - 1);
                        badBand = badBand || rowsDone[at];
                        rowsDone[at] = true;
                    }
                    if (badBand)
                        break;
                    rowsLeft -= rows;
                    if (!streamed) {
                        const int64_t first = (plane * request.height + row - 1) * request.width;
                        if (request.samples == FitsTileDecoder::Samples::Float)
                            rangeOf(static_cast<const float *>(region.data) + first, rows * request.width);
                        else if (request.samples == FitsTileDecoder::Samples::Double)
                            rangeOf(static_cast<const double *>(region.data) + first, rows * request.width);
                        continue;
                    }
                    std::memcpy(request.planesOut[plane] + (row - 1) * request.width,
                                ring + slot * slotPixels, size_t(rows * request.width) * sizeof(uint16_t));
                    // The answers go over a socket, so that one to a program that has ended (after
                    // its last band) fails without a SIGPIPE; a program still waiting gets it.
                    const unsigned char done = static_cast<unsigned char>(slot);
                    ::send(answersOut.fd, &done, 1, MSG_NOSIGNAL);
                }
                if (badBand)
                    break;
            }
        }
    }
    answersOut.reset();
    int status = 0;
    rusage usage{};
    pid_t waited = 0;
    if (!timedOut && !badBand) {
        // Its output is closed: it has ended or is about to; one that lingers without progress is
        // stopped as above.
        while (!leaderEnded(pid)) {
            if (stalled()) {
                timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The whole group: the program (unless it has ended; its status stays its own) and whatever it
    // started, before the program is reaped and its number let go.
    if (timedOut || badBand)
        ::kill(-pid, SIGKILL);
    else
        endGroupAfterLeader();
    waited = ::wait4(pid, &status, 0, &usage);
    outcome.peakKilobytes = usage.ru_maxrss;
    outcome.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    outcome.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    lastCostOfThread = Cost{true, outcome.peakKilobytes, outcome.cpuSeconds, outcome.wallSeconds};
    const QString text = QString::fromLocal8Bit(said).trimmed();
    if (timedOut) {
        outcome.refusal = notDecoded(
            QStringLiteral("its decoder made no progress for %1 s and was stopped").arg(stallLimit));
        return outcome;
    }
    if (badBand) {
        outcome.refusal = damaged(QStringLiteral("its decoder handed over rows it should not have"));
        return outcome;
    }
    if (waited != pid) {
        outcome.refusal = damaged(
            QStringLiteral("its decoder was lost (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return outcome;
    }
    if (WIFSIGNALED(status)) {
        // Killed by someone else (we kill only a program stopped above): the kernel's out-of-memory
        // killer (SIGKILL), an operator or the system's shutdown (SIGTERM, asking it to end). That
        // says nothing of the file.
        if (WTERMSIG(status) == SIGKILL) {
            outcome.refusal =
                notDecoded(QStringLiteral("the decoder was stopped from outside the program (%1; "
                                          "the system may have run short of memory)")
                               .arg(signalWords(WTERMSIG(status))));
            return outcome;
        }
        if (WTERMSIG(status) == SIGTERM) {
            outcome.refusal = notDecoded(
                QStringLiteral("the decoder was stopped from outside the program (told to end by SIGTERM)"));
            return outcome;
        }
        outcome.refusal =
            damaged(QStringLiteral("its decoder stopped (%1)").arg(signalWords(WTERMSIG(status))));
        return outcome;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == kRefusedExit) {
        outcome.refusal = damaged(text.isEmpty() ? QStringLiteral("its decoder refused it") : text);
        return outcome;
    }
    if (code == kSanitizerExit) {
        outcome.refusal = damaged(QStringLiteral("its decoder stopped (memory error)"));
        return outcome;
    }
    if (code != 0) {
        outcome.refusal = damaged(QStringLiteral("its decoder stopped (exit status %1)").arg(code));
        return outcome;
    }
    // Every row of every plane, each once, whatever the samples, or what is shown holds memory the
    // decoder did not write (an earlier image's pixels).
    if (rowsLeft != 0) {
        outcome.refusal = damaged(QStringLiteral("its decoder ended before it handed over every row"));
        return outcome;
    }
    giveBack.keep = true;
    if (streamed) {
        outcome.decoded = true;
        return outcome;
    }
    outcome.samples = std::make_unique<Samples>(region.fd, region.data, region.bytes);
    outcome.samples->low = low;
    outcome.samples->high = high;
    outcome.decoded = true;
    region = Region();
    return outcome;
}
