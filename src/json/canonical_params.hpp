#pragma once

// Internal to src/json: whether a line's params text can be copied as the
// compact writer's text, without writing it anew. Pure; any thread.

#include <optional>
#include <string_view>

namespace kmi {

// JSON's white space: space, tab, line feed, carriage return.
bool is_json_space(char c);

// The source text of the top-level "params" value of `line` when it is
// already exactly what the compact writer would write for it, so that it can
// be copied instead of written anew; nullopt when that is not certain.
// `line` must be a JSON object the parser accepted. Certain means: no
// backslash anywhere in the line (so every quote opens or closes a string,
// and no string holds an escape the writer would spell differently), no
// white space between the value's tokens, and no number but a non-negative
// integer short enough to stay one (a sign, a fraction, an exponent or a
// big integer may be written in another form).
std::optional<std::string_view> canonical_params_text(std::string_view line);

}  // namespace kmi
