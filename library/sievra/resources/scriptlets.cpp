#include "sievra/resources/scriptlets.h"

#include <algorithm>

#include <re2/re2.h>

#include "sievra/resources/resource_storage.h"
#include "sievra/utils_json.h"
#include "sievra/utils_unicode.h"

namespace sievra {
namespace {

// Unicode White_Space as a class body: RE2's \s is ASCII only.
constexpr std::string_view kWhiteSpace =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// "^function\s+([^\(\)\{\}\s]+)\s*\(": a function-style scriptlet and its name.
const re2::RE2& function_name_re() {
  static const re2::RE2 re([] {
    const std::string ws(kWhiteSpace);
    return "^function[" + ws + "]+([^(){}" + ws + "]+)[" + ws + "]*\\(";
  }());
  return re;
}

// Undoes "\," in an argument whose search passed an escaped separator; other backslash
// pairs stay as written and a lone backslash at the end is dropped.
std::string normalize_arg(std::string_view arg) {
  std::string out;
  out.reserve(arg.size());
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] != '\\') {
      out.push_back(arg[i]);
      continue;
    }
    if (i + 1 == arg.size()) break;
    if (arg[i + 1] != ',') out.push_back('\\');
    out.push_back(arg[++i]);
  }
  return out;
}

// JSON string escaping; `for_template` also escapes what could end or interpolate a
// single-quoted or backtick string literal of a template: ' and ` always, and a "$"
// that a "{" follows or that ends the argument (the next text may bring the "{").
void escape_arg_to(std::string& out, std::string_view arg, bool for_template) {
  for (size_t i = 0; i < arg.size(); ++i) {
    const char c = arg[i];
    if (!for_template) {
      append_json_escaped(out, uint8_t(c));
    } else if (c == '\'') {
      out += "\\u0027";
    } else if (c == '`') {
      out += "\\u0060";
    } else if (c == '$' && (i + 1 == arg.size() || arg[i + 1] == '{')) {
      out += "\\u0024";
    } else {
      append_json_escaped(out, uint8_t(c));
    }
  }
}

bool is_object_argument(std::string_view arg) {
  return arg.starts_with('{') && arg.ends_with('}');
}

}  // namespace

SeparatorSearch index_next_unescaped_separator(std::string_view text, char separator) {
  SeparatorSearch result;
  size_t backslashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == separator) {
      if (backslashes % 2 == 0) {
        result.position = i;
        return result;
      }
      result.skipped_escaped = true;
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return result;
}

std::optional<std::vector<std::string>> parse_scriptlet_args(std::string_view text) {
  std::vector<std::string> args;
  const auto push = [&](std::string_view arg, bool skipped_escaped) {
    args.push_back(skipped_escaped ? normalize_arg(arg) : std::string(arg));
  };
  // Trimming both ends is safe: white space at the very end is never inside a quote.
  std::string_view rest = trim_white_space(text);
  while (!rest.empty()) {
    const char first = rest.front();
    if (first == '"' || first == '\'' || first == '`') {
      const SeparatorSearch close = index_next_unescaped_separator(rest.substr(1), first);
      if (!close.position) return std::nullopt;
      push(rest.substr(1, *close.position), close.skipped_escaped);
      rest = trim_white_space(rest.substr(*close.position + 2));
      if (rest.empty()) break;
      if (rest.front() != ',') return std::nullopt;
      rest.remove_prefix(1);
    } else {
      const SeparatorSearch comma = index_next_unescaped_separator(rest, ',');
      const std::string_view arg = rest.substr(0, comma.position.value_or(rest.size()));
      push(trim_white_space(arg), comma.skipped_escaped);
      if (!comma.position) break;
      rest.remove_prefix(*comma.position + 1);
    }
    rest = trim_white_space(rest);
  }
  return args;
}

std::string stringify_arg(std::string_view arg, bool quoted) {
  std::string out;
  out.reserve(arg.size() + 2);
  if (quoted) out.push_back('"');
  escape_arg_to(out, arg, false);
  if (quoted) out.push_back('"');
  return out;
}

std::optional<std::string> scriptlet_function_name(std::string_view text) {
  std::string name;
  if (!re2::RE2::PartialMatch(text, function_name_re(), &name)) return std::nullopt;
  return name;
}

std::string with_js_extension(std::string_view name) {
  std::string out(name);
  if (!name.ends_with(".js")) out += ".js";
  return out;
}

std::optional<std::string> patch_template_scriptlet(std::string_view template_text,
                                                    std::span<const std::string> args) {
  if (template_text.size() > kMaxTemplateSize) return std::nullopt;
  std::string text(template_text);
  std::string escaped;
  std::string next;
  const size_t count = std::min<size_t>(args.size(), 9);
  for (size_t i = 0; i < count; ++i) {
    const char placeholder[] = {'{', '{', char('1' + i), '}', '}', '\0'};
    const std::string_view pattern(placeholder, 5);
    size_t hits = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 5)) {
      ++hits;
    }
    if (hits == 0) continue;
    escaped.clear();
    escape_arg_to(escaped, args[i], true);
    // Checked before building: arguments that bring in placeholders can multiply the
    // text at every step.
    if (text.size() - hits * 5 + hits * escaped.size() > kMaxTemplateSize) return std::nullopt;
    next.clear();
    next.reserve(text.size() - hits * 5 + hits * escaped.size());
    size_t from = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, from)) {
      next.append(text, from, at - from).append(escaped);
      from = at + 5;
    }
    next.append(text, from);
    text.swap(next);
  }
  return text;
}

bool ScriptletInjection::is_listed(std::string_view name) const {
  return std::any_of(dependencies_.begin(), dependencies_.end(),
                     [&](const ResourceImpl* listed) { return listed->name == name; });
}

bool ScriptletInjection::list_dependency(const ResourceImpl* resource) {
  if (dependencies_.size() == kMaxScriptletDependencies) return false;
  dependencies_.push_back(resource);
  return true;
}

// Parents before their dependencies. A name already listed is not looked at again; names
// are compared as written, so a resource reached through an alias is listed again each
// time the alias is asked for. A resource on the path being expanded (the scriptlet
// included) is neither listed nor expanded again, so that a cycle through aliases ends.
// The whole closure is looked up with this scriptlet's mask, also what an earlier
// scriptlet listed.
bool ScriptletInjection::recursive_dependencies(const ResourceImpl& scriptlet, PermissionMask mask) {
  struct Step {
    const ResourceImpl* resource;
    size_t next_dependency;
  };
  if (scriptlet.dependencies.empty()) return true;
  std::vector<Step> path = {{&scriptlet, 0}};
  std::vector<const ResourceImpl*> checked;  // listed earlier, and checked for this scriptlet
  while (!path.empty()) {
    Step& top = path.back();
    if (top.next_dependency == top.resource->dependencies.size()) {
      path.pop_back();
      continue;
    }
    const std::string& name = top.resource->dependencies[top.next_dependency++];
    const auto found = storage_.get_permissioned_resource(name, mask);
    if (std::holds_alternative<ResourceError>(found)) return false;
    const ResourceImpl* dependency = std::get<const ResourceImpl*>(found);
    if (std::any_of(path.begin(), path.end(), [&](const Step& s) { return s.resource == dependency; })) {
      continue;
    }
    if (is_listed(name)) {
      // Listed by an earlier scriptlet: not listed again, but what it needs must still be
      // open to this scriptlet's lists, so that the page's order never lets a scriptlet run
      // what its own list may not.
      if (std::find(checked.begin(), checked.end(), dependency) != checked.end()) continue;
      checked.push_back(dependency);
      path.push_back({dependency, 0});
      continue;
    }
    if (!list_dependency(dependency)) return false;
    path.push_back({dependency, 0});
  }
  return true;
}

std::optional<std::string> ScriptletInjection::get_scriptlet_resource(
    std::string_view argument_text, PermissionMask mask) {
  const std::optional<std::vector<std::string>> args = parse_scriptlet_args(argument_text);
  if (!args || args->empty()) return std::nullopt;
  const std::string name = with_js_extension(args->front());
  if (args->size() == 2 && is_object_argument((*args)[1])) return std::nullopt;

  const auto found = storage_.get_permissioned_resource(name, mask);
  if (std::holds_alternative<ResourceError>(found)) return std::nullopt;
  const ResourceImpl* resource = std::get<const ResourceImpl*>(found);
  // Both injectable kinds are stored as text.
  if (!resource->kind.supports_scriptlet_injection() || !resource->content.is_text()) {
    return std::nullopt;
  }
  if (!recursive_dependencies(*resource, mask)) return std::nullopt;

  if (resource->function_name) {
    // Its definition precedes every call.
    if (!is_listed(resource->name) && !list_dependency(resource)) return std::nullopt;
    std::string call = *resource->function_name + "(";
    for (size_t i = 1; i < args->size(); ++i) {
      if (i > 1) call += ", ";
      escape_arg_to(call += '"', (*args)[i], false);
      call += '"';
    }
    call += ")";
    return call;
  }
  return patch_template_scriptlet(resource->content.bytes(), std::span(*args).subspan(1));
}

bool ScriptletInjection::add(std::string_view argument_text, PermissionMask mask) {
  std::optional<std::string> text = get_scriptlet_resource(argument_text, mask);
  if (!text) return false;
  calls_.append("try {\n").append(*text).append("\n} catch ( e ) { }\n");
  return true;
}

std::string ScriptletInjection::finish() && {
  size_t size = calls_.size();
  for (const ResourceImpl* dependency : dependencies_) {
    if (dependency->content.is_text()) size += dependency->content.bytes().size() + 1;
  }
  std::string script;
  script.reserve(size);
  for (const ResourceImpl* dependency : dependencies_) {
    if (!dependency->content.is_text()) continue;
    script.append(dependency->content.bytes()).push_back('\n');
  }
  script += calls_;
  return script;
}

}  // namespace sievra
