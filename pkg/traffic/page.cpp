// The inspector's page: plain HTML, CSS and a little script, no outside
// files, so that it works offline and from the binary alone.
#include "pkg/traffic/request_viewer.hpp"

namespace tarvello::traffic {

const char* const kViewerPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tarvello inspector</title>
<style>
:root { --line: #d9dce3; --muted: #6b7280; --accent: #2563eb; --ok: #15803d; --warn: #b45309; --bad: #b91c1c; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #111827; background: #f6f7f9; }
header { display: flex; align-items: center; gap: 1em; padding: .6em 1em; background: #111827; color: #fff; }
header h1 { font-size: 1em; margin: 0; font-weight: 600; }
header .live { font-size: .85em; color: #9ca3af; }
header .live.on::before { content: "● "; color: #22c55e; }
header button { margin-left: auto; }
main { display: grid; grid-template-columns: minmax(36em, 1fr) 1.2fr; height: calc(100vh - 2.6em); }
#list { overflow: auto; border-right: 1px solid var(--line); background: #fff; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: .35em .6em; border-bottom: 1px solid var(--line); white-space: nowrap; }
th { position: sticky; top: 0; background: #f3f4f6; font-weight: 600; font-size: .85em; color: var(--muted); }
.tunnel { display: none; }
body.tunnels .tunnel { display: table-cell; }
td.path { max-width: 22em; overflow: hidden; text-overflow: ellipsis; font-family: ui-monospace, monospace; }
tr[data-id] { cursor: pointer; }
tr[data-id]:hover { background: #eef2ff; }
tr.selected { background: #dbeafe !important; }
.s2 { color: var(--ok); } .s3 { color: var(--accent); } .s4 { color: var(--warn); } .s5, .aborted { color: var(--bad); }
.pending { color: var(--muted); }
#detail { overflow: auto; padding: 1em; }
#detail .empty { color: var(--muted); margin-top: 3em; text-align: center; }
.cols { display: grid; grid-template-columns: 1fr 1fr; gap: 1em; }
.cols.single { grid-template-columns: 1fr; }
section { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: .8em; margin-bottom: 1em; min-width: 0; }
section h2 { font-size: .95em; margin: 0 0 .5em; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: .15em .8em; margin: 0 0 .6em; font-family: ui-monospace, monospace; font-size: .85em; }
dt { color: var(--muted); } dd { margin: 0; word-break: break-all; }
pre { margin: 0; padding: .6em; background: #f9fafb; border: 1px solid var(--line); border-radius: 4px; max-height: 24em; overflow: auto;
      white-space: pre-wrap; word-break: break-all; font-size: .85em; }
.note { color: var(--muted); font-size: .85em; }
pre + button, .note + button { margin-top: .7em; }
button { font: inherit; padding: .3em .9em; border-radius: 4px; border: 1px solid var(--line); background: #fff; cursor: pointer; }
button.primary { background: var(--accent); color: #fff; border-color: var(--accent); }
</style>
</head>
<body>
<header><h1>tarvello inspector</h1><span id="live" class="live">connecting…</span><button id="clear">Clear</button></header>
<main>
  <div id="list">
    <table>
      <thead><tr><th>Time</th><th class="tunnel">Tunnel</th><th>Method</th><th>Path</th><th>Status</th><th>Duration</th><th>Size</th></tr></thead>
      <tbody id="requests"></tbody>
    </table>
  </div>
  <div id="detail"><p class="empty">Requests through the tunnel appear here as they happen. Pick one to see it.</p></div>
</main>
<script>
"use strict";
const rows = new Map();
let selected = null;

function esc(s) { return String(s).replace(/[&<>"']/g, c => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[c])); }
function size(n) { return n < 1024 ? n + " B" : n < 1048576 ? (n / 1024).toFixed(1) + " KiB" : (n / 1048576).toFixed(1) + " MiB"; }
function statusText(r) {
  if (r.state === "aborted" && !r.status) return '<span class="aborted">aborted</span>';
  if (!r.status) return '<span class="pending">…</span>';
  return '<span class="s' + String(r.status)[0] + '">' + r.status + "</span>";
}

function upsert(r) {
  let tr = rows.get(r.id);
  if (!tr) {
    tr = document.createElement("tr");
    tr.dataset.id = r.id;
    tr.addEventListener("click", () => { history.replaceState(null, "", "#" + r.id); show(r.id); });
    const body = document.getElementById("requests");
    body.insertBefore(tr, body.firstChild);
    rows.set(r.id, tr);
  }
  const t = new Date(r.at_ms);
  if (r.tunnel !== undefined) document.body.classList.add("tunnels");
  tr.innerHTML = "<td>" + t.toLocaleTimeString() + '</td><td class="tunnel">' + esc(r.tunnel || "") + "</td><td>" + esc(r.method) + '</td><td class="path">' + esc(r.path) +
    "</td><td>" + statusText(r) + "</td><td>" + (r.state === "pending" ? "" : r.duration_ms.toFixed(1) + " ms") +
    "</td><td>" + size(r.response_size) + "</td>";
  if (selected === r.id) { tr.classList.add("selected"); if (r.state !== "pending") show(r.id, true); }
}

function headersHtml(headers) {
  return "<dl>" + headers.map(h => "<dt>" + esc(h[0]) + "</dt><dd>" + esc(h[1]) + "</dd>").join("") + "</dl>";
}
function bodyHtml(b) {
  if (!b.size) return '<p class="note">no body</p>';
  const cut = b.truncated ? " — the first " + size(b.kept) + " kept" : "";
  if (b.kind === "binary") return '<p class="note">binary body, ' + size(b.size) + cut + "</p>";
  return '<p class="note">' + b.kind + ", " + size(b.size) + cut + "</p><pre>" + esc(b.text) + "</pre>";
}
function answerHtml(title, a, id) {
  return '<section' + (id ? ' id="' + id + '"' : "") + "><h2>" + title + ": " + (a.status || "no answer") + " " + esc(a.reason || "") +
    (a.duration_ms !== undefined ? ' <span class="note">' + a.duration_ms.toFixed(1) + " ms</span>" : "") + "</h2>" +
    headersHtml(a.headers) + bodyHtml(a.body) + "</section>";
}

async function show(id, quiet) {
  if (selected !== id) {
    for (const tr of rows.values()) tr.classList.remove("selected");
    if (rows.get(id)) rows.get(id).classList.add("selected");
  }
  selected = id;
  const res = await fetch("/api/requests/" + id);
  if (!res.ok) { document.getElementById("detail").innerHTML = '<p class="empty">This request is no longer kept.</p>'; return; }
  const r = await res.json();
  if (quiet && document.getElementById("replay-result")) return;
  document.getElementById("detail").innerHTML =
    "<section><h2>" + esc(r.method) + " " + esc(r.path) + ' <span class="note">' + r.http_version + "</span></h2>" +
    headersHtml(r.request.headers) + bodyHtml(r.request.body) +
    '<button id="replay" class="primary">Replay</button> <span class="note">sends this request to the local service again</span></section>' +
    '<div class="cols single" id="answers">' +
    answerHtml("Answer", {status: r.status, reason: r.reason, duration_ms: r.state === "pending" ? undefined : r.duration_ms,
                          headers: r.response.headers, body: r.response.body}) + "</div>";
  document.getElementById("replay").addEventListener("click", () => replay(id));
}

async function replay(id) {
  const button = document.getElementById("replay");
  button.disabled = true;
  const res = await fetch("/api/requests/" + id + "/replay", {method: "POST"});
  const answer = await res.json();
  button.disabled = false;
  const cols = document.getElementById("answers");
  const old = document.getElementById("replay-result");
  if (old) old.remove();
  cols.classList.remove("single");
  if (!res.ok) {
    cols.insertAdjacentHTML("beforeend", '<section id="replay-result"><h2>Replay failed</h2><p>' + esc(answer.error) + "</p></section>");
    return;
  }
  cols.insertAdjacentHTML("beforeend", answerHtml("Replay", answer.replay, "replay-result"));
}

document.getElementById("clear").addEventListener("click", async () => {
  await fetch("/api/requests", {method: "DELETE"});
  rows.clear();
  selected = null;
  document.getElementById("requests").innerHTML = "";
  document.getElementById("detail").innerHTML = '<p class="empty">Cleared.</p>';
});

async function load() {
  const res = await fetch("/api/requests");
  const all = await res.json();
  for (const r of all.reverse()) upsert(r);
  // A link to one request (#ID) opens it.
  const linked = /^#(\d+)$/.exec(location.hash);
  if (linked && selected === null) show(Number(linked[1]));
}

window.addEventListener("hashchange", () => {
  const linked = /^#(\d+)$/.exec(location.hash);
  if (linked) show(Number(linked[1]));
});

const live = document.getElementById("live");
const events = new EventSource("/api/events");
// Each (re)connection of the feed loads the list again; what changes after
// that arrives as events.
events.onopen = () => { live.textContent = "live"; live.classList.add("on"); load(); };
events.onerror = () => { live.textContent = "reconnecting…"; live.classList.remove("on"); };
events.onmessage = e => upsert(JSON.parse(e.data));
</script>
</body>
</html>
)PAGE";

}  // namespace tarvello::traffic
