// SDDS text files of a bunch: the "SDDS1" header with the bunch's reference parameters
// t0, z0, p0 and Q, then one row of eleven columns and a row index per alive particle.
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "core/Constants.hh"
#include "core/FileReplacement.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"

#include <cstdio>
#include <string>

namespace {

struct SddsParameters {
  double t0_ns, z0_m, p0, Q_nC;
};

struct SddsRow {
  double x, xp, y, yp, z, E, t, px, py, pz, p;
};

constexpr char const *sdds_header =
  "&parameter name=prps, format_string=%s, type=string, &end \n"
  "&parameter name=t0,symbol=t0,units=ns,description=\"reference time\", type=double, &end \n"
  "&parameter name=z0,symbol=z0,units=m,description=\"reference position\", type=double, &end \n"
  "&parameter name=p0,symbol=P0,units=MeV/c,description=\"reference momentum\", type=double, &end \n"
  "&parameter name=Q,symbol=Q,units=nC,description=\"total charge\", type=double, &end \n"
  "&column name=x,symbol=x,units=mm,description=\"horizontal position\", type=double, &end \n"
  "&column name=xp,symbol=x',units=mrad,description=\"horizontal slope\", type=double, &end \n"
  "&column name=y,symbol=y,units=mm,description=\"vertical position\", type=double, &end \n"
  "&column name=yp,symbol=y',units=mrad,description=\"vertical slope\", type=double, &end \n"
  "&column name=z,symbol=z,units=mm,description=\"longitudinal position\", type=double, &end \n"
  "&column name=E,symbol=E,units=MeV,description=\"energy\", type=double, &end \n"
  "&column name=t,symbol=t,units=s,description=\"time\", type=double, &end \n"
  "&column name=px,symbol=Px,units=MeV/c,description=\"horizontal momentum\", type=double, &end \n"
  "&column name=py,symbol=Py,units=MeV/c,description=\"vertical momentum\", type=double, &end \n"
  "&column name=pz,symbol=Pz,units=MeV/c,description=\"longitudinal momentum\", type=double, &end \n"
  "&column name=p,symbol=P,units=MeV/c,description=\"total momentum\", type=double, &end \n"
  "&column name=ID, description=\"particle index\",type=double, &end \n"
  "&data mode=ascii, &end\n"
  "! page number 1\n";

// The caller's description goes between double quotes twice, in the header and as the prps
// value: quotes and backslashes are escaped and line breaks written as \n and \r, so that
// no text can end the string or the line early.
std::string sdds_quoted(char const *description)
{
  const std::string text =
    description ? std::string(description) : "This file was created by Halvetra " + HLV::version;
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
    case '"': quoted += "\\\""; break;
    case '\\': quoted += "\\\\"; break;
    case '\n': quoted += "\\n"; break;
    case '\r': quoted += "\\r"; break;
    default: quoted += c;
    }
  }
  return quoted + "\"";
}

// Opens the file, or reports "couldn't open file"; every write is checked at the end
// through the stream's error flag and the result of fclose.  The file is written beside
// its target first: a failed save leaves the previous file as it was.
class SddsFile {
  HLV::FileReplacement replacement;
  std::FILE *file;
  std::string name;

public:
  explicit SddsFile(char const *filename)
    : replacement(filename, 0666), file(filename ? std::fopen(replacement.path(), "we") : nullptr),
      name(filename ? filename : "")
  {
    if (!file)
      HLV::error() << "couldn't open file\n";
  }
  ~SddsFile()
  {
    if (file)
      std::fclose(file);
  }
  SddsFile(SddsFile const &) = delete;
  SddsFile &operator=(SddsFile const &) = delete;

  explicit operator bool() const { return file != nullptr; }

  void header(char const *description)
  {
    const std::string quoted = sdds_quoted(description);
    std::fputs("SDDS1 \n&description text=", file);
    std::fputs(quoted.c_str(), file);
    std::fputs(", &end\n", file);
    std::fputs(sdds_header, file);
    std::fputs(quoted.c_str(), file);
    std::fputc('\n', file);
  }

  void parameters(SddsParameters const &p, size_t rows)
  {
    std::fprintf(file, "%16.9e\n%16.9e\n%16.9e\n%16.9e\n", p.t0_ns, p.z0_m, p.p0, p.Q_nC);
    std::fprintf(file, "         %ld\n", static_cast<long>(rows));
  }

  void row(SddsRow const &r, long k)
  {
    std::fprintf(file,
                 "%16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %ld\n",
                 r.x, r.xp, r.y, r.yp, r.z, r.E, r.t, r.px, r.py, r.pz, r.p, k);
  }

  // Closes the file; false, with an error line, when any write failed.
  bool close()
  {
    const bool ok = !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    const bool saved = ok && closed && replacement.commit();
    if (!saved)
      HLV::error() << "couldn't write file '" << name << "'\n";
    return saved;
  }
};

SddsRow row_of(Particle const &p, double S)
{
  const double f = p.Pc / hypot3(p.xp, p.yp, 1000.0);
  return {p.x, p.xp, p.y, p.yp, 1000.0 * S, std::hypot(p.mass, p.Pc), p.t / HLV::s,
          p.xp * f, p.yp * f, 1000.0 * f, p.Pc};
}

SddsRow row_of(ParticleT const &p, double t)
{
  return {p.X, 1000.0 * p.Px / p.Pz, p.Y, 1000.0 * p.Py / p.Pz, p.Z, p.get_total_energy(),
          t / HLV::s, p.Px, p.Py, p.Pz, p.get_Pc()};
}

SddsParameters parameters_of(Bunch6d const &bunch, Particle const &ref)
{
  return {ref.t / HLV::ns, bunch.S, ref.Pc, bunch.get_total_charge() / HLV::nC};
}

SddsParameters parameters_of(Bunch6dT const &bunch, ParticleT const &ref)
{
  return {bunch.t / HLV::ns, ref.Z / 1000.0, ref.get_Pc(), bunch.get_total_charge() / HLV::nC};
}

double place_of(Bunch6d const &b) { return b.S; }
double place_of(Bunch6dT const &b) { return b.t; }

template <class Bunch>
bool save_sdds(Bunch const &bunch, char const *filename, char const *description,
               char const *reference_warning)
{
  SddsFile file(filename);
  if (!file)
    return false;
  file.header(description);
  typename std::remove_cvref_t<decltype(bunch.get_particle(0))> ref;
  if (!bunch.get_reference_particle(ref))
    HLV::warning() << reference_warning;
  file.parameters(parameters_of(bunch, ref), bunch.get_ngood());
  long k = 0;
  for (auto const &p : bunch.get_particles())
    if (p.is_valid())
      file.row(row_of(p, place_of(bunch)), k++);
  return file.close();
}

} // namespace

bool Bunch6d::save_as_sdds_file(char const *filename, char const *description) const
{
  return save_sdds(*this, filename, description,
                   "as the beam's first particle was lost, Bunch6d::save_as_sdds_file() will "
                   "use the beam centroid as reference particle.\n");
}

bool Bunch6dT::save_as_sdds_file(char const *filename, char const *description) const
{
  return save_sdds(*this, filename, description,
                   "as the beam's first particle was lost, Bunch6dT::save_as_sdds_file() will "
                   "use the beam centroid as reference particle.\n");
}
