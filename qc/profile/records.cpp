// qc/profile/records.cpp: the profiling records' derived values, reprs and text renderings.
#include "qc/profile/records.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/text/fixed_text.hpp"
#include "core/text/unicode.hpp"

namespace vorka::qc {

namespace {

// Computes the derived figures of the profiling records and renders the records as text. The repr
// functions give one line each, while the format functions give reports of several lines, which
// format_profile_result joins into one. Fractional numbers pass through fixed or signed_fixed, so
// each has a set number of decimals. Averages and percentages return 0 where the divisor is 0, so
// an empty record still renders. PhaseBreakdown checks its phase names on construction, and lookup
// by name relies on that.
const char* bool_text(bool b) { return b ? "true" : "false"; }

std::string fixed(double v, int decimals) {
  std::string out;
  append_fixed_text(out, v, decimals);
  return out;
}

// printf's "+" flag: a sign in front of every finite value, "+0.00" for zero.
std::string signed_fixed(double v, int decimals) {
  std::string text = fixed(v, decimals);
  // Only a text that starts with a digit gets the sign: 1.5 becomes "+1.50", while "-1.50" and
  // texts that start with a letter stay as they are.
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') text.insert(text.begin(), '+');
  return text;
}

// Widths count characters, not bytes, and never cut a longer value.
void append_left(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  std::size_t n = char_count(text);
  // The test is needed because the sizes are unsigned: for a longer text the difference would wrap
  // to a huge padding.
  if (n < width) out.append(width - n, ' ');
}

void append_right(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  out.append(text);
}

}  // namespace

// ---- settings ----

ProfileConfig ProfileConfig::full() {
  ProfileConfig c;
  // The phase breakdown switch is not set here and keeps the struct's default, as do the iteration
  // counts.
  c.enable_gil_analysis = c.enable_memory_profile = c.enable_flamegraph = true;
  c.output_dir = "./profile_output";
  return c;
}

// Lowers only the iteration counts; which analyses run is left to the defaults.
ProfileConfig ProfileConfig::quick() {
  ProfileConfig c;
  c.iterations = 20;
  c.warmup = 3;
  return c;
}

// The warmup count and the output directory are not shown, so two configs with the same text may
// still differ.
std::string profile_config_repr(const ProfileConfig& c) {
  return std::string("ProfileConfig(phases=") + bool_text(c.enable_phase_breakdown) +
         ", gil=" + bool_text(c.enable_gil_analysis) + ", memory=" + bool_text(c.enable_memory_profile) +
         ", flamegraph=" + bool_text(c.enable_flamegraph) + ", iterations=" + std::to_string(c.iterations) + ")";
}

std::string gil_test_config_repr(const GilTestConfig& c) {
  return "GilTestConfig(workers=" + std::to_string(c.concurrent_workers) +
         ", ops_per_worker=" + std::to_string(c.operations_per_worker) + ")";
}

// ---- phases ----

double PhaseTiming::avg_ns() const noexcept {
  // No calls gives 0 instead of the NaN that 0 / 0 would put into the reports.
  return count == 0 ? 0.0 : static_cast<double>(total_ns) / static_cast<double>(count);
}
double PhaseTiming::total_ms() const noexcept { return static_cast<double>(total_ns) / 1e6; }
double PhaseTiming::avg_ms() const noexcept {
  // A total of 3,000,000 ns over 2 calls gives 1.5.
  return count == 0 ? 0.0 : static_cast<double>(total_ns) / static_cast<double>(count) / 1e6;
}

std::string phase_timing_repr(const PhaseTiming& t) {
  return "PhaseTiming(total=" + fixed(t.total_ms(), 3) + "ms, count=" + std::to_string(t.count) +
         ", avg=" + fixed(t.avg_ms(), 3) + "ms)";
}

PhaseBreakdown::PhaseBreakdown(Phases phases, std::uint64_t operation_count, std::uint64_t total_duration_ns)
    : phases_(std::move(phases)), operation_count_(operation_count), total_duration_ns_(total_duration_ns) {
  // Names are keys: a repeated one would make get_phase and the JSON object ambiguous.
  std::vector<std::string_view> names;
  names.reserve(phases_.size());
  // The views must come from the member phases_, since the parameter has been moved from by now.
  for (const auto& p : phases_) names.push_back(p.first);
  // Sorting brings equal names together for adjacent_find. Only the views are sorted, so the
  // phases keep their order.
  std::sort(names.begin(), names.end());
  if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end())
    throw Error(ErrorKind::value, "duplicate phase name: " + std::string(*dup));
}

double PhaseBreakdown::total_duration_ms() const noexcept { return static_cast<double>(total_duration_ns_) / 1e6; }

// A linear search that returns a pointer into this breakdown, valid only while the object lives
// and is not assigned to; nullptr for an unknown name.
const PhaseTiming* PhaseBreakdown::find(std::string_view name) const noexcept {
  for (const auto& p : phases_)
    if (p.first == name) return &p.second;
  return nullptr;
}

double PhaseBreakdown::percentage(const PhaseTiming& t) const noexcept {
  if (total_duration_ns_ == 0) return 0.0;
  // A phase of 250 ns in a total of 1000 ns gives 25. Nothing caps the result, so a phase longer
  // than the total gives more than 100.
  return static_cast<double>(t.total_ns) / static_cast<double>(total_duration_ns_) * 100.0;
}

std::string phase_breakdown_repr(const PhaseBreakdown& b) {
  return "PhaseBreakdown(operations=" + std::to_string(b.operation_count()) +
         ", duration=" + fixed(b.total_duration_ms(), 2) + "ms, phases=" + std::to_string(b.phases().size()) + ")";
}

std::string format_phase_breakdown(const PhaseBreakdown& b) {
  std::string out = "Phase Breakdown (" + std::to_string(b.operation_count()) + " operations, " +
                    fixed(b.total_duration_ms(), 2) + "ms total)\n";
  out.append(60, '-');
  out.push_back('\n');
  // Pointers are sorted in place of the phases, which leaves the const breakdown untouched and
  // copies no names.
  std::vector<const PhaseBreakdown::Phases::value_type*> order;
  order.reserve(b.phases().size());
  for (const auto& p : b.phases()) order.push_back(&p);
  // Longest phase first; the stable sort keeps phases with equal totals in their recorded order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* x, const auto* y) { return x->second.total_ns > y->second.total_ns; });
  for (const auto* p : order) {
    const PhaseTiming& t = p->second;
    // For 3 calls and 1.5 ms out of 6 ms the columns after the name read "     1.500ms ( 25.0%)
    // [3x, avg=0.500ms]". A name past 20 characters pushes its own row to the right.
    append_left(out, p->first, 20);
    out.push_back(' ');
    append_right(out, fixed(t.total_ms(), 3), 10);
    out += "ms (";
    append_right(out, fixed(b.percentage(t), 1), 5);
    out += "%) [";
    out += std::to_string(t.count);
    out += "x, avg=";
    out += fixed(t.avg_ms(), 3);
    out += "ms]\n";
  }
  return out;
}

// ---- memory ----

double bytes_to_mb(std::uint64_t bytes) noexcept { return std::ldexp(static_cast<double>(bytes), -20); }
// Scaling by 2^-20 divides by 1,048,576. The signed overload keeps a shrinking delta negative:
// -1,048,576 bytes give -1.
double bytes_to_mb(std::int64_t bytes) noexcept { return std::ldexp(static_cast<double>(bytes), -20); }

std::string memory_snapshot_repr(const MemorySnapshot& s) {
  return "MemorySnapshot(rss=" + fixed(bytes_to_mb(s.rss_bytes), 2) + "MB)";
}

std::string memory_profile_repr(const MemoryProfile& p) {
  // The peak shown is the rss_bytes of the peak snapshot, not a peak_rss_bytes field;
  // format_memory_profile does the same.
  return "MemoryProfile(delta=" + signed_fixed(bytes_to_mb(p.delta_bytes), 2) +
         "MB, peak=" + fixed(bytes_to_mb(p.peak.rss_bytes), 2) + "MB)";
}

std::string format_memory_profile(const MemoryProfile& p) {
  std::string out = "Memory Profile\n";
  out.append(40, '-');
  out.push_back('\n');
  // The labels carry their own padding, so a new row must be filled to the same width to keep the
  // values aligned.
  out += "Before RSS:         " + fixed(bytes_to_mb(p.before.rss_bytes), 2) + "MB\n";
  out += "After RSS:          " + fixed(bytes_to_mb(p.after.rss_bytes), 2) + "MB\n";
  out += "Peak RSS:           " + fixed(bytes_to_mb(p.peak.rss_bytes), 2) + "MB\n";
  out += "Delta:              " + signed_fixed(bytes_to_mb(p.delta_bytes), 2) + "MB\n";
  out += "Iterations:         " + std::to_string(p.iterations) + "\n";
  return out;
}

// ---- GIL contention ----

std::string gil_contention_repr(const GilContentionResult& g) {
  return std::string("GilContentionResult(effective=") + bool_text(g.gil_release_effective) +
         ", speedup=" + fixed(g.actual_speedup, 2) + "x, efficiency=" + fixed(g.efficiency_percent, 1) + "%)";
}

std::string format_gil_contention(const GilContentionResult& g) {
  std::string out = "GIL Contention Analysis\n";
  out.append(40, '-');
  out.push_back('\n');
  out += "Workers:             " + std::to_string(g.config.concurrent_workers) + "\n";
  out += "Sequential baseline: " + fixed(g.sequential_baseline_ms, 3) + "ms\n";
  out += "Concurrent total:    " + fixed(g.concurrent_total_ms, 3) + "ms\n";
  // Signed, so that a concurrent run that beat its reference shows up as a minus.
  out += "Overhead:            " + signed_fixed(g.overhead_percent, 1) + "%\n";
  // The verdict is taken from the record and not worked out from the figures printed around it.
  out += std::string("GIL release:         ") + (g.gil_release_effective ? "EFFECTIVE" : "BLOCKED") + "\n";
  out += "Theoretical speedup: " + fixed(g.theoretical_speedup, 2) + "x\n";
  out += "Actual speedup:      " + fixed(g.actual_speedup, 2) + "x\n";
  out += "Efficiency:          " + fixed(g.efficiency_percent, 1) + "%\n";
  return out;
}

// ---- flame-graph data and the result ----

std::string flamegraph_data_repr(const FlamegraphData& f) {
  return "FlamegraphData(samples=" + std::to_string(f.sample_count) + ")";
}

std::string profile_result_repr(const ProfileResult& r) {
  // The name goes between the quotes as it is, without escaping.
  return "ProfileResult(name='" + r.name + "', duration=" + fixed(r.duration_ms, 2) +
         "ms, success=" + bool_text(r.success) + ")";
}

std::string format_profile_result(const ProfileResult& r) {
  std::string out = "=== Profile: " + r.name + " ===\n\n";
  // A failed run ends after its error line: duration and sections are left out even if they were
  // recorded.
  if (!r.success) {
    out += "ERROR: " + (r.error ? *r.error : std::string("Unknown")) + "\n";
    return out;
  }
  out += "Duration: " + fixed(r.duration_ms, 2) + "ms\n\n";
  // Each section already ends in a newline, so the one added here makes a blank line before the
  // next.
  if (r.phase_breakdown) out += format_phase_breakdown(*r.phase_breakdown) + "\n";
  if (r.gil_analysis) out += format_gil_contention(*r.gil_analysis) + "\n";
  if (r.memory_profile) out += format_memory_profile(*r.memory_profile) + "\n";
  if (r.flamegraph) out += "Flamegraph: " + std::to_string(r.flamegraph->sample_count) + " samples collected\n";
  return out;
}

}  // namespace vorka::qc
