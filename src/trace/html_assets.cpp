/*
 * Holds the stylesheet and script of an interactive trace page as raw string constants. The script
 * parses JSON from the element with id data, builds the message table, then draws a waterfall and
 * a density strip on two canvases, with one view window shared by zoom, drag and brush. The texts
 * depend on each other: the script reads colours from the stylesheet's variables by name, and the
 * column widths follow the order in which makeRow appends cells. A variable missing from the
 * stylesheet draws as grey #888, with no error. Neither text may contain its own closing
 * delimiter.
 */
#include "trace/html_assets.hpp"

namespace kmi {

// Colours are variables, set again for a dark system scheme. Boxes whose
// content the script fills have fixed heights, so nothing moves as it runs.
const std::string_view kPageStyle = R"css(
:root{--bg:#f4f6f9;--panel:#fff;--ink:#1b2230;--muted:#687185;--line:#e2e6ed;--accent:#3766d6;
--accent-bg:rgba(55,102,214,.10);--ok:#2a9d73;--err:#d43f4a;--err-bg:rgba(212,63,74,.12);--open:#a3abbb;
--alert:#e39a12;--alert-bg:rgba(227,154,18,.16);--mk:#7a5bd6;--srv:#c24f97;--hover:#eef2fa;--code:#f3f5f8;
--grid:rgba(27,34,48,.07);--shadow:0 1px 2px rgba(16,24,40,.05)}
@media (prefers-color-scheme:dark){:root{--bg:#0e1117;--panel:#161a22;--ink:#e3e7ef;--muted:#8b94a7;
--line:#272d39;--accent:#7ca3ff;--accent-bg:rgba(124,163,255,.13);--ok:#3cc391;--err:#ff6b75;
--err-bg:rgba(255,107,117,.14);--open:#5b6476;--alert:#f5b945;--alert-bg:rgba(245,185,69,.15);--mk:#a891ff;
--srv:#ec7fc0;--hover:#1d2330;--code:#0f131a;--grid:rgba(227,231,239,.07);--shadow:none}}
*{box-sizing:border-box}
html{color-scheme:light dark}
body{margin:0;background:var(--bg);color:var(--ink);
font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","Liberation Sans",sans-serif}
.t{unicode-bidi:isolate;overflow-wrap:anywhere}
.mono,code,pre{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"DejaVu Sans Mono","Liberation Mono",monospace;font-size:12.5px}
a{color:var(--accent)}
header.top{max-width:1440px;margin:0 auto;padding:22px 28px 6px}
.brand{font-size:11.5px;font-weight:700;letter-spacing:.09em;text-transform:uppercase;color:var(--accent)}
h1{margin:2px 0;font-size:23px;font-weight:650;letter-spacing:-.01em}
.sub{margin:0;color:var(--muted)}
.sub .span{color:var(--ink);font-weight:650;margin-right:6px}
main{max-width:1440px;margin:0 auto;padding:10px 28px 24px;display:grid;gap:16px}
footer{max-width:1440px;margin:0 auto;padding:0 28px 28px;color:var(--muted);font-size:12px}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(118px,1fr));gap:10px}
.card{background:var(--panel);border:1px solid var(--line);border-radius:10px;padding:9px 14px;box-shadow:var(--shadow)}
.card a{color:inherit;text-decoration:none;display:block}
.card .num{display:block;font-size:22px;font-weight:650;font-variant-numeric:tabular-nums}
.card .lbl{color:var(--muted);font-size:12px}
.card.bad{border-color:var(--err-bg)}
.card.bad .num{color:var(--err)}
.panel{background:var(--panel);border:1px solid var(--line);border-radius:12px;padding:14px 18px;min-width:0;box-shadow:var(--shadow)}
h2{font-size:15px;margin:0 0 10px;font-weight:650}
h3{font-size:13px;margin:14px 0 6px;color:var(--muted);font-weight:600}
.head{display:flex;align-items:baseline;gap:6px 12px;flex-wrap:wrap}
.head h2{margin-bottom:6px}
.hint{color:var(--muted);font-size:12px}
.tools{margin-left:auto;display:flex;gap:6px}
button,input,select{font:inherit;color:inherit;background:var(--bg);border:1px solid var(--line);border-radius:7px;padding:3px 10px}
button{cursor:pointer;min-width:32px}
button:hover,input:focus,select:focus{border-color:var(--accent);outline:none}
.facts{display:grid;grid-template-columns:repeat(auto-fill,minmax(390px,1fr));gap:4px 28px;margin:0 0 14px}
.fact.wide{grid-column:1/-1}
.fact{display:flex;gap:10px;min-width:0}
.fact dt{color:var(--muted);flex:0 0 112px}
.fact dd{margin:0;min-width:0}
.grid{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
.grid th,.grid td{padding:5px 10px;border-bottom:1px solid var(--line);text-align:right;white-space:nowrap;vertical-align:middle}
.grid th{font-size:12px;color:var(--muted);font-weight:600}
.grid .name,.grid th:first-child,.grid td:first-child{text-align:left}
.grid tbody tr:last-child>*{border-bottom:0}
.totals{width:auto}
.counters{margin:10px 0 0;color:var(--muted)}
.counters span{margin-right:16px}
.counters b{color:var(--ink);font-variant-numeric:tabular-nums}
.counters .bad b{color:var(--err)}
.bad{color:var(--err)}
.muted{color:var(--muted)}
.small{font-size:12px;margin:0 0 6px}
td.name{max-width:460px;overflow:hidden;text-overflow:ellipsis}
.lat td.h,.lat th.h{text-align:left;width:130px}
svg.hist{display:block}
svg.hist rect{fill:var(--accent);opacity:.85}
svg.hist .base{stroke:var(--line)}
.notes td,.notes th{white-space:normal;text-align:left}
.notes td:first-child{white-space:nowrap}
.notes td.ex{text-align:left;max-width:640px;overflow-wrap:anywhere}
.notes q{color:var(--muted)}
.badge{display:inline-block;padding:0 6px;border-radius:5px;font-size:11.5px;font-weight:600;line-height:18px}
.msgs td .badge.a{margin-left:8px}
.badge.a{background:var(--alert-bg);color:var(--alert)}
.badge.f,.badge.e{background:var(--err-bg);color:var(--err)}
.badge.k{background:var(--accent-bg);color:var(--accent)}
.strip{height:58px;position:relative}
.strip canvas{width:100%;height:58px;display:block;cursor:crosshair}
.wf{height:400px;position:relative;margin-top:6px}
.wf canvas{width:100%;height:400px;display:block;cursor:grab}
.wf canvas.drag{cursor:grabbing}
.tip{position:absolute;pointer-events:none;background:var(--panel);border:1px solid var(--line);border-radius:8px;
box-shadow:0 6px 18px rgba(0,0,0,.18);padding:6px 9px;font-size:12px;max-width:440px;z-index:3}
.tip[hidden]{display:none}
.tip b{display:block;overflow-wrap:anywhere}
.legend{display:flex;gap:6px 16px;flex-wrap:wrap;align-items:center;color:var(--muted);font-size:12px;margin-top:8px}
.sw{display:inline-block;width:14px;height:8px;border-radius:2px;margin-right:5px;vertical-align:middle}
.legend .sw{margin-left:0}
.sw.ok{background:var(--ok)}.sw.err{background:var(--err)}.sw.open{background:var(--open)}
.sw.alert{background:var(--alert)}.sw.mk{background:var(--mk);width:3px;height:11px}.sw.srv{background:var(--srv);width:3px;height:11px}
.filters{display:flex;gap:8px;align-items:center;margin:2px 0 8px;flex-wrap:wrap}
.filters input{flex:1;min-width:200px;max-width:440px}
.filters select{width:170px}
#count{min-width:150px}
.scroll{height:600px;overflow:auto;border:1px solid var(--line);border-radius:8px}
.msgs{table-layout:fixed}
.msgs thead th{position:sticky;top:0;background:var(--panel);z-index:1;box-shadow:0 1px 0 var(--line)}
.msgs td,.msgs th{text-align:left;overflow:hidden;text-overflow:ellipsis}
.msgs th:nth-child(1){width:72px}.msgs th:nth-child(2){width:112px}.msgs th:nth-child(3){width:92px}
.msgs th:nth-child(4){width:116px}.msgs th:nth-child(6){width:96px}.msgs th:nth-child(7){width:150px}
.msgs td.n{text-align:right;color:var(--muted)}
.msgs td:nth-child(6){text-align:right}
.msgs tr.row{cursor:pointer}
.msgs tr.row:hover,.msgs tr.open{background:var(--hover)}
.msgs tr.flash{background:var(--accent-bg)}
.msgs tr.detail>td{white-space:normal;background:var(--code);padding:10px 14px}
.dir{font-size:12px}.dir.s{color:var(--accent)}.dir.a{color:var(--ok)}.dir.e{color:var(--muted)}
.st.bad{font-weight:600}
.parts{display:grid;grid-template-columns:repeat(auto-fit,minmax(360px,1fr));gap:12px}
.parts h4{margin:0 0 4px;font-size:12px;color:var(--muted);font-weight:600}
.meta{font-size:12px;color:var(--muted);margin:0 0 8px}
pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;max-height:440px;overflow:auto;background:var(--panel);
border:1px solid var(--line);border-radius:6px;padding:8px}
.notes tr.detail>td{background:var(--code)}
)css";

// Messages and bars are arrays read by position, so the data must keep their order. In a message,
// 0 is the record number, 4 the timeline position, 8 the latency, 10 the flags (1 bad, 2 alert, 4
// cut) and 12 the paired record. In a bar, 1 is the start and 2 the latency in microseconds; a
// negative latency means unanswered, and the bar runs to the trace's end. barColor tests alert
// before error, so flags 3 draw as alert. mouseup clears drag in a zero timeout, since the click
// that follows must still see moved, or a pan would open a record.
const std::string_view kPageScript = R"js(
(function () {
  "use strict";
  var D = JSON.parse(document.getElementById("data").textContent);
  var byId = function (id) { return document.getElementById(id); };
  var NAMES = D.names;

  // ---- Text: trace text is only ever set as textContent or drawn.
  var HIDDEN = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  var HIDDEN_LINE = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  function escapeChar(c) {
    var code = c.charCodeAt(0);
    if (c === "\n") return "\\n";
    if (c === "\t") return "\\t";
    if (c === "\r") return "\\r";
    var hex = code.toString(16);
    return code < 0x80 ? "\\x" + ("0" + hex).slice(-2) : "\\u" + ("000" + hex).slice(-4);
  }
  function visible(s) { return String(s).replace(HIDDEN, escapeChar); }
  function oneLine(s) { return String(s).replace(HIDDEN_LINE, escapeChar); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  function cut(s, n) { s = String(s); return s.length > n ? s.slice(0, n - 1) + "\u2026" : s; }
  function grouped(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ","); }

  // Durations as the text report writes them: two decimals in the largest unit.
  function duration(us) {
    if (us <= 0) return "0";
    if (us >= 1e6) return (us / 1e6).toFixed(2) + "s";
    if (us >= 1e3) return (us / 1e3).toFixed(2) + "ms";
    if (us >= 1) return us.toFixed(2) + "\u00b5s";
    return (us * 1000).toFixed(2) + "ns";
  }
  function clock(ts) {
    var m = /T(\d\d:\d\d:\d\d(?:\.\d{1,3})?)/.exec(ts);
    return m ? m[1] : ts;
  }
  function pretty(body) {
    if (body === "") return "";
    try { return visible(JSON.stringify(JSON.parse(body), null, 2)); } catch (e) { return visible(body); }
  }
  function color(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || "#888";
  }

  // ---- Messages table
  var M = D.msgs;
  var rowOf = {};      // record number -> index in M
  var rows = [];
  var details = [];
  var tbody = byId("rows");
  var DIRS = { to_server: ["\u2192 server", "s"], to_agent: ["\u2190 agent", "a"], stderr: ["stderr", "e"] };

  function makeRow(i) {
    var m = M[i];
    var tr = el("tr", "row");
    tr.id = "r" + m[0];
    tr.dataset.i = String(i);
    tr.appendChild(el("td", "n", m[1] ? String(m[1]) : ""));
    tr.appendChild(el("td", "mono", clock(m[3])));
    var dir = DIRS[m[5]] || [oneLine(m[5]), "e"];
    tr.appendChild(el("td", "dir " + dir[1], dir[0]));
    var kind = el("td");
    kind.appendChild(el("span", "badge " + (m[6] === "invalid" || m[6] === "gap" || m[6] === "dropped" ? "e" : "k"), oneLine(m[6])));
    tr.appendChild(kind);
    var name = el("td", "t", cut(oneLine(m[7]), 200));
    if (!m[7] && (m[6] === "stderr" || m[6] === "invalid")) {
      name = el("td", "t muted mono", cut(oneLine(m[11]), 200));
    }
    if (m[10] & 2) name.appendChild(el("span", "badge a", "alert"));
    tr.appendChild(name);
    tr.appendChild(el("td", "mono", m[8] >= 0 ? duration(m[8]) : ""));
    tr.appendChild(el("td", "st" + (m[10] & 1 || /unanswered|invalid|lost|unmatched/.test(m[9]) ? " bad" : ""), oneLine(m[9])));
    return tr;
  }

  function part(title, body, note) {
    var box = el("div");
    box.appendChild(el("h4", null, title));
    if (body !== null) box.appendChild(el("pre", null, pretty(body)));
    if (note) box.appendChild(el("p", "meta", note));
    return box;
  }

  function detailFor(i) {
    var m = M[i];
    var td = el("td");
    td.colSpan = 7;
    var meta = "record " + m[0] + (m[1] ? " \u00b7 seq " + m[1] : "") + " \u00b7 " + m[3];
    if (m[2]) meta += " \u00b7 run " + oneLine(m[2]);
    if (m[13]) meta += " \u00b7 HTTP session " + oneLine(m[13]);
    if (m[14]) meta += " \u00b7 id " + cut(oneLine(m[14]), 80);
    td.appendChild(el("p", "meta t", meta));
    var parts = el("div", "parts");
    var kind = m[6];
    var own = kind === "request" ? "Request" : kind === "response" ? "Answer" : "Message";
    parts.appendChild(part(own, m[11], m[10] & 4 ? "Cut: the message is longer than the page keeps." : ""));
    var pair = m[12] ? rowOf[m[12]] : undefined;
    if (pair !== undefined) {
      parts.appendChild(part(kind === "request" ? "Answer" : "Request", M[pair][11], M[pair][10] & 4 ? "Cut." : ""));
    } else if (kind === "request" && m[5] === "to_server") {
      parts.appendChild(part("Answer", null, "No answer in the trace."));
    } else if (kind === "response") {
      parts.appendChild(part("Request", null, "The request is older than the messages in this page."));
    }
    td.appendChild(parts);
    var tr = el("tr", "detail");
    tr.appendChild(td);
    return tr;
  }

  function toggle(i, open) {
    var tr = rows[i];
    if (open === undefined) open = !details[i];
    if (open && !details[i]) {
      details[i] = detailFor(i);
      tr.parentNode.insertBefore(details[i], tr.nextSibling);
      tr.classList.add("open");
    } else if (!open && details[i]) {
      details[i].remove();
      details[i] = null;
      tr.classList.remove("open");
    }
  }

  var frag = document.createDocumentFragment();
  var kinds = {};
  for (var i = 0; i < M.length; i++) {
    rowOf[M[i][0]] = i;
    rows.push(makeRow(i));
    details.push(null);
    frag.appendChild(rows[i]);
    kinds[M[i][6]] = true;
  }
  tbody.appendChild(frag);
  tbody.addEventListener("click", function (ev) {
    var tr = ev.target.closest("tr.row");
    if (tr) toggle(Number(tr.dataset.i));
  });
  var kindSelect = byId("kind");
  Object.keys(kinds).sort().forEach(function (k) {
    var o = el("option", null, oneLine(k));
    o.value = k;
    kindSelect.appendChild(o);
  });

  var haystack = [];
  function matches(i, q, kind) {
    var m = M[i];
    if (kind && m[6] !== kind) return false;
    if (!q) return true;
    if (haystack[i] === undefined) {
      haystack[i] = [m[1], m[3], m[5], m[6], m[7], m[9], m[13], m[14], m[11]].join(" ").toLowerCase();
    }
    return haystack[i].indexOf(q) >= 0;
  }
  var countLabel = byId("count");
  function applyFilter() {
    var q = byId("filter").value.trim().toLowerCase();
    var kind = kindSelect.value;
    var shown = 0;
    for (var i = 0; i < M.length; i++) {
      var on = matches(i, q, kind);
      rows[i].hidden = !on;
      if (details[i]) details[i].hidden = !on;
      if (on) shown++;
    }
    countLabel.textContent = grouped(shown) + " of " + grouped(M.length) + " shown";
  }
  var filterTimer = 0;
  byId("filter").addEventListener("input", function () {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(applyFilter, 120);
  });
  kindSelect.addEventListener("change", applyFilter);
  applyFilter();

  // Opens a record's message in the table; false when the page does not hold it.
  function showRecord(record) {
    var i = rowOf[record];
    if (i === undefined) return false;
    if (rows[i].hidden) {
      byId("filter").value = "";
      kindSelect.value = "";
      applyFilter();
    }
    toggle(i, true);
    rows[i].scrollIntoView({ block: "center" });
    rows[i].classList.add("flash");
    setTimeout(function () { rows[i].classList.remove("flash"); }, 1200);
    return true;
  }

  // ---- Findings link to their messages
  var notes = document.querySelector("#findings tbody");
  if (notes) {
    notes.addEventListener("click", function (ev) {
      var a = ev.target.closest("a.go");
      if (!a) return;
      ev.preventDefault();
      var record = Number(a.dataset.record);
      if (showRecord(record)) return;
      var tr = a.closest("tr");
      var next = tr.nextElementSibling;
      if (next && next.classList.contains("detail")) { next.remove(); return; }
      var td = el("td");
      td.colSpan = 5;
      var body = Object.prototype.hasOwnProperty.call(D.notes, String(record)) ? D.notes[String(record)] : null;
      td.appendChild(part("Message (record " + record + ")", body,
        body === null ? "This message is older than the newest messages the page keeps." : ""));
      var row = el("tr", "detail");
      row.appendChild(td);
      tr.parentNode.insertBefore(row, tr.nextSibling);
    });
  }

  // ---- Timeline
  var B = D.bars, K = D.marks, S = D.density;
  var end = 0, begin = Infinity;
  B.forEach(function (b) {
    begin = Math.min(begin, b[1]);
    end = Math.max(end, b[1] + Math.max(b[2], 0));
  });
  K.forEach(function (k) { end = Math.max(end, k[1]); });
  M.forEach(function (m) { end = Math.max(end, m[4]); });
  var stripEnd = Math.max(end, S.start + S.bin * S.req.length);
  var stripBegin = Math.min(0, S.start);
  if (begin === Infinity) begin = 0;
  if (end <= begin) end = begin + 1000;
  function fullView() {
    var pad = (end - begin) * 0.02;
    return { a: begin - pad, b: end + pad };
  }
  var view = fullView();
  var wf = byId("waterfall"), strip = byId("density"), tip = byId("tip");
  var palette = {};
  function readPalette() {
    ["--ok", "--err", "--open", "--alert", "--mk", "--srv", "--ink", "--muted", "--line", "--grid",
     "--accent", "--accent-bg", "--panel"].forEach(function (n) { palette[n] = color(n); });
  }
  function fit(canvas) {
    var r = window.devicePixelRatio || 1;
    var w = canvas.clientWidth, h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * r) || canvas.height !== Math.round(h * r)) {
      canvas.width = Math.round(w * r);
      canvas.height = Math.round(h * r);
    }
    var ctx = canvas.getContext("2d");
    ctx.setTransform(r, 0, 0, r, 0, 0);
    return { ctx: ctx, w: w, h: h };
  }
  function niceStep(span, count) {
    var raw = span / count, p = Math.pow(10, Math.floor(Math.log10(raw))), f = raw / p;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
  }
  var AXIS = 22, LANE = 14;
  var layout = { list: [], rowH: 0, top: 0 };
  function barColor(b) {
    if (b[4] & 2) return palette["--alert"];
    if (b[4] & 1) return palette["--err"];
    if (b[2] < 0) return palette["--open"];
    return palette["--ok"];
  }
  function drawWaterfall() {
    var f = fit(wf), ctx = f.ctx, w = f.w, h = f.h;
    ctx.clearRect(0, 0, w, h);
    var span = view.b - view.a;
    var x = function (t) { return (t - view.a) / span * w; };
    // The axis and its grid.
    var step = niceStep(span, Math.max(2, Math.floor(w / 110)));
    ctx.font = "11px system-ui, sans-serif";
    ctx.textBaseline = "middle";
    for (var t = Math.ceil(view.a / step) * step; t <= view.b; t += step) {
      var gx = Math.round(x(t)) + 0.5;
      ctx.fillStyle = palette["--grid"];
      ctx.fillRect(gx, AXIS, 1, h - AXIS);
      ctx.fillStyle = palette["--muted"];
      ctx.fillText(t < 0 ? "\u2212" + duration(-t) : duration(t), gx + 3, AXIS / 2);
    }
    ctx.fillStyle = palette["--line"];
    ctx.fillRect(0, AXIS - 1, w, 1);
    // Marks: notifications and server requests.
    K.forEach(function (k) {
      if (k[1] < view.a || k[1] > view.b) return;
      ctx.fillStyle = k[2] === 2 ? palette["--srv"] : palette["--mk"];
      ctx.fillRect(Math.round(x(k[1])), AXIS + 2, 1.5, LANE - 4);
    });
    // Bars: one row each, as tall as the rows in view allow.
    var list = [];
    for (var i = 0; i < B.length; i++) {
      var b = B[i], stop = b[2] >= 0 ? b[1] + b[2] : end;
      if (stop >= view.a && b[1] <= view.b) list.push(i);
    }
    var top = AXIS + LANE, room = h - top - 2;
    var rowH = list.length ? Math.min(18, room / list.length) : 0;
    layout = { list: list, rowH: rowH, top: top };
    var labels = rowH >= 13;
    ctx.font = "11.5px system-ui, sans-serif";
    for (var j = 0; j < list.length; j++) {
      var bar = B[list[j]];
      var x0 = x(bar[1]), x1 = x(bar[2] >= 0 ? bar[1] + bar[2] : end);
      var y = top + j * rowH;
      var bh = Math.max(1, rowH > 4 ? rowH - 3 : rowH);
      ctx.fillStyle = barColor(bar);
      ctx.globalAlpha = bar[2] < 0 ? 0.55 : 1;
      ctx.fillRect(x0, y + (rowH - bh) / 2, Math.max(2, x1 - x0), bh);
      ctx.globalAlpha = 1;
      if (labels) {
        var text = cut(oneLine(NAMES[bar[3]]), 60) + (bar[2] >= 0 ? "  " + duration(bar[2]) : "  unanswered");
        ctx.fillStyle = palette["--ink"];
        var tw = ctx.measureText(text).width;
        var lx = Math.max(x1, x0 + 2) + 5;
        if (lx + tw > w - 4) lx = Math.max(4, x0 - tw - 6);
        ctx.fillText(text, lx, y + rowH / 2);
      }
    }
    if (!list.length) {
      ctx.fillStyle = palette["--muted"];
      ctx.font = "13px system-ui, sans-serif";
      ctx.fillText(B.length ? "No request in this time window." : "No requests in this trace.", 12, top + 24);
    }
    wf.dataset.bars = String(list.length);
    drawStrip();
  }
  function drawStrip() {
    var f = fit(strip), ctx = f.ctx, w = f.w, h = f.h;
    ctx.clearRect(0, 0, w, h);
    var x = function (t) { return (t - stripBegin) / (stripEnd - stripBegin) * w; };
    var n = S.req.length, max = 1;
    for (var i = 0; i < n; i++) max = Math.max(max, S.req[i] + S.err[i]);
    var bw = Math.max(1, S.bin / (stripEnd - stripBegin) * w);
    for (var i = 0; i < n; i++) {
      var bx = x(S.start + i * S.bin);
      var hr = S.req[i] / max * (h - 6), he = S.err[i] / max * (h - 6);
      ctx.fillStyle = palette["--accent"];
      ctx.globalAlpha = 0.55;
      ctx.fillRect(bx, h - hr, bw, hr);
      ctx.globalAlpha = 1;
      if (S.err[i]) { ctx.fillStyle = palette["--err"]; ctx.fillRect(bx, h - hr - he, bw, he); }
      if (S.alert[i]) { ctx.fillStyle = palette["--alert"]; ctx.fillRect(bx, 0, bw, 3); }
    }
    if (B.length) {
      ctx.fillStyle = palette["--accent-bg"];
      ctx.fillRect(x(begin), 0, Math.max(2, x(end) - x(begin)), h);
    }
    var va = x(Math.max(view.a, stripBegin)), vb = x(Math.min(view.b, stripEnd));
    ctx.strokeStyle = palette["--accent"];
    ctx.lineWidth = 1.5;
    ctx.strokeRect(va + 0.75, 0.75, Math.max(3, vb - va) - 1.5, h - 1.5);
    ctx.fillStyle = palette["--line"];
    ctx.fillRect(0, h - 1, w, 1);
  }
  function redraw() { readPalette(); drawWaterfall(); }

  function zoomAt(factor, at) {
    var span = (view.b - view.a) * factor;
    span = Math.max(span, 1);
    var frac = (at - view.a) / (view.b - view.a);
    view = { a: at - frac * span, b: at - frac * span + span };
    drawWaterfall();
  }
  function timeAt(px) { return view.a + px / wf.clientWidth * (view.b - view.a); }
  wf.addEventListener("wheel", function (ev) {
    ev.preventDefault();
    zoomAt(Math.pow(1.0015, ev.deltaY), timeAt(ev.offsetX));
  }, { passive: false });
  var drag = null;
  wf.addEventListener("mousedown", function (ev) {
    drag = { x: ev.clientX, a: view.a, b: view.b, moved: false };
    wf.classList.add("drag");
  });
  window.addEventListener("mousemove", function (ev) {
    if (!drag) return;
    var dx = ev.clientX - drag.x;
    if (Math.abs(dx) > 3) drag.moved = true;
    var dt = dx / wf.clientWidth * (drag.b - drag.a);
    view = { a: drag.a - dt, b: drag.b - dt };
    drawWaterfall();
  });
  window.addEventListener("mouseup", function () {
    if (drag) wf.classList.remove("drag");
    setTimeout(function () { drag = null; }, 0);
  });
  function hit(ev) {
    var j = Math.floor((ev.offsetY - layout.top) / layout.rowH);
    if (!(j >= 0 && j < layout.list.length)) return null;
    return B[layout.list[j]];
  }
  wf.addEventListener("mousemove", function (ev) {
    if (drag && drag.moved) { tip.hidden = true; return; }
    var b = hit(ev);
    if (!b) { tip.hidden = true; return; }
    tip.textContent = "";
    tip.appendChild(el("b", "t", cut(oneLine(NAMES[b[3]]), 200)));
    tip.appendChild(el("div", null, "at " + duration(b[1]) + " \u00b7 " +
      (b[2] >= 0 ? "latency " + duration(b[2]) : "unanswered") +
      (b[4] & 1 ? " \u00b7 error" : "") + (b[4] & 2 ? " \u00b7 alert" : "")));
    tip.appendChild(el("div", "muted", "record " + b[0] + (rowOf[b[0]] === undefined ? " (older than the table)" : " \u00b7 click to open")));
    tip.hidden = false;
    var left = Math.min(ev.offsetX + 14, wf.clientWidth - tip.offsetWidth - 4);
    tip.style.left = Math.max(0, left) + "px";
    tip.style.top = Math.min(ev.offsetY + 14, wf.clientHeight - tip.offsetHeight - 4) + "px";
  });
  wf.addEventListener("mouseleave", function () { tip.hidden = true; });
  wf.addEventListener("click", function (ev) {
    if (drag && drag.moved) return;
    var b = hit(ev);
    if (b) showRecord(b[0]);
  });
  wf.addEventListener("dblclick", function () { view = fullView(); drawWaterfall(); });
  byId("zoom-in").addEventListener("click", function () { zoomAt(0.5, (view.a + view.b) / 2); });
  byId("zoom-out").addEventListener("click", function () { zoomAt(2, (view.a + view.b) / 2); });
  byId("zoom-reset").addEventListener("click", function () { view = fullView(); drawWaterfall(); });
  var brush = null;
  function stripTime(ev) { return stripBegin + ev.offsetX / strip.clientWidth * (stripEnd - stripBegin); }
  strip.addEventListener("mousedown", function (ev) { brush = stripTime(ev); });
  strip.addEventListener("mousemove", function (ev) {
    if (brush === null) return;
    var t = stripTime(ev);
    if (Math.abs(t - brush) > (stripEnd - stripBegin) / strip.clientWidth * 3) {
      view = { a: Math.min(brush, t), b: Math.max(brush, t) };
      drawWaterfall();
    }
  });
  strip.addEventListener("mouseup", function (ev) {
    var t = stripTime(ev);
    if (brush !== null && Math.abs(t - brush) <= (stripEnd - stripBegin) / strip.clientWidth * 3) {
      var half = (view.b - view.a) / 2;
      view = { a: t - half, b: t + half };
      drawWaterfall();
    }
    brush = null;
  });
  window.addEventListener("resize", drawWaterfall);
  if (window.matchMedia) {
    var scheme = window.matchMedia("(prefers-color-scheme: dark)");
    if (scheme.addEventListener) scheme.addEventListener("change", redraw);
  }
  redraw();
  // "#r<record>" in the address opens that message, so a link can point at one.
  function openFromAddress() {
    if (/^#r[0-9]+$/.test(location.hash)) showRecord(Number(location.hash.slice(2)));
  }
  window.addEventListener("hashchange", openFromAddress);
  openFromAddress();
  document.body.dataset.ready = "1";
})();
)js";

}  // namespace kmi
