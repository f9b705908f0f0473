// SPDX-License-Identifier: GPL-3.0-or-later
#include "network_assets.h"

namespace duskel {

// Rows of silent stations get a red background. Headings show a pointer because clicking them
// sorts the table.
const char *const kNetworkStyle = R"css(body { font-family: sans-serif; margin: 1em; }
table { border-collapse: collapse; }
td, th { padding: .2em .6em; border-bottom: 1px solid #ccc; text-align: left; }
th { cursor: pointer; }
tr.silent { background: #fdd; }
img { max-width: 100%; }
)css";

// Compares numerically when both keys parse as numbers, otherwise as text. `parseFloat` reads "12
// min" as 12, so cells give a `data-sort` to sort by. `appendChild` moves the existing rows into
// the new order.
const char *const kNetworkScript = R"js('use strict';
document.querySelectorAll('#stations th').forEach(function (th, i) {
  th.addEventListener('click', function () {
    var body = document.querySelector('#stations tbody');
    var rows = Array.from(body.rows);
    var direction = th.dataset.d === '1' ? -1 : 1;
    th.dataset.d = direction > 0 ? '1' : '0';
    rows.sort(function (x, y) {
      var a = x.cells[i], b = y.cells[i];
      var p = a.dataset.sort || a.textContent, q = b.dataset.sort || b.textContent;
      var m = parseFloat(p), n = parseFloat(q);
      return direction * (isNaN(m) || isNaN(n) ? p.localeCompare(q) : m - n);
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
)js";

} // namespace duskel
