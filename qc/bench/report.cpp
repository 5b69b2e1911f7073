// qc/bench/report.cpp: the report model and the shown creation time.
#include "qc/bench/report.hpp"

#include "qc/model.hpp"

namespace vorka::qc::bench {

// Groups must come in through here for total_duration_ms to match them, since the renderers print
// that field without summing again. Failed results built by failure() share the zero record and
// add 0. The sum is taken before the move empties the group.
void BenchmarkReport::add_group(BenchmarkReportGroup group) {
  double sum = 0.0;
  for (const BenchmarkResult& r : group.results) sum += r.stats->total_ms;
  total_duration_ms += sum;
  groups.push_back(std::move(group));
}

BenchmarkReport make_report(std::string title, std::optional<std::string> description) {
  BenchmarkReport r;
  r.title = std::move(title);
  r.description = std::move(description);
  r.generated_at = now_rfc3339();
  return r;
}

std::string display_time(std::string_view rfc3339) {
  // Keeps date and time to the second, dropping any fraction and offset; a shorter text is kept
  // whole.
  std::string s(rfc3339.substr(0, 19));
  for (char& c : s)
    if (c == 'T') c = ' ';
  return s;
}

}  // namespace vorka::qc::bench
