// qc/profile/records.hpp: the profiling records: settings (ProfileConfig, GilTestConfig), phase
// timings, memory snapshots, GIL contention figures, collected folded stacks and the result of
// one profiling run, with their fixed text renderings and the result's JSON document.
//
//   PhaseBreakdown b({{"parse", PhaseTiming{5'000'000, 2, 2'000'000, 3'000'000}}}, 10, 8'000'000);
//   std::string text = format_phase_breakdown(b);
//   ProfileResult r{.name = "load", .duration_ms = 1.5, .phase_breakdown = b};
//   std::string doc = profile_result_json(r);   // pretty, "1e+16" exponents
//
// Nothing here measures anything: a profiling harness fills the records, every field at once.
// Plain values without Python: any thread may copy them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::qc {

struct GilTestConfig {
  std::uint64_t concurrent_workers = 4;
  double duration_secs = 10.0;
  std::uint64_t operations_per_worker = 100;
  std::uint32_t warmup_iterations = 3;
};

struct ProfileConfig {
  bool enable_phase_breakdown = true;
  bool enable_gil_analysis = false;
  bool enable_memory_profile = false;
  bool enable_flamegraph = false;
  std::uint32_t iterations = 100;
  std::uint32_t warmup = 10;
  std::optional<std::string> output_dir;
  GilTestConfig gil_config;

  static ProfileConfig full();
  static ProfileConfig quick();
};

std::string profile_config_repr(const ProfileConfig& c);
std::string gil_test_config_repr(const GilTestConfig& c);

struct PhaseTiming {
  std::uint64_t total_ns = 0;
  std::uint64_t count = 0;
  std::uint64_t min_ns = 0;
  std::uint64_t max_ns = 0;

  double avg_ns() const noexcept;  // 0 when count is 0
  double total_ms() const noexcept;
  double avg_ms() const noexcept;
};

std::string phase_timing_repr(const PhaseTiming& t);

// Phases keep the order they were given in (names are unique; the order is not part of the
// contract, the text rendering sorts by total).
class PhaseBreakdown {
 public:
  using Phases = std::vector<std::pair<std::string, PhaseTiming>>;

  PhaseBreakdown() = default;
  // Throws vorka::Error (value) when a name occurs twice.
  PhaseBreakdown(Phases phases, std::uint64_t operation_count, std::uint64_t total_duration_ns);

  const Phases& phases() const noexcept { return phases_; }
  std::uint64_t operation_count() const noexcept { return operation_count_; }
  std::uint64_t total_duration_ns() const noexcept { return total_duration_ns_; }
  double total_duration_ms() const noexcept;
  const PhaseTiming* find(std::string_view name) const noexcept;  // exact, case-sensitive
  // The phase's share of total_duration_ns in percent (0 when the total is 0; not normalised).
  double percentage(const PhaseTiming& t) const noexcept;

 private:
  Phases phases_;
  std::uint64_t operation_count_ = 0;
  std::uint64_t total_duration_ns_ = 0;
};

std::string phase_breakdown_repr(const PhaseBreakdown& b);
std::string format_phase_breakdown(const PhaseBreakdown& b);

struct MemorySnapshot {
  std::uint64_t rss_bytes = 0;
  std::uint64_t peak_rss_bytes = 0;
};

struct MemoryProfile {
  MemorySnapshot before;
  MemorySnapshot after;
  MemorySnapshot peak;
  std::int64_t delta_bytes = 0;
  std::uint64_t iterations = 0;
};

// Bytes as mebibytes (bytes * 2^-20).
double bytes_to_mb(std::uint64_t bytes) noexcept;
double bytes_to_mb(std::int64_t bytes) noexcept;

std::string memory_snapshot_repr(const MemorySnapshot& s);
std::string memory_profile_repr(const MemoryProfile& p);
std::string format_memory_profile(const MemoryProfile& p);

struct GilContentionResult {
  GilTestConfig config;
  double sequential_baseline_ms = 0;
  double concurrent_total_ms = 0;
  std::vector<double> worker_times_ms;
  double overhead_percent = 0;
  bool gil_release_effective = false;
  double theoretical_speedup = 0;
  double actual_speedup = 0;
  double efficiency_percent = 0;
};

std::string gil_contention_repr(const GilContentionResult& g);
std::string format_gil_contention(const GilContentionResult& g);

// Folded stack lines as collected; each addition counts one sample whatever the line says.
struct FlamegraphData {
  std::vector<std::string> folded_stacks;
  std::uint64_t sample_count = 0;

  void add_stack(std::string stack) {
    folded_stacks.push_back(std::move(stack));
    ++sample_count;
  }
  bool has_data() const noexcept { return !folded_stacks.empty(); }
};

std::string flamegraph_data_repr(const FlamegraphData& f);

struct ProfileResult {
  std::string name;
  std::string started_at;
  std::string ended_at;
  double duration_ms = 0;
  std::optional<PhaseBreakdown> phase_breakdown;
  std::optional<GilContentionResult> gil_analysis;
  std::optional<MemoryProfile> memory_profile;
  std::optional<FlamegraphData> flamegraph;
  bool success = true;
  std::optional<std::string> error;
};

std::string profile_result_repr(const ProfileResult& r);
std::string format_profile_result(const ProfileResult& r);
// The pretty JSON document; floats in exponent form carry "+" (1e+16), non-finite ones are null.
std::string profile_result_json(const ProfileResult& r);

}  // namespace vorka::qc
