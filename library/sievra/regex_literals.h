// Literal byte runs that any match of a rule's regular expression must contain, so a
// text lacking one of them can be passed over without running the expression.
//
// The expression is the text given to RE2 (as pattern_to_regex_text makes it), read as
// rule expressions are compiled: Latin-1 bytes, case-sensitive unless the expression
// asks for (?i). The answer is sound above all: whenever the expression matches
// somewhere in a text T, the ASCII-lower-cased T holds every returned run. Whatever the
// scan does not understand yields no run, never a wrong one. One pass over the
// expression; pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sievra {

// The runs every match contains, ASCII-lower-cased, in the order they stand in the
// expression; empty when none can be proven (a top-level "|", an unbalanced group, ...).
std::vector<std::string> required_literals(std::string_view expression);

}  // namespace sievra
