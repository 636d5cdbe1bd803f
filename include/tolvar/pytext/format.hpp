#pragma once
// Python's brace formatter (str.format) and the text forms it needs, for
// the mail texts and every other text whose wording follows Python's.

#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::pytext {

/// Python's templ.format(*positional, **named): literal text, "{{" and
/// "}}", fields with attribute (".name") and item ("[key]") steps,
/// automatic or manual numbering, conversions !s !r !a, and format
/// specifications (nested one level). Attribute steps go through
/// Value::getattr (a mapping answers with its keys), item steps through
/// Value::getitem. Throws, with Python's messages: KeyError (unknown name
/// or key), IndexError (positional value or index out of range),
/// ValueError (malformed template, a specification that does not suit the
/// value), AttributeError (missing attribute), TypeError (an item step on
/// a value without items, a specification on a value that takes none).
TOLVAR_API std::string format(std::string_view templ, const Dict& named,
                              const List& positional = {});

/// Python's format(value, spec): the value's text under one format
/// specification ("<10s", ".02f", "+,d", ...). Throws ValueError or
/// TypeError as format() does.
TOLVAR_API std::string format_value(const Value& value, std::string_view spec);

/// Python's ascii(value): repr() with every non-ASCII character escaped
/// (\xNN, \uNNNN, \UNNNNNNNN).
TOLVAR_API std::string ascii(const Value& value);

}  // namespace tolvar::pytext
