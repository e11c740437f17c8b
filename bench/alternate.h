// Our figure against OpenSSL's for the same work. These machines slow down
// in bursts, so the two operations run in alternating slices of about 20 ms
// inside one process, the order within a pair of slices alternating too;
// a burst then hits both alike and the ratio stays meaningful.
#ifndef TESSEL_BENCH_ALTERNATE_H
#define TESSEL_BENCH_ALTERNATE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace benchcmp {

// Slice runs op for one slice of about 20 ms and adds the operations done
// and the seconds taken.
inline void Slice(const std::function<void()> &op, double *ops, double *seconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double n = 0, elapsed = 0;
  do {
    for (int i = 0; i < 4; ++i) op();  // a few calls per clock reading
    n += 4;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 0.020);
  *ops += n;
  *seconds += elapsed;
}

class Alternation {
 public:
  Alternation(std::function<void()> ours, std::function<void()> theirs)
      : ours_(std::move(ours)), theirs_(std::move(theirs)) {}

  // Pairs runs n pairs of slices; a quarter of them (at least one) when
  // $TESSEL_BENCH_QUICK is set and not "0", as scripts/bench.sh -q sets it.
  void Pairs(int n) {
    if (Quick()) n = (n + 3) / 4;
    for (int i = 0; i < n; ++i, oursFirst_ = !oursFirst_) {
      if (oursFirst_) {
        Slice(ours_, &oursOps_, &oursSeconds_);
        Slice(theirs_, &theirsOps_, &theirsSeconds_);
      } else {
        Slice(theirs_, &theirsOps_, &theirsSeconds_);
        Slice(ours_, &oursOps_, &oursSeconds_);
      }
    }
  }

  static bool Quick() {
    static const bool quick = [] {
      const char *v = std::getenv("TESSEL_BENCH_QUICK");
      return v != nullptr && *v != '\0' && std::string(v) != "0";
    }();
    return quick;
  }

  // Operations per second of each side so far.
  double Ours() const { return oursOps_ / oursSeconds_; }
  double Theirs() const { return theirsOps_ / theirsSeconds_; }

  // Report sets the counters ours_<unit>, openssl_<unit> and ratio; scale
  // turns operations into the unit (bytes per operation / 1e6 for MB/s).
  void Report(benchmark::State &state, const std::string &unit, double scale = 1.0) const {
    state.counters["ours_" + unit] = Ours() * scale;
    state.counters["openssl_" + unit] = Theirs() * scale;
    state.counters["ratio"] = Ours() / Theirs();
  }

 private:
  std::function<void()> ours_, theirs_;
  double oursOps_ = 0, oursSeconds_ = 0, theirsOps_ = 0, theirsSeconds_ = 0;
  bool oursFirst_ = true;
};

}  // namespace benchcmp

#endif
