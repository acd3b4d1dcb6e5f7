// The XML tokenizer: a table of inputs and the events and status each gives, fed one byte per read
// and in large chunks; a differential run against expat on generated INDI documents; a BLOB-sized
// text run; and the nesting and size limits.

#include "QBTestSupport.h"

#include "INDIDriver/XMLTokenizer.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {
// Records every event as one line: "B a", "A a x=1", "S a", "T a |text|", "E a".
class Recorder : public XMLHandler {
public:
    std::vector<std::string> events;
    // Each call appends one line in the form shown above; a Text event is labelled with the
    // element it arrived in, so text before a child (the "T defTextVector |\n  |" case) is
    // credited to the parent.
    XMLHandler *xmlEvent(XMLTokenizer &, XMLEvent event, std::string_view element, std::string_view attribute,
                         std::string_view value) override {
        const std::string e(element);
        switch (event) {
        case XMLEvent::Begin:
            events.push_back("B " + e);
            break;
        case XMLEvent::Attribute:
            events.push_back("A " + e + " " + std::string(attribute) + "=" + std::string(value));
            break;
        case XMLEvent::Start:
            events.push_back("S " + e);
            break;
        case XMLEvent::Text:
            events.push_back("T " + e + " |" + std::string(value) + "|");
            break;
        case XMLEvent::End:
            events.push_back("E " + e);
            break;
        }
        // The table's nested cases expect a child's events in this same list, between the parent's
        // Start and End, so this one recorder ends up seeing every element.
        return this;
    }
};

// Parses documents until one fails; the events and the final status text.
std::pair<std::vector<std::string>, std::string> tokenize(const std::string &input, std::size_t chunk,
                                                          XMLLimits limits = {}) {
    // The memory source hands the tokenizer at most `chunk` bytes per read, so a chunk of 1 splits
    // every tag, name and reference across reads.
    XMLTokenizer tokenizer(std::make_unique<XMLMemorySource>(input, chunk), limits);
    Recorder recorder;
    // Events from successive documents pile up in the one recorder; even a clean input ends with a
    // failing call whose status reads noDocument once the data runs out.
    while (tokenizer.parseDocument(&recorder) == XMLTokenizer::Ok) {
    }
    return {recorder.events, tokenizer.errorText()};
}

// Every line ends in "\n", so a mismatch in EXPECT_EQ shows up event by event; an empty list joins
// to "".
std::string join(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &line : lines)
        out += line + "\n";
    return out;
}

// One table row: the listing name, the raw input, the expected event lines and the expected final
// status text.
struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> events;
    std::string status;
};

// Shows a case by its name in test listings.
void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

// The status after the last complete document, when nothing but the end of data (or no opening tag
// at all, as in TopLevelTextFails) follows.
const std::string noDocument = "no document tag found";

// Once a case fails, no further events come, not even the End of the element that was open; so
// ReferenceAbove255 gives only "B a" and "S a" before its status.
std::vector<Case> cases() {
    return {
        {"ElementWithAttributesTextAndChild",
         "<defTextVector device='D' name=\"P\">\n  <defText name='T'>hi</defText>\n</defTextVector>",
         {"B defTextVector", "A defTextVector device=D", "A defTextVector name=P", "S defTextVector",
          "T defTextVector |\n  |", "B defText", "A defText name=T", "S defText", "T defText |hi|",
          "E defText", "T defTextVector |\n|", "E defTextVector"},
         noDocument},
        {"EmptyElementBothWays", "<a/><a></a>", {"B a", "S a", "E a", "B a", "S a", "E a"}, noDocument},
        {"EntitiesInTextAndAttributes",
         "<a v='&amp;&apos;&quot;&lt;&gt;'>&amp;&apos;&quot;&lt;&gt;</a>",
         {"B a", "A a v=&'\"<>", "S a", "T a |&'\"<>|", "E a"},
         noDocument},
        {"DecimalAndHexReferences",
         "<a>&#65;&#x41;&#233;</a>",
         {"B a", "S a", "T a |AA\xC3\xA9|", "E a"},
         noDocument},
        {"ReferenceAbove255", "<a>&#256;</a>", {"B a", "S a"}, "unicode characters are not supported"},
        {"HexReferenceAbove255", "<a>&#x100;</a>", {"B a", "S a"}, "unicode characters are not supported"},
        {"DecimalReferenceWithoutDigits", "<a>&#;</a>", {"B a", "S a"}, "illegal use of ampersand (&)"},
        {"HexReferenceWithLetterG", "<a>&#x4G;</a>", {"B a", "S a"}, "illegal use of ampersand (&)"},
        {"UnknownNamedEntity", "<a>&nbsp;</a>", {"B a", "S a"}, "illegal use of ampersand (&)"},
        {"OtherQuoteInsideValue",
         "<a x='say \"hi\"' y=\"it's <ok>\"/>",
         {"B a", "A a x=say \"hi\"", "A a y=it's <ok>", "S a", "E a"},
         noDocument},
        {"UnquotedValue", "<a x=1/>", {"B a"}, "quote (either ' or \") expected"},
        {"RepeatedAttributesEachDelivered",
         "<a x='1' x='2'/>",
         {"B a", "A a x=1", "A a x=2", "S a", "E a"},
         noDocument},
        {"EndTagWithWordsBeforeTheBracket", "<a>t</a junk >", {"B a", "S a", "T a |t|", "E a"}, noDocument},
        {"MismatchedEndTagAfterInnerEvents",
         "<a><b>x</b></c>",
         {"B a", "S a", "B b", "S b", "T b |x|", "E b"},
         "mismatched end tag"},
        {"PrologSkipped",
         "<?xml version='1.0'?>\n<!DOCTYPE a [<!ELEMENT a ANY>]>\n<!-- note --> \n<a/>",
         {"B a", "S a", "E a"},
         noDocument},
        {"CommentsAndDeclarationsInsideSkipped",
         "<a><!-- c --><?pi x?><![CDATA[q]>z</a>",
         {"B a", "S a", "T a |z|", "E a"},
         noDocument},
        {"TopLevelTextFails", "hello <a/>", {}, noDocument},
        {"TopLevelEndTagFails", "</a>", {}, noDocument},
        {"EndOfDataInsideElement", "<a x='1'>text", {"B a", "A a x=1", "S a"}, "unexpected end of xml data"},
        {"EndOfDataInsideEndTag", "<a>t</a", {"B a", "S a", "T a |t|"}, "unexpected end of xml data"},
        {"SlashWithoutBracket", "<a / >", {"B a"}, "greater than sign ( > ) expected"},
        {"AttributeWithoutEqualSign", "<a x 'y'/>", {"B a"}, "equal sign ( = ) expected"},
        {"NothingAtAll", "", {}, noDocument},
        {"SeveralDocumentsInARow",
         "<a/>\n<b>1</b>\r\n<c/>",
         {"B a", "S a", "E a", "B b", "S b", "T b |1|", "E b", "B c", "S c", "E c"},
         noDocument},
    };
}

class TokenizerTable : public ::testing::TestWithParam<Case> {};
} // namespace

TEST_P(TokenizerTable, GivesTheSameEventsByteByByteAndInChunks) {
    const Case &c = GetParam();
    // Sizes 1 and 3 cut tokens and references such as "&amp;" at many different points, while
    // 65536 holds each input whole; the events and the status must not depend on where a read
    // ends.
    for (const std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(1) << 16}) {
        const auto [events, status] = tokenize(c.input, chunk);
        EXPECT_EQ(join(events), join(c.events)) << "chunk " << chunk;
        EXPECT_EQ(status, c.status) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TokenizerTable, ::testing::ValuesIn(cases()), CaseName());

TEST(Tokenizer, ABLOBSizedTextRunArrivesInPiecesThatMakeTheWholeRun) {
    // 12 MiB of 'A' with a newline at every 77th byte, starting at byte 0, which stands in for a
    // base64 frame.
    std::string base64(12 << 20, 'A');
    for (std::size_t i = 0; i < base64.size(); i += 77)
        base64[i] = '\n';
    // Byte 5000000 becomes '&' and "amp;" is inserted right after it, so the run holds "&amp;",
    // which decodes to a single '&'.
    base64[5000000] = '&'; // a reference inside the run: "&amp;"
    base64.insert(5000001, "amp;");
    const std::string input =
        "<setBLOBVector device='CCD' name='CCD1'><oneBLOB name='CCD1' size='1' format='.fits'>" + base64 +
        "</oneBLOB></setBLOBVector>";
    std::string expected = base64;
    // Removing the four inserted bytes leaves the decoded text: the run as the tokenizer should
    // deliver it.
    expected.erase(5000001, 4);
    // 4093 matches neither the 77-byte lines nor any power of two, so read boundaries fall at
    // scattered points in the run.
    for (const std::size_t chunk : {std::size_t(4093), std::size_t(1) << 20}) {
        const auto [events, status] = tokenize(input, chunk);
        std::string joined;
        int pieces = 0;
        for (const std::string &e : events) {
            // Only text lines of oneBLOB count; the prefix "T oneBLOB |" is 11 bytes and the
            // closing "|" is 1, so substr(11, size - 12) is the piece itself.
            if (e.rfind("T oneBLOB |", 0) == 0) {
                joined += e.substr(11, e.size() - 12);
                ++pieces;
                // A piece is at most 262144 bytes, plus one when a decoded reference closes it.
                EXPECT_LE(e.size() - 12, std::size_t(1 << 18) + 1) << "a reference may end a piece";
            }
        }
        EXPECT_EQ(joined.size(), expected.size());
        EXPECT_TRUE(joined == expected);
        // At 262145 bytes a piece, 12582912 bytes need at least 48 pieces; 40 only checks that the
        // run was cut up rather than held whole.
        EXPECT_GE(pieces, 40);
        EXPECT_EQ(events.back(), "E setBLOBVector");
        EXPECT_EQ(status, noDocument);
    }
    // The text limit holds for the whole run, not for each piece.
    XMLLimits limits;
    // With 1 MiB as the text limit, the 12 MiB run must fail, although each of its pieces is under
    // 256 KiB.
    limits.maxText = 1 << 20;
    EXPECT_EQ(tokenize(input, 1 << 16, limits).second, "token too long");
}

TEST(Tokenizer, NestingAndTokenSizeAreLimited) {
    XMLLimits limits;
    // Depth 3 admits a, b and c but not a fourth level; the limits are inclusive, so 32 characters
    // of text pass and 33 fail, while a 17-character attribute value or name breaks the 16-byte
    // markup limit.
    limits.maxDepth = 3;
    limits.maxMarkup = 16;
    limits.maxText = 32;
    EXPECT_EQ(tokenize("<a><b><c>ok</c></b></a>", 7, limits).second, noDocument);
    EXPECT_EQ(tokenize("<a><b><c><d/></c></b></a>", 7, limits).second, "elements nested too deeply");
    EXPECT_EQ(tokenize("<a x='" + std::string(17, 'v') + "'/>", 7, limits).second, "token too long");
    EXPECT_EQ(tokenize("<" + std::string(17, 'n') + "/>", 7, limits).second, "token too long");
    EXPECT_EQ(tokenize("<a>" + std::string(33, 't') + "</a>", 7, limits).second, "token too long");
    EXPECT_EQ(tokenize("<a>" + std::string(32, 't') + "</a>", 7, limits).second, noDocument);
    // The default depth takes a deep hostile stream without exhausting the stack.
    std::string deep;
    // One hundred thousand open tags with the default limits must end in the depth error rather
    // than running out of stack.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_EQ(tokenize(deep, 1 << 16).second, "elements nested too deeply");
}

// ----- Differential run against expat -----

namespace {
// `names` is the stack of open elements and `text` gathers the character data seen since the last
// tag; flush turns it into one Text line, because expat may report a single run in several
// callbacks.
struct ExpatRecorder {
    std::vector<std::string> events;
    std::vector<std::string> names;
    std::string text;
    void flush() {
        // Text made only of whitespace is still reported, as the tokenizer does; each generated
        // document is one element, so names.back() always exists when text is present.
        if (!text.empty())
            events.push_back("T " + names.back() + " |" + text + "|");
        text.clear();
    }
};

// The events expat reports for one document, in the tokenizer's form (text runs merged).
std::vector<std::string> expatEvents(const std::string &document) {
    ExpatRecorder r;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &r);
    XML_SetElementHandler(
        parser,
        [](void *data, const XML_Char *name, const XML_Char **attributes) {
            auto *r = static_cast<ExpatRecorder *>(data);
            // Flushing before the name is pushed credits text that comes before a child to the
            // parent, and text before an end tag to the closing element.
            r->flush();
            r->names.push_back(name);
            r->events.push_back(std::string("B ") + name);
            // Expat passes attributes as a null-terminated array of alternating name and value.
            for (int i = 0; attributes[i]; i += 2)
                r->events.push_back(std::string("A ") + name + " " + attributes[i] + "=" + attributes[i + 1]);
            r->events.push_back(std::string("S ") + name);
        },
        [](void *data, const XML_Char *name) {
            auto *r = static_cast<ExpatRecorder *>(data);
            r->flush();
            r->names.pop_back();
            r->events.push_back(std::string("E ") + name);
        });
    XML_SetCharacterDataHandler(parser, [](void *data, const XML_Char *s, int length) {
        static_cast<ExpatRecorder *>(data)->text.append(s, std::size_t(length));
    });
    // The whole document goes in one call marked final, so expat itself reports any end of data
    // inside an element.
    const bool ok = XML_Parse(parser, document.data(), int(document.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    // A failure here means the generator produced bad XML; the document is printed for inspection.
    EXPECT_TRUE(ok) << document;
    return r.events;
}

// A random well-formed INDI-like element: vectors with members, attribute values and texts with
// entities, character references and both quote kinds.
class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // Depth stops at 2, where elements are always empty; attributes are named a0 to a3, so no name
    // repeats, and they are separated by either a space or a newline and indent.
    std::string element(int depth = 0) {
        static const char *names[] = {"defNumberVector", "setSwitchVector", "oneNumber",     "defText",
                                      "message",         "delProperty",     "getProperties", "oneBLOB"};
        const std::string name = names[pick(8)];
        std::string out = "<" + name;
        for (int i = 0, n = pick(4); i < n; ++i) {
            const bool apostrophe = pick(2) == 0;
            out += std::string(pick(2) ? " " : "\n  ") + "a" + std::to_string(i) + "=" +
                   (apostrophe ? "'" : "\"") + text(apostrophe ? '\'' : '"', false) +
                   (apostrophe ? "'" : "\"");
        }
        // At depth 2, or one time in four, the element is empty, written either as "/>" or as an
        // empty start and end pair.
        if (depth >= 2 || pick(4) == 0)
            return out + (pick(2) ? "/>" : "></" + name + ">");
        out += ">";
        for (int i = 0, n = pick(4); i < n; ++i)
            out += pick(2) ? text('<', true) : element(depth + 1);
        // A space before ">" in the end tag, which expat accepts, matches the table's
        // EndTagWithWordsBeforeTheBracket case.
        return out + "</" + name + (pick(2) ? " >" : ">");
    }

private:
    // Yields 0 to n - 1.
    int pick(int n) { return int(random_() % unsigned(n)); }
    // Up to five pieces, each already escaped, so no raw '<' or '&' appears; content may get
    // newlines one time in three, and attribute values get the other quote kind one time in five,
    // which needs no escaping.
    std::string text(char quote, bool content) {
        static const char *pieces[] = {"&amp;",  "&lt;", "&gt;", "&apos;", "&quot;",   "&#65;", "&#x6a;",
                                       "&#233;", "12.5", "On",   "x y",    "\xC3\xA9", "-"};
        std::string out;
        for (int i = 0, n = pick(6); i < n; ++i) {
            out += pieces[pick(13)];
            if (content && pick(3) == 0)
                out += "\n  ";
            if (!content && pick(5) == 0)
                out += quote == '\'' ? "\"" : "'";
        }
        return out;
    }
    std::mt19937 random_;
};
} // namespace

TEST(Tokenizer, AgreesWithExpatOnGeneratedINDIDocuments) {
    // A fixed seed keeps the 400 documents the same from run to run.
    Generator generator(20261212);
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        const std::string document = generator.element();
        const auto events = expatEvents(document);
        expected.insert(expected.end(), events.begin(), events.end());
        // When i is a multiple of 3, the next document starts right after ">" with no separator;
        // the newlines between documents give no events.
        stream += document + (i % 3 ? "\n" : "");
    }
    // The whole 400-document stream must give exactly expat's events when read one byte at a time
    // and when read in 64 KiB chunks.
    for (const std::size_t chunk : {std::size_t(1), std::size_t(1) << 16}) {
        const auto [events, status] = tokenize(stream, chunk);
        EXPECT_EQ(join(events), join(expected)) << "chunk " << chunk;
        EXPECT_EQ(status, noDocument);
    }
}
