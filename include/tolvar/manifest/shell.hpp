#pragma once
// Text that goes into a generated bash script. Values from a manifest or a
// command line pass through here, so none of them can start a command:
// plain text stays byte-identical, anything else is quoted.

#include <string>
#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::manifest {

/// Whether `name` can be a shell variable: [A-Za-z_][A-Za-z0-9_]*.
TOLVAR_API bool is_shell_name(std::string_view name);

/// One shell word that reads back as `word` and expands nothing, as
/// Python's shlex.quote: unchanged when it holds only letters, digits and
/// @%+=:,./-_ (ASCII), "''" when empty, else in single quotes. Throws
/// ValueError for a NUL character, which no shell word can hold.
TOLVAR_API std::string shell_quote(std::string_view word);

/// `value` in double quotes, escaped so that only variable references
/// expand: $NAME, ${NAME}, and ${NAME:-word}, ${NAME-word}, ${NAME:+word},
/// ${NAME+word} whose word is literal text (no ` or ') with $NAME or
/// ${NAME} in it. \, " and ` are escaped, and so is every other $
/// ($(...), $((...)), ${X@P}, ${X:=y}, $1, ...), so no command
/// substitution, arithmetic, assignment or indirection can run. Line breaks
/// stay literal. Throws ValueError for a NUL character.
TOLVAR_API std::string shell_double_quote(std::string_view value);

/// A file name for a command line where variables should still expand:
/// unchanged when shell_quote would leave it so, otherwise a leading "~/"
/// stays bare (so the home directory expands) and the rest is written with
/// shell_double_quote.
TOLVAR_API std::string shell_path(std::string_view path);

}  // namespace tolvar::manifest
