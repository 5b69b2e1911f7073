// qc/bench/html_report.cpp: the self-contained benchmark page with one bar chart per group.
//
// Every data text (title, description, names, environment values) is HTML-escaped, and chart
// labels are JS string literals safe inside <script>: a benchmark name cannot add markup or run
// script. The charting script is one pinned version checked by its integrity hash; the lockfile
// in qc/report/chartjs pins the same file, and a test compares the two.
#include <cmath>
#include <string>

#include "qc/bench/compare.hpp"
#include "qc/bench/report.hpp"
#include "qc/bench/text_cells.hpp"
#include "qc/report/escape.hpp"

namespace vorka::qc::bench {

// The address and the hash below must change together: a browser refuses a script that does not
// match its integrity value, and the charts would then stay undrawn while the tables still show.
const char* const chart_script_url = "https://cdn.jsdelivr.net/npm/chart.js@4.6.3/dist/chart.umd.min.js";
const char* const chart_script_integrity = "sha384-15+MaZPOQzB6LgzespevqKOM2SRE6r5627BhWsFOtm0OQQS0adbw35Gsmt3mxPVE";

namespace {

// Besides the styles, this closes the head and opens the body and the container div. Anything
// meant for the head must therefore be appended before it, and render_benchmark_html closes the
// container and the body at its end.
constexpr const char* style_sheet =
    "    <style>\n"
    "        * { box-sizing: border-box; margin: 0; padding: 0; }\n"
    "        body {\n"
    "            font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif;\n"
    "            background: #0d1117; color: #c9d1d9; padding: 2rem;\n"
    "        }\n"
    "        .container { max-width: 1200px; margin: 0 auto; }\n"
    "        h1 { color: #58a6ff; margin-bottom: 0.5rem; }\n"
    "        h2 { color: #8b949e; margin: 2rem 0 1rem; border-bottom: 1px solid #30363d; padding-bottom: 0.5rem; }\n"
    "        .description { color: #8b949e; margin-bottom: 2rem; }\n"
    "        .meta { display: flex; gap: 2rem; margin-bottom: 2rem; flex-wrap: wrap; }\n"
    "        .meta-item { background: #161b22; padding: 1rem; border-radius: 6px; border: 1px solid #30363d; }\n"
    "        .meta-label { color: #8b949e; font-size: 0.85rem; }\n"
    "        .meta-value { color: #c9d1d9; font-size: 1.1rem; font-weight: 600; }\n"
    "        .group { background: #161b22; border-radius: 8px; padding: 1.5rem; margin-bottom: 2rem; border: 1px solid "
    "#30363d; }\n"
    "        .group-title { color: #58a6ff; margin-bottom: 1rem; }\n"
    "        .chart-container { height: 300px; margin-bottom: 1.5rem; }\n"
    "        table { width: 100%; border-collapse: collapse; margin-top: 1rem; }\n"
    "        th, td { padding: 0.75rem; text-align: left; border-bottom: 1px solid #30363d; }\n"
    "        th { color: #8b949e; font-weight: 500; }\n"
    "        td { color: #c9d1d9; }\n"
    "        .faster { color: #3fb950; }\n"
    "        .slower { color: #f85149; }\n"
    "        .failed { color: #f85149; }\n"
    "        .baseline { color: #8b949e; }\n"
    "        .number { font-family: 'SF Mono', Monaco, monospace; }\n"
    "        .env { display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 1rem; margin-top: "
    "1rem; }\n"
    "        .env-item { background: #0d1117; padding: 0.75rem; border-radius: 4px; }\n"
    "        footer { margin-top: 3rem; text-align: center; color: #8b949e; font-size: 0.85rem; }\n"
    "    </style>\n"
    "</head>\n"
    "<body>\n"
    "    <div class=\"container\">\n";

// The value is written as markup, unescaped, so the caller must escape any data text first. Here
// that is the generation time; the other boxes hold formatted numbers.
void meta_box(std::string& o, const char* label, const std::string& value) {
  o += "            <div class=\"meta-item\"><div class=\"meta-label\">";
  o += label;
  o += "</div><div class=\"meta-value\">";
  o += value;
  o += "</div></div>\n";
}

// Needs a successful result, since the relation is worked out from its mean. The text goes in
// unescaped because Baseline::text returns only fixed words and a number, never a name.
void comparison_cell(std::string& o, const BenchmarkResult& r, const Baseline& base) {
  switch (base.relation(r)) {
    case Baseline::Relation::none:
    case Baseline::Relation::baseline: o += "<span class=\"baseline\">"; break;
    case Baseline::Relation::slower: o += "<span class=\"slower\">"; break;
    case Baseline::Relation::faster: o += "<span class=\"faster\">"; break;
  }
  o += base.text(r);
  o += "</span>";
}

// An absent value writes nothing at all, not an empty box. The label is written as it is and must
// be a literal; the value is escaped.
void env_item(std::string& o, const char* label, const std::optional<std::string>& v) {
  if (!v) return;
  o += "            <div class=\"env-item\"><strong>";
  o += label;
  o += "</strong> ";
  append_html_escaped(o, *v);
  o += "</div>\n";
}

// Writes one dataset, with the member pointer choosing which statistic it plots. The label and
// colour go between single quotes unescaped, so they must be literals without quotes or
// backslashes. `last` only decides whether a comma follows.
void chart_data(std::string& o, const char* label, const BenchmarkReportGroup& g, double BenchmarkStats::*field,
                const char* colour, bool last) {
  o += "                    { label: '";
  o += label;
  o += "', data: [";
  for (std::size_t i = 0; i < g.results.size(); ++i) {
    if (i) o += ", ";
    // The script reads these as JavaScript: a bare inf or nan would stop it (ReferenceError) and
    // leave this chart and every later one undrawn. null is a gap in the chart.
    // A failed result has no times: a gap too.
    const double v = (*g.results[i].stats).*field;
    // Every result takes a slot, even without a bar, because the script pairs data with labels by
    // position: means of 1.5 and 2 around a failed result give [1.500, null, 2.000].
    o += g.results[i].success && std::isfinite(v) ? fixed(v, 3) : "null";
  }
  o += "], backgroundColor: '";
  o += colour;
  o += last ? "' }\n" : "' },\n";
}

// `k` must be the group's index in the report, as the canvas it looks up was given the id "chart"
// plus that index. The labels list failed results too, in the same order in which chart_data
// writes its values.
void chart_block(std::string& o, std::size_t k, const BenchmarkReportGroup& g) {
  o += "\n        new Chart(document.getElementById('chart" + std::to_string(k) + "'), {\n";
  o += "            type: 'bar',\n            data: {\n                labels: [";
  for (std::size_t i = 0; i < g.results.size(); ++i) {
    if (i) o += ", ";
    // No quotes are added here, since the call writes a whole string literal.
    append_js_string(o, g.results[i].name);
  }
  o += "],\n                datasets: [\n";
  chart_data(o, "Mean (ms)", g, &BenchmarkStats::mean_ms, "rgba(88, 166, 255, 0.8)", false);
  chart_data(o, "Min (ms)", g, &BenchmarkStats::min_ms, "rgba(63, 185, 80, 0.6)", false);
  chart_data(o, "Max (ms)", g, &BenchmarkStats::max_ms, "rgba(248, 81, 73, 0.6)", true);
  // Turning off the aspect ratio lets the chart fill the fixed 300px height of .chart-container,
  // rather than take its height from its width.
  o += "                ]\n"
       "            },\n"
       "            options: {\n"
       "                responsive: true,\n"
       "                maintainAspectRatio: false,\n"
       "                plugins: { legend: { labels: { color: '#c9d1d9' } } },\n"
       "                scales: {\n"
       "                    x: { ticks: { color: '#8b949e' }, grid: { color: '#30363d' } },\n"
       "                    y: { ticks: { color: '#8b949e' }, grid: { color: '#30363d' }, title: { display: true, text: "
       "'Time (ms)', color: '#8b949e' } }\n"
       "                }\n"
       "            }\n"
       "        });\n";
}

}  // namespace

// Builds the page in one pass from top to bottom, then goes over the groups a second time for the
// chart scripts. The order matters: the library is loaded in the head, the canvases come with the
// tables, and the code that uses both comes last.
std::string render_benchmark_html(const BenchmarkReport& r) {
  std::string o;
  // Only saves early regrowth; a longer page still grows the string as needed.
  o.reserve(8192);
  o += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n    <meta charset=\"UTF-8\">\n";
  o += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  o += "    <title>";
  append_html_escaped(o, r.title);
  o += "</title>\n";
  o += "    <script src=\"";
  o += chart_script_url;
  o += "\" integrity=\"";
  o += chart_script_integrity;
  // The crossorigin attribute is required along with the hash: browsers check the integrity of a
  // script from another origin only when it is fetched with CORS, and block it otherwise. There is
  // no async or defer, so Chart is defined before the inline script runs.
  o += "\" crossorigin=\"anonymous\"></script>\n";
  o += style_sheet;
  o += "        <h1>";
  append_html_escaped(o, r.title);
  o += "</h1>\n";
  if (r.description) {
    o += "        <p class=\"description\">";
    append_html_escaped(o, *r.description);
    o += "</p>\n";
  }
  // Failed results count as benchmarks here too, so the number matches the table rows.
  std::size_t benchmarks = 0;
  for (const BenchmarkReportGroup& g : r.groups) benchmarks += g.results.size();
  o += "        <div class=\"meta\">\n";
  // Escaped here because meta_box does not escape, and after display_time so that the escaping
  // covers the text finally shown.
  meta_box(o, "Generated", html_escaped(display_time(r.generated_at)));
  // Milliseconds to seconds: 1500 is shown as "1.50s".
  meta_box(o, "Total Duration", fixed(r.total_duration_ms / 1000.0, 2) + "s");
  meta_box(o, "Groups", std::to_string(r.groups.size()));
  meta_box(o, "Benchmarks", std::to_string(benchmarks));
  o += "        </div>\n\n";
  for (std::size_t k = 0; k < r.groups.size(); ++k) {
    const BenchmarkReportGroup& g = r.groups[k];
    o += "        <div class=\"group\">\n            <h2 class=\"group-title\">";
    append_html_escaped(o, g.name);
    // This id is what chart_block looks up, so both must build it in the same way from the same
    // index.
    o += "</h2>\n            <div class=\"chart-container\"><canvas id=\"chart" + std::to_string(k) +
         "\"></canvas></div>\n            <table>\n";
    o += "                <tr><th>Benchmark</th><th>Mean</th><th>Min</th><th>Max</th><th>Stddev</th><th>Ops/s</th><th>vs "
         "Baseline</th></tr>\n";
    // Each group gets its own baseline, so ratios never compare across groups. It points into
    // g.results, which the report keeps alive for the whole loop.
    Baseline base(g.results, g.baseline);
    for (const BenchmarkResult& res : g.results) {
      const BenchmarkStats& s = *res.stats;
      o += "                <tr><td>";
      append_html_escaped(o, res.name);
      if (!res.success) {
        // The name fills the first of the seven columns and the message spans the other six;
        // adding a column to the heading means raising this number.
        o += "</td><td colspan=\"6\" class=\"failed\">";
        // failed_text returns the error as it was recorded, so it is escaped here for HTML.
        append_html_escaped(o, failed_text(res));
        o += "</td></tr>\n";
        continue;
      }
      o += "</td><td class=\"number\">" + fixed(s.mean_ms, 3) + "ms</td><td class=\"number\">" + fixed(s.min_ms, 3) +
           "ms</td><td class=\"number\">" + fixed(s.max_ms, 3) + "ms</td><td class=\"number\">" +
           fixed(s.stddev_ms, 3) + "ms</td><td class=\"number\">" + fixed(s.ops_per_second(), 1) + "</td><td>";
      comparison_cell(o, res, base);
      o += "</td></tr>\n";
    }
    o += "            </table>\n        </div>\n\n";
  }
  // The heading and the grid are written even when no environment value is known; the grid is then
  // empty.
  o += "        <h2>Environment</h2>\n        <div class=\"env\">\n";
  env_item(o, "Python:", r.environment.python_version);
  env_item(o, "Native:", r.environment.native_version);
  env_item(o, "Platform:", r.environment.platform);
  env_item(o, "CPU:", r.environment.cpu);
  env_item(o, "Host:", r.environment.hostname);
  o += "        </div>\n\n";
  o += "        <footer>Generated by vorka-farsk benchmark framework</footer>\n";
  // The script follows the closed container, so every canvas is already in the document when
  // getElementById asks for it.
  o += "    </div>\n\n    <script>\n";
  // The same index order as the first pass keeps each chart with its own canvas. A group without
  // results still gets a chart, with empty labels and data.
  for (std::size_t k = 0; k < r.groups.size(); ++k) chart_block(o, k, r.groups[k]);
  o += "    </script>\n</body>\n</html>";
  return o;
}

}  // namespace vorka::qc::bench
