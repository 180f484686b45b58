#include "web/http.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/ascii.h"
#include "base/percent.h"

namespace brevanto::web {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts printable ASCII from 0x20 to 0x7e except the quote, semicolon and backslash; spaces,
// commas and an empty value pass.
bool validCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualAsciiFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualAsciiFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualAsciiFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  // The new field goes to the end, not to the place of the old one. name must not view a key
  // stored in this object, since Del removes that key before name is copied below.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualAsciiFold(f.first, name); });
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A ";" separator is ambiguous between parsers (proxies may split there, this one does
    // not), so a parameter containing one is dropped rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so "a%3Db=1" has the name "a=b" and the value "1". Without
    // a "=", the whole pair is the name and the value is empty.
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A value with a bad escape does not end the search; a later pair of the same name can still
    // answer.
    if (value) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::Cookies(std::string_view name) const {
  std::vector<std::string> out;
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      // Cookie names compare with case, unlike header names.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The length check matters for a lone quote, which is both front and back and would
      // otherwise pass as an empty quoted value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!validCookieValue(value)) continue;
      out.emplace_back(value);
    }
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto all = Cookies(name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::string Request::PathValue(const std::string& name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

Response PlainText(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

bool SetTarget(Request& req, std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  // The "?" is looked for before decoding: "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1".
  const size_t q = target.find('?');
  auto path = PercentDecode(target.substr(0, q), false);
  // req is still unchanged at this point, so a refused target leaves it as it was.
  if (!path) return false;
  req.path = std::move(*path);
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

Response NotFound() { return PlainText(404, "404 page not found"); }

Response Redirect(int status, std::string_view location) {
  Response r;
  r.status = status;
  r.headers.Set("Location", std::string(location));
  return r;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  // make_pct_string_view refuses a "%" without two hex digits after it and lets every other
  // byte through as it is.
  const auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusAsSpace;
  return checked->decode(opts);
}

std::string EscapePath(std::string_view path) { return PercentEncode(path, "-._~/!$&'()*+,;=:@"); }

}  // namespace brevanto::web
