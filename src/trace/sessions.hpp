#pragma once

// The sessions of a trace: the recording runs whose records one file holds,
// told apart by the run each record names, and the choice of which of them
// a report takes. A SessionTable and a SessionFilter belong to one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trace/record_fields.hpp"

namespace kmi {

// One recording run in a trace. Several runs may append to one file, one
// after another or at once, their lines interleaved; each record names its
// run. Traces written before runs were named hold one session per file,
// and their records no run: such a session's `run` is empty, and each of
// their "start" records begins another.
struct SessionInfo {
  std::string run;
  std::string started;            // its start record's time; empty when none was read
  std::vector<std::string> argv;  // the server's command line, raw
  uint64_t messages = 0;          // requests, responses and notifications
  uint64_t errors = 0;            // responses flagged as errors
};

// Which sessions of a trace a report takes.
struct SessionChoice {
  enum class Kind {
    kAll,     // every session, together
    kRun,     // the session whose run is `run`
    kNewest,  // the session that started last; a newer one replaces it as it starts
  };
  Kind kind = Kind::kAll;
  std::string run;

  // From the --session word: "last" is the newest, anything else a run id.
  static SessionChoice from_option(const std::optional<std::string>& session);
};

// The sessions of a trace in the order they began, and which one each
// record belongs to.
class SessionTable {
 public:
  // The index of the session of a record (already known to be one), made
  // when it is the first of its session; `began` tells whether it was.
  size_t session_of(const RecordFields& record, bool& began);
  // Adds what the listing counts of a record of session `index`.
  void count(size_t index, const RecordFields& record);

  const std::vector<SessionInfo>& sessions() const { return sessions_; }

 private:
  std::vector<SessionInfo> sessions_;
  std::map<std::string, size_t, std::less<>> by_run_;
  std::optional<size_t> unnamed_;  // the current session of records without a run
  std::string last_run_;           // the run met last, and its session
  size_t last_index_ = 0;
};

// Which records a choice of sessions takes, as their sessions are met.
class SessionFilter {
 public:
  // With kNewest, sessions before the `newest_from`th are passed over even
  // when newest when they start: a reader that knows how many sessions a
  // file holds starts with its last.
  explicit SessionFilter(SessionChoice choice, size_t newest_from = 0)
      : choice_(std::move(choice)), newest_from_(newest_from) {}

  // Whether a record of session `index` of `table` is taken; `began` as
  // SessionTable::session_of gave it. `switched` tells whether the chosen
  // session changed with it (a newer one started).
  bool takes(const SessionTable& table, size_t index, bool began, bool& switched);
  // Whether the choice has found its session (always, for kAll).
  bool found() const { return choice_.kind == SessionChoice::Kind::kAll || chosen_.has_value(); }
  std::optional<size_t> chosen() const { return chosen_; }
  const SessionChoice& choice() const { return choice_; }

 private:
  SessionChoice choice_;
  size_t newest_from_ = 0;
  std::optional<size_t> chosen_;
};

}  // namespace kmi
