// array/random.cpp: the samplers of RandomState.
#include "array/random.hpp"

#include <cmath>
#include <new>
#include <unordered_map>

namespace vorka::array {

std::uint64_t saturate_u64(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

DivU64::DivU64(std::uint64_t d) noexcept : d_(d) {
  // Granlund and Montgomery's round-up method: l = ceil(log2 d), magic = 2^64 (2^l - d) / d + 1.
  unsigned l = 0;
  while (l < 64 && (std::uint64_t{1} << l) < d) ++l;
  unsigned __int128 two_l = static_cast<unsigned __int128>(1) << l;
  magic_ = static_cast<std::uint64_t>(((two_l - d) << 64) / d + 1);
  shift1_ = l < 1 ? l : 1;
  shift2_ = l > 0 ? l - 1 : 0;
}

double Pcg::standard_normal() noexcept {
  double u1, u2;
  do {
    u1 = next_f64();
    u2 = next_f64();
  } while (!(u1 > 0));
  double c = std::cos(u2 * 6.283185307179586);
  double s = std::sqrt(std::log(u1) * -2.0);
  return c * s;
}

void fill_rand(Pcg& g, double* out, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out[i] = g.next_f64();
}

void fill_uniform(Pcg& g, double low, double high, double* out, std::uint64_t count) {
  double span = high - low;
  for (std::uint64_t i = 0; i < count; ++i) {
    double u = g.next_f64();
    out[i] = u * span + low;
  }
}

void fill_normal(Pcg& g, double loc, double scale, double* out, std::uint64_t count) {
  // In blocks: all draws first (in the order one sample at a time would make them), then each
  // library function over the block, so the calls are not interleaved with the generator's
  // dependent steps. Every value is computed exactly as standard_normal() computes it.
  constexpr std::size_t block = 256;
  double u1[block], u2[block];
  for (std::uint64_t done = 0; done < count;) {
    std::size_t k = count - done < block ? static_cast<std::size_t>(count - done) : block;
    for (std::size_t j = 0; j < k; ++j) {
      do {
        u1[j] = g.next_f64();
        u2[j] = g.next_f64();
      } while (!(u1[j] > 0));
    }
    for (std::size_t j = 0; j < k; ++j) u2[j] = std::cos(u2[j] * 6.283185307179586);
    for (std::size_t j = 0; j < k; ++j) u1[j] = std::log(u1[j]);
    double* o = out + done;
    for (std::size_t j = 0; j < k; ++j) {
      double z = u2[j] * std::sqrt(u1[j] * -2.0);
      o[j] = z * scale + loc;
    }
    done += k;
  }
}

void fill_randint(Pcg& g, std::int64_t low, std::int64_t high, double* out, std::uint64_t count) {
  if (high <= low) {
    for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<double>(low);
    return;
  }
  DivU64 d(static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low));
  auto base = static_cast<std::uint64_t>(low);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t r = d.mod(g.next_u64());  // plain modulo: the top range's small bias is kept
    out[i] = static_cast<double>(static_cast<std::int64_t>(base + r));
  }
}

void fill_binomial(Pcg& g, std::uint64_t n, double p, double* out, std::uint64_t count) {
  double nf = static_cast<double>(n);
  double mu = p * nf;
  double sigma = std::sqrt((1 - p) * mu);
  for (std::uint64_t i = 0; i < count; ++i) {
    double sample;
    if (p <= 0) {
      sample = 0;
    } else if (p >= 1) {
      sample = nf;
    } else if (n > 30) {
      double z = g.standard_normal();
      double y = std::round(z * sigma + mu);
      if (y < 0) y = 0;
      if (y > nf) y = nf;
      sample = static_cast<double>(saturate_u64(y));
    } else {
      std::uint64_t hits = 0;
      for (std::uint64_t t = 0; t < n; ++t) {
        double u = g.next_f64();
        if (p > u) ++hits;
      }
      sample = static_cast<double>(hits);
    }
    out[i] = sample;
  }
}

void fill_poisson(Pcg& g, double lam, double* out, std::uint64_t count) {
  double limit = std::exp(-lam);
  double root = std::sqrt(lam);
  for (std::uint64_t i = 0; i < count; ++i) {
    double sample;
    if (lam <= 0) {
      sample = 0;
    } else if (lam < 30) {
      std::int64_t k = -1;
      double q = 1;
      do {
        double u = g.next_f64();
        q = q * u;
        ++k;
      } while (limit < q);
      sample = static_cast<double>(k);
    } else {
      double z = g.standard_normal();
      double y = std::round(z * root + lam);
      if (y < 0) y = 0;
      sample = static_cast<double>(saturate_u64(y));
    }
    out[i] = sample;
  }
}

std::vector<std::uint64_t> choice(Pcg& g, std::uint64_t n, std::uint64_t k, bool replace) {
  std::vector<std::uint64_t> out;
  if (replace) {
    if (k == 0) return out;
    if (n == 0) throw Error(ErrorKind::value, "cannot choose from an empty range");
    if (k > max_elements) throw std::bad_alloc();
    out.resize(k);
    DivU64 d(n);
    for (auto& v : out) v = d.mod(g.next_u64());
    return out;
  }
  std::uint64_t m = n < k ? n : k;
  if (m > max_elements) throw std::bad_alloc();
  out.resize(m);
  // The shuffle of 0 .. n-1 keeps only the positions it has touched, so a huge n with a small
  // sample costs memory for the sample alone; the draws and the result are those of the full list.
  std::unordered_map<std::uint64_t, std::uint64_t> moved;
  auto at = [&](std::uint64_t i) {
    auto it = moved.find(i);
    return it == moved.end() ? i : it->second;
  };
  for (std::uint64_t i = 0; i < m; ++i) {
    std::uint64_t j = i + g.next_u64() % (n - i);
    std::uint64_t vi = at(i), vj = at(j);
    moved[j] = vi;
    out[i] = vj;  // position i is final once swapped
  }
  return out;
}

}  // namespace vorka::array
