/*
 * Holds the web page as one text compiled into the program. Its script opens the picture stream,
 * then asks for /state once a second and fills in the figures and the viewer table from the JSON
 * answer. Each answer is also compared with the one before, to notice that the server was away or
 * started anew and that the stream must be opened again. The table is rebuilt from nothing on
 * every answer, so a viewer that left disappears with the next one.
 */
#include "Page.hpp"

namespace http {

// The script reads the fields that stateJson writes by name, so a field renamed there must be
// renamed here: a missing list or frame rate makes show throw, and the page then reports the
// server as unreachable. Example of a restart: lastSent is 500 and the next answer says 3, so
// openStream runs, and the changed number in its URL makes the browser fetch again. Values enter
// the page through textContent, so markup inside a source name or address is shown as plain text.
// The raw string ends at the first )html" sequence, which the page itself must therefore not
// contain. The extern declaration in the header gives this constant external linkage.
const char* const kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>framestream</title>
<style>
  body { margin: 16px; font: 14px/1.4 sans-serif; color: #222; background: #f4f4f4; }
  h1 { font-size: 18px; margin: 0 0 12px; }
  #frame { display: block; background: #000; border: 1px solid #999; }
  .figures { margin: 12px 0; }
  .figures span { margin-right: 18px; }
  table { border-collapse: collapse; background: #fff; }
  th, td { border: 1px solid #ccc; padding: 3px 8px; text-align: right; }
  th:first-child, td:first-child { text-align: left; }
  #error { color: #a00; }
</style>
</head>
<body>
<h1>framestream</h1>
<img id="frame" alt="the live stream">
<div class="figures">
  <span>source: <b id="source">?</b></span>
  <span>frame: <b id="size">?</b></span>
  <span>frames sent: <b id="sent">?</b></span>
  <span>frame rate: <b id="fps">?</b></span>
  <span id="error"></span>
</div>
<table>
  <thead><tr><th>viewer</th><th>via</th><th>connected since</th><th>frames sent</th>
  <th>frames skipped</th><th>bytes sent</th></tr></thead>
  <tbody id="viewers"></tbody>
</table>
<script>
"use strict";
function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
}
function show(state) {
  document.getElementById("source").textContent = state.source;
  document.getElementById("size").textContent = state.frame.width + " x " + state.frame.height;
  document.getElementById("sent").textContent = state.framesSent;
  document.getElementById("fps").textContent = state.framesPerSecond.toFixed(1) + " /s";
  const body = document.getElementById("viewers");
  body.replaceChildren();
  const lists = [["TCP", state.tcpViewers], ["HTTP", state.httpStreams]];
  for (const [via, viewers] of lists) {
    for (const v of viewers) {
      const row = document.createElement("tr");
      cell(row, v.address + ":" + v.port);
      cell(row, via);
      cell(row, new Date(v.connectedSince).toLocaleTimeString());
      cell(row, v.framesSent);
      cell(row, v.framesSkipped);
      cell(row, v.bytesSent);
      body.appendChild(row);
    }
  }
}
// Every request names the page's origin: a URL that carries the login typed
// into the address bar may not be fetched, while the origin gets the login
// the browser keeps for it.
const frame = document.getElementById("frame");
let streamOpened = 0;
// Opens the stream anew; a fresh URL, so that the browser does not keep the
// ended one.
function openStream() {
  streamOpened += 1;
  frame.src = location.origin + "/stream.mjpg?open=" + streamOpened;
}
// A stream that could not be opened is tried again a second later.
frame.addEventListener("error", () => setTimeout(openStream, 1000));
// The stream of a server that went away shows its last picture for ever:
// once the state answers again after a failure, or shows fewer frames sent
// than before (the server started anew in between), the stream is opened
// again.
let reachable = true;
let lastSent = 0;
async function refresh() {
  try {
    const response = await fetch(location.origin + "/state", {cache: "no-store"});
    const state = await response.json();
    if (!reachable || state.framesSent < lastSent) {
      openStream();
    }
    reachable = true;
    lastSent = state.framesSent;
    show(state);
    document.getElementById("error").textContent = "";
  } catch (error) {
    reachable = false;
    document.getElementById("error").textContent = "server unreachable";
  }
}
openStream();
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)html";

}  // namespace http
