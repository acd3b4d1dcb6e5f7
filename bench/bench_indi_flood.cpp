// Many clients, each within every bound of its own, flooding our INDI device: 62 clients each send
// 256 NAME requests of about 64 KB at once (8 in the row whose clients read everything) (every one sets the
// name and sends a 64 KB update to every client), while a prober asks for one property every 20 ms. What
// counts is what the others see: the prober's longest wait for its answer (goal: within 100 ms) and how much
// the program's resident memory grows (goal: a few tens of MB), beside the time the flood takes to be
// applied.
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
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <malloc.h>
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
    benchmark::RegisterBenchmark("indi-flood/floor-idle-prober", floorRow)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(smoke ? 1 : 3);
}
