#pragma once
// Path text with Python's rules: posixpath for the string functions and
// PurePosixPath for stem/suffix/name/parent. File names in results and
// reports are fixed by those rules, so they live here, once, on plain text.

#include <string>
#include <string_view>
#include <utility>

#include "tolvar/api.hpp"

namespace tolvar::os::path {

/// posixpath.join: an absolute part restarts the path; "a" + "" is "a/".
TOLVAR_API std::string join(std::string_view a, std::string_view b);
template <typename... More>
std::string join(std::string_view a, std::string_view b, std::string_view c,
                 const More&... more) {
  return join(join(a, b), c, more...);
}

/// posixpath.split: (head without trailing slashes unless all slashes, tail).
TOLVAR_API std::pair<std::string, std::string> split(std::string_view p);
TOLVAR_API std::string dirname(std::string_view p);
/// Everything after the last slash: "a/b/" gives "".
TOLVAR_API std::string basename(std::string_view p);
/// posixpath.splitext: leading dots of the last component are no
/// extension (".bashrc" gives (".bashrc", "")).
TOLVAR_API std::pair<std::string, std::string> splitext(std::string_view p);
/// posixpath.normpath: "" gives "."; exactly two leading slashes are kept.
TOLVAR_API std::string normpath(std::string_view p);
TOLVAR_API bool isabs(std::string_view p);
/// normpath(join(getcwd(), p)). Throws OSError when the cwd is gone.
TOLVAR_API std::string abspath(std::string_view p);
/// posixpath.relpath(p, start). Throws ValueError for an empty `p`.
TOLVAR_API std::string relpath(std::string_view p,
                               std::string_view start = ".");
/// posixpath.expanduser: "~" from $HOME (else the password entry), "~user"
/// from the password entry; unknown users leave the text unchanged.
TOLVAR_API std::string expanduser(std::string_view p);

/// str(PurePosixPath(p)): empty and "." components dropped, trailing
/// slashes gone, "" gives ".", "//" kept as a root.
TOLVAR_API std::string pure(std::string_view p);
/// PurePosixPath(p).name: the last component ("a/b/" gives "b").
TOLVAR_API std::string name(std::string_view p);
/// PurePosixPath(p).suffix: "a/b.tar.gz" gives ".gz"; ".a" and "a." give "".
TOLVAR_API std::string suffix(std::string_view p);
/// PurePosixPath(p).stem: "a/b.tar.gz" gives "b.tar".
TOLVAR_API std::string stem(std::string_view p);
/// str(PurePosixPath(p).parent): the parent of "a" is ".", of "/" is "/".
TOLVAR_API std::string parent(std::string_view p);

/// One file-name component made from arbitrary text (task ids, job names):
/// "/", NUL and control characters (including DEL) become "_"; "" gives
/// "_", and "." and ".." become "_" and "__" so the result is never the
/// directory itself or its parent.
TOLVAR_API std::string safe_name(std::string_view text);

}  // namespace tolvar::os::path
