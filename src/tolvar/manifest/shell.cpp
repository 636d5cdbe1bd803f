#include "tolvar/manifest/shell.hpp"

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"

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

// Length of "{NAME}" at text[at], or 0 when what follows is not exactly
// that: ${X:-...}, ${X@P}, ${!X} and the like can run arithmetic or
// re-expand text as code, so only the bare reference passes.
std::size_t braced_name(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '{') return 0;
  std::size_t i = at + 1;
  if (i >= text.size() || !is_name_start(text[i])) return 0;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i >= text.size() || text[i] != '}') return 0;
  return i + 1 - at;
}

}  // namespace

bool is_shell_name(std::string_view name) {
  if (name.empty() || !is_name_start(name[0])) return false;
  for (char c : name)
    if (!is_name_char(c)) return false;
  return true;
}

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
      case '$': {
        if (i + 1 < value.size() && is_name_start(value[i + 1])) {
          out += c;  // $NAME: the name's characters follow as they are
        } else if (std::size_t n = braced_name(value, i + 1)) {
          out += value.substr(i, n + 1);
          i += n;
        } else {
          out += "\\$";
        }
        break;
      }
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
