#pragma once
// The marker argparse calls SUPPRESS. As a default it leaves the destination
// out of the namespace; as a help text it hides the argument from the help
// and the usage. It is a text, as argparse's is, so it fits both a Value
// default and a text help.

namespace tolvar::utils::parser {

inline constexpr char SUPPRESS[] = "==SUPPRESS==";

}  // namespace tolvar::utils::parser
