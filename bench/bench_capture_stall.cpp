// A batch of large frames through the real camera panel: a camera of our own delivers 16.4 and 61
// megapixel star fields from another thread, as a real camera does, and the panel shows, measures
// and saves each one (image window, marked star, batch browser, FITS file in a private folder), in
// gray and with debayering on (colour). Measured per batch of 20 frames, through the panel's own
// threads:
//  - stall_ms: the longest wall-clock gap between two ticks of a 1 ms heartbeat timer on the main
//    thread (heartbeat period included): the longest time the window could not repaint or react.
//    Goal: within 16 ms (one display refresh).
//  - busy_ms: the most CPU time the main thread used between two ticks: the same figure without
//    the time the thread waited for a CPU, which on a shared machine otherwise dominates.
//  - peak_frames, growth_frames: the peak resident size during the batch and the resident size
//    after it, above the size before it, in frames (a gray frame is one plane of the sensor, a
//    colour frame four: the gray plane, which debayering again needs, and the three colour
//    planes). Before each batch the panel is new, the plane pool empty and malloc's free memory
//    returned (malloc_trim), so the batch starts from a state that holds no frame. Goal: within 3.
//    The image window's pictures (the rendered parts and the view's pictures) are made when the
//    camera connects, before the batch's start: pictures_frames gives their size, in frames.
//  - busy_faults: the main thread's own minor page faults in its busiest interval.
//  - work_ms: the most CPU time the main thread used between two ticks outside the poll() in which
//    its event loop waits: the time it ran the panel's code and Qt's. On a virtual machine whose
//    host takes a virtual CPU away, the time it was gone is counted to the thread that was on it,
//    and an idle main thread is mostly in that poll (going to sleep or waking), so busy_ms counts
//    such time and work_ms does not, unless the host took the CPU while the thread ran code.
// Real time is the batch's wall-clock time. Before each batch the panel is new, the background
// queue idle and the pool empty; then the pool makes the planes the panel prepares when its camera
// connects (FITSPlanePool::prepare), which count in the batch's memory.
// capture_stall/floor-idle: the same heartbeat for 5 s with the panel idle, the floor the batch
// rows are read against (on a shared virtual machine an idle thread shows gaps and CPU time too).
// Beside every stall row (and first_frame row): control_stall_ms and control_busy_ms, the same 1 ms
// heartbeat's longest gap and busiest CPU time in a process of its own on the same processors over
// the same time (ControlHeartbeat): what the machine alone gives an idle process meanwhile, without
// the program's memory traffic in its address space.
//
// first_frame rows: the roads to a batch's first frame a user takes, each from a new panel whose
// camera connected from a state that holds no frame, then a batch of three frames of 1 s each:
// debayer-switched (debayering switched on, for the colour rows, or off, for the gray ones, once
// the planes of the connection are made, then Start at once), start-after-connect (Start as soon
// as the camera reports itself connected) and binning-changed (binned 2 x 2, its planes made, then
// back to 1 x 1 and Start at once). The row's time is the first frame's delivery to its first paint
// (median of five); later_max_ms the longest of the other two; stall_ms and work_ms the main
// thread's heartbeat over the batch, beside the control's. Goals as deliver_to_screen's.
//
// deliver_to_screen rows: per frame, the wall-clock time from the camera's delivery (the moment it
// hands the frame to the panel, on its own thread) to the image window's first paint of it, through
// the same panel and threads. Goals: 30 ms at 16.4 MP and 100 ms at 61 MP, gray and colour.
//  - save-warm: a batch of `frames` that saves every frame (FITS files in a private folder); the
//    first two frames warm up (the window's buffers, the plane pool) and are not counted; the
//    row's time is the median of the other frames; p90_ms and max_ms beside it.
//  - floor-nosave-warm: the floor, the same display work of the same frames on the same threads
//    without the write: a preview loop of as many frames, counted alike.
//  - save-cold: the first frame of a one-frame batch in a new panel, from a state that holds no
//    frame (the background queue idle, so frames let go there have handed their planes back; the
//    plane pool emptied; malloc's free memory returned), started once the panel has made the
//    planes it prepares when the camera connects: the first batch of a session, as a user meets
//    it (the observer looks at the panel before starting it). The window's picture is still new.
//  - save-second-batch: the first frame of the second batch in the same panel (three frames each),
//    the second started after a pause longer than the pool's idle period (the observer looks at the
//    frames): the case a user meets at every batch but the first.
// Beside each: faults (minor page faults of the process from delivery to paint: fresh memory met
// on any thread) and main_cpu_ms (the main thread's CPU time meanwhile), medians over timed frames,
// which depend far less on the machine's load than the wall-clock time.
// Five repetitions each, nine for the rows that time one frame a repetition (the median is the
// row's figure). With QB_BENCH_WORKER_NICE set (0 to 19; needs the right to lower a nice value),
// every thread of the process takes that nice value before each run, so the parallel loops'
// workers run with it instead of their own (QKParallel::workerNice):
// how the workers' priority serves the window under load is measured by running both ways.
// With QB_BENCH_SMOKE set: 1.4 MP frames, two per batch (one timed after no warm-up).

#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKCameraDriver.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QKCameraController.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "image/FITSStar.h"
#include "ui_QBImageController.h"
#include "ui_QKCameraController.h"

#include "PanelBench.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <dirent.h>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Minor page faults of the whole process so far (every thread): a first touch of fresh memory.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The main thread's CPU clock, which any thread may read (set by main()).
clockid_t mainThreadClock = CLOCK_THREAD_CPUTIME_ID;

double mainThreadCpuMs() {
    timespec t{};
    clock_gettime(mainThreadClock, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A camera that delivers a copy of one star field per exposure from a background thread.
class FieldCamera : public QKCamera {
public:
    FieldCamera(Size size) : size_(size), field_(starField(size)) {}
    QString name() const override { return QStringLiteral("Bench Camera"); }
    // Binned 2 x 2 it gives gray frames of a quarter of the pixels (every other pixel of the field).
    QList<QKBinning> binnings() const override { return {{1, 1}, {2, 2}}; }
    QKBinning binning() const override {
        const int factor = binned_.load() ? 2 : 1;
        return {factor, factor};
    }
    void setBinning(QKBinning binning) override { binned_ = binning.horizontal == 2; }
    QKResolution resolution() const override { return {size_.width, size_.height}; }
    QKPizelSize pixelSize() const override { return {3.8, 3.8}; }
    QKFrame frame() const override { return {0, 0, size_.width, size_.height}; }
    void setFrame(QKFrame) override {}
    bool connect(QKCameraDelegate *delegate) override {
        QKCamera::connect(delegate);
        delegate->cameraNotificationConnected(shared<QKCamera>(), true);
        return true;
    }
    void startExposureDarkPreview(double duration, bool, bool) override {
        dispatchBackground([self = shared<FieldCamera>(), duration, binned = binned_.load()] {
            // The exposure takes its time (the camera's thread sleeps through it).
            std::this_thread::sleep_for(std::chrono::duration<double>(duration));
            QKCameraDelegate *delegate = self->delegate();
            if (!delegate)
                return;
            delegate->cameraNotificationRemainingTime(self, 0);
            const int width = binned ? self->size_.width / 2 : self->size_.width;
            const int height = binned ? self->size_.height / 2 : self->size_.height;
            uint16_t *plane = FITSPlanePool::take(int64_t(width) * height);
            if (binned) {
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        plane[size_t(y) * width + x] =
                            self->field_[size_t(2 * y) * self->size_.width + 2 * x];
            } else {
                std::memcpy(plane, self->field_.data(), self->field_.size() * sizeof(uint16_t));
            }
            auto image = FITSImage::initWithPixelsWidthHeightGray(width, height, plane);
            self->addHeadersDuration(*image, duration);
            {
                std::lock_guard lock(self->lock_);
                self->delivered_[image.get()] = {std::chrono::steady_clock::now(), minorFaults(),
                                                 mainThreadCpuMs()};
            }
            delegate->cameraNotificationImage(self, image);
        });
    }
    void abortExposure() override {}

    // When the frame `image` was handed to the panel, and the process's minor page faults then;
    // none for a frame this camera did not make.
    struct Delivery {
        std::chrono::steady_clock::time_point time;
        long faults = 0;
        double mainCpuMs = 0;
    };
    std::optional<Delivery> deliveredAt(const FITSImage *image) const {
        std::lock_guard lock(lock_);
        const auto found = delivered_.find(image);
        if (found == delivered_.end())
            return std::nullopt;
        return found->second;
    }

private:
    Size size_;
    std::vector<uint16_t> field_;
    std::atomic<bool> binned_{false};
    // Delivery times by frame; the camera's delivery thread writes, the main thread reads.
    mutable std::mutex lock_;
    std::map<const FITSImage *, Delivery> delivered_;
};

class FakeDriver : public QKCameraDriver {
public:
    using QKCameraDriver::QKCameraDriver;
    QString name() const override { return QStringLiteral("Bench Driver"); }
    void add(const std::shared_ptr<QKCamera> &camera) {
        delegate()->driverNotificationDeviceAdded(this, camera);
    }
};

// CPU time used by the calling thread, milliseconds.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// CPU time the calling thread has spent inside poll() and ppoll(), where an event loop waits:
// the benchmark's own poll and ppoll stand in for the C library's, for every library in the
// process, and call it.
thread_local double cpuInPoll = 0;

template <class Call> int countedInPoll(Call call) {
    const double before = threadCpuMs();
    const int result = call();
    cpuInPoll += threadCpuMs() - before;
    return result;
}

} // namespace

extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
    static const auto next = reinterpret_cast<int (*)(pollfd *, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
    return countedInPoll([&] { return next(fds, count, timeout); });
}

extern "C" int ppoll(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask) {
    static const auto next = reinterpret_cast<int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *)>(
        dlsym(RTLD_NEXT, "ppoll"));
    return countedInPoll([&] { return next(fds, count, timeout, mask); });
}

namespace {

// Minor page faults of the calling thread so far.
long threadFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Runs the event loop until `done` holds. The thread sleeps in the loop between events, as the
// application's does: a loop of processEvents() calls would return at once when nothing is
// pending and keep the main thread spinning, so its gaps would be a busy thread's, not the
// window's. The condition is looked at every 10 ms and whenever the loop starts.
void runUntil(const std::function<bool()> &done) {
    if (done())
        return;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start();
    loop.exec();
}

// Runs what was queued for the main thread so far (runUntil with a condition that holds already
// runs nothing).
void drainMain() {
    bool done = false;
    dispatchMain(0, [&done] { done = true; });
    runUntil([&done] { return done; });
}

// Every thread of the process at the nice value QB_BENCH_WORKER_NICE asks for (none: as they are).
void applyBenchNice() {
    bool ok = false;
    const int nice = qEnvironmentVariableIntValue("QB_BENCH_WORKER_NICE", &ok);
    if (!ok)
        return;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(tasks))
            if (entry->d_name[0] != '.')
                setpriority(PRIO_PROCESS, id_t(std::atoi(entry->d_name)), std::clamp(nice, 0, 19));
        closedir(tasks);
    }
}

// The control: an idle 1 ms heartbeat in a process of its own, on the same processors (it inherits
// the benchmark's), forked before the application or any thread exists. It waits in poll() with a
// 1 ms timeout, as the main thread's event loop waits for its 1 ms timer, and between start() and
// stop() measures what Heartbeat measures: the longest gap between ticks and the most CPU time used
// between two. It shares no memory with the benchmark, so its figures are what the machine alone
// gives an idle process at the same time; a stall row is read beside them.
class ControlHeartbeat {
public:
    struct Figures {
        double longest = -1, busiest = -1; // -1: no control process
    };
    static void fork() {
        int command[2], reply[2];
        if (pipe(command) != 0 || pipe(reply) != 0)
            return;
        const pid_t child = ::fork();
        if (child == 0) {
            close(command[1]);
            close(reply[0]);
            beat(command[0], reply[1]);
            _exit(0);
        }
        close(command[0]);
        close(reply[1]);
        if (child < 0) {
            close(command[1]);
            close(reply[0]);
            return;
        }
        child_ = child;
        command_ = command[1];
        reply_ = reply[0];
    }
    static void start() { send('S'); }
    static Figures stop() {
        Figures figures;
        if (send('E') && read(reply_, &figures, sizeof figures) != ssize_t(sizeof figures))
            figures = Figures();
        return figures;
    }
    // Ends the control process (it also ends when the benchmark does: its command pipe closes).
    static void end() {
        if (child_ <= 0)
            return;
        close(command_);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    static bool send(char what) { return command_ >= 0 && write(command_, &what, 1) == 1; }
    static double now(clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    }
    // The child's loop: only system calls and the stack.
    static void beat(int command, int reply) {
        Figures figures;
        bool measuring = false;
        double last = 0, lastCpu = 0;
        for (;;) {
            pollfd fd{command, POLLIN, 0};
            const int ready = poll(&fd, 1, 1);
            const double time = now(CLOCK_MONOTONIC), cpu = now(CLOCK_THREAD_CPUTIME_ID);
            if (measuring) {
                figures.longest = std::max(figures.longest, time - last);
                figures.busiest = std::max(figures.busiest, cpu - lastCpu);
            }
            last = time;
            lastCpu = cpu;
            if (ready <= 0)
                continue;
            char what = 0;
            if (read(command, &what, 1) != 1)
                return;
            if (what == 'S') {
                figures = {0, 0};
                measuring = true;
            } else if (what == 'E') {
                measuring = false;
                if (write(reply, &figures, sizeof figures) != ssize_t(sizeof figures))
                    return;
            }
        }
    }
    static inline pid_t child_ = -1;
    static inline int command_ = -1, reply_ = -1;
};

// The control's figures beside a row's.
void reportControl(benchmark::State &state, const ControlHeartbeat::Figures &control) {
    state.counters["control_stall_ms"] = control.longest;
    state.counters["control_busy_ms"] = control.busiest;
}

// The camera panel with its image window and batch browser, a camera of star fields connected,
// frames of `duration` seconds (1 ms unless said), the bright star at the centre marked.
struct PanelRig {
    QTemporaryDir folder;
    QKStatusController status;
    QBImageController image;
    QBBatchController batch;
    std::unique_ptr<QKCameraController> panel = std::make_unique<QKCameraController>();
    std::shared_ptr<FieldCamera> camera;
    std::unique_ptr<FakeDriver> driver;

    PanelRig(Size size, int frames, const QString &duration = QStringLiteral("0.001"))
        : camera(std::make_shared<FieldCamera>(size)) {
        panel->statusController = &status;
        panel->imageController = &image;
        panel->batchController = &batch;
        image.initialize();
        image.panel()->resize(1200, 900);
        image.panel()->show();
        panel->initialize();
        panel->session().setFolder(folder.path());
        panel->session().setSelectFolder(false);
        driver = std::make_unique<FakeDriver>(panel.get());
        driver->add(camera);
        runUntil([&] { return panel->ui->cameraPopup->count() > 1; });
        panel->ui->cameraPopup->setCurrentIndex(1);
        panel->cameraSelected();
        runUntil([&] { return panel->cameraConnected; });
        panel->ui->durationCombo->setEditText(duration);
        panel->ui->timeLapseCombo->setEditText(QStringLiteral("0"));
        panel->ui->countCombo->setEditText(QString::number(frames));
        FITSStar marked;
        marked.x = size.width / 2.0;
        marked.y = size.height - size.height / 2.0;
        image.marker = marked;
    }
    ~PanelRig() {
        panel.reset();
        drainMain();
    }
    bool idle() const { return panel->session().remainingCount() == 0 && !panel->session().isProcessing(); }
};

// The state before a new panel: no frame kept anywhere. Frames let go on the background queue (the
// window's previous frame, the last write) hand their planes to the pool when they go, so the pool
// is emptied only once that queue is idle; then malloc's free memory is returned.
void releaseEverything() {
    drainMain();
    waitBackgroundIdle(60000);
    // What the background queue made for the main thread (the window's pictures) lands now.
    drainMain();
    FITSPlanePool::clear();
    malloc_trim(0);
}

// The pause between two batches in the same panel: the observer looks at the frames, changes a
// filter. Longer than the pool's idle period, after which it frees planes nobody asked for (can be
// set with QB_BENCH_BATCH_PAUSE_S).
double batchPauseSeconds() {
    bool ok = false;
    const double pause = qEnvironmentVariable("QB_BENCH_BATCH_PAUSE_S").toDouble(&ok);
    return ok ? pause : FITSPlanePool::idleSeconds + 2;
}

void pause(double seconds) {
    QElapsedTimer clock;
    clock.start();
    runUntil([&] { return clock.elapsed() >= qint64(seconds * 1000); });
}

// The main thread's heartbeat, for `run`: the longest gap between two ticks of a 1 ms timer, the
// most CPU time the thread used between two ticks, its own minor page faults in that interval, and
// the most CPU time it used between two ticks outside its event loop's poll.
struct Heartbeat {
    double longest = 0, busiest = 0, busiestWork = 0;
    long busiestFaults = 0;

    template <class Run> void watch(Run run) {
        QElapsedTimer clock;
        qint64 last = 0;
        double lastCpu = threadCpuMs();
        long lastFaults = threadFaults();
        double lastPolling = cpuInPoll;
        QTimer heartbeat;
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            const double cpu = threadCpuMs();
            const long faults = threadFaults();
            longest = std::max(longest, (now - last) / 1e6);
            if (cpu - lastCpu > busiest) {
                busiest = cpu - lastCpu;
                busiestFaults = faults - lastFaults;
            }
            busiestWork = std::max(busiestWork, (cpu - lastCpu) - (cpuInPoll - lastPolling));
            lastPolling = cpuInPoll;
            last = now;
            lastCpu = cpu;
            lastFaults = faults;
        });
        clock.start();
        heartbeat.start();
        run();
        heartbeat.stop();
    }
};

void batchStall(benchmark::State &state, Size size, int frames, bool colour) {
    standardDefaults().setBoolForKey(colour, QStringLiteral("debayerImages"));
    PanelRig rig(size, frames);
    QKCameraController *panel = rig.panel.get();

    // The state before the capture: nothing kept from an earlier batch. Then the planes the panel
    // prepares when its camera connects, made as it makes them (they count in the batch's memory):
    // a user's batch starts with them there, since connecting takes the observer's time too.
    releaseEverything();
    resetResidentPeak();
    const double before = processStatusBytes("VmRSS");
    // The window's pictures are made when the camera connects, before `before`: said apart.
    const double pictures = double(rig.image.picture().bufferBytes());
    dispatchBackground([&] { FITSPlanePool::prepare(int64_t(size.width) * size.height, colour ? 4 : 1); });
    waitBackgroundIdle(60000);
    double worst = 0, worstBusy = 0, worstWork = 0;
    long worstBusyFaults = 0;
    ControlHeartbeat::Figures control;
    for (auto _ : state) {
        Heartbeat beat;
        applyBenchNice();
        ControlHeartbeat::start();
        beat.watch([&] {
            panel->captureAction();
            runUntil([&] { return panel->session().remainingCount() == 0; });
        });
        control = ControlHeartbeat::stop();
        worst = std::max(worst, beat.longest);
        if (beat.busiest > worstBusy)
            worstBusyFaults = beat.busiestFaults;
        worstBusy = std::max(worstBusy, beat.busiest);
        worstWork = std::max(worstWork, beat.busiestWork);
        for (const QString &file : QDir(rig.folder.path()).entryList(QDir::Files))
            QFile::remove(rig.folder.filePath(file));
    }
    const double peak = processStatusBytes("VmHWM"), after = processStatusBytes("VmRSS");
    const double frameBytes = double(size.width) * size.height * 2 * (colour ? 4 : 1);
    state.counters["peak_frames"] = (peak - before) / frameBytes;
    state.counters["growth_frames"] = (after - before) / frameBytes;
    state.counters["pictures_frames"] = pictures / frameBytes;
    state.counters["stall_ms"] = worst;
    state.counters["busy_ms"] = worstBusy;
    // The main thread's own minor page faults in that busiest interval (fresh memory it touched).
    state.counters["busy_faults"] = double(worstBusyFaults);
    state.counters["work_ms"] = worstWork;
    state.counters["frames"] = frames;
    reportControl(state, control);
}

// The floor of the stall rows: the same heartbeat for `seconds` in the same panel, camera connected,
// with nothing to do. On a shared virtual machine an idle main thread shows gaps (it waits for a
// processor) and CPU time between ticks (time the host took the processor away is counted to the
// thread that was on it); a batch's figures are read against these, taken at the same load.
void idleStall(benchmark::State &state, double seconds) {
    PanelRig rig(panelRuns(1, 1).front().first, 1);
    releaseEverything();
    for (auto _ : state) {
        Heartbeat beat;
        ControlHeartbeat::start();
        beat.watch([&] { pause(seconds); });
        reportControl(state, ControlHeartbeat::stop());
        state.counters["stall_ms"] = beat.longest;
        state.counters["busy_ms"] = beat.busiest;
        state.counters["busy_faults"] = double(beat.busiestFaults);
        state.counters["work_ms"] = beat.busiestWork;
    }
}

// Records, for each frame the window paints for the first time, the time from its delivery, the
// process's minor page faults meanwhile (fresh memory touched on any thread) and the main thread's
// CPU time meanwhile.
class FirstPaints : public QObject {
public:
    explicit FirstPaints(PanelRig &rig) : rig_(rig) { rig.image.ui->imageView->installEventFilter(this); }
    std::vector<double> latenciesMs; // in the order painted
    std::vector<double> faults;
    std::vector<double> mainCpuMs;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && rig_.image.current && rig_.image.current.get() != last_) {
            last_ = rig_.image.current.get();
            if (const auto delivered = rig_.camera->deliveredAt(last_)) {
                latenciesMs.push_back(std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - delivered->time)
                                          .count());
                faults.push_back(double(minorFaults() - delivered->faults));
                mainCpuMs.push_back(mainThreadCpuMs() - delivered->mainCpuMs);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    PanelRig &rig_;
    const FITSImage *last_ = nullptr;
};

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(q * double(values.size() - 1) + 0.5))];
}

enum class Delivery { SaveWarm, NoSaveWarm, SaveCold, SaveSecondBatch };

void deliveryToScreen(benchmark::State &state, Size size, int frames, bool colour, Delivery kind) {
    standardDefaults().setBoolForKey(colour, QStringLiteral("debayerImages"));
    const int warmUp = smoke() ? 0 : 2;
    const bool fresh = kind == Delivery::SaveCold || kind == Delivery::SaveSecondBatch;
    std::unique_ptr<PanelRig> rig;
    std::vector<double> all, faults, mainCpu;
    for (auto _ : state) {
        if (!rig || fresh) {
            rig.reset();
            releaseEverything();
            rig = std::make_unique<PanelRig>(size, kind == Delivery::SaveCold          ? 1
                                                   : kind == Delivery::SaveSecondBatch ? 3
                                                                                       : frames);
            // The planes prepared at the camera's connection are made on the background queue.
            // Started before they are, the first frame races their making, and how much fresh
            // memory it meets (and its time) depends on how far that got: a figure no second run
            // reproduces, and not what a user who starts a batch seconds later meets.
            if (fresh)
                waitBackgroundIdle(60000);
        }
        if (kind == Delivery::SaveSecondBatch) {
            // The first batch, untimed, then the pause before the second.
            rig->panel->captureAction();
            runUntil([&] { return rig->idle(); });
            for (const QString &file : QDir(rig->folder.path()).entryList(QDir::Files))
                QFile::remove(rig->folder.filePath(file));
            pause(smoke() ? 0 : batchPauseSeconds());
        }
        applyBenchNice();
        FirstPaints paints(*rig);
        if (kind == Delivery::NoSaveWarm) {
            rig->panel->previewAction();
            runUntil([&] { return int(paints.latenciesMs.size()) >= frames; });
            rig->panel->abortAction();
        } else {
            rig->panel->captureAction();
        }
        runUntil([&] { return rig->idle(); });
        drainMain();
        std::vector<double> timed = paints.latenciesMs;
        size_t first = 0, count = timed.size();
        if (fresh) {
            count = std::min<size_t>(count, 1);
        } else {
            first = std::min<size_t>(size_t(warmUp), count);
            count -= first;
            // A preview may show a frame or two more than asked before its abort lands.
            if (kind == Delivery::NoSaveWarm)
                count = std::min(count, size_t(std::max(0, frames - warmUp)));
        }
        const auto part = [&](const std::vector<double> &values) {
            return std::vector<double>(values.begin() + std::ptrdiff_t(first),
                                       values.begin() + std::ptrdiff_t(first + count));
        };
        timed = part(paints.latenciesMs);
        all.insert(all.end(), timed.begin(), timed.end());
        for (double f : part(paints.faults))
            faults.push_back(f);
        for (double c : part(paints.mainCpuMs))
            mainCpu.push_back(c);
        state.SetIterationTime(quantile(timed, 0.5) / 1e3);
        for (const QString &file : QDir(rig->folder.path()).entryList(QDir::Files))
            QFile::remove(rig->folder.filePath(file));
    }
    state.counters["p90_ms"] = quantile(all, 0.9);
    state.counters["max_ms"] = quantile(all, 1.0);
    state.counters["frames_timed"] = double(all.size());
    // What does not depend on the load: fresh pages touched (minor page faults of the process)
    // and the main thread's CPU time, from delivery to the first paint, median over timed frames.
    state.counters["faults"] = quantile(faults, 0.5);
    state.counters["faults_max"] = quantile(faults, 1.0);
    state.counters["main_cpu_ms"] = quantile(mainCpu, 0.5);
    state.counters["main_cpu_max_ms"] = quantile(mainCpu, 1.0);
    rig.reset();
}

// The roads to a batch's first frame a user takes, each from a new panel whose camera connected
// from a state that holds no frame.
enum class Road {
    // Debayering switched on (colour rows) or off (gray rows) after the camera connected and the
    // planes its connection prepares were made, as the preferences sheet tells the session; then
    // Start at once.
    DebayerSwitched,
    // Start straight after the camera reported itself connected: the connection's preparation is
    // still under way.
    StartAfterConnect,
    // Connected, binned 2 x 2 and its planes made, then back to 1 x 1 and Start at once.
    BinningChanged,
};

// A batch of `frames` frames of 1 s, started on `road`: first_ms (the row's time) is the first
// frame's delivery to its first paint, later_max_ms the longest of the others; stall_ms and
// work_ms the main thread's heartbeat over the batch, beside the control's; first_faults the
// process's minor page faults from the first frame's delivery to its paint.
void firstFrame(benchmark::State &state, Size size, int frames, bool colour, Road road) {
    for (auto _ : state) {
        releaseEverything();
        standardDefaults().setBoolForKey(road == Road::DebayerSwitched ? !colour : colour,
                                         QStringLiteral("debayerImages"));
        auto rig = std::make_unique<PanelRig>(size, frames, QStringLiteral("1"));
        QKCameraController *panel = rig->panel.get();
        if (road == Road::DebayerSwitched) {
            waitBackgroundIdle(60000);
            standardDefaults().setBoolForKey(colour, QStringLiteral("debayerImages"));
            panel->session().nextFrameChanged();
        } else if (road == Road::BinningChanged) {
            panel->ui->binningPopup->setCurrentIndex(1);
            panel->binningSelected();
            waitBackgroundIdle(60000);
            panel->ui->binningPopup->setCurrentIndex(0);
            panel->binningSelected();
        }
        applyBenchNice();
        FirstPaints paints(*rig);
        Heartbeat beat;
        ControlHeartbeat::start();
        beat.watch([&] {
            panel->captureAction();
            runUntil([&] { return rig->idle(); });
            drainMain();
        });
        const ControlHeartbeat::Figures control = ControlHeartbeat::stop();
        const double first = paints.latenciesMs.empty() ? -1 : paints.latenciesMs.front();
        double later = 0;
        for (size_t i = 1; i < paints.latenciesMs.size(); ++i)
            later = std::max(later, paints.latenciesMs[i]);
        state.SetIterationTime(first / 1e3);
        state.counters["later_max_ms"] = later;
        state.counters["frames_painted"] = double(paints.latenciesMs.size());
        state.counters["first_faults"] = paints.faults.empty() ? -1 : paints.faults.front();
        state.counters["stall_ms"] = beat.longest;
        state.counters["work_ms"] = beat.busiestWork;
        reportControl(state, control);
    }
}

} // namespace

int main(int argc, char **argv) {
    ControlHeartbeat::fork();
    pthread_getcpuclockid(pthread_self(), &mainThreadClock);
    const int result = runPanelBenchmarks(argc, argv, [] {
        for (const bool colour : {false, true})
            for (const auto &[size, frames] : panelRuns(20, 20))
                benchmark::RegisterBenchmark(
                    (std::string("capture_stall/") + (colour ? "colour" : "gray") + "/" + size.label).c_str(),
                    batchStall, size, frames, colour)
                    ->Iterations(1)
                    ->Repetitions(smoke() ? 1 : 3)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("capture_stall/floor-idle", idleStall, smoke() ? 0.2 : 5.0)
            ->Iterations(1)
            ->Repetitions(smoke() ? 1 : 3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        const std::pair<Delivery, const char *> kinds[] = {{Delivery::SaveWarm, "save-warm"},
                                                           {Delivery::NoSaveWarm, "floor-nosave-warm"},
                                                           {Delivery::SaveCold, "save-cold"},
                                                           {Delivery::SaveSecondBatch, "save-second-batch"}};
        for (const auto &[size, frames] : panelRuns(12, 12))
            for (const bool colour : {false, true})
                for (const auto &[kind, name] : kinds)
                    benchmark::RegisterBenchmark((std::string("deliver_to_screen/") + name + "/" +
                                                  (colour ? "colour" : "gray") + "/" + size.label)
                                                     .c_str(),
                                                 deliveryToScreen, size, frames, colour, kind)
                        ->Iterations(1)
                        ->Repetitions(smoke()                                                           ? 1
                                      : kind == Delivery::SaveCold || kind == Delivery::SaveSecondBatch ? 9
                                                                                                        : 5)
                        ->ReportAggregatesOnly(!smoke())
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
        const std::pair<Road, const char *> roads[] = {{Road::DebayerSwitched, "debayer-switched"},
                                                       {Road::StartAfterConnect, "start-after-connect"},
                                                       {Road::BinningChanged, "binning-changed"}};
        for (const auto &[road, name] : roads)
            for (const auto &[size, frames] : panelRuns(3, 3))
                for (const bool colour : {false, true})
                    benchmark::RegisterBenchmark((std::string("first_frame/") + name + "/" +
                                                  (colour ? "colour" : "gray") + "/" + size.label)
                                                     .c_str(),
                                                 firstFrame, size, frames, colour, road)
                        ->Iterations(1)
                        ->Repetitions(smoke() ? 1 : 5)
                        ->ReportAggregatesOnly(!smoke())
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
    });
    ControlHeartbeat::end();
    return result;
}
