// Many clients, each within every bound of its own, flooding our INDI device: 62 clients each send
// 256 NAME requests of about 64 KB at once (8 in the row whose clients read everything) (every one sets the
// name and sends a 64 KB update to every client), while a prober asks for one property every 20 ms. What
// counts is what the others see: the prober's longest wait for its answer (goal: within 100 ms) and how much
// the program's resident memory grows (goal: a few tens of MB), beside the time the flood takes to be
// applied.
//
// The chain rows: a chained indiserver (indi-bin) relays our device to two clients of its own, one
// asking for a property 300 times a second and reading every answer, one quiet that only listens,
// for a run whose length QB_BENCH_CHAIN_SECONDS sets (600 s, the ten minutes a relay ran into its
// drops; 2 s in the smoke run). The device publishes an update every 200 ms. What counts: whether
// the chain is kept (no delProperty reached the quiet client, indiserver still runs), the rate at
// which the flood is answered (our bound, 100 a second), and the quiet client's wait for each update
// (longest and median). The floor is the same chain and quiet client with no flood, for at most 10 s.
//
// The server is INDIPanelServer with stand-in panels (a NAME request sets the item and publishes
// it, as the camera panel's publisher does), on a loopback port; the clients are raw sockets on
// threads of their own: one sender thread per flood client, one thread that reads and discards
// everything the flood clients receive (`reading` rows; the `not-reading` rows never read, like a
// client that only sends), and the prober's thread. The main thread runs the event loop, as the
// application's does, sleeping between events. The floor is the same prober against the same
// server with no flood. Each repetition starts a fresh server (the first flood on it: a cold row by
// nature); one untimed warm-up run before the first.

#include "BenchFrames.h"

#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIPanelServer.h"
#include "INDIDriver/INDIProperty.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// The device with its panels stood in for: a field's action publishes its property.
class FloodPanels : public INDIPanelServer {
public:
    ~FloodPanels() override { shutdown(); }

protected:
    bool hasPanel(Panel) const override { return true; }

public:
    // An update every client of the device receives, numbered.
    void tick(int n) {
        currentImageItem->setValue(n);
        send(captureInfoProperty);
    }

protected:
    // Every name is taken, however long: the flood's 64 KB names make the 64 KB updates it measures.
    std::optional<QString> nameRefusal(const QString &) const override { return std::nullopt; }
    void setField(const QString &property, const QString &text) override {
        if (property == QLatin1String("NAME")) {
            nameItem->setValue(text);
            send(nameProperty);
        }
    }
};

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Runs the main thread's event loop for about `ms`, sleeping while nothing is due.
void runEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Outcome {
    double longestMs = 0, medianMs = 0, growthMiB = 0, floodSeconds = 0;
    int probes = 0;
};

// `minimum`: the prober asks for at least that long, flood or not.
Outcome flood(int clients, int each, int textBytes, bool reading,
              std::chrono::milliseconds minimum = std::chrono::milliseconds(0)) {
    FloodPanels server;
    if (!server.start(QStringLiteral("Quillbarrow"), false))
        qFatal("bench_indi_flood: the server cannot listen");
    const int port = server.port();
    QByteArray requests;
    for (int i = 0; i < each; ++i)
        requests += "<newTextVector device='Quillbarrow' name='NAME'><oneText name='NAME'>" +
                    QByteArray(textBytes, char('a' + i % 26)) + "</oneText></newTextVector>\n";

    // The prober speaks first (so it holds its place), then asks every 20 ms and times each answer.
    std::atomic<bool> stop{false};
    std::mutex waitsMutex;
    std::vector<double> waits;
    const int probe = connectTo(port);
    std::thread prober([&] {
        QByteArray seen;
        char buffer[1 << 16];
        const QByteArray ask = "<getProperties version='1.7' device='Quillbarrow' name='DURATION'/>\n";
        const QByteArray answered = "</defNumberVector>"; // the updates it also receives are texts
        while (!stop) {
            seen.clear();
            const auto start = Clock::now();
            if (!sendAll(probe, ask))
                return;
            while (!seen.contains(answered)) {
                // Only the tail is kept: enough to find the end mark split across two reads.
                seen = seen.right(answered.size());
                pollfd p{probe, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) {
                    if (stop)
                        return;
                    continue;
                }
                const ssize_t n = ::recv(probe, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                seen.append(buffer, n);
            }
            {
                std::lock_guard lock(waitsMutex);
                waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The first answer arrives before the flood starts.
    while (true) {
        runEvents(5);
        std::lock_guard lock(waitsMutex);
        if (!waits.empty())
            break;
    }
    {
        std::lock_guard lock(waitsMutex);
        waits.clear();
    }

    ::malloc_trim(0);
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5"); // resets the peak resident size
    refs.close();
    const double before = processStatusBytes("VmRSS");

    // Each sender connects on its own thread: the main thread is the server's, and a connect that
    // waits for the listening queue (62 at once) must not hold it.
    std::vector<std::atomic<int>> fds(static_cast<std::size_t>(clients));
    for (auto &fd : fds)
        fd = -1;
    std::atomic<int> connected{0}, sent{0};
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c)
        senders.emplace_back([c, port, &fds, &requests, &connected, &sent] {
            fds[std::size_t(c)] = connectTo(port);
            ++connected;
            sendAll(fds[std::size_t(c)], requests);
            ++sent;
        });
    std::thread reader;
    if (reading) {
        reader = std::thread([&] {
            while (connected < clients && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::vector<pollfd> wanted;
            for (const auto &fd : fds)
                wanted.push_back(pollfd{fd.load(), POLLIN, 0});
            char buffer[1 << 16];
            while (!stop) {
                if (::poll(wanted.data(), nfds_t(wanted.size()), 50) <= 0)
                    continue;
                for (auto &p : wanted) {
                    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                        if (::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0)
                            p.fd = -1; // closed: poll skips it
                    }
                }
            }
        });
    }
    const auto start = Clock::now();
    // The flood is over once every sender is through and no request waits; the queues then drain.
    while (!(sent == clients && server.waitingRequestBytes() == 0) || Clock::now() - start < minimum)
        runEvents(5);
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    runEvents(200);
    const double peak = std::max(processStatusBytes("VmHWM"), processStatusBytes("VmRSS"));
    stop = true;
    for (const auto &fd : fds)
        ::shutdown(fd, SHUT_RDWR);
    ::shutdown(probe, SHUT_RDWR);
    for (auto &t : senders)
        t.join();
    if (reader.joinable())
        reader.join();
    prober.join();
    for (const auto &fd : fds)
        ::close(fd);
    ::close(probe);

    Outcome outcome;
    std::sort(waits.begin(), waits.end());
    outcome.probes = int(waits.size());
    if (!waits.empty()) {
        outcome.longestMs = waits.back();
        outcome.medianMs = waits[waits.size() / 2];
    }
    outcome.growthMiB = (peak - before) / double(1 << 20);
    outcome.floodSeconds = floodSeconds;
    return outcome;
}

void report(benchmark::State &state, const Outcome &o) {
    state.SetIterationTime(o.floodSeconds);
    state.counters["prober_longest_ms"] = o.longestMs;
    state.counters["prober_median_ms"] = o.medianMs;
    state.counters["probes"] = o.probes;
    state.counters["rss_growth_MiB"] = o.growthMiB;
}

void floodRow(benchmark::State &state, int clients, int each, int textBytes, bool reading) {
    static bool warm = false;
    if (!warm) {
        flood(clients, 8, textBytes, reading); // untimed warm-up: threads, sockets, allocator
        warm = true;
    }
    for (auto _ : state)
        report(state, flood(clients, each, textBytes, reading));
}

// The same prober against the same server with no flood: the answer time of an idle server.
void floorRow(benchmark::State &state) {
    for (auto _ : state) {
        // With no flood the prober asks for a second.
        report(state, flood(0, 0, 0, true, std::chrono::seconds(1)));
    }
}
} // namespace

// A free TCP port on the loopback interface (free when asked).
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct ChainOutcome {
    bool kept = false;
    int delProperties = 0;
    double answersPerSecond = 0, askedPerSecond = 0, longestMs = 0, medianMs = 0, seconds = 0;
    int updates = 0;
};

// One run of the chain: `rate` requests a second from the flooding client (0: none) for `seconds`.
ChainOutcome chain(double rate, double seconds) {
    ChainOutcome outcome;
    FloodPanels server;
    if (!server.start(QStringLiteral("Quillbarrow"), false))
        qFatal("bench_indi_flood: the server cannot listen");
    const int relay = freePort();
    QProcess indiserver;
    indiserver.setStandardOutputFile(QProcess::nullDevice());
    indiserver.setStandardErrorFile(QProcess::nullDevice());
    indiserver.start(QStringLiteral("indiserver"),
                     {QStringLiteral("-p"), QString::number(relay),
                      QStringLiteral("Quillbarrow@127.0.0.1:%1").arg(server.port())});
    if (!indiserver.waitForStarted(10000))
        return outcome;
    int quiet = -1, flooder = -1;
    for (const auto until = Clock::now() + std::chrono::seconds(20); quiet < 0 && Clock::now() < until;) {
        runEvents(20);
        quiet = connectTo(relay);
    }
    if (quiet < 0)
        return outcome;
    flooder = connectTo(relay);

    // The quiet client asks once, then listens: each numbered update's arrival, and every delProperty.
    std::atomic<bool> stop{false};
    std::mutex arrivalsMutex;
    std::map<int, Clock::time_point> arrivals;
    std::atomic<int> deleted{0};
    sendAll(quiet, "<getProperties version='1.7'/>\n");
    std::thread listener([&] {
        static const QRegularExpression update(QStringLiteral("CURRENT_IMAGE['\"][^>]*>\\s*(\\d+)"));
        QByteArray tail;
        char buffer[1 << 16];
        while (!stop) {
            pollfd p{quiet, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(quiet, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            const auto now = Clock::now();
            QByteArray seen = tail + QByteArray(buffer, n);
            deleted += int(seen.count("<delProperty") - tail.count("<delProperty"));
            const QString text = QString::fromLatin1(seen);
            for (auto it = update.globalMatch(text); it.hasNext();) {
                const int number = it.next().captured(1).toInt();
                std::lock_guard lock(arrivalsMutex);
                arrivals.try_emplace(number, now);
            }
            tail = seen.right(256);
        }
    });
    // The flooding client asks at its rate and reads every answer.
    std::atomic<long> answers{0}, asked{0};
    std::thread reader([&] {
        const QByteArray mark = "</defNumberVector>";
        QByteArray tail;
        char buffer[1 << 16];
        while (!stop) {
            pollfd p{flooder, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(flooder, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            const QByteArray seen = tail + QByteArray(buffer, n);
            answers += long(seen.count(mark) - tail.count(mark));
            tail = seen.right(mark.size() - 1);
        }
    });
    std::thread asker([&] {
        if (rate <= 0)
            return;
        const QByteArray ask = "<getProperties version='1.7' device='Quillbarrow' name='DURATION'/>\n";
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
        for (auto next = Clock::now(); !stop; next += period) {
            std::this_thread::sleep_until(next);
            if (!sendAll(flooder, ask))
                return;
            ++asked;
        }
    });

    // The device publishes an update every 200 ms while the flood runs.
    std::map<int, Clock::time_point> published;
    const auto start = Clock::now();
    for (int n = 1; Clock::now() - start < std::chrono::duration<double>(seconds); ++n) {
        published[n] = Clock::now();
        server.tick(n);
        runEvents(200);
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long answered = answers.load(), sent = asked.load();
    // The last updates may still be on their way.
    runEvents(1000);
    stop = true;
    ::shutdown(flooder, SHUT_RDWR);
    ::shutdown(quiet, SHUT_RDWR);
    asker.join();
    reader.join();
    listener.join();
    ::close(flooder);
    ::close(quiet);

    std::vector<double> waits;
    {
        std::lock_guard lock(arrivalsMutex);
        for (const auto &[n, when] : published) {
            const auto arrived = arrivals.find(n);
            // An update that never arrived counts as waiting the whole run.
            waits.push_back(std::chrono::duration<double, std::milli>(
                                arrived == arrivals.end() ? Clock::now() - when : arrived->second - when)
                                .count());
        }
    }
    std::sort(waits.begin(), waits.end());
    outcome.updates = int(waits.size());
    if (!waits.empty()) {
        outcome.longestMs = waits.back();
        outcome.medianMs = waits[waits.size() / 2];
    }
    outcome.delProperties = deleted.load();
    outcome.kept = outcome.delProperties == 0 && indiserver.state() == QProcess::Running;
    outcome.answersPerSecond = double(answered) / outcome.seconds;
    outcome.askedPerSecond = double(sent) / outcome.seconds;
    indiserver.kill();
    indiserver.waitForFinished(10000);
    return outcome;
}

void chainRow(benchmark::State &state, double rate, double seconds) {
    if (QStandardPaths::findExecutable(QStringLiteral("indiserver")).isEmpty()) {
        state.SkipWithError("indiserver is not installed (indi-bin)");
        return;
    }
    static bool warm = false;
    if (!warm) {
        chain(rate, 1); // untimed warm-up: the server's threads, indiserver's start
        warm = true;
    }
    for (auto _ : state) {
        const ChainOutcome o = chain(rate, seconds);
        state.SetIterationTime(o.seconds);
        state.counters["chain_kept"] = o.kept ? 1 : 0;
        state.counters["delProperty_to_quiet"] = o.delProperties;
        state.counters["asked_per_s"] = o.askedPerSecond;
        state.counters["answered_per_s"] = o.answersPerSecond;
        state.counters["quiet_update_longest_ms"] = o.longestMs;
        state.counters["quiet_update_median_ms"] = o.medianMs;
        state.counters["updates"] = o.updates;
    }
}

void registerBenchmarks() {
    // A dropped flood client's or a refused request's line per event would swamp the output.
    QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.indi.*.warning=false"));
    const bool smoke = !qEnvironmentVariableIsEmpty("QB_BENCH_SMOKE");
    const int clients = smoke ? 4 : 62, text = 64 * 1000;
    for (const bool reading : {false, true}) {
        // Clients that read take every update: 62 x 256 requests would be 63 GB over loopback on
        // a shared machine, so the reading row sends 8 each (2 GB).
        const int each = smoke ? 8 : reading ? 8 : 256;
        const std::string name = std::string("indi-flood/") + std::to_string(clients) + "x" +
                                 std::to_string(each) + "x64KB/" + (reading ? "reading" : "not-reading");
        benchmark::RegisterBenchmark(
            name.c_str(), [=](benchmark::State &state) { floodRow(state, clients, each, text, reading); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(smoke ? 1 : 3);
    }
    // A relay's client asking 300 times a second: the run's length in seconds is a parameter.
    const double seconds = qEnvironmentVariableIsSet("QB_BENCH_CHAIN_SECONDS")
                               ? qEnvironmentVariable("QB_BENCH_CHAIN_SECONDS").toDouble()
                           : smoke ? 2
                                   : 600;
    const std::string chainName = "indi-chain/300-per-s/" + std::to_string(int(seconds)) + "s";
    benchmark::RegisterBenchmark(chainName.c_str(),
                                 [=](benchmark::State &state) { chainRow(state, 300, seconds); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(1);
    const double floorSeconds = std::min(seconds, 10.0);
    const std::string floorName = "indi-chain/floor-no-flood/" + std::to_string(int(floorSeconds)) + "s";
    benchmark::RegisterBenchmark(floorName.c_str(),
                                 [=](benchmark::State &state) { chainRow(state, 0, floorSeconds); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(smoke ? 1 : 3);
    benchmark::RegisterBenchmark("indi-flood/floor-idle-prober", floorRow)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(smoke ? 1 : 3);
}
