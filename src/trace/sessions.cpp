/*
 * Sorts trace records into sessions and decides which sessions a report takes. For each record,
 * session_of gives an index and tells whether its session has just begun; count and takes work
 * from that index, so session_of comes first, once per record and in file order. Its `began` must
 * reach takes, because a session can be chosen only at that moment. Sessions are only appended, so
 * an index stays valid.
 */
#include "trace/sessions.hpp"

namespace kmi {

SessionChoice SessionChoice::from_option(const std::optional<std::string>& session) {
  SessionChoice choice;
  if (!session) return choice;
  if (*session == "last") {
    choice.kind = Kind::kNewest;
    return choice;
  }
  choice.kind = Kind::kRun;
  choice.run = *session;
  return choice;
}

size_t SessionTable::session_of(const RecordFields& record, bool& began) {
  began = false;
  size_t index = 0;
  if (!record.run.empty() && record.run == last_run_) {
    index = last_index_;  // most records follow one of the same run
  } else if (!record.run.empty()) {
    const auto found = by_run_.find(record.run);
    if (found != by_run_.end()) {
      index = found->second;
    } else {
      index = sessions_.size();
      sessions_.emplace_back().run = record.run;
      by_run_.emplace(record.run, index);
      began = true;
    }
    last_run_ = record.run;
    last_index_ = index;
  } else if (record.known_kind == RecordKind::kStart || !unnamed_) {
    // An older trace: one session to each start record.
    index = sessions_.size();
    sessions_.emplace_back();
    unnamed_ = index;
    began = true;
  } else {
    index = *unnamed_;
  }
  SessionInfo& info = sessions_[index];
  // The first start record with a time fills these; a later one of the same run changes nothing.
  if (record.known_kind == RecordKind::kStart && info.started.empty()) {
    info.started = record.ts;
    info.argv = record.argv;
  }
  return index;
}

void SessionTable::count(size_t index, const RecordFields& record) {
  SessionInfo& info = sessions_[index];
  const RecordKind kind = record.known_kind;
  if (kind == RecordKind::kRequest || kind == RecordKind::kResponse ||
      kind == RecordKind::kNotification) {
    ++info.messages;
  }
  if (kind == RecordKind::kResponse && record.error) ++info.errors;
}

bool SessionFilter::takes(const SessionTable& table, size_t index, bool began, bool& switched) {
  switched = false;
  switch (choice_.kind) {
    case SessionChoice::Kind::kAll:
      return true;
    case SessionChoice::Kind::kRun:
      // An empty run never matches, so a session without a run is not chosen this way.
      if (began && !chosen_ && !choice_.run.empty() && table.sessions()[index].run == choice_.run) {
        chosen_ = index;
        switched = true;
      }
      break;
    case SessionChoice::Kind::kNewest:
      // With newest_from_ at 2, sessions 0 and 1 are passed over, 2 is chosen, and each later one
      // replaces it.
      if (began && index >= newest_from_) {
        chosen_ = index;
        switched = true;
      }
      break;
  }
  // While nothing is chosen the empty optional equals no index, so the record is not taken.
  return chosen_ == index;
}

}  // namespace kmi
