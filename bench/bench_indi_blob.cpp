// BLOB ingest: one camera frame after another arrives over TCP loopback as an INDI setBLOBVector (the
// 16-bit frame base64-encoded in lines of 72 characters, exactly as indiserver relays a CCD's frame),
// and the client must have it ready for the camera: ours decodes it and writes the file the INDI
// camera reads (INDIController, connection thread, INDIClient); libindi's INDI::BaseClient decodes
// it into memory and calls newBLOB. Both read the same bytes from the same kind of feeder, one
// receiving thread each. The floor reads the same bytes from the socket and discards them.
//
// Each benchmark sends one warm-up frame before timing; "cold" rows time the first frame of a fresh
// connection (connect, property definitions, first buffers) instead. Wall-clock time; bytes/s counts
// the frame's 16-bit samples. Goal: ours at least twice libindi's throughput.
//
// The feeder is a server that is never the bottleneck. The `blob-server-ingest` rows put the real
// peer in its place: indiserver with its CCD simulator (Debian's indi-bin) on a free loopback port,
// set to the frame's size; a control connection asks for each exposure, and the time runs from the
// request to the client's report that the frame is ready, so it holds the simulator's exposure,
// its picture and the server's relay. The same three clients, each against a server of its own;
// the floor is a socket that reads the server's stream until the end of each setBLOBVector. Goal
// there: ours within 5 % of that socket. Skipped without indiserver or the simulator.

#include "BenchFrames.h"

#include "INDIDriver/INDIClientDelegate.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIItem.h"

#include <QByteArray>
#include <QDir>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#ifdef QB_HAVE_LIBINDI
#include <libindi/baseclient.h>
#include <libindi/basedevice.h>
#endif

using namespace qbbench;

namespace {
const char *const device = "CCD Simulator";

// The definition every client gets first, then one frame's update.
std::string definition() {
    return std::string("<defBLOBVector device='") + device +
           "' name='CCD1' label='Image Data' group='Image Info' state='Idle' perm='ro' timeout='60' "
           "timestamp='2026-12-12T00:00:00'>\n  <defBLOB name='CCD1' label='Image'/>\n</defBLOBVector>\n";
}

const std::string &frameStream(const FrameSize &size) {
    static std::map<std::string, std::string> cache;
    auto &stream = cache[size.label];
    if (!stream.empty())
        return stream;
    QByteArray frame(qsizetype(size.bytes()), Qt::Uninitialized);
    std::mt19937 random(7);
    for (qsizetype i = 0; i + 4 <= frame.size(); i += 4) {
        const auto v = random();
        std::memcpy(frame.data() + i, &v, 4);
    }
    const QByteArray encoded = frame.toBase64();
    std::string lines;
    lines.reserve(std::size_t(encoded.size()) * 73 / 72 + 1);
    for (qsizetype i = 0; i < encoded.size(); i += 72) {
        lines.append(encoded.constData() + i, std::size_t(std::min<qsizetype>(72, encoded.size() - i)));
        lines += '\n';
    }
    stream = std::string("<setBLOBVector device='") + device +
             "' name='CCD1' state='Ok' timeout='60' timestamp='2026-12-12T00:00:01'>\n  <oneBLOB name='CCD1' "
             "size='" +
             std::to_string(frame.size()) + "' enclen='" + std::to_string(encoded.size()) +
             "' format='.fits'>\n" + lines + "  </oneBLOB>\n</setBLOBVector>\n";
    return stream;
}

// A loopback INDI feeder for one client: answers the client's first bytes with the definition, then
// sends a frame whenever asked. What the client sends is read and dropped.
class Feeder {
public:
    Feeder() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener_, 1);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Feeder() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        if (peer_ >= 0)
            ::shutdown(peer_, SHUT_RDWR);
        thread_.join();
        if (drain_.joinable())
            drain_.join();
        ::close(listener_);
        if (peer_ >= 0)
            ::close(peer_);
    }
    int port() const { return port_; }
    void send(const std::string *stream) {
        std::lock_guard lock(mutex_);
        pending_ = stream;
        wake_.notify_all();
    }

private:
    void serve() {
        peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer_ < 0)
            return;
        char first;
        if (::recv(peer_, &first, 1, 0) != 1)
            return;
        drain_ = std::thread([this] {
            char buffer[4096];
            while (::recv(peer_, buffer, sizeof buffer, 0) > 0) {
            }
        });
        write(definition());
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || pending_; });
            if (stopping_)
                return;
            const std::string *stream = pending_;
            pending_ = nullptr;
            lock.unlock();
            write(*stream);
        }
    }
    void write(const std::string &text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(peer_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += std::size_t(n);
        }
    }

    int listener_ = -1;
    int peer_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::string *pending_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
    std::thread drain_;
};

// Counts frames a client reports and lets the benchmark wait for the next one.
class FrameCounter {
public:
    void arrived() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int count, std::chrono::seconds bound = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Our client: the connection manager with one typed-in server.
class OursClient : public INDIClientDelegate {
public:
    explicit OursClient(int port) : controller_(true, [](QKServiceBrowser::Events) { return nullptr; }) {
        controller_.addDelegate(this);
        controller_.addTypedServer(QStringLiteral("127.0.0.1"), QString::number(port));
    }
    ~OursClient() override { controller_.removeDelegate(this); }
    void updated(const std::shared_ptr<INDIItem> &item) override {
        if (auto *blob = dynamic_cast<INDIBLOBItem *>(item.get()); blob && blob->value())
            frames.arrived();
    }
    FrameCounter frames;

private:
    INDIController controller_;
};

#ifdef QB_HAVE_LIBINDI
class LibindiClient : public INDI::BaseClient {
public:
    explicit LibindiClient(int port) {
        setServer("127.0.0.1", unsigned(port));
        connectServer();
    }
    ~LibindiClient() override { disconnectServer(); }
    void newDevice(INDI::BaseDevice *dp) override { setBLOBMode(B_ALSO, dp->getDeviceName(), nullptr); }
    void newBLOB(IBLOB *) override { frames.arrived(); }
    FrameCounter frames;
};
#endif

// The floor: a socket that reads every byte of each frame's stream and drops it.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::send(fd_, "<", 1, MSG_NOSIGNAL);
        read(definition().size());
    }
    ~RawClient() { ::close(fd_); }
    void read(std::size_t bytes) {
        while (bytes > 0) {
            const ssize_t n = ::recv(fd_, buffer_.data(), std::min(buffer_.size(), bytes), 0);
            if (n <= 0)
                return;
            bytes -= std::size_t(n);
        }
    }

private:
    int fd_ = -1;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
};

template <typename Client> void receiveFrames(benchmark::State &state, FrameSize size) {
    const std::string &stream = frameStream(size);
    Feeder feeder;
    Client client(feeder.port());
    int expected = 1;
    feeder.send(&stream); // warm-up frame
    if (!client.frames.waitFor(expected)) {
        state.SkipWithError("the warm-up frame never arrived");
        return;
    }
    for (auto _ : state) {
        feeder.send(&stream);
        if (!client.frames.waitFor(++expected)) {
            state.SkipWithError("a frame never arrived");
            return;
        }
    }
    countFrameBytes(state, size);
}

template <typename Client> void receiveColdFrame(benchmark::State &state, FrameSize size) {
    const std::string &stream = frameStream(size);
    for (auto _ : state) {
        auto feeder = std::make_unique<Feeder>();
        auto client = std::make_unique<Client>(feeder->port());
        feeder->send(&stream);
        const bool arrived = client->frames.waitFor(1);
        state.PauseTiming(); // tearing the connection down is not part of ingest
        client.reset();
        feeder.reset();
        state.ResumeTiming();
        if (!arrived) {
            state.SkipWithError("the frame never arrived");
            return;
        }
    }
    countFrameBytes(state, size);
}

void rawFloor(benchmark::State &state, FrameSize size) {
    const std::string &stream = frameStream(size);
    Feeder feeder;
    RawClient client(feeder.port());
    feeder.send(&stream);
    client.read(stream.size());
    for (auto _ : state) {
        feeder.send(&stream);
        client.read(stream.size());
    }
    countFrameBytes(state, size);
}

// A loopback socket to `port`; -1 when it cannot connect.
int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

void sendText(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

// indiserver running the CCD simulator at the frame's size, connected, and a control connection
// (BLOBs off) that asks for exposures. ok() is false, with why() saying so, when it cannot run.
class SimulatorServer {
public:
    explicit SimulatorServer(const FrameSize &size) {
        for (const char *program : {"indiserver", "indi_simulator_ccd"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                why_ = std::string(program) + " is not installed (Debian's indi-bin)";
                return;
            }
        port_ = freeLoopbackPort();
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        // indiserver closes a client whose queue passes -m megabytes (128 by default): one 8192 x
        // 8192 frame is 179 MB of base64, so the bound is raised for the largest frame.
        // Its local socket is one of its own (-u): another indiserver on this machine holds the
        // default one, and this one would not start.
        process_.start(QStringLiteral("indiserver"),
                       {QStringLiteral("-m"), QStringLiteral("1024"), QStringLiteral("-u"),
                        QDir::temp().filePath(QStringLiteral("qb-bench-indiserver-%1").arg(port_)),
                        QStringLiteral("-p"), QString::number(port_), QStringLiteral("indi_simulator_ccd")});
        if (!process_.waitForStarted(10000)) {
            why_ = "indiserver did not start";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((control_ = connectLoopback(port_)) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (control_ < 0) {
            why_ = "indiserver did not accept a connection";
            return;
        }
        reader_ = std::thread([this] { read(); });
        // indiserver routes a client's message by the device its drivers announced: nothing may be
        // sent to the simulator before its properties are defined. The size is set before the
        // camera connects, so its frame buffer is made at that size.
        // A driver still starting may miss the first request: it is asked again every 2 s.
        bool defined = false;
        for (int attempt = 0; attempt < 30 && !defined; ++attempt) {
            sendText(control_, "<getProperties version='1.7'/>\n");
            defined = waitForText("SIMULATOR_SETTINGS", std::chrono::seconds(2));
        }
        if (!defined) {
            why_ = "the CCD simulator did not define its properties";
            return;
        }
        sendText(control_, std::string("<newNumberVector device='") + device +
                               "' name='SIMULATOR_SETTINGS'><oneNumber name='SIM_XRES'>" +
                               std::to_string(size.width) + "</oneNumber><oneNumber name='SIM_YRES'>" +
                               std::to_string(size.height) + "</oneNumber></newNumberVector>\n");
        sendText(control_,
                 std::string("<newSwitchVector device='") + device +
                     "' name='CONNECTION'><oneSwitch name='CONNECT'>On</oneSwitch></newSwitchVector>\n");
        if (!waitForText("CCD_EXPOSURE"))
            why_ = "the CCD simulator did not connect";
    }
    ~SimulatorServer() {
        if (control_ >= 0)
            ::shutdown(control_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        if (control_ >= 0)
            ::close(control_);
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    // Waits (bounded) until the control connection has seen `text`.
    bool waitForText(const char *text, std::chrono::seconds bound = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return text_.find(text) != std::string::npos; });
    }
    int port() const { return port_; }
    // The newest value the control connection saw for the number item `name` (the simulator's
    // CCD_INFO and CCD_FRAME), or -1.
    double lastNumber(const char *name) {
        std::lock_guard lock(mutex_);
        // libindi quotes its attributes with either mark.
        const std::size_t single = text_.rfind(std::string("name='") + name + "'");
        const std::size_t dual = text_.rfind(std::string("name=\"") + name + "\"");
        const std::size_t at = single == std::string::npos ? dual
                               : dual == std::string::npos ? single
                                                           : std::max(single, dual);
        if (at == std::string::npos)
            return -1;
        const std::size_t start = text_.find('>', at);
        return start == std::string::npos ? -1 : std::atof(text_.c_str() + start + 1);
    }
    void expose() {
        sendText(control_, std::string("<newNumberVector device='") + device +
                               "' name='CCD_EXPOSURE'><oneNumber name='CCD_EXPOSURE_VALUE'>0.01</oneNumber>"
                               "</newNumberVector>\n");
    }

private:
    static int freeLoopbackPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    // The control connection's traffic (definitions and updates, no BLOBs), kept for the waits.
    void read() {
        char buffer[1 << 14];
        for (;;) {
            const ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            std::lock_guard lock(mutex_);
            if (text_.size() < (1u << 24))
                text_.append(buffer, std::size_t(n));
            changed_.notify_all();
        }
    }

    QProcess process_;
    int port_ = 0;
    int control_ = -1;
    std::string why_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

// The floor against the server: a socket that asks for the simulator's BLOBs and reads the stream,
// counting the ends of setBLOBVector elements.
class RawStreamClient {
public:
    explicit RawStreamClient(int port) : fd_(connectLoopback(port)) {
        if (fd_ < 0)
            return;
        sendText(fd_, std::string("<getProperties version='1.7'/>\n<enableBLOB device='") + device +
                          "'>Also</enableBLOB>\n");
        reader_ = std::thread([this] { read(); });
    }
    ~RawStreamClient() {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    FrameCounter frames;

private:
    void read() {
        static const std::string end = "</setBLOBVector>";
        std::vector<char> buffer(1 << 18);
        std::string carried; // the last bytes of the previous read, for an end split between reads
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            const std::string_view chunk(buffer.data(), std::size_t(n));
            // Ends that start in the carried bytes and finish in this chunk, then the ends inside it.
            const std::string seam = carried + std::string(chunk.substr(0, end.size() - 1));
            for (std::size_t at = seam.find(end); at != std::string::npos && at < carried.size();
                 at = seam.find(end, at + 1))
                frames.arrived();
            for (std::size_t at = chunk.find(end); at != std::string_view::npos; at = chunk.find(end, at + 1))
                frames.arrived();
            carried += std::string(chunk.substr(chunk.size() - std::min(chunk.size(), end.size() - 1)));
            carried.erase(0, carried.size() - std::min(carried.size(), end.size() - 1));
        }
    }

    int fd_ = -1;
    std::thread reader_;
};

// Frames from the real server: one warm-up frame (asked for again until the client has taken up
// the BLOB stream), then one timed frame per iteration, from the exposure request to the client's
// report.
template <typename Client> void receiveServerFrames(benchmark::State &state, FrameSize size) {
    SimulatorServer server(size);
    if (!server.ok()) {
        state.SkipWithError(server.why().c_str());
        return;
    }
    Client client(server.port());
    bool warm = false;
    for (int attempt = 0; attempt < 5 && !warm; ++attempt) {
        server.expose();
        warm = client.frames.waitFor(1, std::chrono::seconds(60));
    }
    if (!warm) {
        state.SkipWithError("no frame arrived from the CCD simulator");
        return;
    }
    // The simulator keeps a size of its own when it refuses the one asked for (it takes at most
    // 8192 per side): the row is only reported for the frame it names.
    const double width = server.lastNumber("WIDTH"), height = server.lastNumber("HEIGHT");
    state.counters["frame_width"] = width;
    state.counters["frame_height"] = height;
    if (int(width) != size.width || int(height) != size.height) {
        const std::string why = "the CCD simulator sent " + std::to_string(int(width)) + " x " +
                                std::to_string(int(height)) + ", not the frame asked for";
        state.SkipWithError(why.c_str());
        return;
    }
    // A late second warm-up frame must not count as a timed one.
    int expected = client.frames.count();
    for (auto _ : state) {
        server.expose();
        if (!client.frames.waitFor(++expected)) {
            state.SkipWithError("a frame never arrived");
            return;
        }
    }
    countFrameBytes(state, size);
}
} // namespace

// The frames asked of the real server: the CCD simulator takes at most 8192 pixels per side, so
// its largest frame (8192 x 8192, 67.1 MP) stands in for the 61 MP sensor.
const std::vector<FrameSize> &serverFrameSizes() {
    static const std::vector<FrameSize> all = {
        {4656, 3520, "16.4MP"},
        {8192, 8192, "67.1MP-8192x8192"},
    };
    static const std::vector<FrameSize> smoke = {frameSizes().front()};
    return smokeRun() ? smoke : all;
}

void registerBenchmarks() {
    QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.indi.info=false"));
    for (const FrameSize &size : frameSizes()) {
        if (!smokeRun() && size.pixels() < 10'000'000)
            continue; // the frames that matter: 16.4 and 61 MP
        auto add = [&](const std::string &variant, void (*function)(benchmark::State &, FrameSize),
                       bool cold) {
            auto *b = benchmark::RegisterBenchmark(
                benchName(cold ? "blob-ingest-cold" : "blob-ingest", variant, size).c_str(), function, size);
            b->UseRealTime()->Unit(benchmark::kMillisecond);
            if (cold)
                b->Iterations(1);
        };
        add("ours", receiveFrames<OursClient>, false);
        add("floor-recv", rawFloor, false);
        add("ours", receiveColdFrame<OursClient>, true);
#ifdef QB_HAVE_LIBINDI
        add("libindi", receiveFrames<LibindiClient>, false);
        add("libindi", receiveColdFrame<LibindiClient>, true);
#endif
    }
    for (const FrameSize &size : serverFrameSizes()) {
        // Against the real server a frame takes seconds (the simulator draws it): a few frames.
        auto addServer = [&](const std::string &variant, void (*function)(benchmark::State &, FrameSize)) {
            benchmark::RegisterBenchmark(benchName("blob-server-ingest", variant, size).c_str(), function,
                                         size)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(smokeRun()                   ? 1
                             : size.pixels() > 30'000'000 ? 2
                                                          : 4);
        };
        addServer("ours", receiveServerFrames<OursClient>);
        addServer("floor-recv", receiveServerFrames<RawStreamClient>);
#ifdef QB_HAVE_LIBINDI
        addServer("libindi", receiveServerFrames<LibindiClient>);
#endif
    }
}
