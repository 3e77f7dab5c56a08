// Which of the app's variables hold a secret, told by their names and by their values, so that none
// reaches a command.
#pragma once

#include <string_view>

namespace quarro::tools {

// Whether the variable `name`=`value` holds a secret: a name with a secret word in it, or a value
// shaped as a key, token or password is (a URL's password, user token or query secret, a connection
// string's password or key, a private key, a service account's JSON, a known token prefix).
bool holds_secret(std::string_view name, std::string_view value);

}  // namespace quarro::tools
