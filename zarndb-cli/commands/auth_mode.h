#pragma once
// Which way the server authenticates, decided once at start: the `auth`
// setting, else ZARNDB_AUTH, else the default identity file when something
// exists there, else the accounts inside the served database.

#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/server/build_app.h"

namespace zarndb::cli {

inline constexpr std::string_view kDefaultIdentityFile = "~/.zarndb-config/zarndb/identity";

// Never fails: a text that names no mode gives the self-contained one.
server::AuthMode resolve_auth_mode(const std::optional<std::string>& auth);

// The mode an auth URI names ("disabled", "self", "file://PATH", ...), or
// nullopt when the text is not one. Keywords ignore letter case; the
// "file://" prefix does not.
std::optional<server::AuthMode> parse_auth_uri(std::string_view text);

// "~" or a leading "~/" replaced by $HOME; anything else unchanged.
std::string expand_tilde(std::string_view path);

// "self-contained", "disabled (dev mode)" or "file://" and the path.
std::string auth_mode_label(const server::AuthMode& mode);

}  // namespace zarndb::cli
