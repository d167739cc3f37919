/*
 * Keeps the look of the console's pages in one string constant built into the program and hands
 * out a view of it, so serving the sheet reads no file. Inside the sheet, shared colours are
 * custom properties on :root that later rules read through var(); general rules come first, blocks
 * for single pages follow, and the narrow-window rules close it in one media query. That order
 * carries meaning: between selectors of equal weight the later rule wins, which is how the media
 * query replaces the grid columns set above it.
 */
#include "internal/ingest/console/style.h"

namespace vek::ingest::console {

// The class names in the sheet are a contract with the code that writes the markup, and the
// compiler checks neither side. StatusOf() in wording.cpp returns "status-ok", "status-error",
// "status-timeout", "status-not_found" and "status-unknown" exactly as they are spelled here;
// rename one on one side and the text stays readable but loses its colour. The numbered classes
// .sev-0, .sev-1 and .sev-2 run from problem to information in the same order as the nouns in
// Summary(), so a reordering of severities would recolour the pages.
std::string_view StyleSheet() {
  // The raw string ends at its own delimiter, so CSS quotes and brackets need no escapes. Some
  // rules lean on each other. On a phone a cell's label takes 10px plus 8.5em at 13px, about
  // 121px, inside a left padding of 9.5em at 15px, about 143px: widen one and the other must
  // follow. The chart box is rtl so that it opens at its right end, and the svg turns back to ltr
  // for its labels. .finding.sev-0 outweighs .sev-0, which keeps a finding pale where a badge is
  // solid. The table head is clipped, not display: none, so screen readers keep it.
  static constexpr std::string_view kCss = R"css(:root {
  --ink: #1d2329; --muted: #5b6670; --line: #d5dbe0; --bg: #f6f7f9; --card: #fff;
  --problem: #c62828; --warning: #8f5600; --info: #1565c0; --none: #65717b; --focus: #ffbf47;
}
/* Every text and background pair here meets WCAG AA (4.5:1 for normal text): a new colour is
   checked against the backgrounds it is drawn on. */
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }
/* No word splits inside itself: codes, addresses and URLs carry <wbr> after their separators;
   a single word longer than the line is the only one broken, as a last resort. */
body { margin: 0; font: 15px/1.45 system-ui, "Segoe UI", Roboto, sans-serif; color: var(--ink);
  background: var(--bg); overflow-wrap: break-word; }
a { color: #0b57a4; }
a:focus, button:focus, input:focus, select:focus, summary:focus {
  outline: 3px solid var(--focus); outline-offset: 1px; }
.skip { position: absolute; left: -9999px; }
.skip:focus { left: 8px; top: 8px; background: var(--card); padding: 4px 8px; z-index: 1; }

/* ---- the top bar: wraps on a narrow window, "Выйти" stays on the screen ---- */
header.top { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 24px;
  background: #22303c; color: #fff; padding: 8px 20px; }
header.top .brand { font-weight: 600; white-space: nowrap; }
header.top nav ul { display: flex; flex-wrap: wrap; gap: 4px 16px; list-style: none; margin: 0;
  padding: 0; }
header.top nav a { color: #fff; text-decoration: none; padding: 2px 4px; }
header.top nav a[aria-current="page"] { border-bottom: 2px solid #fff; }
header.top .who { margin-left: auto; display: flex; flex-wrap: wrap; align-items: center;
  gap: 6px 10px; min-width: 0; }
header.top .account { min-width: 0; }
header.top form { margin: 0; }

main { max-width: 1200px; margin: 0 auto; padding: 16px 20px 40px; }
h1 { font-size: 22px; margin: 8px 0 16px; }
h2 { font-size: 18px; margin: 28px 0 10px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 14px 16px; }

/* ---- the search form: three columns, one on a phone ---- */
form.search { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); gap: 10px 16px; }
form.search label { display: flex; flex-direction: column; font-size: 13px; color: var(--muted);
  min-width: 0; }
form.search .actions { grid-column: 1 / -1; display: flex; flex-wrap: wrap; gap: 10px; }
input, select { font: inherit; padding: 5px 7px; border: 1px solid #98a4ae; border-radius: 4px;
  background: #fff; color: var(--ink); max-width: 100%; min-width: 0; }
button, .button { font: inherit; padding: 5px 14px; border-radius: 4px; border: 1px solid #0b57a4;
  background: #0b57a4; color: #fff; cursor: pointer; text-decoration: none; display: inline-block; }
button.quiet { background: transparent; border-color: #fff; }

/* ---- tables: fixed columns that wrap their cells; stacked cards on a phone ---- */
table { border-collapse: collapse; width: 100%; background: var(--card); table-layout: fixed; }
th, td { text-align: left; vertical-align: top; padding: 6px 8px; border-bottom: 1px solid var(--line); }
th { font-size: 13px; color: var(--muted); font-weight: 600; }
td.code, .mono, pre { font-family: ui-monospace, "Cascadia Mono", Consolas, monospace; }
table.results th:first-child { width: 16rem; }
.badge { display: inline-block; margin: 1px 2px; padding: 0 6px; border-radius: 9px; font-size: 12px;
  color: #fff; white-space: nowrap; max-width: 100%; overflow: hidden; text-overflow: ellipsis;
  vertical-align: middle; }
.sev-0 { background: var(--problem); } .sev-1 { background: var(--warning); }
.sev-2 { background: var(--info); } .sev-3 { background: var(--none); }

.finding { border-left: 5px solid var(--info); background: var(--card); padding: 8px 12px;
  margin: 8px 0; }
.finding.sev-0 { border-color: var(--problem); background: #fff5f5; }
.finding.sev-1 { border-color: var(--warning); background: #fffaf0; }
.finding.sev-2 { border-color: var(--info); background: #f3f8ff; }
.finding h3 { font-size: 15px; margin: 0 0 4px; }
.finding ul { margin: 4px 0 0; padding-left: 20px; }
dl.facts { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 4px 16px; margin: 0; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; min-width: 0; }
details { background: var(--card); border: 1px solid var(--line); border-radius: 6px; margin: 6px 0; }
details summary { padding: 8px 12px; cursor: pointer; }
details[open] summary { border-bottom: 1px solid var(--line); }
details .body { padding: 8px 12px; }
/* Command output keeps its lines; a line longer than the box wraps at its last resort. */
pre { white-space: pre-wrap; background: #f2f4f6; padding: 8px;
  border-radius: 4px; margin: 4px 0 10px; max-height: 60vh; overflow: auto; }
.status-ok { color: #2e7d32; } .status-error, .status-timeout { color: var(--problem); }
.status-not_found { color: var(--warning); }
.message { padding: 8px 12px; border-radius: 4px; margin: 8px 0; }
.message.error { background: #fdecea; border: 1px solid #f5c2c0; }
.message.note { background: #eef5fd; border: 1px solid #c5dcf5; }
.downloads { display: flex; flex-wrap: wrap; gap: 10px; margin: 12px 0; }
.signin { max-width: 360px; margin: 60px auto; }
.signin label { display: flex; flex-direction: column; margin: 8px 0; font-size: 13px; color: var(--muted); }
.pager { margin: 12px 0; }
.changes li { margin: 2px 0; }

/* ---- the chart: drawn no narrower than its labels read (12px at 892 units, 11px at its
   narrowest); a narrower window scrolls the chart alone in its box, which opens at its right
   end, the latest hours ---- */
figure#chart { margin: 0; }
.chart-box { overflow-x: auto; direction: rtl; }
svg.chart { display: block; direction: ltr; width: 100%; min-width: 820px; height: auto;
  background: var(--card); border: 1px solid var(--line); }
svg.chart .sev-0 { fill: var(--problem); } svg.chart .sev-1 { fill: var(--warning); }
svg.chart .sev-2 { fill: var(--info); } svg.chart .sev-3 { fill: var(--none); }
svg.chart .grid { stroke: var(--line); stroke-width: 1; }
svg.chart text { font-size: 12px; fill: var(--muted); }
.legend { display: flex; flex-wrap: wrap; gap: 4px 14px; margin: 6px 0; font-size: 13px; }
.muted { color: var(--muted); }

/* The report page: its summary line, the clock's note, folded facts, bounded fields and the
   pages of long lists. */
.summary { font-size: 17px; font-weight: 600; margin: 0 0 10px; }
.message.warn { background: #fff4e0; border: 1px solid #f0c987; }
details.tech { margin: 8px 0 12px; }
details.tech dl.facts { padding: 8px 12px; }
details.whole-field { margin: 4px 0; }
details.whole-field .whole { padding: 8px 12px; max-height: 40vh; overflow: auto;
  overflow-wrap: break-word; word-break: break-all; }
.badge[data-finding] { white-space: normal; text-align: left; }
.report-pager a { margin-left: 8px; }
.status-unknown { color: var(--muted); }

/* Search: the codes near a mistyped one, each a link with its computer, user and time. */
.near-list { list-style: none; padding: 0; margin: 8px 0; }
.near-list li { margin: 0 0 6px; }
.near-list a.near { display: flex; flex-wrap: wrap; gap: 4px 14px; padding: 8px 12px;
  background: var(--card); border: 1px solid var(--line); border-radius: 4px;
  text-decoration: none; }
.near-list a.near:hover, .near-list a.near:focus { border-color: var(--info); }
.near-list .code { font-weight: 600; }
.near-list .near-computer, .near-list .near-user { color: inherit; }
.near-list .time { color: var(--muted); }

/* Search: the count of the matches and the active filters, each with its removal button. */
p.count { margin: 4px 0 8px; font-weight: 600; }
ul.filters { display: flex; flex-wrap: wrap; gap: 6px 8px; list-style: none; margin: 0 0 10px;
  padding: 0; }
li.filter { display: inline-flex; align-items: center; gap: 6px; max-width: 100%;
  background: #e8eef4; border: 1px solid #c3ced8; border-radius: 14px; padding: 2px 4px 2px 10px;
  font-size: 13px; }
li.filter span { min-width: 0; }
li.filter form { margin: 0; }
li.filter button.remove { padding: 0 7px; border-radius: 10px; font-size: 12px; line-height: 18px;
  background: #fff; color: var(--ink); border-color: #98a4ae; }
form.search select { max-width: 100%; min-width: 0; }

/* A computer's page: the strip of its reports' severities and the compare form; the notes of
   a report and the ticket references beside codes. */
.strip { display: flex; flex-wrap: wrap; gap: 2px; background: var(--card); padding: 8px;
  border: 1px solid var(--line); border-radius: 6px; }
.strip a.cell { display: block; width: 10px; height: 26px; border-radius: 2px; }
.strip a.cell.chosen { outline: 2px solid var(--ink); outline-offset: 1px; }
form.compare-form { display: flex; flex-wrap: wrap; gap: 10px 16px; align-items: flex-end; }
form.compare-form label, form.note-form label { display: flex; flex-direction: column;
  font-size: 13px; color: var(--muted); max-width: 100%; }
form.compare-form select { max-width: 100%; }
.changes ul { margin: 2px 0; padding-left: 20px; }
.table-scroll { overflow-x: auto; }
.legend.wrap { flex-wrap: wrap; gap: 4px 14px; }
.ticket { display: inline-block; padding: 0 6px; border: 1px solid var(--muted);
  border-radius: 4px; font-size: 12px; font-family: ui-monospace, "Cascadia Mono", Consolas,
  monospace; }
ul.notes { list-style: none; padding: 0; margin: 0 0 10px; }
ul.notes li { background: var(--card); border: 1px solid var(--line); border-radius: 6px;
  padding: 6px 12px; margin: 6px 0; }
ul.notes p { margin: 2px 0; }
.note-text { white-space: pre-wrap; overflow-wrap: break-word; }
form.note-form { display: grid; gap: 8px; max-width: 640px; }
form.note-form textarea { font: inherit; padding: 5px 7px; border: 1px solid #98a4ae;
  border-radius: 4px; width: 100%; }
form.note-form button { justify-self: start; }

/* The viewer's time zone, the incident banners, the overview's findings by hour and the zone
   settings form. */
p.zone { margin: 6px 16px 0; font-size: 13px; }
p.incident { margin: 8px 16px 0; padding: 8px 12px; border-radius: 4px; background: #fdecea;
  border: 1px solid #f5c2c0; border-left: 5px solid var(--problem); }
p.incident a { color: inherit; font-weight: 600; }
ul.incidents { padding-left: 20px; }
ul.incidents li { margin: 2px 0; }
.finding-rows figure { margin: 6px 0; }
.finding-rows figcaption { font-size: 13px; }
svg.finding-row { display: block; }
svg.chart text.spike { fill: var(--problem); font-weight: 600; }
p.windows strong, p.windows a { margin-right: 8px; }
.settings form { display: flex; flex-wrap: wrap; gap: 8px 12px; align-items: flex-end; }
.settings label { display: flex; flex-direction: column; font-size: 13px; color: var(--muted);
  max-width: 100%; }
.settings select, .settings input { max-width: 100%; }

/* ---- a phone or a narrow window ---- */
@media (max-width: 720px) {
  header.top { padding: 8px 12px; gap: 6px 16px; }
  main { padding: 12px 12px 32px; }
  form.search { grid-template-columns: minmax(0, 1fr); }
  dl.facts { grid-template-columns: minmax(0, 1fr); gap: 0; }
  dl.facts dd { margin-bottom: 6px; }
  /* A table becomes a card per row, each cell under its column's name. */
  main table, main tbody, main tr, main td { display: block; width: auto; }
  main thead { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
  main table { background: transparent; }
  main tr { background: var(--card); border: 1px solid var(--line); border-radius: 6px;
    margin: 0 0 10px; padding: 4px 0; }
  main td { border: 0; padding: 3px 10px 3px 9.5em; position: relative; min-height: 1.9em; }
  main td[data-label]::before { content: attr(data-label); position: absolute; left: 10px;
    width: 8.5em; font-family: system-ui, "Segoe UI", Roboto, sans-serif; font-size: 13px;
    color: var(--muted); line-height: 1.9; top: 2px; }
}
)css";
  // Copies a pointer and a length, not the text. kCss is static, so the view stays valid for the
  // life of the program and a caller may keep it or send it without a copy.
  return kCss;
}

}  // namespace vek::ingest::console
