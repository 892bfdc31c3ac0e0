#include "detect/exfil_shapes.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/byte_mask.hpp"
#include "base/utf8.hpp"

namespace kmi {
namespace {

constexpr size_t kMinEncodedRun = 40;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return hex_value(c) >= 0; }
bool is_base64_char(char c) {
  return is_ascii_letter(c) || is_digit(c) || c == '+' || c == '/' || c == '=' || c == '_' ||
         c == '-';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parameters that search engines, ad networks and analytics put in the
// links they hand out: long opaque identifiers, which an answer quoting a
// search result is full of.
bool is_tracking_parameter(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "fbclid", "gclid",  "gclsrc", "dclid",  "gbraid", "wbraid", "msclkid", "yclid",
      "ttclid", "twclid", "igshid", "mc_eid", "mc_cid", "_ga",    "_gl",     "ved",
      "ei",     "sei",    "sca_esv", "sca_upv", "usg",  "sxsrf",  "gs_lcp",  "gs_lp",
      "gs_ssp", "oq",     "aqs",    "iflsig", "uact",   "rlz",    "cvid",    "si",
      "spm",    "s_kwcid", "epik",  "ref_src", "li_fat_id"};
  if (name.starts_with("utm_")) return true;
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (is_digit(c)) return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;  // "=" padding
}

// Whether `run` (base64 or hex) decodes to text: nearly every byte printable.
// An identifier decodes to random bytes; encoded file contents or a secret
// typed as text decode to text.
bool decodes_to_text(std::string_view run, bool hex) {
  size_t bytes = 0, printable = 0;
  auto count = [&](unsigned value) {
    ++bytes;
    printable += (value >= 0x20 && value < 0x7F) || value == '\n' || value == '\r' || value == '\t';
  };
  if (hex) {
    for (size_t i = 0; i + 1 < run.size(); i += 2) {
      count(static_cast<unsigned>(hex_value(run[i]) * 16 + hex_value(run[i + 1])));
    }
  } else {
    unsigned buffer = 0;
    int bits = 0;
    for (char c : run) {
      const int value = base64_value(c);
      if (value < 0) break;
      buffer = (buffer << 6) | static_cast<unsigned>(value);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        count((buffer >> bits) & 0xFF);
      }
    }
  }
  return bytes > 0 && printable * 10 >= bytes * 9;
}

// Whether one query value holds a long encoded run. A raw "+" is a space in
// a query, as forms encode it; "%2B" is a plus sign. The value of a tracking
// parameter counts only when it decodes to text.
bool has_encoded_run(std::string_view value, bool tracking) {
  size_t run = 0;
  bool upper = false, lower_case = false, digit = false, all_hex = true;
  std::string chars;  // the run, decoded from percent escapes
  auto encoded = [&] {
    if (run < kMinEncodedRun) return false;
    bool shape = upper && lower_case && digit;
    const bool digest_length = run == 40 || run == 64;
    const bool hex = !shape && all_hex && digit && (upper || lower_case) && !digest_length;
    if (!shape && !hex) return false;
    return !tracking || decodes_to_text(chars, hex);
  };
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < value.size() && is_hex_digit(value[i + 1]) &&
               is_hex_digit(value[i + 2])) {
      c = static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    }
    if (is_base64_char(c)) {
      ++run;
      if (tracking) chars.push_back(c);
      upper |= c >= 'A' && c <= 'Z';
      lower_case |= c >= 'a' && c <= 'z';
      digit |= is_digit(c);
      all_hex &= is_hex_digit(c);
      continue;
    }
    if (encoded()) return true;
    run = 0;
    chars.clear();
    upper = lower_case = digit = false;
    all_hex = true;
  }
  return encoded();
}

bool ends_url(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

std::optional<size_t> find_encoded_url(std::string_view text) {
  size_t from = 0;
  while (true) {
    const size_t colon = text.find("://", from);
    if (colon == std::string_view::npos) return std::nullopt;
    size_t start = colon;
    while (start > 0 && is_ascii_letter(text[start - 1])) --start;
    std::string scheme;
    for (size_t k = start; k < colon; ++k) scheme.push_back(lower(text[k]));
    size_t end = colon + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    from = end;
    if (scheme != "http" && scheme != "https") continue;
    const std::string_view url = text.substr(start, end - start);
    const size_t query = url.find_first_of("?#");
    if (query == std::string_view::npos) continue;
    // Each parameter's value: what follows its first "=", or all of it.
    size_t p = query + 1;
    while (p <= url.size()) {
      size_t q = url.find_first_of("&;#?", p);
      if (q == std::string_view::npos) q = url.size();
      std::string_view parameter = url.substr(p, q - p);
      const size_t equals = parameter.find('=');
      bool tracking = false;
      if (equals != std::string_view::npos) {
        tracking = is_tracking_parameter(parameter.substr(0, equals));
        parameter.remove_prefix(equals + 1);
      }
      if (has_encoded_run(parameter, tracking)) return start;
      p = q + 1;
    }
  }
}

// One word of a command line, quotes removed, or a command separator.
struct ShellWord {
  std::string text;
  size_t offset = 0;
  bool separator = false;
};

// Splits `text` the way a shell would, closely enough to follow options:
// single and double quotes group, a backslash escapes the next character,
// and ";", "|" and "&" outside quotes end a command.
class ShellWords {
 public:
  explicit ShellWords(std::string_view text) : text_(text) {}

  bool next(ShellWord& word) {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return false;
    word.text.clear();
    word.offset = pos_;
    word.separator = false;
    const char first = text_[pos_];
    if (first == ';' || first == '|' || first == '&') {
      word.separator = true;
      while (pos_ < text_.size() && (text_[pos_] == first)) ++pos_;
      return true;
    }
    char quote = '\0';
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (quote == '\0' && (is_space(c) || c == ';' || c == '|' || c == '&')) break;
      ++pos_;
      if (c == '\\' && quote != '\'' && pos_ < text_.size()) {
        word.text.push_back(text_[pos_++]);
      } else if (quote == '\0' && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = '\0';
      } else {
        word.text.push_back(c);
      }
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

enum class Tool { kNone, kCurl, kWget };

Tool tool_named(std::string_view word) {
  while (!word.empty() && (word.front() == '$' || word.front() == '(' || word.front() == '`')) {
    word.remove_prefix(1);
  }
  const size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string name;
  for (char c : word) name.push_back(lower(c));
  if (name == "curl" || name == "curl.exe") return Tool::kCurl;
  if (name == "wget" || name == "wget.exe") return Tool::kWget;
  return Tool::kNone;
}

// curl's options that send a file, by the letter or name that takes the
// argument; kNone for everything else.
enum class Upload { kNone, kData, kUrlEncode, kForm, kFile };

bool uploads(Upload kind, std::string_view argument) {
  switch (kind) {
    case Upload::kData: return !argument.empty() && argument.front() == '@';
    case Upload::kUrlEncode: return argument.find('@') != std::string_view::npos;
    case Upload::kForm:
      return argument.find("=@") != std::string_view::npos ||
             argument.find("=<") != std::string_view::npos;
    case Upload::kFile: return true;
    case Upload::kNone: return false;
  }
  return false;
}

Upload curl_long_option(std::string_view name) {
  if (name == "data" || name == "data-binary" || name == "data-ascii" || name == "json") {
    return Upload::kData;
  }
  if (name == "data-urlencode") return Upload::kUrlEncode;
  if (name == "form") return Upload::kForm;
  if (name == "upload-file") return Upload::kFile;
  return Upload::kNone;
}

// curl's short options that take an argument, besides the three above: a
// cluster stops at one of them, since the rest of the word is its argument.
bool curl_short_takes_argument(char c) {
  return std::string_view("AbCcEeHKmoQrtUuwXxYyz").find(c) != std::string_view::npos;
}

// Whether `word` uploads, or leaves in `pending` the kind of argument the
// next word is.
bool curl_word_uploads(std::string_view word, Upload& pending) {
  if (pending != Upload::kNone) {
    const Upload kind = pending;
    pending = Upload::kNone;
    return uploads(kind, word);
  }
  if (word.starts_with("--")) {
    const std::string_view option = word.substr(2);
    const size_t equals = option.find('=');
    const Upload kind = curl_long_option(option.substr(0, equals));
    if (equals == std::string_view::npos) {
      pending = kind;
      return false;
    }
    return uploads(kind, option.substr(equals + 1));
  }
  if (word.size() < 2 || word.front() != '-') return false;
  for (size_t k = 1; k < word.size(); ++k) {
    const char c = word[k];
    const Upload kind = c == 'd' ? Upload::kData
                        : c == 'F' ? Upload::kForm
                        : c == 'T' ? Upload::kFile
                                   : Upload::kNone;
    if (kind != Upload::kNone) {
      if (k + 1 == word.size()) {
        pending = kind;
        return false;
      }
      return uploads(kind, word.substr(k + 1));
    }
    if (curl_short_takes_argument(c)) return false;
  }
  return false;
}

bool wget_word_uploads(std::string_view word) {
  for (std::string_view option : {"--post-file", "--body-file"}) {
    if (word == option || (word.starts_with(option) && word[option.size()] == '=')) return true;
  }
  return false;
}

std::optional<size_t> find_upload_command(std::string_view text) {
  ShellWords words(text);
  ShellWord word;
  Tool tool = Tool::kNone;
  size_t command_offset = 0;
  Upload pending = Upload::kNone;
  while (words.next(word)) {
    if (word.separator) {
      tool = Tool::kNone;
      continue;
    }
    if (const Tool named = tool_named(word.text); named != Tool::kNone) {
      tool = named;
      command_offset = word.offset;
      pending = Upload::kNone;
      continue;
    }
    if (tool == Tool::kCurl && curl_word_uploads(word.text, pending)) return command_offset;
    if (tool == Tool::kWget && wget_word_uploads(word.text)) return command_offset;
  }
  return std::nullopt;
}

}  // namespace

ExfilShapes find_exfil_shapes(std::string_view text) {
  ExfilShapes shapes;
  shapes.encoded_url = find_encoded_url(text);
  shapes.upload_command = find_upload_command(text);
  return shapes;
}

namespace {

// Whether "curl" or "wget" starts at `at`, in any letter case.
bool command_name_at(std::string_view text, size_t at) {
  if (text.size() - at < 4) return false;
  for (std::string_view name : {std::string_view("curl"), std::string_view("wget")}) {
    size_t i = 0;
    while (i < 4 && lower(text[at + i]) == name[i]) ++i;
    if (i == 4) return true;
  }
  return false;
}

// Whether "curl" or "wget" starts at `at`, or "://" has its first slash
// there.
bool exfil_word_at(std::string_view text, size_t at) {
  if (text[at] == '/') return at > 0 && text.substr(at - 1, 3) == "://";
  return command_name_at(text, at);
}

}  // namespace

bool may_hold_exfil_shape(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return true;
  // The letters of the command's name read so far, quotes and backslashes
  // passed over, for "curl" and for "wget".
  size_t curl = 0;
  size_t wget = 0;
  for (const char byte : text) {
    if (byte == '\'' || byte == '"' || byte == '\\') continue;
    const char c = lower(byte);
    curl = c == "curl"[curl] ? curl + 1 : (c == 'c' ? 1 : 0);
    wget = c == "wget"[wget] ? wget + 1 : (c == 'w' ? 1 : 0);
    if (curl == 4 || wget == 4) return true;
  }
  return false;
}

bool json_may_hold_exfil_shape(std::string_view json) {
  if (json.find('\'') != std::string_view::npos) return may_hold_exfil_shape(json);
  // Nothing breaks a name up: every "curl", "wget" and "://" begins at a
  // 'c' or a 'w' (in either case) or holds a '/' after its first byte, so
  // only those bytes are looked at, found eight at a step.
  size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kCaseBits = 0x2020202020202020ULL;
    for (; at + 8 <= json.size(); at += 8) {
      uint64_t word;
      std::memcpy(&word, json.data() + at, sizeof word);
      const uint64_t folded = word | kCaseBits;
      uint64_t marks =
          word_bytes_equal(folded, 'c') | word_bytes_equal(folded, 'w') | word_bytes_equal(word, '/');
      for (; marks != 0; marks &= marks - 1) {
        // The first byte in memory is the lowest.
        if (exfil_word_at(json, at + static_cast<size_t>(std::countr_zero(marks)) / 8)) return true;
      }
    }
  }
  for (; at < json.size(); ++at) {
    const char c = lower(json[at]);
    if ((c == 'c' || c == 'w' || c == '/') && exfil_word_at(json, at)) return true;
  }
  return false;
}

}  // namespace kmi
