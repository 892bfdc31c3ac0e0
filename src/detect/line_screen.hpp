#pragma once

// One pass over a received line that tells which of the record's three
// scans could find anything in it: the secret test before redaction
// (may_need_redaction), the detection rules' upload-shape test
// (json_may_hold_exfil_shape) and the threat signatures (scan_threats).
// Each of them looks for a few fixed words; the screen looks for all of
// them at once, so that the common line, which holds none, is passed over
// once instead of three times. A flag set says only that the full test must
// run; a flag clear says exactly what the full test would. A line that may
// hold a secret has all three set: it is read whole for redaction anyway.
//
// Pure and stateless: callable from any thread.

#include <string_view>

namespace kmi {

struct LineScreen {
  // False only when may_need_redaction(line) is false.
  bool secrets = true;
  // False only when the line holds no backslash and
  // json_may_hold_exfil_shape(line) is false.
  bool uploads = true;
  // False only when scan_threats(line) raises no alert.
  bool threats = true;
};

LineScreen screen_line(std::string_view line);

}  // namespace kmi
