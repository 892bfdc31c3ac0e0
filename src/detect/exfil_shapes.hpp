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

// False only when find_exfil_shapes finds nothing in any part of `text`,
// nor in parts of it joined by spaces: every URL it looks at holds "://",
// and every command "curl" or "wget" in some letter case, with at most
// quotes and backslashes between the letters (which a shell takes out of a
// word, keeping the spaces a join puts between parts). A quick test before
// the strings of a message are scanned one by one. One pass over the bytes.
bool may_hold_exfil_shape(std::string_view text);

// What json_may_hold_exfil_shape looks for, in any letter case, in a text
// without single quotes.
inline constexpr std::string_view kUploadWords[] = {"curl", "wget", "://"};

// may_hold_exfil_shape for the keys and strings of `json`, one JSON text
// that holds no backslash: its strings are then parts of it as they stand,
// and a double quote in it only opens or closes one, beside a byte that no
// name runs across. Faster where the text holds no single quote either.
bool json_may_hold_exfil_shape(std::string_view json);

}  // namespace kmi
