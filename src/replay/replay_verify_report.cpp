/*
 * Formats each verdict as it comes and writes it to standard output straight away. The calls must
 * come as begin(), then add() for each entry, then end(): with --json, begin() leaves the
 * "requests" array open, add() puts elements into it and end() closes it and the document. The
 * counts kept per verdict supply the totals and decide whether the run passed.
 */
#include "replay/replay_verify_report.hpp"

#include "platform/os.hpp"
#include "replay/replay_session.hpp"
#include "base/utf8.hpp"
#include "trace/view.hpp"

namespace kmi {
namespace {

// Both limits leave out the "…", which adds three bytes to a cut value.
constexpr size_t kShownValueBytes = 80;
constexpr size_t kJsonValueBytes = 1000;

// `text` cut to at most `limit` bytes at a UTF-8 boundary, "…" added when cut.
std::string cut(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out; while it is a continuation byte (10xxxxxx), the cut
  // moves back so that no character is split. With a limit of 80 and a three-byte character at
  // bytes 79 to 81, 79 bytes are kept.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

// Members that have nothing to say are left out: no "seq" for an answer to no request, no
// "differences" when none were counted.
JsonValue entry_json(const VerifyEntry& entry) {
  JsonValue out = {{"verdict", std::string(verdict_name(entry.verdict))}, {"request", entry.label}};
  if (entry.seq != 0) out["seq"] = entry.seq;
  if (!entry.note.empty()) out["note"] = entry.note;
  if (entry.difference_count > 0) {
    out["difference_count"] = entry.difference_count;
    JsonValue list = JsonValue::array();
    for (const ValueDifference& d : entry.differences) {
      JsonValue item = {{"pointer", d.pointer}};
      // Values are written as strings, since a cut one may no longer be JSON; null means that this
      // side has no value at the pointer.
      item["recorded"] = d.recorded ? JsonValue(cut(*d.recorded, kJsonValueBytes)) : JsonValue();
      item["live"] = d.live ? JsonValue(cut(*d.live, kJsonValueBytes)) : JsonValue();
      list.push_back(std::move(item));
    }
    out["differences"] = std::move(list);
  }
  return out;
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSame: return "same";
    case Verdict::kChanged: return "changed";
    case Verdict::kErrorShapeChanged: return "error shape changed";
    case Verdict::kMissing: return "missing";
    case Verdict::kExtra: return "extra";
  }
  // Reached only by a value outside the enum.
  return "same";
}

std::string shown_value(const std::string& text, size_t limit) {
  // Cut after being made safe, so the limit holds for the bytes really shown.
  return cut(terminal_safe(text), limit);
}

// The command is kept by reference and must outlive the report; the run is copied.
VerifyReport::VerifyReport(const ReplayCommand& command, const TraceRun& run)
    : command_(command), run_(run) {}

// Extras count too, so the sum can exceed the number of requests in the trace.
uint64_t VerifyReport::total() const {
  uint64_t sum = 0;
  for (uint64_t n : counts_) sum += n;
  return sum;
}

void VerifyReport::write(const std::string& text) { (void)write_stdout(text); }

void VerifyReport::begin() {
  if (command_.json) {
    // The head is put together by hand because the document stays open across calls; each value
    // still goes through append_compact to be escaped.
    std::string out = R"({"trace":)";
    append_compact(out, JsonValue(command_.trace));
    out += R"(,"session":)";
    append_compact(out, JsonValue(run_.id));
    out += R"(,"transport":)";
    append_compact(out, JsonValue(run_.transport));
    JsonValue server = JsonValue::array({command_.cmd});
    for (const std::string& arg : command_.args) server.push_back(arg);
    out += R"(,"server":)";
    append_compact(out, server);
    out += R"(,"requests":[)";
    write(out);
    return;
  }
  std::string out = "─── 🔁 REPLAY VERIFY: " + terminal_safe(command_.trace) + ", session " +
                    terminal_safe(run_.id);
  if (run_.transport != "stdio") out += " (recorded over " + terminal_safe(run_.transport) + ")";
  out += ", against " + describe_command(command_.cmd, command_.args) + " ───\n";
  write(out);
}

void VerifyReport::add(const VerifyEntry& entry) {
  // The verdict's number is the index here, in the keys of end() and in all_same(), which takes
  // slot 0 for kSame. A new verdict must extend the array, the keys and the loops over five.
  ++counts_[static_cast<int>(entry.verdict)];
  if (command_.json) {
    // The comma goes before each element but the first, as no call knows whether another will
    // follow.
    std::string out = first_entry_ ? "" : ",";
    first_entry_ = false;
    append_compact(out, entry_json(entry));
    write(out);
    return;
  }
  std::string verdict(verdict_name(entry.verdict));
  // The longest name, "error shape changed", has 19 bytes, so two spaces remain before the next
  // column; a name over 21 bytes would be cut.
  verdict.resize(21, ' ');
  std::string out = "  " + verdict;
  if (entry.seq != 0) out += "#" + std::to_string(entry.seq) + " ";
  out += terminal_safe(entry.label);
  if (entry.difference_count > 0) {
    // This number can be larger than the list below it, which holds only the first few
    // differences.
    out += "  (" + std::to_string(entry.difference_count) +
           (entry.difference_count == 1 ? " difference)" : " differences)");
  }
  if (!entry.note.empty()) out += "  (" + entry.note + ")";
  out += '\n';
  for (const ValueDifference& d : entry.differences) {
    out += "      " + terminal_safe(d.pointer) + ": " +
           (d.recorded ? shown_value(*d.recorded, kShownValueBytes) : std::string("(none)")) + " → " +
           (d.live ? shown_value(*d.live, kShownValueBytes) : std::string("(none)")) + "\n";
  }
  write(out);
}

void VerifyReport::end(const VerifyServerFacts& facts) {
  // In the order of Verdict, since the loop pairs them with counts_ by index.
  const char* keys[5] = {"same", "changed", "error_shape_changed", "missing", "extra"};
  if (command_.json) {
    JsonValue totals = {{"requests", total()}};
    for (int i = 0; i < 5; ++i) totals[keys[i]] = counts_[i];
    // `asked` includes the unanswered requests, hence the subtraction: 5 asked and 2 unanswered
    // give 3 answered from the trace.
    JsonValue server = {{"exit", facts.exit},
                        {"ended_early", facts.ended_early},
                        {"requests_answered_from_trace", facts.asked - facts.asked_unanswered},
                        {"requests_unanswered", facts.asked_unanswered},
                        {"invalid_lines", facts.invalid}};
    // Closes the array that begin() opened.
    std::string out = R"(],"totals":)";
    append_compact(out, totals);
    out += R"(,"server_facts":)";
    append_compact(out, server);
    out += R"(,"skipped":)";
    append_compact(out, JsonValue(facts.skipped));
    out += R"(,"passed":)";
    out += all_same() ? "true" : "false";
    out += "}\n";
    write(out);
    return;
  }
  std::string out = "─── RESULT ───\n  Requests: " + std::to_string(total());
  for (int i = 0; i < 5; ++i) out += "  |  " + std::string(verdict_name(static_cast<Verdict>(i))) + ": " + std::to_string(counts_[i]);
  out += "\n  Server: " + facts.exit;
  if (facts.ended_early) out += " before the trace's end";
  out += "; " + std::to_string(facts.asked - facts.asked_unanswered) + " of its " +
         std::to_string(facts.asked) + " requests answered from the trace";
  if (facts.invalid > 0) out += "; " + std::to_string(facts.invalid) + " lines that were no message";
  out += "\n";
  if (!facts.skipped.empty()) out += "  Trace: " + facts.skipped + "\n";
  write(out);
}

}  // namespace kmi
