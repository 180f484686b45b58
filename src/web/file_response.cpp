#include "web/file_response.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/path_utf8.h"
#include "web/assets.h"

namespace brevanto::web {
namespace {

using std::chrono::system_clock;

// HTTP dates use English names whatever the locale. Order matters: HTTPDate indexes kDays with
// Sunday as 0 and kMonths by month minus one.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The entity tags of an If-None-Match list; "*" stands for any.
std::vector<std::string_view> etagList(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    s = trim(s);
    if (s.empty()) break;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() == '*') {
      out.emplace_back("*");
      s.remove_prefix(1);
      continue;
    }
    const size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() <= start || s[start] != '"') break;
    const size_t close = s.find('"', start + 1);
    if (close == std::string_view::npos) break;
    out.push_back(s.substr(0, close + 1));
    s.remove_prefix(close + 1);
  }
  return out;
}

// Strips the weak mark, so that If-None-Match treats W/"a" and "a" as equal.
std::string_view opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

}  // namespace

bool NoneMatch(std::string_view header, std::string_view etag) {
  for (std::string_view tag : etagList(header)) {
    if (tag == "*") return true;
    if (!etag.empty() && opaque(tag) == opaque(etag)) return true;
  }
  return false;
}

namespace {

system_clock::time_point seconds(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

enum class RangeSpec { Bad, Whole, Ranges };

// Bad when the header cannot be read or nothing it asks for lies inside the file; Whole when it
// names no range at all.
RangeSpec parseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges) {
  if (!header.starts_with("bytes=")) return RangeSpec::Bad;
  header.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view part = trim(header.substr(0, comma));
    if (!part.empty()) {
      const size_t dash = part.find('-');
      if (dash == std::string_view::npos) return RangeSpec::Bad;
      const std::string_view first = trim(part.substr(0, dash));
      const std::string_view second = trim(part.substr(dash + 1));
      uint64_t a = 0, b = 0;
      if (first.empty()) {
        // "-N": the last N bytes.
        if (!parseUint(second, b)) return RangeSpec::Bad;
        // Without this cut size - b would wrap around. "-500" of a 200-byte file becomes offset 0,
        // length 200.
        if (b > size) b = size;
        if (b == 0) {
          noOverlap = true;
        } else {
          ranges.push_back({size - b, b});
        }
      } else {
        if (!parseUint(first, a)) return RangeSpec::Bad;
        // Tested before the end is cut below, so size is at least 1 when size - 1 is taken and the
        // cut end cannot fall before a.
        if (a >= size) {
          noOverlap = true;
        } else if (second.empty()) {
          ranges.push_back({a, size - a});
        } else {
          if (!parseUint(second, b) || a > b) return RangeSpec::Bad;
          // Both ends are inclusive: "900-1999" of 1000 bytes is cut to 900-999, stored as offset
          // 900, length 100.
          if (b >= size) b = size - 1;
          ranges.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One fitting range is enough, even if others missed the file. With none, a miss means Bad,
  // while "bytes=," asked for nothing and is Whole.
  if (!ranges.empty()) return RangeSpec::Ranges;
  return noOverlap ? RangeSpec::Bad : RangeSpec::Whole;
}

// A plain-text answer in place of the file, keeping the headers that do not describe it.
Response textInstead(Response resp, int status, std::string_view text) {
  for (const char* name : {"Content-Type", "Content-Length", "Cache-Control", "Last-Modified",
                           "ETag", "Accept-Ranges", "Content-Range"}) {
    resp.headers.Del(name);
  }
  Response plain = PlainText(status, text);
  resp.status = status;
  resp.headers.Set("Content-Type", plain.headers.Get("Content-Type"));
  resp.body = std::move(plain.body);
  resp.file.reset();
  return resp;
}

}  // namespace

std::string HTTPDate(system_clock::time_point t) {
  // Floor rather than truncation keeps the time of day positive before 1970: one second before the
  // epoch gives "Wed, 31 Dec 1969 23:59:59 GMT".
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
  const unsigned weekday = std::chrono::weekday(day).c_encoding();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<system_clock::time_point> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT", the only form current clients send.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  if (!parseInt(s.substr(5, 2), day) || s[7] != ' ' || s[11] != ' ' ||
      !parseInt(s.substr(12, 4), year) || s[16] != ' ' || !parseInt(s.substr(17, 2), h) ||
      s[19] != ':' || !parseInt(s.substr(20, 2), m) || s[22] != ':' ||
      !parseInt(s.substr(23, 2), sec)) {
    return std::nullopt;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // The system clock counts nanoseconds in 64 bits, about 292 years either side of 1970; a year
  // outside these bounds could not be compared with a file's time.
  if (year < 1900 || year > 2200) return std::nullopt;
  // month is still 0 when no name matched, and ymd.ok() refuses days such as 30 Feb. Second 60
  // allows for a leap second and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (month == 0 || !ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec);
}

Response PlanFileResponse(const Request& req, Response resp, uint64_t size,
                          system_clock::time_point mtime, ByteRange& range) {
  range = {0, size};
  if (!resp.headers.Has("Content-Type")) {
    resp.headers.Set("Content-Type",
                     std::string(ContentType(platform::PathToUTF8(resp.file->filename()))));
  }
  if (resp.status != 200) return resp;

  const bool hasTime = mtime > system_clock::time_point();
  if (hasTime && !resp.headers.Has("Last-Modified")) {
    resp.headers.Set("Last-Modified", HTTPDate(mtime));
  }
  resp.headers.Set("Accept-Ranges", "bytes");
  const std::string etag = resp.headers.Get("ETag");
  const bool readOnly = req.method == "GET" || req.method == "HEAD";

  bool notModified = false;
  if (const std::string inm = req.headers.Get("If-None-Match"); !inm.empty()) {
    if (NoneMatch(inm, etag)) {
      if (!readOnly) {
        range = {0, 0};
        return textInstead(std::move(resp), 412, "Precondition Failed");
      }
      notModified = true;
    }
  } else if (readOnly && hasTime) {
    const auto since = ParseHTTPDate(req.headers.Get("If-Modified-Since"));
    notModified = since && seconds(mtime) <= *since;
  }
  if (notModified) {
    resp.status = 304;
    resp.headers.Del("Content-Type");
    resp.headers.Del("Content-Length");
    resp.headers.Del("Accept-Ranges");
    if (!etag.empty()) resp.headers.Del("Last-Modified");
    range = {0, 0};
    return resp;
  }

  std::string rangeHeader = req.headers.Get("Range");
  if (const std::string ifRange = req.headers.Get("If-Range");
      !rangeHeader.empty() && !ifRange.empty()) {
    bool current = false;
    if (ifRange.front() == '"' || ifRange.starts_with("W/")) {
      current = !etag.empty() && ifRange == etag && !etag.starts_with("W/");
    } else if (const auto t = ParseHTTPDate(ifRange); t && hasTime) {
      current = seconds(mtime) == *t;
    }
    if (!current) rangeHeader.clear();
  }
  if (rangeHeader.empty()) return resp;

  std::vector<ByteRange> ranges;
  switch (parseRanges(rangeHeader, size, ranges)) {
    case RangeSpec::Bad: {
      range = {0, 0};
      Response bad = textInstead(std::move(resp), 416, "invalid range: failed to overlap");
      bad.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    case RangeSpec::Whole:
      return resp;
    case RangeSpec::Ranges:
      break;
  }
  if (ranges.size() != 1) return resp;
  range = ranges.front();
  resp.status = 206;
  resp.headers.Set("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                        std::to_string(range.offset + range.length - 1) + "/" +
                                        std::to_string(size));
  return resp;
}

Response FileOpenFailed(Response resp, int status) {
  return textInstead(std::move(resp), status,
                     status == 404   ? "404 page not found"
                     : status == 403 ? "403 Forbidden"
                                     : "500 Internal Server Error");
}

}  // namespace brevanto::web
