// The parser's side of reading a head: the facts it notes about each field
// as the parser reads it, and a head parsed from what a buffer holds.
#include "internal/httpd/request_parser.hpp"

#include <array>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "internal/httpd/request_head.hpp"

namespace vantorel::httpd {

namespace http = boost::beast::http;

namespace {

// The control characters a field may not hold: all but the tab.
constexpr std::array<bool, 256> controlCharacters = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = c != '\t';
  table[0x7f] = true;
  return table;
}();

bool hasControlCharacter(std::string_view value) {
  for (char c : value) {
    if (controlCharacters[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

}  // namespace

void RequestParser::on_field_impl(http::field known, string_view name, string_view value, error_code&) {
  if (headerDone_) return;  // fields of a chunked body's trailer are not kept
  // The parser takes only a token for a name, so a control character can
  // only be in the value.
  if (hasControlCharacter(value)) facts_.controlCharacter = true;
  if (known == http::field::host) {
    if (facts_.hosts++ == 0) copyInto(request_.host, value);
  }
  if (known == http::field::content_length) {
    ++facts_.lengths;
    if (value.find(',') != string_view::npos) facts_.listedLength = true;
  }
  if (known == http::field::transfer_encoding) {
    if (facts_.encodingFields++ > 0) facts_.encodings += ',';
    facts_.encodings.append(value.data(), value.size());
  }
  if (known == http::field::connection && facts_.connectionFields++ == 0) copyInto(facts_.connection, value);
  if (known == http::field::expect && facts_.expectFields++ == 0) copyInto(facts_.expect, value);
  request_.header.add(name, value);
}

void parseBufferedHead(boost::beast::flat_buffer& buffer, RequestParser& parser, HeadProgress& head) {
  using End = HeadProgress::End;
  char* data = static_cast<char*>(buffer.data().data());
  if (!head.started) {
    bool more = false;
    buffer.consume(emptyLinesBefore(std::string_view(data, buffer.size()), more));
    if (more) return;
    head.started = true;
    data = static_cast<char*>(buffer.data().data());
  }
  if (!head.lineChecked) {
    std::string_view buffered(data, buffer.size());
    std::size_t minorAt = 0;
    LineVersion version = checkLineVersion(buffered, head.lineScanned, minorAt);
    head.lineScanned = buffered.size();
    if (version == LineVersion::Unsupported) {
      head.end = End::VersionNotSupported;
      return;
    }
    if (version == LineVersion::Later1x) {
      head.laterMinor = data[minorAt];
      data[minorAt] = '1';
    }
    head.lineChecked = version != LineVersion::Incomplete;
  }
  boost::system::error_code error;
  std::size_t used = parser.put(buffer.data(), error);
  buffer.consume(used);
  head.bytes += used;
  if (error == http::error::need_more) error = {};
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    head.end = End::TooLarge;
  } else if (error) {
    head.end = End::Malformed;
  } else if (parser.is_header_done()) {
    // The parser counts only what it has not parsed yet against its limit;
    // the whole head is held to it here.
    head.end = head.bytes > headLimit ? End::TooLarge : End::Done;
  }
}

}  // namespace vantorel::httpd
