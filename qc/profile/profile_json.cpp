// qc/profile/profile_json.cpp: the JSON document of a profiling run (ProfileResult::to_json).
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "qc/profile/records.hpp"

namespace vorka::qc {

namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// Builds the JSON document of one profiling run as a tree of values, then prints it in one go.
// profile_result_json makes the top object, and small converters turn each nested record into its
// own object. Optional sections pass through or_null, so a missing one still has its key and all
// ten top-level keys appear for every run.
template <class T>
JsonValue or_null(const std::optional<T>& v, JsonValue (*make)(const T&)) {
  // make runs only when a value is present, so the converters need not handle an empty optional.
  return v ? make(*v) : JsonValue();
}

JsonValue phase_timing_json(const PhaseTiming& t) {
  // Holds the raw figures only. A reader who wants the average divides total_ns by count and has
  // to allow for a count of 0.
  return JsonObject{{"total_ns", t.total_ns}, {"count", t.count}, {"min_ns", t.min_ns}, {"max_ns", t.max_ns}};
}

JsonValue phase_breakdown_json(const PhaseBreakdown& b) {
  // The phases are appended in the order of the breakdown. Nothing here looks for repeated keys:
  // the PhaseBreakdown constructor already refuses duplicate names.
  JsonObject phases;
  phases.reserve(b.phases().size());
  for (const auto& [name, timing] : b.phases()) phases.emplace_back(name, phase_timing_json(timing));
  return JsonObject{{"phases", std::move(phases)},
                    {"operation_count", b.operation_count()},
                    {"total_duration_ns", b.total_duration_ns()}};
}

JsonValue gil_json(const GilContentionResult& g) {
  // The braces around warmup_iterations convert it explicitly and would not compile if the
  // conversion could lose digits.
  JsonObject config{{"concurrent_workers", g.config.concurrent_workers},
                    {"duration_secs", g.config.duration_secs},
                    {"operations_per_worker", g.config.operations_per_worker},
                    {"warmup_iterations", std::uint64_t{g.config.warmup_iterations}}};
  // One entry for each worker time, in the order recorded.
  JsonArray workers(g.worker_times_ms.begin(), g.worker_times_ms.end());
  return JsonObject{{"config", std::move(config)},
                    {"sequential_baseline_ms", g.sequential_baseline_ms},
                    {"concurrent_total_ms", g.concurrent_total_ms},
                    {"worker_times_ms", std::move(workers)},
                    {"overhead_percent", g.overhead_percent},
                    {"gil_release_effective", g.gil_release_effective},
                    {"theoretical_speedup", g.theoretical_speedup},
                    {"actual_speedup", g.actual_speedup},
                    {"efficiency_percent", g.efficiency_percent}};
}

JsonValue snapshot_json(const MemorySnapshot& s) {
  return JsonObject{{"rss_bytes", s.rss_bytes}, {"peak_rss_bytes", s.peak_rss_bytes}};
}

JsonValue memory_json(const MemoryProfile& p) {
  return JsonObject{{"before", snapshot_json(p.before)},
                    {"after", snapshot_json(p.after)},
                    {"peak", snapshot_json(p.peak)},
                    {"delta_bytes", p.delta_bytes},
                    {"iterations", p.iterations}};
}

JsonValue flamegraph_json(const FlamegraphData& f) {
  // The folded lines go out as text, in the form render_flamegraph reads, so a graph can be drawn
  // from the document later.
  JsonArray stacks(f.folded_stacks.begin(), f.folded_stacks.end());
  return JsonObject{{"folded_stacks", std::move(stacks)}, {"sample_count", f.sample_count}};
}

// Needed because or_null takes a function pointer, and a constructor cannot be passed as one.
JsonValue error_json(const std::string& e) { return JsonValue(e); }

}  // namespace

// success, error and the sections are written independently, so a failed run still shows what it
// measured, unlike in format_profile_result.
std::string profile_result_json(const ProfileResult& r) {
  JsonValue doc = JsonObject{{"name", r.name},
                             {"started_at", r.started_at},
                             {"ended_at", r.ended_at},
                             {"duration_ms", r.duration_ms},
                             {"phase_breakdown", or_null(r.phase_breakdown, phase_breakdown_json)},
                             {"gil_analysis", or_null(r.gil_analysis, gil_json)},
                             {"memory_profile", or_null(r.memory_profile, memory_json)},
                             {"flamegraph", or_null(r.flamegraph, flamegraph_json)},
                             {"success", r.success},
                             {"error", or_null(r.error, error_json)}};
  return json::write_json(doc, json::WriteOptions{json::Layout::pretty, json::ExponentSign::always});
}

}  // namespace vorka::qc
