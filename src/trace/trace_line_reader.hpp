#pragma once

// Reads a trace's lines in order, a piece at a time, from a file that may
// still be growing: what `view` reads its records with.
//
// Memory is bounded whatever the file holds. A line longer than
// kMaxTraceLine is not held whole: its first kMaxTraceLine bytes are kept
// until they are known to be too many, then dropped with the rest of the
// line as it is read, and the line is handed over as skipped, with its
// first bytes so that the caller can tell whose record it was.
//
// A follower calls check_rewound() between reads: a file cut back (a new
// session truncating it, a user emptying it) or replaced at its path (log
// rotation, an editor's save) is opened anew and read from its beginning,
// rather than read on from an offset that now falls in the middle of other
// lines.
//
// A TraceLineReader belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace_file.hpp"
#include "base/status.hpp"

namespace kmi {

// The longest record line that is read; longer ones are skipped and counted.
inline constexpr size_t kMaxTraceLine = size_t{16} << 20;
// How much of a skipped line is handed over.
inline constexpr size_t kSkippedLineHead = 256;

struct TraceLineSink {
  // The whole lines of one piece of the file, in order, without line feeds.
  // The views last for the call only.
  std::function<void(const std::vector<std::string_view>&)> lines;
  // A line longer than kMaxTraceLine, by its first kSkippedLineHead bytes.
  std::function<void(std::string_view head)> skipped;
};

class TraceLineReader {
 public:
  // Opens `path` for reading from its beginning. Fails with
  // "<path>: <system's description>".
  static Status open(const std::string& path, std::unique_ptr<TraceLineReader>& out);

  // Reads what the file holds now, handing each piece's whole lines to
  // `sink` as they come. A last line without its line feed waits for the
  // rest. `got_any` tells whether anything new was read.
  Status read_available(const TraceLineSink& sink, bool& got_any);

  // At the file's end, for a file that is complete: hands over its last
  // line if it had no line feed (or counts it as skipped if it was too
  // long) and forgets it.
  void finish(const TraceLineSink& sink);

  // Whether the file was cut back below what has been read, or changed
  // where it was read last (cut and grown again), or replaced at its path;
  // if so it is opened anew, to be read from its beginning, and `rewound`
  // is true. A file that cannot be opened anew is read on as it was.
  Status check_rewound(bool& rewound);

 private:
  TraceLineReader(std::string path, std::unique_ptr<TraceInput> input);
  void start_over(std::unique_ptr<TraceInput> input);

  std::string path_;
  std::unique_ptr<TraceInput> input_;
  std::string partial_;        // the start of a line whose line feed has not come
  bool skipping_ = false;      // in a line that was too long, until its line feed
  std::string skipped_head_;   // the first bytes of that line
  uint64_t offset_ = 0;        // bytes read from the file
  // The start of the last whole line read, and where it was: still there
  // while the file is the one that was read.
  uint64_t fingerprint_offset_ = 0;
  std::string fingerprint_;
  std::vector<std::string_view> lines_;
};

}  // namespace kmi
