#pragma once
// The frozen space-charge field: the electromagnetic self-field of one Bunch6dT, computed
// once when the element is built and then tracked through as a field element of length 0
// (Boundless: a volume applies it everywhere).
//
// The particles are cut into velocity slices.  Per slice the charge and the rest-frame
// currents are convolved with a Green's function on a lab-frame mesh around the bunch
// (stretched by the slice's gamma along z into its rest frame); outside the mesh the field
// comes from the slice's moments about its centroid (order-6 multipole series) or, near
// the slice, from its stored sources.  Slices of gamma >= 10000 are taken as line charges
// per z plane of the mesh.  mesh_Q and mesh_V give the bunch's charge density and mean
// velocity.  Lengths in mm, velocities in c, E in V/m, B in T.
//
// SpaceCharge_Field_Base holds the data, the computation (SpaceCharge_Field_compute.cpp)
// and the evaluation (SpaceCharge_Field_evaluate.cpp); TSpaceCharge_Field<G> adds the
// kernel kind.  Every query is const and may run on any number of threads at once.
#include "beam/Bunch6dT.hh"
#include "element/Boundless.hh"
#include "element/GenericField.hh"
#include "src-numtools/GreensFunction.hh"
#include "src-numtools/UninitialisedAllocator.hh"

#include <functional>
#include <valarray>
#include <vector>

class SpaceCharge_Field_Base : public GenericField, public Boundless {
public:
  // One particle of a slice for the near field: its rest-frame offset from the slice
  // centroid [mm], q = Q N [e] and q beta' [e c].
  struct SOURCE_3D {
    double x, y, z, q, qbx, qby, qbz;
  };
  struct V_SLICE {
    struct SOURCE_2D {
      double x, y, q;
    };
    bool empty = false;           // no particle of the slice has N != 0
    StaticVector<3> beta;         // (0, 0, mean beta_z)
    double gamma = 0.0;
    // phi and A of the slice [e/mm], rest frame
    TMesh3d_CINT<StaticVector<4>, UninitialisedAllocator<StaticVector<4>, std::allocator>> mesh;
    StaticVector<3> centroid;     // charge-weighted mean lab position [mm]
    std::valarray<StaticVector<4>> moments;   // 3-D moments of q (1, beta') about the centroid
    double R_max = 0.0;           // largest rest-frame distance of a particle from the centroid
    std::vector<SOURCE_3D> sources;
    std::vector<StaticVector<2>> centroid_2d;        // per z plane
    std::vector<std::valarray<double>> moments_2d;   // per z plane, 2-D moments of q
    std::vector<double> R_max_2d;
    std::vector<std::vector<SOURCE_2D>> sources_2d;
  };

  double get_length() const override { return 0.0; }
  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  // Charge density [e/mm^3] and charge-weighted mean velocity [c] of the bunch; zero
  // outside the mesh.
  double get_Q(double x, double y, double z) const;
  StaticVector<3> get_V(double x, double y, double z) const;
  // The same at N points: N x 1 and N x 3 matrices.  Vectors of different sizes throw
  // ShapeError.
  MatrixNd get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const;
  MatrixNd get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const;
  // True when the element holds no field: made without a bunch, from an empty bunch, or
  // when its transforms could not be planned.
  bool is_empty() const { return empty; }

protected:
  SpaceCharge_Field_Base() = default;
  // Fills the kernel for the spacings, its blocks handed out by the runner given (one
  // that stops on Ctrl-C).
  using KernelFill =
    std::function<void(GreensFunction::KernelMesh &, double hx, double hy, double hz, GreensFunction::BlockRunner)>;
  // Node counts (0: 16; fewer than 8 are refused with std::invalid_argument) and slices.
  void set_sizes(size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices);
  void init_field_from_bunch(const Bunch6dT &bunch, const KernelFill &kernel);
  // A boundary size given in m, in mm; one that is not positive and finite is refused
  // with std::invalid_argument.
  static double boundary_mm(double metres);

  size_t Nx = 0, Ny = 0, Nz = 0;
  double x0 = 0.0, y0 = 0.0, z0 = 0.0;
  double hx = 0.0, hy = 0.0, hz = 0.0;
  double Lx = 0.0, Ly = 0.0, Lz = 0.0;
  size_t velocity_slices = 0;
  std::vector<V_SLICE> slices;
  // The meshes are large: made unwritten, their memory first touched as they are cleared
  // or filled on the pool, between looks for Ctrl-C.
  TMesh3d_CINT<double, UninitialisedAllocator<double, std::allocator>> mesh_Q;
  TMesh3d_CINT<StaticVector<3>, UninitialisedAllocator<StaticVector<3>, std::allocator>> mesh_V;
  bool empty = true;
  double gamma_threshold = 10000.0;

private:
  bool inside(double x, double y, double z) const;
  void add_mesh_field(const V_SLICE &s, double i, double j, double k, StaticVector<3> &E, StaticVector<3> &B) const;
  void add_field_3d(const V_SLICE &s, double x, double y, double z, StaticVector<3> &E, StaticVector<3> &B) const;
  void add_field_2d(const V_SLICE &s, double x, double y, double z, StaticVector<3> &E, StaticVector<3> &B) const;
};

template <typename G>
class TSpaceCharge_Field : public SpaceCharge_Field_Base {
public:
  TSpaceCharge_Field() = default;
  TSpaceCharge_Field(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices,
                     const G &green = G())
    : green(green)
  {
    set_sizes(Nx, Ny, Nz, velocity_slices);
    init_field_from_bunch(bunch, [this](GreensFunction::KernelMesh &K, double hx_, double hy_, double hz_,
                                        GreensFunction::BlockRunner run) {
      GreensFunction::compute_mesh(this->green, K, hx_, hy_, hz_, 0.0, run);
    });
  }
  HLV_CONCRETE_ELEMENT(TSpaceCharge_Field)

protected:
  G green;
};

class SpaceCharge_Field : public TSpaceCharge_Field<GreensFunction::IntegratedCoulomb> {
public:
  SpaceCharge_Field() = default;
  SpaceCharge_Field(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices = 1)
    : TSpaceCharge_Field(bunch, Nx, Ny, Nz, velocity_slices)
  {
  }
  HLV_CONCRETE_ELEMENT(SpaceCharge_Field)
};

// Inside a grounded round pipe of radius `aperture` [m; 1 mm by default].
class SpaceCharge_Field_LongCylinder : public TSpaceCharge_Field<GreensFunction::IntegratedCoulomb_LongCylinder> {
public:
  SpaceCharge_Field_LongCylinder() = default;
  SpaceCharge_Field_LongCylinder(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices = 1,
                                 double aperture = 0.001)
    : TSpaceCharge_Field(bunch, Nx, Ny, Nz, velocity_slices, {boundary_mm(aperture)})
  {
  }
  HLV_CONCRETE_ELEMENT(SpaceCharge_Field_LongCylinder)
  double get_aperture() const { return green.radius / 1000.0; }
};

// Between grounded plates at y = +-hgap [m; 1 mm by default].
class SpaceCharge_Field_HorizontalPlates
  : public TSpaceCharge_Field<GreensFunction::IntegratedCoulomb_HorizontalPlates> {
public:
  SpaceCharge_Field_HorizontalPlates() = default;
  SpaceCharge_Field_HorizontalPlates(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz,
                                     size_t velocity_slices = 1, double hgap = 0.001)
    : TSpaceCharge_Field(bunch, Nx, Ny, Nz, velocity_slices, {boundary_mm(hgap)})
  {
  }
  HLV_CONCRETE_ELEMENT(SpaceCharge_Field_HorizontalPlates)
  double get_hgap() const { return green.half_gap / 1000.0; }
};
