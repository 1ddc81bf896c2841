#pragma once
// API-key path rules: each rule pairs a glob over database paths with the
// eight letters of "crudlify" that it permits ('-' where it does not). Order
// decides: the first rule whose glob matches a path judges it. Validation,
// the glob matcher of rule globs and the building blocks of the evaluation.
//
// Messages are plain texts for the routes to wrap; every length in them is
// counted in bytes.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/engine/system/key_rule.h"

namespace zarndb::system {

inline constexpr std::size_t kMaxRuleGlobBytes = 1024;
inline constexpr std::size_t kRuleFlagsBytes = 8;
// A flag string that permits nothing.
inline constexpr std::string_view kNoFlags = "--------";
// The glob that matches every path; the navigation tests skip it.
inline constexpr std::string_view kMatchAllGlob = "**";

using RuleMessage = std::string;

// Rules from their input form: a JSON array of one-member objects, member
// name = glob, member value = flag string (validated), in array order. The
// first failing element ends the parse. The glob length is not checked here
// (validate_key_rules does).
[[nodiscard]] std::expected<std::vector<KeyRule>, RuleMessage> parse_key_rules(std::string_view json_text);

// The validating constructor: the glob must be 1 to 1024 bytes, the flags
// pass validate_rule_flags.
[[nodiscard]] std::expected<KeyRule, RuleMessage> make_key_rule(std::string glob, std::string permitted);
// make_key_rule's checks on each rule in order; the first failure's message.
[[nodiscard]] std::expected<void, RuleMessage> validate_key_rules(const std::vector<KeyRule>& rules);
// Exactly 8 bytes, each character '-' or the letter of its position.
[[nodiscard]] std::expected<void, RuleMessage> validate_rule_flags(std::string_view permitted);

// Whether the character at the letter's position is there and is not '-';
// false for a letter outside "crudlify".
bool rule_permits(std::string_view permitted, char letter);

// The fixed directory a rule names: its glob without trailing "/", then
// without trailing "**" repetitions, then without trailing "/".
std::string_view rule_base(std::string_view glob);

// Whether `path` (trailing "/" ignored; the root is "") is a strict ancestor
// of the base of some rule that permits at least one letter and whose glob is
// not "**": the way to that rule. The base itself is not on the way; the
// rule's own glob judges it.
bool path_leads_to_rule(const std::vector<KeyRule>& rules, std::string_view path);

// Whether some rule that permits at least one letter, other than "**",
// matches `path` or lies below it (path_leads_to_rule for that rule).
bool rules_match_or_lead_to(const std::vector<KeyRule>& rules, std::string_view path);

// The first rule, in order, whose glob matches `path`; nullptr when none.
const KeyRule* first_matching_rule(const std::vector<KeyRule>& rules, std::string_view path);

// The rules' verdict on one request: r and l pass on the way to a rule;
// otherwise the first matching rule decides by its letter; no match refuses.
// Callers skip the evaluation for a key without rules (which is unconfined).
bool rules_permit(const std::vector<KeyRule>& rules, std::string_view path, char letter);

// The glob matcher of rule globs, over absolute paths. "/" is the only
// separator ("\/" is a separator too); "\" escapes the next character.
// `*` matches any run within one segment, a whole segment `**` any number of
// segments (none included), `?` one character, `[...]` one character of a set
// or range (`!` or `^` first negates), `{a,b}` one of the alternatives
// (nested allowed), a leading `!` negates the whole glob. Characters are
// UTF-8 code points. A trailing "/" is not significant on either side (the
// root "/" excepted), so "/docs/**" matches "/docs", "/docs/" and everything
// below. Matching is bounded: a glob longer than kMaxGlobBytes or expanding
// to more than kMaxGlobAlternatives brace alternatives matches nothing, also
// when negated.
inline constexpr std::size_t kMaxGlobBytes = 4096;
inline constexpr std::size_t kMaxGlobAlternatives = 256;
bool key_glob_matches(std::string_view glob, std::string_view path);

}  // namespace zarndb::system
