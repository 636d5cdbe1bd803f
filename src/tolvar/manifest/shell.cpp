#include "tolvar/manifest/shell.hpp"

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"

namespace tolvar::manifest {

namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_plain(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (is_name_char(c)) continue;
    switch (c) {
      case '@':
      case '%':
      case '+':
      case '=':
      case ':':
      case ',':
      case '.':
      case '/':
      case '-':
        continue;
      default:
        return false;
    }
  }
  return true;
}

void refuse_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw ValueError("shell text cannot hold a NUL character: " +
                     pytext::str_repr(text));
}

// Length of the NAME at text[at]; 0 when none starts there.
std::size_t name_length(std::string_view text, std::size_t at) {
  if (at >= text.size() || !is_name_start(text[at])) return 0;
  std::size_t end = at + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return end - at;
}

// Length of $NAME or ${NAME} at text[at] (a "$"); 0 for anything else.
std::size_t plain_reference(std::string_view text, std::size_t at) {
  if (std::size_t n = name_length(text, at + 1)) return n + 1;
  if (at + 1 >= text.size() || text[at + 1] != '{') return 0;
  std::size_t n = name_length(text, at + 2);
  std::size_t close = at + 2 + n;
  if (n == 0 || close >= text.size() || text[close] != '}') return 0;
  return close + 1 - at;
}

// Writes the reference at text[at] (a "$") and returns its length, or
// returns 0 and writes nothing. Beside the plain references, the word of
// ${NAME:-word}, ${NAME-word}, ${NAME:+word} and ${NAME+word} may hold
// literal text and plain references, nothing else: bash expands that word
// as code would run ($(...), `...`), and a single quote changes where
// bash takes the "}" to be. ${X@P}, ${!X}, ${X:=y}, ${X:0:2} and the like
// can re-expand text as code or run arithmetic, so they never pass.
std::size_t append_reference(std::string_view text, std::size_t at,
                             std::string& out) {
  if (std::size_t n = plain_reference(text, at)) {
    out += text.substr(at, n);
    return n;
  }
  if (at + 1 >= text.size() || text[at + 1] != '{') return 0;
  std::size_t i = at + 2 + name_length(text, at + 2);
  if (i == at + 2) return 0;
  std::string_view rest = text.substr(i);
  if (rest.starts_with(":-") || rest.starts_with(":+")) {
    i += 2;
  } else if (rest.starts_with("-") || rest.starts_with("+")) {
    i += 1;
  } else {
    return 0;
  }
  std::string expansion(text.substr(at, i - at));
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '}') {
      out += expansion + '}';
      return i + 1 - at;
    }
    if (c == '\\' || c == '"') {
      expansion += '\\';
      expansion += c;
    } else if (c == '$') {
      std::size_t n = plain_reference(text, i);
      if (n == 0) return 0;
      expansion += text.substr(i, n);
      i += n - 1;
    } else if (c == '`' || c == '\'') {
      return 0;
    } else {
      expansion += c;
    }
  }
  return 0;  // no closing brace
}

}  // namespace

bool is_shell_name(std::string_view name) { return pytext::is_identifier(name); }

std::string shell_quote(std::string_view word) {
  refuse_nul(word);
  if (word.empty()) return "''";
  if (is_plain(word)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shell_double_quote(std::string_view value) {
  refuse_nul(value);
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
      case '"':
      case '`':
        out += '\\';
        out += c;
        break;
      case '$':
        if (std::size_t n = append_reference(value, i, out)) {
          i += n - 1;
        } else {
          out += "\\$";
        }
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string shell_path(std::string_view path) {
  refuse_nul(path);
  if (is_plain(path)) return std::string(path);
  if (path.starts_with("~/")) {
    std::string_view rest = path.substr(2);
    return "~/" + (rest.empty() || is_plain(rest) ? std::string(rest)
                                                  : shell_double_quote(rest));
  }
  return shell_double_quote(path);
}

}  // namespace tolvar::manifest
