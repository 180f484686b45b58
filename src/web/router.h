// Method-and-path routing.
//
// A pattern is "[METHOD ]PATH". With a method it answers only that method, and "GET" answers
// "HEAD" too. A path ending in "/" is a mount that matches every path below it; "{$}" as the last
// element matches that path alone ("/{$}" is the root and nothing else); "{name}" matches one
// non-empty element and "{name...}" the rest of the path, both readable through PathValue. Any
// other path matches exactly, so "/m/" is not "/m". When several patterns match, the most specific
// wins: element by element a literal beats "{name}", which beats the rest of a mount; then a
// pattern with a method beats one without.
//
// A path that matches nothing gets 404 "404 page not found"; a path that matches only under other
// methods gets 405 with an "Allow" header. A path with "." or ".." elements or doubled slashes is
// redirected (301) to its clean form, and a mount asked for without its final slash ("/assets") is
// redirected to the form with it. The query is kept on both redirects.
//
// Handle is called while building, before the router is shared; Serve may then be called from
// any number of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace brevanto::web {

class Router {
 public:
  // Throws std::invalid_argument for a malformed pattern or one registered twice: both are
  // mistakes in the program, found the first time it starts.
  void Handle(std::string_view pattern, Handler handler);

  Response Serve(const Request& req) const;

 private:
  enum class Kind { Literal, Wild, Rest, End };
  struct Segment {
    Kind kind;
    std::string text;  // the literal, or the name of a wildcard
  };
  struct Route {
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    std::string pattern;
    Handler handler;
  };
  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> values;
    bool exact = false;  // false when a mount matched with something after its slash
  };

  static bool matchRoute(const Route& r, const std::vector<std::string>& elems, Match& m);
  Match find(std::string_view method, const std::vector<std::string>& elems) const;
  std::vector<std::string> allowedMethods(const std::vector<std::string>& elems) const;

  std::vector<Route> routes_;
};

// The clean form of a URL path: doubled slashes, "." and ".." elements resolved, rooted at "/";
// a final slash is kept.
std::string CleanPath(std::string_view path);

}  // namespace brevanto::web
