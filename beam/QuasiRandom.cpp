#include "beam/QuasiRandom.hh"
#include "beam/QuasiRandom_detail.hh"
#include "beam/Distributions.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Random.hh"
#include "core/Settings.hh"

#include <gsl/gsl_qrng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Sequence {
  const char *name;
  const gsl_qrng_type *const *type;
  size_t max_dimension;
};

// GSL refuses dimensions above these through its error handler, which must never run.
const Sequence sequences[] = {
    {"halton", &gsl_qrng_halton, 1229},
    {"reversehalton", &gsl_qrng_reversehalton, 1229},
    {"niederreiter", &gsl_qrng_niederreiter_2, 12},
    {"sobol", &gsl_qrng_sobol, 40},
};

const Sequence &find_sequence(const std::string &name)
{
  for (const auto &s : sequences)
    if (name == s.name)
      return s;
  HLV::error() << "'" << name
               << "' distribution is unknown, using 'halton' instead. Alternative options are "
                  "'reversehalton', 'niederreiter', and 'sobol'.\n";
  return sequences[0];
}

struct QrngDeleter {
  void operator()(gsl_qrng *q) const { gsl_qrng_free(q); }
};

// The canonical double of two 32-bit outputs, as generate_canonical<double, 53> forms it.
double canonical(std::mt19937 &engine)
{
  const double x0 = static_cast<double>(engine());
  const double x1 = static_cast<double>(engine());
  const double u = (x0 + x1 * 4294967296.0) * 5.421010862427522e-20;
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

// Rows are made in tiles of this many, each dimension counting through the tile in turn.
constexpr size_t tile_rows = 512;

void fill_halton(MatrixNd &Q)
{
  const size_t M = static_cast<size_t>(Q.cols());
  const std::vector<uint32_t> bases = halton_bases(M);
  double *data = Q.data();
  const size_t N = static_cast<size_t>(Q.rows());
  parallel_for(HLV::number_of_threads, size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t t0 = i0; t0 < i1; t0 += tile_rows) {
      const size_t t1 = std::min(i1, t0 + tile_rows);
      for (size_t d = 0; d < M; ++d)
        halton_points(bases[d], t0, t1, data + t0 * M + d, M);
    }
  });
}

} // namespace

std::string qrand_sequence(const std::string &name) { return find_sequence(name).name; }

std::vector<uint32_t> halton_bases(size_t n)
{
  std::vector<uint32_t> primes;
  for (uint32_t k = 2; primes.size() < n; ++k)
    if (std::none_of(primes.begin(), primes.end(), [k](uint32_t p) { return k % p == 0; }))
      primes.push_back(k);
  return primes;
}

// A point is the radical inverse of its index i (from 1): the digits of i in base b
// mirrored behind the radix point, summed lowest digit first with the weights 1/b, 1/b², …
// formed by repeated products, as GSL's generator forms them.  Instead of dividing every
// index, the digits of the first one are counted up from point to point.
void halton_points(uint32_t b, size_t i0, size_t i1, double *out, size_t stride)
{
  if (!(i0 < i1))
    return;
  constexpr size_t most_digits = 64;
  const double binv = 1.0 / b;
  double weight[most_digits], digit[most_digits] = {};
  double v = 1.0;
  for (double &w : weight)
    w = v *= binv;
  size_t length = 0;
  for (uint64_t i = uint64_t(i0) + 1; i > 0; i /= b)
    digit[length++] = static_cast<double>(i % b);
  const double highest = static_cast<double>(b - 1);
  for (size_t j = 0;;) {
    double r = 0.0;
    for (size_t k = 0; k < length; ++k)
      r += weight[k] * digit[k];
    out[j * stride] = r;
    if (++j == i1 - i0)
      return;
    size_t k = 0;
    while (digit[k] == highest)
      digit[k++] = 0.0;
    digit[k] += 1.0;
    length = std::max(length, k + 1);
  }
}

MatrixNd randu(size_t N, size_t M)
{
  std::mt19937 engine(static_cast<uint32_t>(HLV::rng_get_value()));
  MatrixNd U = zero_matrix(N, M);
  for (size_t j = 0; j < M; ++j)
    for (size_t i = 0; i < N; ++i)
      U(i, j) = canonical(engine);
  return U;
}

MatrixNd qrand(size_t N, size_t M, const std::string &name)
{
  const Sequence &sequence = find_sequence(name);
  if (M == 0 || M > sequence.max_dimension) {
    HLV::error() << "qrand: the '" << sequence.name << "' sequence offers dimensions 1 to "
                 << sequence.max_dimension << ", not " << M << '\n';
    return zero_matrix(M == 0 ? N : 0, 0);
  }
  MatrixNd Q = zero_matrix(N, M);
  if (*sequence.type == gsl_qrng_halton) {
    fill_halton(Q);
    return Q;
  }
  std::unique_ptr<gsl_qrng, QrngDeleter> generator(gsl_qrng_alloc(*sequence.type, static_cast<unsigned int>(M)));
  if (!generator)
    throw std::bad_alloc();
  for (size_t i = 0; i < N; ++i)
    gsl_qrng_get(generator.get(), Q.row(static_cast<Eigen::Index>(i)).data());
  return Q;
}

MatrixNd qrandn(size_t N, size_t M, const std::string &name)
{
  const MatrixNd table = gauss(1.0, 5.0, 1001);
  MatrixNd Q = qrand(N, M, name);
  for (Eigen::Index c = 0; c < Q.cols(); ++c) {
    const std::valarray<double> samples = randPDF(table, Q, static_cast<unsigned long>(c), false);
    for (Eigen::Index i = 0; i < Q.rows(); ++i)
      Q(i, c) = samples[static_cast<size_t>(i)];
  }
  return Q;
}
