/*
 * Takes POSIX path text apart and rebuilds it under two sets of rules. join, split, splitext,
 * normpath and relpath behave like Python's posixpath functions, while pure, name, suffix, stem
 * and parent go through parse_pure, which drops empty and "." components but keeps "..". Both rest
 * on components(), whose views borrow the argument, so text results are copied into owned strings
 * before returning. Outside the text itself, only the current directory, HOME and the password
 * database are consulted.
 */
#include "tolvar/os/path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/pytext/str.hpp"

namespace tolvar::os::path {
namespace {

// The views point into p's text, which must outlive them. Empty pieces are kept, so "/a//b" gives
// "", "a", "" and "b", and callers filter them out themselves.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // start may equal p.size() after a trailing slash; the <= then yields the last empty piece, so
  // "a/" gives "a" and "".
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// PurePosixPath's parse: a root ("", "/" or exactly "//") and the
// components without "" and ".".
struct Pure {
  std::string root;
  std::vector<std::string_view> parts;
};

Pure parse_pure(std::string_view p) {
  Pure out;
  // Counts the leading slashes: "//a" has 2 and keeps "//", while "///a" has 3 and falls back to
  // "/".
  std::size_t slashes = p.find_first_not_of('/');
  if (slashes == std::string_view::npos) slashes = p.size();
  if (slashes == 2) {
    out.root = "//";
  } else if (slashes > 0) {
    out.root = "/";
  }
  // ".." stays because dropping it with its predecessor could change the target when that is a
  // symlink: "a/./b//../c" gives a, b, .., c.
  for (std::string_view part : components(p.substr(slashes))) {
    if (!part.empty() && part != ".") out.parts.push_back(part);
  }
  return out;
}

// count must not exceed parts.size(), the limit of span::first. No root and no parts gives ".".
std::string pure_text(const Pure& pure, std::size_t count) {
  std::string out =
      pure.root + pytext::join(std::span(pure.parts).first(count), "/");
  return out.empty() ? "." : out;
}

// A failed lookup and a missing entry both give nullopt. pw_dir points into buffer, so it is
// copied out before the buffer goes.
std::optional<std::string> home_of_uid(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      !found) {
    return std::nullopt;
  }
  return std::string(found->pw_dir ? found->pw_dir : "");
}

std::optional<std::string> home_of_user(const std::string& user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) !=
          0 ||
      !found) {
    return std::nullopt;
  }
  return std::string(found->pw_dir ? found->pw_dir : "");
}

}  // namespace

// An absolute b replaces a entirely. An empty b still adds the separator: join("a", "") is "a/".
std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.empty() || out.back() == '/') return out + std::string(b);
  return out + "/" + std::string(b);
}

std::pair<std::string, std::string> split(std::string_view p) {
  std::size_t cut = p.rfind('/');
  cut = cut == std::string_view::npos ? 0 : cut + 1;
  std::string head(p.substr(0, cut));
  std::string tail(p.substr(cut));
  // Trailing slashes are cut from the head unless it is nothing but slashes: "/a//b" gives "/a",
  // but "//b" keeps "//".
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    head.erase(head.find_last_not_of('/') + 1);
  }
  return {head, tail};
}

std::string dirname(std::string_view p) { return split(p).first; }

std::string basename(std::string_view p) {
  std::size_t cut = p.rfind('/');
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::pair<std::string, std::string> splitext(std::string_view p) {
  std::size_t sep = p.rfind('/');
  std::size_t dot = p.rfind('.');
  bool dot_after_sep = dot != std::string_view::npos &&
                       (sep == std::string_view::npos || dot > sep);
  if (dot_after_sep) {
    // Leading dots of the last component start no extension, so ".profile" has none, while
    // "a.tar.gz" splits into "a.tar" and ".gz".
    std::size_t first = sep == std::string_view::npos ? 0 : sep + 1;
    for (std::size_t i = first; i < dot; ++i) {
      if (p[i] != '.')
        return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
    }
  }
  return {std::string(p), ""};
}

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  std::size_t initial = 0;
  // Exactly two leading slashes are kept, as POSIX gives them room for a special meaning; one, or
  // three and more, become one.
  if (p.front() == '/')
    initial = (p.size() >= 2 && p[1] == '/' && (p.size() == 2 || p[2] != '/'))
                  ? 2
                  : 1;
  std::vector<std::string_view> kept;
  for (std::string_view comp : components(p)) {
    if (comp.empty() || comp == ".") continue;
    // ".." is kept when a relative path has nothing left to cancel: "a/../../b" becomes "../b".
    // Directly under a root it is dropped: "/../a" becomes "/a".
    if (comp != ".." || (initial == 0 && kept.empty()) ||
        (!kept.empty() && kept.back() == "..")) {
      kept.push_back(comp);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }
  std::string out = std::string(initial, '/') + pytext::join(kept, "/");
  return out.empty() ? "." : out;
}

bool isabs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string abspath(std::string_view p) {
  if (isabs(p)) return normpath(p);
  std::vector<char> buffer(4096);
  while (!::getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) throw_os_error(errno, "getcwd");
    buffer.resize(buffer.size() * 2);
  }
  return normpath(join(buffer.data(), p));
}

// Both paths are made absolute first, so an empty start means the current directory. From "/a/b"
// to "/a/c/d" one component is common, which gives "../c/d".
std::string relpath(std::string_view p, std::string_view start) {
  if (p.empty()) throw ValueError("relpath: no path specified");
  auto nonempty = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::string_view part : components(text)) {
      // Copies the pieces, because text is a temporary at both calls and views into it would
      // dangle.
      if (!part.empty()) out.emplace_back(part);
    }
    return out;
  };
  std::vector<std::string> from = nonempty(abspath(start));
  std::vector<std::string> to = nonempty(abspath(p));
  std::size_t common = 0;
  while (common < from.size() && common < to.size() &&
         from[common] == to[common]) {
    ++common;
  }
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) out = join(out, "..");
  for (std::size_t i = common; i < to.size(); ++i) out = join(out, to[i]);
  return out.empty() ? "." : out;
}

std::string expanduser(std::string_view p) {
  if (p.empty() || p.front() != '~') return std::string(p);
  std::size_t end = p.find('/', 1);
  if (end == std::string_view::npos) end = p.size();
  std::optional<std::string> home;
  if (end == 1) {
    // HOME wins when set, even if empty; the password database is asked only when it is unset.
    if (const char* env = std::getenv("HOME")) {
      home = env;
    } else {
      home = home_of_uid(::getuid());
    }
  } else {
    home = home_of_user(std::string(p.substr(1, end - 1)));
  }
  if (!home) return std::string(p);
  // Without this, a home of "/" would turn "~/x" into "//x". A bare "~" then leaves nothing, which
  // the last line turns back into "/".
  std::size_t keep = home->find_last_not_of('/');
  home->erase(keep == std::string::npos ? 0 : keep + 1);
  std::string out = *home + std::string(p.substr(end));
  return out.empty() ? "/" : out;
}

std::string pure(std::string_view p) {
  Pure parsed = parse_pure(p);
  return pure_text(parsed, parsed.parts.size());
}

std::string name(std::string_view p) {
  Pure parsed = parse_pure(p);
  return parsed.parts.empty() ? "" : std::string(parsed.parts.back());
}

std::string suffix(std::string_view p) {
  std::string last = name(p);
  std::size_t dot = last.rfind('.');
  // A dot at the start or end of the name makes no suffix. stem() applies the same test, so stem
  // plus suffix gives the name again.
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot);
}

std::string stem(std::string_view p) {
  std::string last = name(p);
  std::size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size())
    return last;
  return last.substr(0, dot);
}

std::string parent(std::string_view p) {
  Pure parsed = parse_pure(p);
  // With no components left the root is its own parent, and an empty path stays ".".
  if (parsed.parts.empty()) return pure_text(parsed, 0);
  return pure_text(parsed, parsed.parts.size() - 1);
}

std::string safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    auto byte = static_cast<unsigned char>(c);
    out += (c == '/' || byte < 0x20 || byte == 0x7f) ? '_' : c;
  }
  // "." and ".." would name directories, so they are replaced too. Different inputs can end up
  // with the same result.
  if (out.empty() || out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

}  // namespace tolvar::os::path
