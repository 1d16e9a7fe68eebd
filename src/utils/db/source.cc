// Data-source texts of the configuration -> SOCI connection texts.
#include <string>

#include "utils/db/db.h"

namespace utils::db {

namespace {

// Every source error has kind kBadSource and the same "invalid database source: " prefix before
// the reason.
Error BadSource(std::string why) { return Error{Error::Kind::kBadSource, "invalid database source: " + why}; }

// A value of a SOCI MySQL connection text: quoted, with "\" before "'" and "\".
std::string Quoted(std::string_view v) {
  // Example: O'Brien becomes 'O\'Brien', and an empty value becomes ''.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// "file:data.db?mode=ro" gives "data.db": the scheme prefix and the query are dropped, and SOCI
// gets a bare path.
std::expected<std::string, Error> SqliteConnect(std::string_view source) {
  std::string_view path = source;
  if (path.starts_with("file:")) path.remove_prefix(5);
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty()) return std::unexpected(BadSource("empty sqlite3 path"));
  // SOCI reads "key=value" pairs from a text with "=", and a bare path from one without.
  if (path.find('=') != std::string_view::npos) return std::unexpected(BadSource("sqlite3 path with '='"));
  return std::string(path);
}

// "[user[:password]@][net[(addr)]]/dbname[?param=value&...]"
std::expected<std::string, Error> MySQLConnect(std::string_view source) {
  // The last slash splits, so slashes in a password or a unix socket path stay in head:
  // "u:p@unix(/run/m.sock)/app" splits just before "app".
  std::size_t slash = source.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected(BadSource("mysql source without /dbname"));
  std::string_view head = source.substr(0, slash);
  std::string_view tail = source.substr(slash + 1);
  std::string_view params;
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    params = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  std::string out;
  // Each call appends key='value', separated from earlier pairs by one space.
  auto add = [&out](std::string_view key, std::string_view value) {
    if (!out.empty()) out.push_back(' ');
    out.append(key).append("=").append(Quoted(value));
  };
  std::string_view address = head;
  // rfind keeps any '@' of the password in cred; find then splits at the first ':', so later
  // colons belong to the password.
  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    address = head.substr(at + 1);
    std::size_t colon = cred.find(':');
    add("user", cred.substr(0, colon));
    if (colon != std::string_view::npos) add("password", cred.substr(colon + 1));
  }
  // Without a network part ("u@/app") no host, port or socket key is written.
  if (!address.empty()) {
    std::size_t open = address.find('(');
    std::string_view net = address.substr(0, open);
    std::string_view addr;
    if (open != std::string_view::npos) {
      if (!address.ends_with(")")) return std::unexpected(BadSource("mysql address without ')'"));
      // Drops '(' and the final ')': for "tcp(h:3306)", open is 3 and size 11, so addr is
      // substr(4, 6), which is "h:3306".
      addr = address.substr(open + 1, address.size() - open - 2);
    }
    if (net == "unix") {
      if (addr.empty()) return std::unexpected(BadSource("mysql unix address without a path"));
      add("unix_socket", addr);
    } else if (net == "tcp") {
      std::string_view host = addr, port;
      // rfind keeps the colons of a bracketed IPv6 host: "[::1]:3306" gives host "[::1]" and port
      // "3306"; the brackets go below.
      if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
      }
      if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
      // "tcp" or "tcp()" with no host connects to 127.0.0.1.
      add("host", host.empty() ? "127.0.0.1" : host);
      if (!port.empty()) {
        // Checking digits and length first means stoi sees at most five digits, never throws; the
        // port needs no quoting.
        if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5 ||
            std::stoi(std::string(port)) > 65535) {
          return std::unexpected(BadSource("mysql port"));
        }
        out += " port=" + std::string(port);
      }
    } else {
      // An empty network, as in "(x)/db", also ends here.
      return std::unexpected(BadSource("mysql network '" + std::string(net) + "'"));
    }
  }
  if (!tail.empty()) add("db", tail);
  // Of the driver parameters only the character set has a counterpart here.
  while (!params.empty()) {
    std::size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (kv.starts_with("charset=")) {
      std::string_view charset = kv.substr(8);
      add("charset", charset.substr(0, charset.find(',')));
    }
  }
  return out;
}

}  // namespace

// Every dialect other than kSqlite3 is handled as MySQL.
std::expected<std::string, Error> ConnectString(Dialect dialect, std::string_view source) {
  return dialect == Dialect::kSqlite3 ? SqliteConnect(source) : MySQLConnect(source);
}

}  // namespace utils::db
