// The status page of zq run --http: plain HTML, CSS and script with no
// outside assets; it asks /api/status every second and marks the figures
// that grew since the last answer.
#include "cli/stat_http.h"

// Returns a string literal with static storage, so the pointer stays valid. In the script, `last`
// keeps each figure's previous value under a key built from names. Device keys use '/' and
// data-source keys use '.', so the two never collide. A cell is marked when its number grew, and
// `moved` counts these marks since the page opened. Nothing is marked on the first answer. Answers
// and drops are shown as sums of their kinds. A failed fetch leaves the last tables and shows the
// error in the state line.
const char* stat_http_page(void) {
  return R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>QUANTREL status</title>
<style>
body{font-family:system-ui,sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.3em}h2{font-size:1.05em;margin-top:1.4em}
table{border-collapse:collapse;margin:.4em 0 1em 0;font-size:.9em}
th,td{border:1px solid #ccc;padding:.25em .6em;text-align:right}
th{background:#eee}td:first-child,th:first-child{text-align:left}
td.moved{background:#d8f5d0}.down{color:#a00}#state{color:#666;font-size:.85em}
</style></head><body>
<h1>QUANTREL status <span id="app"></span></h1>
<div id="state">loading…</div>
<div id="tasks"></div>
<script>
"use strict";
let last = {};
let moved = 0;
function cell(key, value) {
  const grew = key in last && value > last[key];
  if (grew) moved++;
  last[key] = value;
  return '<td' + (grew ? ' class="moved"' : '') + ' data-key="' + key + '">' + value + '</td>';
}
function esc(t) {
  return String(t).replace(/[&<>"]/g, c => ({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;'}[c]));
}
function ms(ns) { return (ns / 1e6).toFixed(3); }
function render(s) {
  document.getElementById('app').textContent = s.application;
  let h = '<h2>Tasks</h2><table><tr><th>task</th><th>id</th><th>state</th><th>wakes</th>' +
          '<th>dispatch passes</th><th>in handlers (ms)</th></tr>';
  for (const t of s.tasks) {
    h += '<tr><td>' + esc(t.name) + '</td><td>' + t.id + '</td><td' +
         (t.alive && t.attached ? '>running' : ' class="down">stopped') + '</td>' +
         cell(t.name + '.wakes', t.wakes) + cell(t.name + '.passes', t.dispatch_passes ?? 0) +
         '<td>' + ms(t.handler_ns ?? 0) + '</td></tr>';
  }
  h += '</table>';
  for (const t of s.tasks) {
    if (t.data_sources.length) {
      h += '<h2>Data sources of ' + esc(t.name) + '</h2><table><tr><th>data source</th>' +
           '<th>query</th><th>read</th><th>write</th><th>answers</th><th>errors</th>' +
           '<th>last error</th><th>held</th><th>dropped</th><th>bytes in</th><th>bytes out</th>' +
           '<th>last ms</th><th>mean ms</th><th>max ms</th></tr>';
      for (const d of t.data_sources) {
        const k = t.name + '.' + d.name + '.';
        const a = d.answers, r = d.requests, x = d.dropped, tm = d.answer_time;
        h += '<tr><td class="ds">' + esc(d.name) + '</td>' + cell(k + 'rq', r.query) +
             cell(k + 'rr', r.read) + cell(k + 'rw', r.write) +
             cell(k + 'a', a.query + a.read + a.write + a.receive) + cell(k + 'e', d.errors) +
             '<td>' + d.last_error + '</td>' + cell(k + 'h', d.held) +
             cell(k + 'x', x.disabled + x.inhibited + x.refused + x.unknown) +
             cell(k + 'bi', d.bytes_in) + cell(k + 'bo', d.bytes_out) + '<td>' + ms(tm.last_ns) +
             '</td><td>' + ms(tm.mean_ns) + '</td><td>' + ms(tm.max_ns) + '</td></tr>';
      }
      h += '</table>';
    }
    if (t.devices.length) {
      h += '<h2>Devices of ' + esc(t.name) + '</h2><table><tr><th>device</th><th>requests</th>' +
           '<th>errors</th><th>timeouts</th><th>reconnects</th><th>demotions</th>' +
           '<th>mean ms</th><th>max ms</th></tr>';
      for (const d of t.devices) {
        const k = t.name + '/' + d.name + '.';
        h += '<tr><td class="device">' + esc(d.name) + '</td>' + cell(k + 'r', d.requests) +
             cell(k + 'e', d.errors) + cell(k + 't', d.timeouts) + cell(k + 'c', d.reconnects) +
             cell(k + 'd', d.demotions) + '<td>' + ms(d.response_time.mean_ns) + '</td><td>' +
             ms(d.response_time.max_ns) + '</td></tr>';
      }
      h += '</table>';
    }
  }
  document.getElementById('tasks').innerHTML = h;
  document.getElementById('state').innerHTML = 'updated ' + new Date().toLocaleTimeString() +
      ' &middot; <span id="moved" data-moved="' + moved + '">' + moved +
      '</span> figures moved since the page opened';
}
async function refresh() {
  try {
    const r = await fetch('/api/status', {cache: 'no-store'});
    if (!r.ok) throw new Error('HTTP ' + r.status);
    render(await r.json());
  } catch (e) {
    document.getElementById('state').textContent = 'no answer: ' + e.message;
  }
}
refresh();
setInterval(refresh, 1000);
</script></body></html>
)PAGE";
}
