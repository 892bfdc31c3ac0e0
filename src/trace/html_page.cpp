/*
 * Builds the whole page as one string and then writes it out. run_view_html feeds the trace's
 * lines to the summary, whose observer passes records on to the page data, so one reading fills
 * both. html_page puts the head, the sections, the data block and the script together in that
 * order. The pieces share their markup: append_page_header opens the main element that html_page
 * closes.
 */
#include "trace/html_page.hpp"

#include <memory>

#include "trace/html_assets.hpp"
#include "trace/html_data_block.hpp"
#include "trace/html_escape.hpp"
#include "trace/html_page_text.hpp"
#include "trace/html_sections.hpp"
#include "platform/os.hpp"
#include "platform/sha256.hpp"
#include "platform/trace_file.hpp"
#include "trace/trace_line_reader.hpp"

namespace kmi {

namespace {

// Made for a 32-byte digest: ten groups of three bytes give 40 digits, and the two bytes left over
// give three digits and the padding sign, 44 characters in all. The tail is fixed, so it suits
// only lengths that leave two bytes.
std::string base64(const Sha256Digest& digest) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= digest.size(); i += 3) {
    const uint32_t n = (uint32_t{digest[i]} << 16) | (uint32_t{digest[i + 1]} << 8) | digest[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(n >> shift) & 63];
  }
  // 32 bytes leave two: three digits and one '='.
  const uint32_t n = (uint32_t{digest[i]} << 16) | (uint32_t{digest[i + 1]} << 8);
  out += kDigits[(n >> 18) & 63];
  out += kDigits[(n >> 12) & 63];
  out += kDigits[(n >> 6) & 63];
  out += '=';
  return out;
}

// The single quotes belong to the Content-Security-Policy syntax for a hash source.
std::string source_hash(std::string_view source) {
  return "'sha256-" + base64(sha256(source)) + "'";
}

std::string file_name(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string html_page(std::string_view path, const ReportFigures& figures,
                      const TracePageData& data) {
  std::string out;
  out.reserve(1 << 20);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src ";
  // The browser hashes the exact text between the tags, so style and script must be placed below
  // without even an added newline; otherwise the policy blocks them.
  out += source_hash(kPageScript);
  out += "; style-src ";
  out += source_hash(kPageStyle);
  out +=
      "; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  append_html_text(out, shown_name(file_name(path)));
  out += " \u2013 MCP trace</title>\n<style>";
  out += kPageStyle;
  out += "</style></head>\n<body>\n";
  append_page_header(out, path, figures, data);
  append_page_timeline(out, data);
  append_page_latency_table(out, "Latency per method", "method", "methods", figures.methods,
                            data.method_latencies());
  append_page_latency_table(out, "Latency per tool", "tool", "tools", figures.tools,
                            data.tool_latencies());
  append_page_findings(out, figures, data);
  append_page_messages_frame(out, data);
  out +=
      "</main>\n<footer>Written by kelmarion_mcp_inspector view --html. Figures as in "
      "<code>view</code>; everything in this page is from the trace file, nothing is fetched."
      "</footer>\n<script type=\"application/json\" id=\"data\">";
  // Stands before the script, which runs as soon as the parser reaches it and needs the block to
  // be in the document by then.
  append_page_data(out, data);
  out += "</script>\n<script>";
  out += kPageScript;
  out += "</script>\n</body></html>\n";
  return out;
}

Status run_view_html(const std::string& trace_path, const std::string& out_path) {
  if (out_path == trace_path) {
    return Status::invalid_input("the page would overwrite the trace " + trace_path);
  }
  std::unique_ptr<TraceLineReader> reader;
  Status status = TraceLineReader::open(trace_path, reader);
  if (!status.ok()) return status;
  TraceSummary summary;
  TracePageData data;
  // Set before the first line is read, or the page data would miss records.
  summary.set_observer(
      [&data](const RecordFields& record, std::string_view line) { data.add(record, line); });
  // Read as `view` reads: the whole lines of each piece at once.
  const TraceLineSink sink{
      [&summary](const std::vector<std::string_view>& lines) { summary.add_lines(lines); },
      [&summary](std::string_view head) { summary.add_skipped_line(head); }};
  bool got_any = false;
  status = reader->read_available(sink, got_any);
  if (!status.ok()) return status;
  reader->finish(sink);

  // Taken after finish, which still gets the sink and so may add lines. The page is complete in
  // memory before any output starts, so a failed read leaves an existing file as it was.
  const std::string page = html_page(trace_path, summary.figures(), data);
  if (out_path == "-") return write_stdout(page);
  return replace_file(out_path, page);
}

}  // namespace kmi
