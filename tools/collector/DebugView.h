#pragma once

#include <string_view>

namespace httplib {
class Server;
}

namespace pulsegram::collector {

class Collector;
class DebugLog;

/// The collector's debug view: a page that shows the requests live and changes the collector's
/// answers, served from files compiled into the program (nothing is fetched from elsewhere).
/// Routes, all on the collector's own server:
///
///   GET  /                        the page
///   GET  /_debug/app.js, app.css  its script and style (and /favicon.ico: no content)
///   GET  /_debug/endpoints        the endpoint names, as a JSON array
///   GET  /_debug/requests?since=N&limit=L  the entries numbered above N, at most L (1 to 500;
///                                 500 when absent), see DebugLog; with &format=lines, as
///                                 {"latest": N} on a line and then an entry a line
///   GET  /_debug/stream           server-sent events: "data: <newest number>" whenever requests
///                                 arrive (at most one every 100 ms: those of a burst together),
///                                 a comment every 15 seconds
///   POST /_debug/replies          {"endpoint": a name or "*", "kind": "success" | "status" |
///                                 "drop" | "truncate", "status": N (for "status"), "delayMs": N,
///                                 "times": N (0 or absent: until changed)}, or {"kind": "reset"}
///                                 (back to success; a scenario stays)
///   POST /_debug/clear            forgets the entries
///
/// Bad input to the two POSTs gets 400 with {"error": "..."}, and a body that isn't sent as
/// application/json gets 415 (so that no other site in the same browser can post them).
void addDebugRoutes(httplib::Server& server, Collector& collector, DebugLog& log);

/// The page's files: "index.html", "app.js" and "app.css"; empty for any other name.
std::string_view debugAsset(std::string_view name);

}  // namespace pulsegram::collector
