#pragma once

// The shapes of data leaving through a tool call's arguments, as an agent
// that was talked into it would write them:
//
//  - a URL (http or https) whose query or fragment carries a long encoded
//    value: after percent-decoding, a run of at least 40 characters of the
//    base64 or base64url alphabet holding capitals, small letters and digits
//    (base64), or of hexadecimal digits holding letters and digits (hex). A
//    raw "+" counts as the space it means in a query, so a long search
//    phrase is not a run. A hex run of exactly 40 or 64 digits is left
//    alone: that is a commit id or a SHA-256 digest, everyday content of
//    URLs. The parameters that search engines and ad networks add to the
//    links they hand out (fbclid, gclid, utm_*, Google's ved, ei, sca_esv,
//    gs_lcp, ...) hold long opaque identifiers: their runs count only when
//    they decode to text (at least 90% printable bytes), as encoded file
//    contents and typed secrets do.
//  - a curl or wget command that uploads a file or standard input: curl's
//    -d/--data/--data-binary/--data-ascii/--json with an "@" argument,
//    --data-urlencode with "@" in its argument, -F/--form with "=@" or "=<",
//    -T/--upload-file with any argument; wget's --post-file and --body-file.
//    Short options may be clustered ("-sd @f") or joined ("-d@f",
//    "--data=@f"); the command may be a path ("/usr/bin/curl") or end in
//    ".exe". A command runs from its name to the next ";", "|" or "&".
//
// Pure functions; callable from any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kmi {

struct ExfilShapes {
  std::optional<size_t> encoded_url;     // byte offset of the URL
  std::optional<size_t> upload_command;  // byte offset of the command's name
};

// The first of each shape in `text`, one argument value (or the words of an
// argument list joined by spaces). Linear in the size of `text`.
ExfilShapes find_exfil_shapes(std::string_view text);

}  // namespace kmi
