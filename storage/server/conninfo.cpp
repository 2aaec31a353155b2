#include "storage/server/conninfo.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

std::string quoted_value(const std::string& value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        out.push_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            return out;
        }
        start = comma + 1;
    }
}

// Where libpq looks for service files when PGSYSCONFDIR is not set: Debian's
// libpq is built with this folder.
const char* const SYSTEM_CONFIG_DIR = "/etc/postgresql-common";

// The settings of one service in a file of libpq's form ([name] sections of
// key=value lines, # comments); nullopt when the file does not define it.
std::optional<std::map<std::string, std::string>> read_service(const std::string& path,
                                                               const std::string& name) {
    std::ifstream in(path);
    std::string line;
    bool inside = false, found = false;
    std::map<std::string, std::string> settings;
    while (std::getline(in, line)) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        std::size_t start = 0;
        while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) {
            ++start;
        }
        line.erase(0, start);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            if (inside) {
                break;  // libpq stops at the end of the first section of that name
            }
            inside = line == "[" + name + "]";
            found = found || inside;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (inside && equals != std::string::npos) {
            settings.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return settings;
}

}  // namespace

std::optional<std::map<std::string, std::string>> service_settings(
    const std::string& name, const std::function<const char*(const char*)>& getenv) {
    const auto env = [&](const char* variable) -> std::string {
        const char* value = getenv(variable);
        return value != nullptr ? value : "";
    };
    std::vector<std::string> files;
    if (!env("PGSERVICEFILE").empty()) {
        files.push_back(env("PGSERVICEFILE"));
    } else if (!env("HOME").empty()) {
        files.push_back(env("HOME") + "/.pg_service.conf");
    }
    files.push_back(
        (env("PGSYSCONFDIR").empty() ? std::string(SYSTEM_CONFIG_DIR) : env("PGSYSCONFDIR")) +
        "/pg_service.conf");
    for (const std::string& file : files) {
        if (auto settings = read_service(file, name)) {
            return settings;
        }
    }
    return std::nullopt;
}

bool is_local_host(std::string_view host) {
    if (host.empty() || host.front() == '/' || host.front() == '@' || host == "localhost") {
        return true;
    }
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool needs_verified_tls(std::string_view host, std::string_view hostaddr, bool host_unknown) {
    if (host.empty() && hostaddr.empty()) {
        return host_unknown;
    }
    const auto hosts = split_list(host);
    const auto addrs = hostaddr.empty() ? std::vector<std::string_view>() : split_list(hostaddr);
    const std::size_t count = std::max(hosts.size(), addrs.size());
    for (std::size_t n = 0; n < count; ++n) {
        const std::string_view addr = n < addrs.size() ? addrs[n] : std::string_view();
        const std::string_view name = n < hosts.size() ? hosts[n] : std::string_view();
        if (!is_local_host(addr.empty() ? name : addr)) {
            return true;
        }
    }
    return false;
}

std::string server_connection_string(const std::string& conninfo,
                                     const std::function<const char*(const char*)>& getenv) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        std::string message = error != nullptr ? error : "out of memory";
        PQfreemem(error);
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        throw std::invalid_argument(message);
    }
    std::map<std::string, std::string> given;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val != nullptr) {
            given[o->keyword] = o->val;
        }
    }
    PQconninfoFree(options);

    const auto env = [&](const char* name) -> std::string {
        const char* value = getenv(name);
        return value != nullptr ? value : "";
    };
    // libpq takes a setting from the string, else from the service named, else
    // from its variable.
    const std::string service_name = given.count("service") ? given["service"] : env("PGSERVICE");
    const std::optional<std::map<std::string, std::string>> service =
        service_name.empty() ? std::map<std::string, std::string>()
                             : service_settings(service_name, getenv);
    const auto effective = [&](const char* key,
                               const char* variable) -> std::optional<std::string> {
        if (given.count(key) != 0) {
            return given[key];
        }
        if (service && service->count(key) != 0) {
            return service->at(key);
        }
        const std::string value = env(variable);
        return value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    std::map<std::string, std::string> added;
    if (!effective("connect_timeout", "PGCONNECT_TIMEOUT")) {
        added["connect_timeout"] = "10";
    }
    // A server that stops answering mid-statement is noticed in the same time,
    // and one gone from the network while this program only listens within
    // half a minute (TCP only: a Unix socket closes with its server).
    if (!effective("tcp_user_timeout", "PGTCPUSERTIMEOUT")) {
        added["tcp_user_timeout"] = "10000";
    }
    for (const auto& [key, value] : {std::pair<const char*, const char*>{"keepalives_idle", "10"},
                                     {"keepalives_interval", "5"},
                                     {"keepalives_count", "3"}}) {
        if (!effective(key, "")) {
            added[key] = value;
        }
    }
    // 8 s on the server, so that its own message (a lock waited for too long)
    // comes before the client's limit of 10 s over the whole command.
    std::string server_options = effective("options", "PGOPTIONS").value_or("");
    if (server_options.find("statement_timeout") == std::string::npos) {
        server_options +=
            std::string(server_options.empty() ? "" : " ") + "-c statement_timeout=8s";
        added["options"] = server_options;
    }
    if (!effective("sslmode", "PGSSLMODE")) {
        // A service that cannot be read leaves the host unknown: a network one.
        if (needs_verified_tls(effective("host", "PGHOST").value_or(""),
                               effective("hostaddr", "PGHOSTADDR").value_or(""), !service)) {
            added["sslmode"] = "verify-full";
        }
    }
    added["client_encoding"] = "UTF8";
    if (!effective("application_name", "PGAPPNAME")) {
        added["fallback_application_name"] = "Quorvel";
    }

    std::string out;
    for (const auto* settings : {&given, &added}) {
        for (const auto& [key, value] : *settings) {
            if (settings == &given && added.count(key) != 0) {
                continue;
            }
            out += (out.empty() ? "" : " ") + key + "=" + quoted_value(value);
        }
    }
    return out;
}

// How long a whole command may take on the client's side, connecting again
// included: 2 s more than the server's statement_timeout of the composed
// string (10 s by default), so that the server's own time-out, with its
// message, comes first. Zero (no limit) when that time-out is off or not of a
// form read here.
std::chrono::milliseconds client_limit(const std::string& connection_string) {
    std::string options;
    if (PQconninfoOption* parsed = PQconninfoParse(connection_string.c_str(), nullptr)) {
        for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "options") == 0 && o->val != nullptr) {
                options = o->val;
            }
        }
        PQconninfoFree(parsed);
    }
    const std::string key = "statement_timeout=";
    const std::size_t at = options.rfind(key);
    if (at == std::string::npos) {
        return std::chrono::milliseconds(0);
    }
    const char* text = options.c_str() + at + key.size();
    char* unit = nullptr;
    const long long value = std::strtoll(text, &unit, 10);
    long long scale = 0;
    if (std::strncmp(unit, "ms", 2) == 0) {
        scale = 1;
    } else if (std::strncmp(unit, "min", 3) == 0) {
        scale = 60000;
    } else if (*unit == 's') {
        scale = 1000;
    } else if (*unit == ' ' || *unit == '\0') {
        scale = 1;  // no unit: milliseconds
    }
    if (unit == text || value <= 0 || scale == 0) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(value * scale + 2000);
}

std::string with_password(std::string connection_string, const std::string& password) {
    if (!password.empty()) {
        // A later setting of a key=value string wins over an earlier one.
        connection_string += " password=" + quoted_value(password);
    }
    return connection_string;
}

}  // namespace quorvel
