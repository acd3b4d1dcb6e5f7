// Feeds arbitrary bytes as an INDI stream through the XML tokenizer and the INDI parser into an
// INDIClient (which builds its device tree, stores values and BLOBs): nothing may crash, hang or read
// outside its buffers, whatever the peer sends. The input is read in chunks of a size taken from its
// first byte, so element boundaries fall anywhere in a read.
// Fuzz links: INDIDriver

#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIParser.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("quillbarrow.*=false"));
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    XMLLimits limits;
    limits.maxText = 1 << 20;
    limits.maxMarkup = 1 << 16;
    // No manager: nobody is notified, and what the client sends goes nowhere.
    auto client = std::make_shared<INDIClient>(nullptr, QStringLiteral("fuzz"), 7624,
                                               std::make_shared<QKStream>(), true);
    client->stream()->close();
    INDIParser parser(std::make_unique<XMLMemorySource>(stream, chunk), limits);
    parser.parseWithDelegate(*client);
    return 0;
}
