#pragma once

// The rules a connection string of the server store is read and completed by.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Whether a host of a connection string is reached without a network: a Unix
// socket directory ("/..." or "@..."), the loopback addresses or "localhost".
// An empty entry is libpq's default, a Unix socket.
bool is_local_host(std::string_view host);

// Whether TLS with a verified server must be asked for: when any of the hosts
// (comma-separated, as libpq takes them) is reached over a network. `hostaddr`,
// where given for an entry, is where that entry connects. With neither, libpq's
// default is a Unix socket, unless the host is unknown (a service named that no
// service file here defines): that counts as a network one.
bool needs_verified_tls(std::string_view host, std::string_view hostaddr, bool host_unknown);

// The settings of a service as libpq reads them: from PGSERVICEFILE (else
// ~/.pg_service.conf), else from pg_service.conf in PGSYSCONFDIR (else the
// system's folder). nullopt when neither file defines it.
std::optional<std::map<std::string, std::string>> service_settings(
    const std::string& name, const std::function<const char*(const char*)>& getenv);

// The key=value string the server store connects with: every setting of
// `conninfo` (either of libpq's forms) as given, plus what the store asks for
// unless the string, the service it names or libpq's variables give it: connect_timeout 10 s,
// statement_timeout 8 s, tcp_user_timeout 10 s and TCP keepalives (a first probe
// after 10 s idle, then every 5 s, 3 of them), sslmode=verify-full towards a
// network host. The client
// encoding is always UTF-8. Throws std::invalid_argument with libpq's message for
// a string it cannot read. `getenv` is the process environment unless a test
// gives another.
// `connection_string` (key=value words) with the password added, which wins over
// one given earlier in it; unchanged when the password is empty.
std::string with_password(std::string connection_string, const std::string& password);

std::string server_connection_string(
    const std::string& conninfo, const std::function<const char*(const char*)>& getenv =
                                     [](const char* name) { return std::getenv(name); });

// How long a whole command may take on the client's side, connecting again
// included: 2 s more than the server's statement_timeout of the composed
// string (10 s by default), so that the server's own time-out, with its
// message, comes first. Zero (no limit) when that time-out is off or not of a
// form read here.
std::chrono::milliseconds client_limit(const std::string& connection_string);

}  // namespace quorvel
