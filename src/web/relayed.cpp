#include "web/relayed.h"

#include <chrono>
#include <utility>

#include <boost/beast/core/file.hpp>

#include "platform/files.h"
#include "previews/thumbnails.h"
#include "web/file_response.h"
#include "web/handles.h"
#include "web/json_io.h"

namespace brevanto::web {

namespace {

// A file answer with its bytes in the body: conditionals and ranges as the server decides them,
// the file read whole into memory, since a frame carries the whole answer; a file of
// kFullImageLimit or more is refused (413) before any of it is read.
Response readFileAnswer(const Request& req, Response resp) {
  auto opened = platform::ReadOnlyFile::Open(*resp.file);
  if (!opened) {
    return FileOpenFailed(std::move(resp), opened.error().code == Errc::NotFound ? 404 : 500);
  }
  const uint64_t size = opened->Info().size;
  // A frame carries the whole answer in memory: no file larger than the largest picture the
  // phone is ever sent whole, whatever it has grown to since the scan.
  if (size >= static_cast<uint64_t>(kFullImageLimit)) {
    return jsonErr(413, "This file is too large to send to the phone.");
  }
  const std::chrono::system_clock::time_point mtime{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(opened->Info().mtimeNs))};
  boost::beast::file file;
  AdoptFile(file, std::move(*opened));
  ByteRange range;
  resp = PlanFileResponse(req, std::move(resp), size, mtime, range);
  if (!resp.file) return resp;
  resp.file.reset();
  resp.body.clear();
  if (resp.status != 200 && resp.status != 206) return resp;
  boost::beast::error_code ec;
  file.seek(range.offset, ec);
  resp.body.resize(range.length);
  size_t got = 0;
  while (!ec && got < range.length) {
    const size_t n = file.read(resp.body.data() + got, range.length - got, ec);
    if (n == 0) break;
    got += n;
  }
  // A file that shrank or failed while being read cannot be sent as announced.
  if (ec || got != range.length) return FileOpenFailed(std::move(resp), 500);
  return resp;
}

}  // namespace

RelayHandler RelayedPhoneAPI(Handler phone) {
  return [phone = std::move(phone)](const RelayRequest& in) {
    Request req;
    req.method = in.method;
    if (!SetTarget(req, in.target)) return RelayResponse{400, {}, {}};
    for (const auto& [name, value] : in.headers) req.headers.Add(name, value);
    req.body = in.body;
    req.remoteAddr = in.remoteAddr;
    req.stop = in.stop;
    Response resp = phone(req);
    if (resp.file) resp = readFileAnswer(req, std::move(resp));
    RelayResponse out;
    out.status = resp.status;
    for (const auto& [name, value] : resp.headers.All()) out.headers.emplace(name, value);
    out.body = std::move(resp.body);
    return out;
  };
}

}  // namespace brevanto::web
