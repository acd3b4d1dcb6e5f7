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
// Real time is the batch's wall-clock time.
//
// deliver_to_screen rows: per frame, the wall-clock time from the camera's delivery (the moment it
// hands the frame to the panel, on its own thread) to the image window's first paint of it, through
// the same panel and threads. Goals: 30 ms at 16.4 MP and 100 ms at 61 MP, gray and colour.
//  - save-warm: a batch of `frames` that saves every frame (FITS files in a private folder); the
//    first two frames warm up (the window's buffers, the plane pool) and are not counted; the
//    row's time is the median of the other frames; p90_ms and max_ms beside it.
//  - floor-nosave-warm: the floor, the same display work of the same frames on the same threads
//    without the write: a preview loop of as many frames, counted alike.
//  - save-cold: the first frame of a one-frame batch in a new panel with the plane pool emptied and
//    malloc's free memory returned: fresh buffers everywhere.
// Five repetitions each (the median is the row's figure). With QB_BENCH_WORKER_NICE set (0 to 19;
// needs the right to lower a nice value), every thread of the process takes that nice value before
// each run, so the parallel loops' workers run with it instead of their own (QKParallel::workerNice):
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
#include <map>
#include <mutex>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <random>
#include <time.h>
#include <vector>

namespace {

// A camera that delivers a copy of one star field per exposure from a background thread.
class FieldCamera : public QKCamera {
public:
    FieldCamera(Size size) : size_(size), field_(starField(size)) {}
    QString name() const override { return QStringLiteral("Bench Camera"); }
    QList<QKBinning> binnings() const override { return {{1, 1}}; }
    QKBinning binning() const override { return {1, 1}; }
    void setBinning(QKBinning) override {}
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
        dispatchBackground([self = shared<FieldCamera>(), duration] {
            QKCameraDelegate *delegate = self->delegate();
            if (!delegate)
                return;
            delegate->cameraNotificationRemainingTime(self, 0);
            const size_t bytes = self->field_.size() * sizeof(uint16_t);
            uint16_t *plane = FITSPlanePool::take(int64_t(self->field_.size()));
            std::memcpy(plane, self->field_.data(), bytes);
            auto image =
                FITSImage::initWithPixelsWidthHeightGray(self->size_.width, self->size_.height, plane);
            self->addHeadersDuration(*image, duration);
            {
                std::lock_guard lock(self->lock_);
                self->delivered_[image.get()] = std::chrono::steady_clock::now();
            }
            delegate->cameraNotificationImage(self, image);
        });
    }
    void abortExposure() override {}

    // When the frame `image` was handed to the panel; none for a frame this camera did not make.
    std::optional<std::chrono::steady_clock::time_point> deliveredAt(const FITSImage *image) const {
        std::lock_guard lock(lock_);
        const auto found = delivered_.find(image);
        if (found == delivered_.end())
            return std::nullopt;
        return found->second;
    }

private:
    Size size_;
    std::vector<uint16_t> field_;
    // Delivery times by frame; the camera's delivery thread writes, the main thread reads.
    mutable std::mutex lock_;
    std::map<const FITSImage *, std::chrono::steady_clock::time_point> delivered_;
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

// The camera panel with its image window and batch browser, a camera of star fields connected,
// frames of 1 ms, the bright star at the centre marked.
struct PanelRig {
    QTemporaryDir folder;
    QKStatusController status;
    QBImageController image;
    QBBatchController batch;
    std::unique_ptr<QKCameraController> panel = std::make_unique<QKCameraController>();
    std::shared_ptr<FieldCamera> camera;
    std::unique_ptr<FakeDriver> driver;

    PanelRig(Size size, int frames) : camera(std::make_shared<FieldCamera>(size)) {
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
        panel->ui->durationCombo->setEditText(QStringLiteral("0.001"));
        panel->ui->timeLapseCombo->setEditText(QStringLiteral("0"));
        panel->ui->countCombo->setEditText(QString::number(frames));
        FITSStar marked;
        marked.x = size.width / 2.0;
        marked.y = size.height - size.height / 2.0;
        image.marker = marked;
    }
    ~PanelRig() {
        panel.reset();
        runUntil([] { return true; });
    }
    bool idle() const { return panel->session().remainingCount() == 0 && !panel->session().isProcessing(); }
};

void batchStall(benchmark::State &state, Size size, int frames, bool colour) {
    standardDefaults().setBoolForKey(colour, QStringLiteral("debayerImages"));
    PanelRig rig(size, frames);
    QKCameraController *panel = rig.panel.get();

    // The state before the capture: nothing kept from an earlier batch.
    runUntil([] { return true; });
    FITSPlanePool::clear();
    malloc_trim(0);
    resetResidentPeak();
    const double before = processStatusBytes("VmRSS");
    double worst = 0, worstBusy = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        qint64 last = 0;
        double lastCpu = threadCpuMs();
        double longest = 0, busiest = 0;
        QTimer heartbeat;
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            const double cpu = threadCpuMs();
            longest = std::max(longest, (now - last) / 1e6);
            busiest = std::max(busiest, cpu - lastCpu);
            last = now;
            lastCpu = cpu;
        });
        applyBenchNice();
        clock.start();
        heartbeat.start();
        panel->captureAction();
        runUntil([&] { return panel->session().remainingCount() == 0; });
        heartbeat.stop();
        worst = std::max(worst, longest);
        worstBusy = std::max(worstBusy, busiest);
        for (const QString &file : QDir(rig.folder.path()).entryList(QDir::Files))
            QFile::remove(rig.folder.filePath(file));
    }
    const double peak = processStatusBytes("VmHWM"), after = processStatusBytes("VmRSS");
    const double frameBytes = double(size.width) * size.height * 2 * (colour ? 4 : 1);
    state.counters["peak_frames"] = (peak - before) / frameBytes;
    state.counters["growth_frames"] = (after - before) / frameBytes;
    state.counters["stall_ms"] = worst;
    state.counters["busy_ms"] = worstBusy;
    state.counters["frames"] = frames;
}

// Records, for each frame the window paints for the first time, the time from its delivery.
class FirstPaints : public QObject {
public:
    explicit FirstPaints(PanelRig &rig) : rig_(rig) { rig.image.ui->imageView->installEventFilter(this); }
    std::vector<double> latenciesMs; // in the order painted

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && rig_.image.current && rig_.image.current.get() != last_) {
            last_ = rig_.image.current.get();
            if (const auto delivered = rig_.camera->deliveredAt(last_))
                latenciesMs.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *delivered)
                        .count());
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

enum class Delivery { SaveWarm, NoSaveWarm, SaveCold };

void deliveryToScreen(benchmark::State &state, Size size, int frames, bool colour, Delivery kind) {
    standardDefaults().setBoolForKey(colour, QStringLiteral("debayerImages"));
    const int warmUp = smoke() ? 0 : 2;
    std::unique_ptr<PanelRig> rig;
    std::vector<double> all;
    for (auto _ : state) {
        if (!rig || kind == Delivery::SaveCold) {
            rig.reset();
            FITSPlanePool::clear();
            malloc_trim(0);
            rig = std::make_unique<PanelRig>(size, kind == Delivery::SaveCold ? 1 : frames);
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
        runUntil([] { return true; });
        std::vector<double> timed = paints.latenciesMs;
        if (kind == Delivery::SaveCold)
            timed.resize(std::min<size_t>(timed.size(), 1));
        else
            timed.erase(timed.begin(),
                        timed.begin() + std::min<std::ptrdiff_t>(warmUp, std::ptrdiff_t(timed.size())));
        // A preview may show a frame or two more than asked before its abort lands.
        if (kind == Delivery::NoSaveWarm && int(timed.size()) > frames - warmUp)
            timed.resize(size_t(frames - warmUp));
        all.insert(all.end(), timed.begin(), timed.end());
        state.SetIterationTime(quantile(timed, 0.5) / 1e3);
        for (const QString &file : QDir(rig->folder.path()).entryList(QDir::Files))
            QFile::remove(rig->folder.filePath(file));
    }
    state.counters["p90_ms"] = quantile(all, 0.9);
    state.counters["max_ms"] = quantile(all, 1.0);
    state.counters["frames_timed"] = double(all.size());
    rig.reset();
}

} // namespace

int main(int argc, char **argv) {
    return runPanelBenchmarks(argc, argv, [] {
        for (const bool colour : {false, true})
            for (const auto &[size, frames] : panelRuns(20, 20))
                benchmark::RegisterBenchmark(
                    (std::string("capture_stall/") + (colour ? "colour" : "gray") + "/" + size.label).c_str(),
                    batchStall, size, frames, colour)
                    ->Iterations(1)
                    ->Repetitions(smoke() ? 1 : 3)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
        const std::pair<Delivery, const char *> kinds[] = {{Delivery::SaveWarm, "save-warm"},
                                                           {Delivery::NoSaveWarm, "floor-nosave-warm"},
                                                           {Delivery::SaveCold, "save-cold"}};
        for (const auto &[size, frames] : panelRuns(12, 12))
            for (const bool colour : {false, true})
                for (const auto &[kind, name] : kinds)
                    benchmark::RegisterBenchmark((std::string("deliver_to_screen/") + name + "/" +
                                                  (colour ? "colour" : "gray") + "/" + size.label)
                                                     .c_str(),
                                                 deliveryToScreen, size, frames, colour, kind)
                        ->Iterations(1)
                        ->Repetitions(smoke() ? 1 : 5)
                        ->ReportAggregatesOnly(!smoke())
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
    });
}
