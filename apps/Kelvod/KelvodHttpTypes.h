// A request and a response of Kelvod's HTTP endpoint, as its routes see them.
//
// The routes and their bodies (UTC ISO-8601 times with milliseconds, numbers as numbers,
// null where there is no value):
//
// GET /metrics: the text exposition format 0.0.4.
//
// GET /api/sensors, with ETag (304 for a matching If-None-Match):
//   {"time":"2026-12-25T09:15:03.120Z","sensors":[
//     {"name":"lab","server":"127.0.0.1","port":5200,"interval":10,"state":"up",
//      "reason":null,"since":"...Z","last_reading":"...Z","age_seconds":1.25,
//      "high":30,"low":null,"polls":12,"errors":1,
//      "probes":[{"name":"inlet","value":16.06,"unit":"°C","threshold":"normal"}]}]}
//   state: "starting", "up", "stale", "down"; reason: the stale or down reason; since:
//   when the state began; probes: the last valid record's values (kept while stale or
//   down), threshold "normal", "high", "low" or null without High/Low.
//
// GET /api/sensors/NAME/history?from=T&to=T (T: ISO-8601 UTC or Unix seconds; the last
// 24 hours by default), with ETag:
//   {"sensor":"lab","probes":["inlet","outlet"],"from":"...Z","to":"...Z",
//    "rows":[["...Z",16.06,31.87],...]}
//   404 for an unknown sensor, 400 for a bad from or to.
//
// GET /events: text/event-stream; each event of the service as
//   "event: reading|state|threshold\ndata: <the event's JSON line>\n\n".
//
// GET /, /dashboard.js, /dashboard.css: the dashboard's files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nuv {

struct TKelvodHttpRequest {
  std::string Method;  // "GET" or "HEAD"
  std::string Path;    // decoded, without the query
  std::string Query;   // after '?', as sent
  // Header names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> Headers;

  // The first header of that name (lower case), or empty.
  const std::string& Header(const std::string& lowerName) const {
    static const std::string none;
    for (const auto& [k, v] : Headers)
      if (k == lowerName) return v;
    return none;
  }
};

struct TKelvodHttpResponse {
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
  // More headers (ETag, Allow, Cache-Control, ...); the server adds Content-Length,
  // Content-Type, Date, Connection and X-Content-Type-Options itself.
  std::vector<std::pair<std::string, std::string>> Headers;
};

}  // namespace nuv
