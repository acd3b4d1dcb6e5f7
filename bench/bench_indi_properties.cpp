// A device of many properties through our INDI client: a server defines 1,000 or 10,000 number
// properties of one item each (one group), then updates every one of them, as a device of that many
// properties does every 2 s. The client is the program's: INDIClient on a connection manager with the
// camera, filter wheel and focuser drivers listening, so each definition and update reaches the
// listeners as it does in the application. The stream comes over a local socket to a parser on a
// thread of its own, as a server's comes to the connection thread; a row's time runs from the first
// byte sent to the listeners' last report.
//
// Rows: `define` times a fresh client taking every definition (a new client each run, so each run is
// a cold row by nature: every member is new); `update-all` times one round of updates of every
// property on a client that has them all (one untimed round first). The floors send the same
// streams over the same socket to the same parser with a delegate that keeps nothing: the
// transport's, tokenizer's and parser's share of the same work.

#include "BenchFrames.h"

#include "DriverAPI/QKDriverDelegate.h"
#include "INDIDriver/INDICameraDriver.h"
#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIClientDelegate.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIFilterWheelDriver.h"
#include "INDIDriver/INDIFocuserDriver.h"
#include "INDIDriver/INDIParser.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// The panels the drivers report to: nothing to present.
class NoPanel : public QKDriverDelegate {
public:
    void driverNotificationDeviceAdded(QKDriver *, const std::shared_ptr<QKDevice> &) override {}
    void driverNotificationDeviceRemoved(QKDriver *, const std::shared_ptr<QKDevice> &) override {}
    void driverNotificationMessage(QKDriver *, const QString &) override {}
};

// Counts what the client has taken: each property defined, each item updated.
class Counter : public INDIClientDelegate {
public:
    void definedProperty(const std::shared_ptr<INDIProperty> &) override { ++taken; }
    void updated(const std::shared_ptr<INDIItem> &) override { ++taken; }
    std::atomic<long> taken{0};
};

// The parser's own work: every element read, nothing kept; counts the vectors read.
class NoClient : public INDIParserDelegate {
public:
    void parserDidStartStream() override {}
    void parserDidStartElementAttributes(const QString &, const INDIAttributes &) override {}
    void parserFoundCharacters(std::string_view) override {}
    void parserDidEndElement(const QString &element) override {
        if (element.endsWith(QLatin1String("Vector")))
            ++taken;
    }
    void parserDidFinishStream(const QString &) override {}
    std::atomic<long> taken{0};
};

std::string definitions(int count) {
    std::string stream;
    for (int i = 0; i < count; ++i) {
        stream.append("<defNumberVector device='Big' name='P").append(std::to_string(i));
        stream.append("' label='Property' group='Main' state='Idle' perm='rw' timeout='60'>\n"
                      "  <defNumber name='V' label='Value' format='%g' min='0' max='100000' step='1'>0"
                      "</defNumber>\n</defNumberVector>\n");
    }
    return stream;
}

std::string updates(int count, int round) {
    std::string stream;
    for (int i = 0; i < count; ++i) {
        stream.append("<setNumberVector device='Big' name='P").append(std::to_string(i));
        stream.append("' state='Ok'>\n  <oneNumber name='V'>").append(std::to_string(round + i));
        stream.append("</oneNumber>\n</setNumberVector>\n");
    }
    return stream;
}

void sendAll(int fd, const std::string &bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

// A connection's parser on a thread of its own reading a socket, as the connection thread reads a
// server's; the bench writes the server's side and waits until `taken` counts what it wrote.
struct Connection {
    explicit Connection(std::function<void(int)> made) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        peer = fds[1];
        made(fds[0]);
    }
    void start(INDIParserDelegate &delegate, const std::shared_ptr<QKStream> &stream) {
        parser = std::thread([&delegate, stream] {
            INDIParser p(*stream, INDIClient::parserLimits());
            p.parseWithDelegate(delegate);
        });
    }
    // Sends the stream and waits until `counter` has grown by `events`.
    static void feed(int peer, const std::string &stream, std::atomic<long> &counter, long events) {
        const long until = counter.load() + events;
        sendAll(peer, stream);
        while (counter.load() < until)
            std::this_thread::yield();
    }
    void stop() {
        ::shutdown(peer, SHUT_RDWR);
        if (parser.joinable())
            parser.join();
        ::close(peer);
    }
    int peer = -1;
    std::thread parser;
};

// The program's client with its listeners.
struct Client {
    Client()
        : connection([this](int fd) {
              stream = std::make_shared<QKStream>(fd);
              client =
                  std::make_shared<INDIClient>(&controller, QStringLiteral("localhost"), 7624, stream, false);
          }) {
        controller.addDelegate(&counter);
        connection.start(*client, stream);
    }
    ~Client() {
        connection.stop(); // the stream ends: the listeners hear the devices go
        controller.removeDelegate(&counter);
    }
    void feed(const std::string &text, long events) {
        connection.feed(connection.peer, text, counter.taken, events);
    }

    INDIController controller{false, [](QKServiceBrowser::Events) { return nullptr; }};
    NoPanel panel;
    INDICameraDriver camera{&panel, &controller};
    INDIFilterWheelDriver wheel{&panel, &controller};
    INDIFocuserDriver focuser{&panel, &controller};
    Counter counter;
    std::shared_ptr<QKStream> stream;
    std::shared_ptr<INDIClient> client;
    Connection connection;
};

// The same socket and parser with a delegate that keeps nothing.
struct Floor {
    Floor() : connection([this](int fd) { stream = std::make_shared<QKStream>(fd); }) {
        connection.start(nobody, stream);
    }
    ~Floor() { connection.stop(); }
    void feed(const std::string &text, long events) {
        connection.feed(connection.peer, text, nobody.taken, events);
    }

    NoClient nobody;
    std::shared_ptr<QKStream> stream;
    Connection connection;
};

template <typename Side> void defineRow(benchmark::State &state, int count) {
    const std::string stream = definitions(count);
    {
        Side warm; // untimed warm-up: threads, allocator, code
        warm.feed(stream, count);
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto side = std::make_unique<Side>();
        state.ResumeTiming();
        side->feed(stream, count);
        state.PauseTiming();
        side.reset();
        state.ResumeTiming();
    }
    state.counters["properties"] = count;
}

template <typename Side> void updateRow(benchmark::State &state, int count) {
    Side side;
    side.feed(definitions(count), count);
    std::vector<std::string> rounds;
    for (int round = 0; round < 4; ++round)
        rounds.push_back(updates(count, round));
    side.feed(rounds[0], count); // untimed warm-up round
    std::size_t next = 1;
    for (auto _ : state)
        side.feed(rounds[next++ % rounds.size()], count);
    state.counters["properties"] = count;
}
} // namespace

void registerBenchmarks() {
    QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.indi*.info=false"));
    const bool smoke = qbbench::smokeRun();
    for (const int count : smoke ? std::vector<int>{1000} : std::vector<int>{1000, 10000}) {
        std::string size = std::to_string(count);
        size.insert(size.begin(), '/');
        const std::pair<std::string, void (*)(benchmark::State &, int)> rows[] = {
            {"indi-properties/define/ours", defineRow<Client>},
            {"indi-properties/define/floor-parser", defineRow<Floor>},
            {"indi-properties/update-all/ours", updateRow<Client>},
            {"indi-properties/update-all/floor-parser", updateRow<Floor>},
        };
        for (const auto &[name, row] : rows)
            benchmark::RegisterBenchmark((name + size).c_str(),
                                         [=](benchmark::State &state) { row(state, count); })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(smoke ? 1 : 5);
    }
}
