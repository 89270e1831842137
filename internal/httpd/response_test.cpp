// The bytes the response writer puts on the wire, compared whole: status
// line, the handler's fields, the server's framing fields and the body, for
// each rule of framing and keep-alive, without a socket.
#include "internal/httpd/response.hpp"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::httpd {
namespace {

// Keeps what the response sends early; takes at most sendLimit bytes a
// call, leaving the rest in the response's buffer as a busy socket would.
class FakeLink final : public ConnectionLink {
 public:
  // A sendLimit of std::string::npos takes everything offered, so sendNow then leaves the buffer
  // empty.
  explicit FakeLink(bool mayKeepAlive, std::size_t sendLimit) : mayKeepAlive_(mayKeepAlive), sendLimit_(sendLimit) {}

  void sendNow(std::string& bytes) override {
    // With a limit of 7 and 20 bytes pending, 7 move to sent and 13 stay for the next call.
    std::size_t taken = std::min(bytes.size(), sendLimit_);
    sent.append(bytes, 0, taken);
    // Bytes leave the front of the buffer exactly as they join the end of sent, so sent followed
    // by the buffer is the whole stream in order, with nothing lost or doubled.
    bytes.erase(0, taken);
  }
  // No handler in these tests takes the connection over, so there is no socket to give.
  std::optional<TakenConnection> takeOver() override { return std::nullopt; }
  bool mayKeepAlive() const override { return mayKeepAlive_; }

  std::string sent;

 private:
  bool mayKeepAlive_;
  std::size_t sendLimit_;
};

// Every "Date: <IMF-fixdate of now>" line becomes "Date: D", so that the
// rest can be compared byte for byte; a date that is malformed or not
// current stays and fails the comparison.
std::string maskDates(std::string bytes) {
  // The leading line break ties the match to the start of a line, and the colon and blank to the
  // whole name: a field such as "Dates" is left alone. A date line at the very start of the bytes
  // would not match either.
  constexpr std::string_view prefix = "\r\nDate: ";
  // The length of a date such as "Mon, 01 Jan 2001 00:00:00 GMT", which is fixed by the format.
  constexpr std::size_t dateLength = 29;
  // A skipped date still moves the search on by one, so a date that fails a check cannot hold the
  // loop in place.
  for (std::size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
    std::size_t start = at + prefix.size();
    // The length test must come first: compare throws when its start lies past the end of the
    // string. The 2 covers the line break that has to follow the date directly.
    if (bytes.size() < start + dateLength + 2 || bytes.compare(start + dateLength, 2, "\r\n") != 0) continue;
    std::string date = bytes.substr(start, dateLength);
    std::tm parts{};
    // strptime returns where it stopped reading, or null on a mismatch. Only a stop at the
    // terminator means that all 29 characters were used.
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone and shift
    // the result by hours.
    long long skew = static_cast<long long>(timegm(&parts)) - static_cast<long long>(std::time(nullptr));
    // Some seconds may pass between writing the date and checking it here, so the comparison
    // allows five either way.
    if (skew < -5 || skew > 5) continue;
    // This shortens the string by 28 characters, but only after position at, so the search can go
    // on from there.
    bytes.replace(start, dateLength, "D");
  }
  return bytes;
}

// The defaults describe a kept-alive HTTP/1.1 GET, so a case names only what differs. Designated
// initializers must follow the order of these members; moving one breaks the cases that set it.
// The handler has no default, and calling an empty one throws.
struct ResponseCase {
  std::string name;
  std::string method = "GET";
  int minor = 1;
  bool requestKeepsAlive = true;  // what the request asked for
  bool linkKeepsAlive = true;     // what the connection allows
  std::function<void(ServerResponse&)> handler;
  std::string wire;  // dates masked
  bool keptAlive = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on a failure, so it must
// stay in the namespace of ResponseCase.
void PrintTo(const ResponseCase& c, std::ostream* out) { *out << c.name; }

// Runs the case's handler and finishes the response as the connection does;
// returns what went on the wire, early sends first.
std::string respond(const ResponseCase& c, std::size_t sendLimit, bool* keptAlive) {
  Request request;
  request.method = c.method;
  request.protoMinor = c.minor;
  request.proto = c.minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  FakeLink link(c.linkKeepsAlive, sendLimit);
  // The response keeps references to link, out, body and header, so all of them are declared
  // before it and outlive it.
  std::string out;
  std::string body;
  Header header;
  ServerResponse response(link, request, c.requestKeepsAlive, out, header, body);
  c.handler(response);
  // A handler that never flushes leaves its body buffered until here. Keep-alive is read only
  // afterwards, because the connection's and the handler's say in it is settled when the head is
  // written.
  response.finish();
  *keptAlive = response.keepAlive();
  return link.sent + out;
}

// Fifteen bytes long, which is the Content-Length that SmallAnswer expects.
const std::string health = R"({"status":"ok"})";
const std::string longValue(300, 'v');

// Each name becomes part of a GoogleTest test name, so it has to be unique and made of letters and
// digits.
std::vector<ResponseCase> responseCases() {
  using R = ServerResponse;
  return {
      {.name = "SmallAnswer",
       .handler =
           [](R& r) {
             r.header().set("X-Request-Id", "host/1-000001");
             r.header().set("Content-Type", "application/json");
             // Writing without a call to writeHeader gives status 200.
             r.write(health);
           },
       .wire = "HTTP/1.1 200 OK\r\nX-Request-Id: host/1-000001\r\nContent-Type: application/json\r\nDate: D\r\n"
               "Content-Length: 15\r\n\r\n" +
               health},
      {.name = "NothingWritten",
       .handler = [](R&) {},
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {.name = "StatusWithoutReason",
       .handler = [](R& r) { r.writeHeader(299); },
       .wire = "HTTP/1.1 299 status code 299\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {.name = "HighestStatus",
       .handler = [](R& r) { r.writeHeader(999); },
       .wire = "HTTP/1.1 999 status code 999\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {.name = "LongReasonAndLongValue",
       .handler =
           [](R& r) {
             r.header().add("X-Long", longValue);
             r.writeHeader(511);
             r.write("no");
           },
       .wire = "HTTP/1.1 511 Network Authentication Required\r\nX-Long: " + longValue +
               "\r\nDate: D\r\nContent-Length: 2\r\n\r\nno"},
      {.name = "FramingFieldsAndInvalidNamesAreDropped",
       .handler =
           [](R& r) {
             // The server writes these four fields itself, so the handler's are dropped whatever
             // their letter case. The declared 99 gives way to the 2 bytes really written.
             r.header().add("date", "Mon, 01 Jan 2001 00:00:00 GMT");
             r.header().add("CONNECTION", "keep-alive");
             r.header().add("content-length", "99");
             r.header().add("Transfer-Encoding", "gzip");
             // The next four names are not valid tokens: a blank, no characters at all, a colon,
             // and bytes outside ASCII. Each field is left out whole while the rest of the
             // response goes on.
             r.header().add("Bad Name", "v");
             r.header().add("", "v");
             r.header().add("X:Y", "v");
             r.header().add("X-\xc3\xa9", "v");
             // Shares its first four letters with Date but is another field, so a comparison by
             // prefix would wrongly drop it.
             r.header().add("Dates", "kept");
             // Together with the hyphen, this holds all the punctuation that HTTP allows in a
             // field name.
             r.header().add("X-!#$%&'*+.^_`|~09", "token");
             r.header().add("X-Empty", "");
             r.write("hi");
           },
       .wire = "HTTP/1.1 200 OK\r\nDates: kept\r\nX-!#$%&'*+.^_`|~09: token\r\nX-Empty: \r\nDate: D\r\n"
               "Content-Length: 2\r\n\r\nhi"},
      {.name = "LineBreaksInValuesBecomeBlanks",
       .handler =
           [](R& r) {
             // Each of the two characters becomes its own blank, so the text after them stays
             // inside the value of X-A and cannot start a field.
             r.header().add("X-A", "a\r\nInjected: crlf");
             // Four line-break characters give four blanks, after the one that follows the colon:
             // five in the expected line.
             r.header().add("X-B", "\n\r\r\n");
             // A repeated name is neither merged with nor moved to the first: it is sent as its
             // own line, in the order added.
             r.header().add("X-A", "second");
           },
       .wire = "HTTP/1.1 200 OK\r\nX-A: a  Injected: crlf\r\nX-B:     \r\nX-A: second\r\nDate: D\r\n"
               "Content-Length: 0\r\n\r\n"},
      {.name = "HandlerAsksToClose",
       .handler =
           [](R& r) {
             // The value is matched without regard to case. The field itself is not passed on; the
             // server writes its own "Connection: close" after the length.
             r.header().set("Connection", "Close");
             r.write("hi");
           },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       .keptAlive = false},
      {.name = "RequestAsksToClose",
       .requestKeepsAlive = false,
       .handler = [](R& r) { r.write("hi"); },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       .keptAlive = false},
      {.name = "ConnectionCannotStayOpen",
       .linkKeepsAlive = false,
       .handler = [](R& r) { r.write("hi"); },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       .keptAlive = false},
      {.name = "Http10KeptAlive",
       .minor = 0,
       .handler = [](R& r) { r.write("hi"); },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nhi"},
      {.name = "Http10Closed",
       .minor = 0,
       .requestKeepsAlive = false,
       .handler = [](R& r) { r.write("hi"); },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\nhi",
       .keptAlive = false},
      {.name = "HeadCountsWhatGetWouldSend",
       .method = "HEAD",
       .handler =
           [](R& r) {
             // For HEAD the body is counted but not sent, and the count of 5 wins over the
             // declared 7. The declared length is used only when nothing was written, as the next
             // case shows.
             r.header().set("Content-Length", "7");
             r.write("hello");
           },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\n"},
      {.name = "HeadKeepsTheDeclaredLength",
       .method = "HEAD",
       .handler = [](R& r) { r.header().set("content-length", "4\r2"); },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 4 2\r\n\r\n"},
      {.name = "HeadWithoutLength",
       .method = "HEAD",
       .handler = [](R&) {},
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
      {.name = "NoContent",
       .handler =
           [](R& r) {
             r.writeHeader(204);
             // A 204 allows no body, so these bytes vanish and no Content-Length is sent, not even
             // 0.
             r.write("dropped");
           },
       .wire = "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {.name = "NotModifiedDropsTheDeclaredLength",
       .handler =
           [](R& r) {
             // Dropped for a GET; the next case sends the same status to HEAD, where the declared
             // 10 is kept.
             r.header().set("Content-Length", "10");
             r.writeHeader(304);
           },
       .wire = "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
      {.name = "NotModifiedToHeadKeepsTheDeclaredLength",
       .method = "HEAD",
       .handler =
           [](R& r) {
             r.header().set("Content-Length", "10");
             r.writeHeader(304);
           },
       .wire = "HTTP/1.1 304 Not Modified\r\nDate: D\r\nContent-Length: 10\r\n\r\n"},
      {.name = "SwitchingProtocols",
       .handler =
           [](R& r) {
             r.header().set("Upgrade", "x");
             // Unlike 100 and 103 below, 101 is a final status: its head carries a Date, and no
             // 200 follows it.
             r.writeHeader(101);
           },
       .wire = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nDate: D\r\n\r\n"},
      {.name = "InformationalAnswersGoFirst",
       .handler =
           [](R& r) {
             // Goes out at once as a bare status line and an empty line, without Date, and leaves
             // the final status still to be chosen.
             r.writeHeader(100);
             r.header().set("Link", "</a>");
             // Left out of the 103, which has no body, and replaced in the final head by the 2
             // bytes written.
             r.header().set("Content-Length", "5");
             r.writeHeader(103);
             // The header outlives an informational answer, so without this Link would be sent
             // again with the 200.
             r.header().remove("Link");
             r.write("ok");
           },
       .wire = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
               "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\nok"},
      {.name = "InformationalAnswersAreNotSentToHttp10",
       .minor = 0,
       .handler =
           [](R& r) {
             r.header().set("Link", "</a>");
             // HTTP/1.0 has no informational answers, so nothing is sent, and the final status
             // remains 200 rather than 103.
             r.writeHeader(103);
             r.header().remove("Link");
           },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {.name = "FlushSwitchesToChunks",
       .handler =
           [](R& r) {
             r.header().set("X-F", "y");
             r.write("abc");
             // The total length is unknown at this point, so the head announces chunks, and the 3
             // bytes buffered so far become the first one.
             r.flush();
             // Must produce nothing: a chunk of size zero would end the body early.
             r.write("");
             // Chunk sizes are hexadecimal, so 17 bytes are announced as 11.
             r.write(std::string(17, 'x'));
             r.flush();
             r.write("!");
           },
       .wire = "HTTP/1.1 200 OK\r\nX-F: y\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n11\r\n" +
               std::string(17, 'x') + "\r\n1\r\n!\r\n0\r\n\r\n"},
      {.name = "FlushBeforeAnyBody",
       .handler = [](R& r) { r.flush(); },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {.name = "ChunksAndClose",
       .requestKeepsAlive = false,
       .handler =
           [](R& r) {
             r.write("abc");
             // Chunks are used even though the connection closes afterwards; the final zero chunk
             // still marks a complete body.
             r.flush();
           },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n"
               "0\r\n\r\n",
       .keptAlive = false},
      {.name = "FlushOnHttp10EndsWithTheConnection",
       .minor = 0,
       .handler =
           [](R& r) {
             r.write("abc");
             // HTTP/1.0 knows no chunks, so only the end of the connection can mark the end of the
             // body. Keep-alive is therefore given up although both request and connection allowed
             // it.
             r.flush();
             r.write("def");
           },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\n\r\nabcdef",
       .keptAlive = false},
      {.name = "FlushOfHead",
       .method = "HEAD",
       .handler =
           [](R& r) {
             r.write("abc");
             // The head goes out before the body's length is known, so it carries neither a length
             // nor chunked framing. With no body to delimit, the connection can stay open.
             r.flush();
             r.write("def");
           },
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
      {.name = "FlushOfNoContent",
       .handler =
           [](R& r) {
             r.writeHeader(204);
             // The flush must not bring in chunked framing: even the closing zero chunk would be
             // stray bytes after a 204.
             r.flush();
           },
       .wire = "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
  };
}

class ResponseBytesTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseBytesTest, AreThoseOfTheRules) {
  const ResponseCase& c = GetParam();
  bool keptAlive = false;
  EXPECT_EQ(maskDates(respond(c, std::string::npos, &keptAlive)), c.wire);
  EXPECT_EQ(keptAlive, c.keptAlive);
}

// A socket that takes a few bytes at a time leaves the rest in the buffer
// that the next part of the response is appended to.
TEST_P(ResponseBytesTest, AreTheSameWhenTheSocketTakesFewBytesAtATime) {
  const ResponseCase& c = GetParam();
  bool keptAlive = false;
  // The pieces are joined before the dates are masked, so a date split between two sends is still
  // recognised.
  EXPECT_EQ(maskDates(respond(c, 7, &keptAlive)), c.wire);
}

// Runs both parameterized tests once for each case, with the case's name as the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Responses, ResponseBytesTest, ::testing::ValuesIn(responseCases()),
                         [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// Wherever a line break stands in a value, and whatever the value's length.
TEST(ResponseFieldTest, EveryLineBreakInAValueBecomesABlank) {
  for (std::size_t length = 1; length <= 40; ++length) {
    // Covers each position of each length from 1 to 40, with both characters: 1640 responses. For
    // length 3 and position 1, "v\nv" must arrive as "v v".
    for (std::size_t at = 0; at < length; ++at) {
      for (char lineBreak : {'\r', '\n'}) {
        std::string value(length, 'v');
        value[at] = lineBreak;
        std::string sent(length, 'v');
        sent[at] = ' ';
        // The handler holds value by reference, which is sound because respond runs it within this
        // same iteration.
        ResponseCase c{.name = "value",
                       .handler = [&](ServerResponse& r) { r.header().set("X-V", value); },
                       .wire = "HTTP/1.1 200 OK\r\nX-V: " + sent + "\r\nDate: D\r\nContent-Length: 0\r\n\r\n"};
        bool keptAlive = false;
        EXPECT_EQ(maskDates(respond(c, std::string::npos, &keptAlive)), c.wire)
            << "length " << length << ", line break at " << at;
      }
    }
  }
}

// A header reused from one response to the next, as a connection reuses
// its own, and filled once before any response took it: each response
// sends what the header holds then, whether a reused field's name or value
// changed or stayed, and after fields were moved by set and remove.
TEST(ResponseFieldTest, AReusedHeaderSendsWhatItHoldsNow) {
  struct Step {
    std::function<void(Header&)> fill;
    std::string fields;  // as sent, between the status line and the date
  };
  // The steps share one header and so depend on their order: each puts names and values where the
  // previous one left others, mixing valid and invalid names and values with and without line
  // breaks.
  const std::vector<Step> steps = {
      {[](Header& h) {
         // The same two fields that filled the header before the first response, so nothing about
         // them differs from what the storage last held.
         h.add("Bad Name", "a\r\nb");
         h.add("X-B", "plain");
       },
       "X-B: plain\r\n"},
      {[](Header& h) {
         h.add("X-A", "a\r\nb");
         h.add("Bad Name", "plain");
       },
       "X-A: a  b\r\n"},
      {[](Header& h) {
         h.add("X-A", "a\nb\r");
         h.set("X-C", "1");
         h.add("X-D", "x");
         // Removing the first field moves X-C and X-D one place forward, so anything remembered
         // about a place must not be applied to the field now in it.
         h.remove("X-A");
       },
       "X-C: 1\r\nX-D: x\r\n"},
      {[](Header& h) {
         // X-C and X-D return unchanged in the places they were moved to, while X-A, removed
         // before, comes back behind them.
         h.add("X-C", "1");
         h.add("X-D", "x");
         h.add("X-A", "a\nb\r");
         h.add("X:D", "x");
       },
       "X-C: 1\r\nX-D: x\r\nX-A: a b \r\n"},
  };
  Header header;
  header.add("Bad Name", "a\r\nb");
  header.add("X-B", "plain");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Request request;
    request.method = "GET";
    request.protoMinor = 1;
    request.proto = "HTTP/1.1";
    FakeLink link(true, std::string::npos);
    std::string out;
    std::string body;
    // The response expects empty header storage, so this comes before its construction; otherwise
    // the fields of the last step would be sent again.
    header.clear();
    ServerResponse response(link, request, true, out, header, body);
    steps[i].fill(response.header());
    response.finish();
    EXPECT_EQ(maskDates(link.sent + out),
              "HTTP/1.1 200 OK\r\n" + steps[i].fields + "Date: D\r\nContent-Length: 0\r\n\r\n")
        << "response " << i;
  }
}

TEST(PlainAnswerTest, IsACompleteClosingAnswer) {
  EXPECT_EQ(maskDates(plainAnswer(400, "400 Bad Request")),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request");
  // An empty body still gets "Content-Length: 0", so the answer is complete without waiting for
  // the connection to close.
  EXPECT_EQ(maskDates(plainAnswer(505, "")),
            "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(StatusLineTest, AppendsToWhatIsThere) {
  std::string out = "before";
  appendStatusLine(out, 404);
  // The status line just appended ends in the line break that maskDates needs in front of the
  // date.
  appendDate(out);
  EXPECT_EQ(maskDates(out), "beforeHTTP/1.1 404 Not Found\r\nDate: D\r\n");
}

}  // namespace
}  // namespace vantorel::httpd
