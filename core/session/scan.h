// Reads the records of a session log fast: the file is read in pieces of whole lines on several
// threads and the pieces are joined in file order. Readers that use only some record kinds
// keep only those, and readers that are silent about bad lines do not even parse the lines
// whose kind they can tell from the first bytes and do not use. Used by replay, the todo
// store, the tool-guard store, resume and governance.
#pragma once

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/error.h"
#include "core/session/record.h"

namespace tevra::session {

// A set of record kinds, by their index in SessionRecord.
using RecordKinds = std::bitset<kSessionRecordTags.size()>;

template <class... R>
RecordKinds record_kinds() {
  RecordKinds kinds;
  (kinds.set(SessionRecord(R{}).index()), ...);
  return kinds;
}
inline RecordKinds all_record_kinds() { return RecordKinds().set(); }

// The kinds that replay turns into messages, with `cleared`.
RecordKinds replay_record_kinds();

// The kind of the record on `line`, told without parsing it, when the line is one JSON object
// with exactly one top-level "type" member whose value is a known tag spelt without escapes.
// Whenever it answers, parsing the line gives a record of that kind or fails.
std::optional<std::size_t> session_record_sniff_kind(std::string_view line);

struct ScanOptions {
  RecordKinds keep = all_record_kinds();
  // Parse every line and collect the errors of those that do not parse (otherwise lines of a
  // kind not kept may be passed over unparsed).
  bool report_corrupt = false;
  std::uint64_t from = 0;            // a line start
  bool complete_lines_only = false;  // leave a last line without "\n" for a later read
};

struct ScannedLog {
  std::vector<SessionRecord> records;  // the kept records, in file order
  std::vector<std::string> corrupt;    // parse errors in file order (report_corrupt)
  std::size_t parsed = 0;              // lines read into a record, kept or not
  std::uint64_t end = 0;               // offset after the last line taken
  // A failed open or read. The records read before the failure are kept.
  std::optional<SessionError> failure;
};

// Lines that are not UTF-8 are passed over silently, as every reader of the log does.
ScannedLog scan_session_log(const std::filesystem::path& path, const ScanOptions& options);

// The snapshot text of the last governance_snapshot after the last cleared record, read from the
// end of the log; nullopt when there is none or the log cannot be read.
std::optional<std::string> session_load_governance_snapshot(const std::filesystem::path& path);

}  // namespace tevra::session
