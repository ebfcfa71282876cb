#include "beam/QuasiRandom.hh"
#include "beam/Distributions.hh"
#include "core/Messages.hh"
#include "core/Random.hh"

#include <gsl/gsl_qrng.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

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

} // namespace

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
