// The forwarding proxy's request reader over any bytes, fed in two pieces
// split where the first byte says: what the proxy passes upstream, read back
// with a fresh reader, holds the same messages as what was sent (method,
// target, the fields in order, the body bytes), hop-by-hop fields and the
// fields the proxy sets itself aside. A head over the limit or a malformed
// message ends both readings at the same message.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_codec.hpp"
#include "http/http_forward_rules.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Message {
  std::string method;
  std::string target;
  std::vector<kmi::HttpField> fields;
  std::string body;
  bool ended = false;
};

// Collects the messages that `events` describe into `messages`.
void collect(const std::vector<kmi::HttpEvent>& events, std::vector<Message>& messages) {
  for (const kmi::HttpEvent& event : events) {
    if (event.kind == kmi::HttpEventKind::kHead) {
      Message message;
      message.method = event.head.method;
      message.target = event.head.target;
      message.fields = event.head.fields;
      messages.push_back(std::move(message));
    } else if (event.kind == kmi::HttpEventKind::kBody) {
      check(!messages.empty());
      messages.back().body += event.body;
    } else {
      check(!messages.empty());
      messages.back().ended = true;
    }
  }
}

// The fields that pass unchanged: neither hop-by-hop nor set by the proxy.
std::vector<kmi::HttpField> passing(const std::vector<kmi::HttpField>& fields) {
  kmi::HttpHead head;
  head.fields = fields;
  std::vector<kmi::HttpField> out;
  for (const kmi::HttpField& field : fields) {
    if (kmi::is_hop_by_hop(field.name, head)) continue;
    if (kmi::equal_ignoring_case(field.name, "host") || kmi::equal_ignoring_case(field.name, "accept-encoding"))
      continue;
    out.push_back(field);
  }
  return out;
}

// The fields of a forwarded head less the ones the proxy adds.
std::vector<kmi::HttpField> without_added(const std::vector<kmi::HttpField>& fields) {
  std::vector<kmi::HttpField> out;
  for (const kmi::HttpField& field : fields) {
    bool added = false;
    for (std::string_view name : {"host", "accept-encoding", "transfer-encoding", "connection"})
      if (kmi::equal_ignoring_case(field.name, name)) added = true;
    if (!added) out.push_back(field);
  }
  return out;
}

bool same_fields(const std::vector<kmi::HttpField>& a, const std::vector<kmi::HttpField>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);

  // What the proxy reads and what it forwards, as the forwarder does it.
  kmi::HttpReader reader(kmi::HttpReader::Kind::kRequest, 16 * 1024);
  kmi::ForwardSettings settings;
  settings.authority = "upstream.test:8443";
  std::vector<Message> sent;
  std::string forwarded;
  bool chunked = false;
  for (const std::string_view piece : {input.substr(0, split), input.substr(split)}) {
    std::vector<kmi::HttpEvent> events;
    const kmi::HttpReadError error = reader.feed(piece, events);
    for (const kmi::HttpEvent& event : events) {
      if (event.kind == kmi::HttpEventKind::kHead) {
        forwarded += kmi::request_head_text(kmi::upstream_request_head(event.head, settings));
        chunked = event.head.chunked;
      } else if (event.kind == kmi::HttpEventKind::kBody) {
        if (chunked) {
          kmi::append_chunk(forwarded, event.body);
        } else {
          forwarded += event.body;
        }
      } else if (chunked) {
        forwarded += kmi::kLastChunk;
      }
    }
    collect(events, sent);
    if (error != kmi::HttpReadError::kNone) break;
  }

  // The upstream's reading of what was forwarded.
  kmi::HttpReader upstream(kmi::HttpReader::Kind::kRequest, 1 << 30);
  std::vector<kmi::HttpEvent> events;
  check(upstream.feed(forwarded, events) == kmi::HttpReadError::kNone);
  std::vector<Message> received;
  collect(events, received);

  check(received.size() == sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    check(received[i].method == sent[i].method);
    check(received[i].target == sent[i].target);
    check(same_fields(without_added(received[i].fields), passing(sent[i].fields)));
    check(received[i].body == sent[i].body);
    check(received[i].ended == sent[i].ended);
  }
  return 0;
}
