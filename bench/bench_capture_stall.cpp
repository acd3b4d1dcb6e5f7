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
// Real time is the batch's wall-clock time. With QB_BENCH_SMOKE set: 1.4 MP frames, two per batch.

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
#include "ui_QKCameraController.h"

#include "PanelBench.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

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
            delegate->cameraNotificationImage(self, image);
        });
    }
    void abortExposure() override {}

private:
    Size size_;
    std::vector<uint16_t> field_;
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

void batchStall(benchmark::State &state, Size size, int frames, bool colour) {
    standardDefaults().setBoolForKey(colour, QStringLiteral("debayerImages"));
    QTemporaryDir folder;
    QKStatusController status;
    QBImageController image;
    QBBatchController batch;
    auto panel = std::make_unique<QKCameraController>();
    panel->statusController = &status;
    panel->imageController = &image;
    panel->batchController = &batch;
    image.initialize();
    image.panel()->resize(1200, 900);
    image.panel()->show();
    panel->initialize();
    panel->session().setFolder(folder.path());
    panel->session().setSelectFolder(false);
    auto camera = std::make_shared<FieldCamera>(size);
    FakeDriver driver(panel.get());
    driver.add(camera);
    runUntil([&] { return panel->ui->cameraPopup->count() > 1; });
    panel->ui->cameraPopup->setCurrentIndex(1);
    panel->cameraSelected();
    runUntil([&] { return panel->cameraConnected; });
    panel->ui->durationCombo->setEditText(QStringLiteral("0.001"));
    panel->ui->timeLapseCombo->setEditText(QStringLiteral("0"));
    panel->ui->countCombo->setEditText(QString::number(frames));
    // The bright star at the centre is marked, so every frame measures it.
    FITSStar marked;
    marked.x = size.width / 2.0;
    marked.y = size.height - size.height / 2.0;
    image.marker = marked;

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
        clock.start();
        heartbeat.start();
        panel->captureAction();
        runUntil([&] { return panel->session().remainingCount() == 0; });
        heartbeat.stop();
        worst = std::max(worst, longest);
        worstBusy = std::max(worstBusy, busiest);
        for (const QString &file : QDir(folder.path()).entryList(QDir::Files))
            QFile::remove(folder.filePath(file));
    }
    const double peak = processStatusBytes("VmHWM"), after = processStatusBytes("VmRSS");
    const double frameBytes = double(size.width) * size.height * 2 * (colour ? 4 : 1);
    state.counters["peak_frames"] = (peak - before) / frameBytes;
    state.counters["growth_frames"] = (after - before) / frameBytes;
    state.counters["stall_ms"] = worst;
    state.counters["busy_ms"] = worstBusy;
    state.counters["frames"] = frames;
    panel.reset();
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
    });
}
