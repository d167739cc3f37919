#include "internal/ingest/console/style.h"

namespace vek::ingest::console {

std::string_view StyleSheet() {
  static constexpr std::string_view kCss = R"css(:root {
  --ink: #1d2329; --muted: #5b6670; --line: #d5dbe0; --bg: #f6f7f9; --card: #fff;
  --problem: #c62828; --warning: #b26a00; --info: #1565c0; --none: #9aa5ad; --focus: #ffbf47;
}
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, "Segoe UI", Roboto, sans-serif; color: var(--ink);
  background: var(--bg); }
a { color: #0b57a4; }
a:focus, button:focus, input:focus, select:focus, summary:focus {
  outline: 3px solid var(--focus); outline-offset: 1px; }
.skip { position: absolute; left: -9999px; }
.skip:focus { left: 8px; top: 8px; background: var(--card); padding: 4px 8px; z-index: 1; }
header.top { display: flex; align-items: center; gap: 24px; background: #22303c; color: #fff;
  padding: 8px 20px; }
header.top .brand { font-weight: 600; }
header.top nav ul { display: flex; gap: 16px; list-style: none; margin: 0; padding: 0; }
header.top nav a { color: #fff; text-decoration: none; padding: 2px 4px; }
header.top nav a[aria-current="page"] { border-bottom: 2px solid #fff; }
header.top .who { margin-left: auto; display: flex; align-items: center; gap: 10px; }
header.top form { margin: 0; }
main { max-width: 1200px; margin: 0 auto; padding: 16px 20px 40px; }
h1 { font-size: 22px; margin: 8px 0 16px; }
h2 { font-size: 18px; margin: 28px 0 10px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 14px 16px; }
form.search { display: grid; grid-template-columns: repeat(3, minmax(180px, 1fr)); gap: 10px 16px; }
form.search label { display: flex; flex-direction: column; font-size: 13px; color: var(--muted); }
form.search .actions { grid-column: 1 / -1; display: flex; gap: 10px; }
input, select { font: inherit; padding: 5px 7px; border: 1px solid #98a4ae; border-radius: 4px;
  background: #fff; color: var(--ink); }
button, .button { font: inherit; padding: 5px 14px; border-radius: 4px; border: 1px solid #0b57a4;
  background: #0b57a4; color: #fff; cursor: pointer; text-decoration: none; display: inline-block; }
button.quiet { background: transparent; border-color: #fff; }
table { border-collapse: collapse; width: 100%; background: var(--card); }
th, td { text-align: left; vertical-align: top; padding: 6px 8px; border-bottom: 1px solid var(--line); }
th { font-size: 13px; color: var(--muted); font-weight: 600; }
td.code, .mono, pre { font-family: ui-monospace, "Cascadia Mono", Consolas, monospace; }
td { overflow-wrap: anywhere; }
td.code, td.time { white-space: nowrap; overflow-wrap: normal; }
.badge { display: inline-block; margin: 1px 2px; padding: 0 6px; border-radius: 9px; font-size: 12px;
  color: #fff; white-space: nowrap; }
.sev-0 { background: var(--problem); } .sev-1 { background: var(--warning); }
.sev-2 { background: var(--info); } .sev-3 { background: var(--none); }
.finding { border-left: 5px solid var(--info); background: var(--card); padding: 8px 12px;
  margin: 8px 0; }
.finding.sev-0 { border-color: var(--problem); background: #fff5f5; }
.finding.sev-1 { border-color: var(--warning); background: #fffaf0; }
.finding.sev-2 { border-color: var(--info); background: #f3f8ff; }
.finding h3 { font-size: 15px; margin: 0 0 4px; }
.finding ul { margin: 4px 0 0; padding-left: 20px; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 0; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
details { background: var(--card); border: 1px solid var(--line); border-radius: 6px; margin: 6px 0; }
details summary { padding: 8px 12px; cursor: pointer; }
details[open] summary { border-bottom: 1px solid var(--line); }
details .body { padding: 8px 12px; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #f2f4f6; padding: 8px;
  border-radius: 4px; margin: 4px 0 10px; max-height: 60vh; overflow: auto; }
.status-ok { color: #2e7d32; } .status-error, .status-timeout { color: var(--problem); }
.status-not_found { color: var(--warning); }
.message { padding: 8px 12px; border-radius: 4px; margin: 8px 0; }
.message.error { background: #fdecea; border: 1px solid #f5c2c0; }
.message.note { background: #eef5fd; border: 1px solid #c5dcf5; }
.downloads { display: flex; gap: 10px; margin: 12px 0; }
.signin { max-width: 360px; margin: 60px auto; }
.signin label { display: flex; flex-direction: column; margin: 8px 0; font-size: 13px; color: var(--muted); }
.pager { margin: 12px 0; }
.changes li { margin: 2px 0; }
svg.chart { width: 100%; height: auto; background: var(--card); border: 1px solid var(--line); }
svg.chart .sev-0 { fill: var(--problem); } svg.chart .sev-1 { fill: var(--warning); }
svg.chart .sev-2 { fill: var(--info); } svg.chart .sev-3 { fill: var(--none); }
svg.chart .grid { stroke: var(--line); stroke-width: 1; }
svg.chart text { font-size: 11px; fill: var(--muted); }
.legend { display: flex; gap: 14px; margin: 6px 0; font-size: 13px; }
.muted { color: var(--muted); }
/* The viewer's time zone, the incident banners, the overview's findings by hour and the zone
   settings form. */
p.zone { margin: 6px 16px 0; font-size: 13px; }
p.incident { margin: 8px 16px 0; padding: 8px 12px; border-radius: 4px; background: #fdecea;
  border: 1px solid #f5c2c0; border-left: 5px solid var(--problem); overflow-wrap: anywhere; }
p.incident a { color: inherit; font-weight: 600; }
ul.incidents { padding-left: 20px; }
ul.incidents li { margin: 2px 0; overflow-wrap: anywhere; }
.finding-rows figure { margin: 6px 0; }
.finding-rows figcaption { font-size: 13px; overflow-wrap: anywhere; }
svg.finding-row { display: block; }
svg.chart text.spike { fill: var(--problem); font-weight: 600; }
p.windows strong, p.windows a { margin-right: 8px; }
.settings form { display: flex; flex-wrap: wrap; gap: 8px 12px; align-items: flex-end; }
.settings label { display: flex; flex-direction: column; font-size: 13px; color: var(--muted);
  max-width: 100%; }
.settings select, .settings input { max-width: 100%; }
)css";
  return kCss;
}

}  // namespace vek::ingest::console
