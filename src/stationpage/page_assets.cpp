// SPDX-License-Identifier: GPL-3.0-or-later
#include "page_assets.h"

namespace duskel {

// Dark by default; red on black in red mode. The charts are drawn on white paper: a
// filter turns them dark, and in red mode red on black (the page's own filter).
const char *const kStationStyle = R"css(html { background: #0b0d12; color: #c9ced8; }
body { font: 16px/1.4 system-ui, sans-serif; margin: 0 auto; max-width: 60rem; padding: 0 0.75rem 2rem; }
header { display: flex; align-items: center; justify-content: space-between; gap: 0.5rem; }
h1 { font-size: 1.2rem; margin: 0.75rem 0; overflow-wrap: anywhere; }
h2 { font-size: 1rem; margin: 1rem 0 0.5rem; }
a { color: #8fb4ff; }
nav a { margin-right: 1rem; }
button { background: #1a1e27; color: inherit; border: 1px solid #444b5a; border-radius: 0.4rem;
         font: inherit; padding: 0.3rem 0.9rem; }
.sky { font-size: 3rem; font-weight: 600; margin: 0.5rem 0; }
.sky .unit { font-size: 1rem; font-weight: 400; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 0.2rem 1rem; margin: 0; }
dt { color: #8a90a0; }
dd { margin: 0; overflow-wrap: anywhere; }
.state { margin: 0.75rem 0 0.25rem; padding: 0.4rem 0.6rem; border-left: 0.3rem solid #3c8d5a;
         overflow-wrap: anywhere; }
.status.failing .state { border-color: #d04040; color: #ff9d9d; }
.status.asleep .state, .status.starting .state { border-color: #777; }
.connection:empty { display: none; }
.connection { color: #ff9d9d; }
img.chart { display: block; width: 100%; height: auto; filter: invert(0.9) hue-rotate(180deg) brightness(0.8); }
.filters { position: absolute; width: 0; height: 0; }
table.nights { border-collapse: collapse; width: 100%; }
table.nights th, table.nights td { text-align: left; padding: 0.2rem 0.4rem; border-bottom: 1px solid #252a35; }
.summary { overflow-wrap: anywhere; }
html.red, html.red body { background: #000; color: #c40000; }
html.red a { color: #ff3030; }
html.red dt { color: #900000; }
html.red button { background: #100000; border-color: #600000; color: #c40000; }
html.red .state, html.red .status.failing .state { border-color: #800000; color: #ff2020; }
html.red .connection { color: #ff2020; }
html.red table.nights th, html.red table.nights td { border-color: #300000; }
html.red img.chart { filter: url(#red-light); }
)css";

// Red mode from a button or ?red, kept in the browser's storage; on the station's
// page, the status polled every second and shown without a reload, and tonight's
// chart fetched again after each new reading.
const char *const kStationScript = R"js('use strict';
(function () {
  var root = document.documentElement;
  var button = document.getElementById('red-mode');
  function kept() { try { return localStorage.getItem('duskel-red') === '1'; } catch (e) { return false; } }
  function keep(on) { try { localStorage.setItem('duskel-red', on ? '1' : '0'); } catch (e) {} }
  function showRed(on) {
    root.classList.toggle('red', on);
    if (button) button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  if (new URLSearchParams(location.search).has('red')) keep(true);
  showRed(root.classList.contains('red') || kept());
  if (button) button.addEventListener('click', function () {
    var on = !root.classList.contains('red');
    keep(on);
    showRed(on);
  });

  var status = document.getElementById('status');
  if (!status) return;
  var shownReadings = status.getAttribute('data-readings');
  function set(id, text) {
    var element = document.getElementById(id);
    if (element && element.textContent !== text) element.textContent = text;
  }
  function show(s) {
    status.className = 'status ' + s.activity;
    set('state', s.state);
    set('mpsas', s.shown.mpsas);
    set('nelm', s.shown.nelm);
    set('temperature', s.shown.temperature);
    set('local', s.shown.local);
    set('utc', s.shown.utc);
    set('age', s.shown.age);
    if (s.shown.broker !== null) set('broker', s.shown.broker);
    set('connection', '');
    var readings = String(s.readings);
    if (readings !== shownReadings) {
      shownReadings = readings;
      status.setAttribute('data-readings', readings);
      var chart = document.getElementById('tonight');
      if (chart) chart.src = '/tonight.svg?r=' + readings;
    }
  }
  function poll() {
    fetch('/api/status', { cache: 'no-store' })
      .then(function (r) { if (!r.ok) throw new Error('the station answered ' + r.status); return r.json(); })
      .then(show)
      .catch(function (e) { set('connection', 'No answer from the station: ' + e.message); })
      .finally(function () { setTimeout(poll, 1000); });
  }
  poll();
})();
)js";

} // namespace duskel
