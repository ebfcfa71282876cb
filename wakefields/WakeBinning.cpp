#include "wakefields/WakeBinning.hh"

#include "src-numtools/FFTPlanCache.hh"

// Each transform of a long kick (2^20 bins: transforms of 2^21 points) is one piece of
// work after which Ctrl-C is heard.
void WakeBinning::transform(const double *values, size_t m, size_t n, std::vector<std::complex<double>> &out)
{
  HLV::check_for_interruption();
  spectrum_in.assign(n, std::complex<double>());
  for (size_t k = 0; k < m; ++k)
    spectrum_in[k] = values[k];
  out.resize(n);
  fft_c2c(spectrum_in.data(), out.data(), n, FFTDirection::Forward);
}

void WakeBinning::potentials_into(std::vector<double> &potential, size_t n)
{
  HLV::check_for_interruption();
  spectrum_in.resize(n);
  fft_c2c(spectrum_out.data(), spectrum_in.data(), n, FFTDirection::Backward);
  const double scale = 1.0 / static_cast<double>(n);
  for (size_t j = 0; j <= nbins; ++j)
    potential[j] = spectrum_in[j].real() * scale;
  potential[nbins + 1] = 0.0;
}

// Profiles times wake spectra, element by element, and back: the potentials replace the
// profiles in mesh_q, mesh_x, mesh_y.
void WakeBinning::convolve_profiles(const WakeTerms &terms)
{
  const size_t n = 2 * nbins + 2, m = nbins + 1;
  auto product = [&](const std::vector<std::complex<double>> &a) {
    spectrum_out.resize(n);
    for (size_t k = 0; k < n; ++k)
      spectrum_out[k] = a[k] * spectrum_w[k];
  };
  transform(mesh_x.data(), m, n, spectrum_x);
  transform(mesh_y.data(), m, n, spectrum_y);
  transform(wake_x.data(), m, n, spectrum_w);
  product(spectrum_x);
  potentials_into(mesh_x, n);
  if (terms.separate_y)
    transform(wake_y.data(), m, n, spectrum_w);
  product(spectrum_y);
  potentials_into(mesh_y, n);
  if (terms.longitudinal) {
    transform(mesh_q.data(), m, n, spectrum_q);
    transform(wake_long.data(), m, n, spectrum_w);
    product(spectrum_q);
    potentials_into(mesh_q, n);
  }
}
