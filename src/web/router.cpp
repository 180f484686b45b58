#include "web/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/path_text.h"

namespace brevanto::web {
namespace {

// "/" -> {""}, "/a" -> {"a"}, "/a/" -> {"a", ""}.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    // Without a slash, substr takes all that is left, so the last element is added before the loop
    // ends and even an empty path yields one element.
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::string CleanPath(std::string_view path) {
  // URL paths are "/"-separated whatever the system.
  std::string out = cleanPath("/" + std::string(path), PathStyle::Posix);
  if (out != "/" && path.ends_with('/')) out += '/';
  return out;
}

// The route joins the table after the last check, so a pattern that throws leaves the table as it
// was.
void Router::Handle(std::string_view pattern, Handler handler) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (const size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    if (!validMethod(r.method)) throw std::invalid_argument("bad method in pattern " + r.pattern);
  }
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("pattern path must begin with /: " + r.pattern);
  }
  const std::vector<std::string> elems = splitPath(path);
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string& e = elems[i];
    const bool last = i + 1 == elems.size();
    // "/assets/" splits into "assets" and "", and that final empty element becomes a nameless
    // Rest, the mount.
    if (e.empty()) {
      if (!last) throw std::invalid_argument("empty element in pattern " + r.pattern);
      r.segments.push_back({Kind::Rest, ""});
    } else if (e == "{$}") {
      if (!last) throw std::invalid_argument("{$} not at the end of pattern " + r.pattern);
      r.segments.push_back({Kind::End, ""});
    } else if (e.front() == '{' && e.back() == '}' && e.size() > 2) {
      std::string name = e.substr(1, e.size() - 2);
      Kind kind = Kind::Wild;
      // "{path...}" arrives here as "path..." and is cut to "path". A bare "..." is too short for
      // this branch and is refused by the dot check below.
      if (name.size() > 3 && name.ends_with("...")) {
        if (!last) throw std::invalid_argument("{name...} not at the end of " + r.pattern);
        name.resize(name.size() - 3);
        kind = Kind::Rest;
      }
      if (name.find_first_of("{}.") != std::string::npos) {
        throw std::invalid_argument("bad wildcard in pattern " + r.pattern);
      }
      r.segments.push_back({kind, std::move(name)});
    } else if (e.find_first_of("{}") != std::string::npos) {
      throw std::invalid_argument("bad wildcard in pattern " + r.pattern);
    } else {
      r.segments.push_back({Kind::Literal, e});
    }
  }
  for (const Route& other : routes_) {
    // Wildcard names don't count: "GET /{a}" and "GET /{b}" match the same paths, so the second is
    // refused.
    const bool same =
        other.method == r.method &&
        std::equal(other.segments.begin(), other.segments.end(), r.segments.begin(),
                   r.segments.end(), [](const Segment& a, const Segment& b) {
                     return a.kind == b.kind && (a.kind != Kind::Literal || a.text == b.text);
                   });
    if (same) throw std::invalid_argument("pattern " + r.pattern + " registered twice");
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

Router::Match Router::find(std::string_view method, const std::vector<std::string>& elems) const {
  // For "/a/b", the pattern "/a/{x}" ranks 2 at the second segment and "/a/" ranks 1; compare
  // gives 1 - 2 = -1, so "/a/{x}" wins.
  auto rank = [](Kind k) { return k == Kind::Wild ? 2 : k == Kind::Rest ? 1 : 3; };
  // Negative when a is more specific than b, positive when b is, zero when neither.
  auto compare = [&](const Route& a, const Route& b) {
    const size_t n = std::min(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < n; ++i) {
      const int d = rank(b.segments[i].kind) - rank(a.segments[i].kind);
      if (d != 0) return d;
    }
    return static_cast<int>(b.method.empty()) - static_cast<int>(a.method.empty());
  };

  Match best;
  for (const Route& r : routes_) {
    if (!r.method.empty() && r.method != method && !(r.method == "GET" && method == "HEAD")) {
      continue;
    }
    Match m;
    if (!matchRoute(r, elems, m)) continue;
    // The strict test keeps the route registered earlier when compare gives zero.
    if (best.route == nullptr || compare(r, *best.route) < 0) best = std::move(m);
  }
  return best;
}

// Fills m as it goes, even when the match then fails, so callers pass a fresh Match and read it
// just after a true result.
bool Router::matchRoute(const Route& r, const std::vector<std::string>& elems, Match& m) {
  m.route = &r;
  m.exact = true;
  bool ok = true;
  bool open = false;  // ended in a mount or {$}, so the element count need not agree
  for (size_t i = 0; ok && i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    switch (s.kind) {
      case Kind::Literal:
        ok = i < elems.size() && elems[i] == s.text;
        break;
      case Kind::Wild:
        // An empty element is refused, so "/a/" does not match "/a/{x}".
        ok = i < elems.size() && !elems[i].empty();
        if (ok) m.values[s.text] = elems[i];
        break;
      case Kind::End:
        ok = i + 1 == elems.size() && elems[i].empty();
        open = true;
        break;
      case Kind::Rest: {
        ok = i < elems.size();
        if (!ok) break;
        std::string rest;
        for (size_t j = i; j < elems.size(); ++j) {
          if (j > i) rest += '/';
          rest += elems[j];
        }
        // Under "/assets/", the path "/assets/css/a.css" leaves "css/a.css" and is not exact,
        // while "/assets/" itself leaves nothing and is. This must be read before rest is moved
        // away.
        m.exact = rest.empty();
        if (!s.text.empty()) m.values[s.text] = std::move(rest);
        open = true;
        break;
      }
    }
  }
  return ok && (open || elems.size() == r.segments.size());
}

std::vector<std::string> Router::allowedMethods(const std::vector<std::string>& elems) const {
  std::set<std::string> methods;
  for (const Route& r : routes_) {
    if (r.method.empty()) continue;
    Match m;
    if (!matchRoute(r, elems, m)) continue;
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
  }
  return {methods.begin(), methods.end()};
}

Response Router::Serve(const Request& req) const {
  const std::string clean = CleanPath(req.path);
  const std::string query = req.rawQuery.empty() ? "" : "?" + req.rawQuery;
  const std::vector<std::string> elems = splitPath(clean);
  Match m = find(req.method, elems);

  // A mount at "/" also matches "/assets", but not exactly, so "/assets/" is still tried. The
  // exact test on the second match keeps that same root mount from redirecting every path to one
  // with a slash.
  if (!(m.route != nullptr && m.exact) && clean.back() != '/') {
    const Match withSlash = find(req.method, splitPath(clean + "/"));
    if (withSlash.route != nullptr && withSlash.exact) {
      return Redirect(301, EscapePath(clean + "/") + query);
    }
  }
  // Checked after the slash, so "//assets" reaches the mount "/assets/" in one redirect instead of
  // two.
  if (clean != req.path) return Redirect(301, EscapePath(clean) + query);

  if (m.route == nullptr) {
    std::set<std::string> allowed;
    for (auto& meth : allowedMethods(elems)) allowed.insert(meth);
    // A mount under another method fits just the form with the slash, so its methods are collected
    // too.
    if (clean.back() != '/') {
      for (auto& meth : allowedMethods(splitPath(clean + "/"))) allowed.insert(meth);
    }
    if (allowed.empty()) return NotFound();
    std::string allow;
    for (const auto& meth : allowed) allow += (allow.empty() ? "" : ", ") + meth;
    Response r = PlainText(405, "Method Not Allowed");
    r.headers.Set("Allow", allow);
    return r;
  }

  // The request is const, so it is copied when path values must be set or cleared; otherwise the
  // handler gets it without a copy of the body.
  if (m.values.empty() && req.pathValues.empty()) return m.route->handler(req);
  Request withValues = req;
  withValues.pathValues = std::move(m.values);
  return m.route->handler(withValues);
}

}  // namespace brevanto::web
