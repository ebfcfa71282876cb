#pragma once
// A cold electron fluid (an electron beam or a plasma column) in an elliptic region:
// semi-axes rx, ry around the axis, from the entrance plane z = 0 to z = length (the
// ellipse decides which particles it acts on; its mesh, and so the charge of its self
// fields, fills the box of the ellipse).  Its
// state is sampled on a regular mesh of cells, Nx x Ny x Nz nodes over the box
// [-rx, rx] x [-ry, ry] x [0, length], node (i, j, k) at (-rx + i dx, -ry + j dy, k dz)
// with dx = 2 rx/(Nx - 1), dy = 2 ry/(Ny - 1), dz = length/(Nz - 1).  The spacings follow
// rx, ry and length, so changing them stretches the mesh without touching its cells.
//
// Units: lengths are given and read in m and held in mm; point queries take (x, y, z) in
// mm in the plasma's own frame (z from the entrance); densities in 1/m^3, momenta in
// MeV/c, velocities and velocity spreads in units of c, temperatures in eV, Debye lengths
// in m, magnetic fields in T.  The temperature is kept as two velocity spreads,
// transverse and longitudinal.
//
// Inputs that would give a fluid at or above the speed of light, a velocity that is not a
// number, or a density or temperature that is negative or not finite are refused with an
// error line and change nothing (from Python: the line, no exception; a constructor raises
// RuntimeError).  The self fields are in Plasma_self_fields.cpp, the time evolution
// (advect, project, momentum transfer) in Plasma_evolution.cpp.
#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"
#include "src-numtools/TMesh3d.hh"

#include <cstddef>
#include <utility>

class Static_Electric_FieldMap;
class Static_Magnetic_FieldMap;

class Plasma {
public:
  // One mesh node: electron density n [1/m^3] and the momentum of one electron
  // (Px, Py, Pz) [MeV/c].  A Cell adds to another and scales by a number component by
  // component, which is all the cubic mesh evaluation needs.
  struct Cell {
    double n = 0.0;
    double Px = 0.0;
    double Py = 0.0;
    double Pz = 0.0;

    Cell &operator+=(const Cell &o)
    {
      n += o.n;
      Px += o.Px;
      Py += o.Py;
      Pz += o.Pz;
      return *this;
    }
    Cell &operator*=(double a)
    {
      n *= a;
      Px *= a;
      Py *= a;
      Pz *= a;
      return *this;
    }
    friend Cell operator+(Cell a, const Cell &b) { return a += b; }
    friend Cell operator*(Cell a, double s) { return a *= s; }
    friend Cell operator*(double s, Cell a) { return a *= s; }
    friend bool operator==(const Cell &, const Cell &) = default;

    // The Debye length [m] of the cell's electrons (of mass [MeV/c^2]) at the temperature
    // T [eV]: sqrt(eps0 T gamma/(e n)); +inf for an empty cell or light-speed electrons.
    double get_debye_length(double mass, double T) const;
  };

  // The state reported outside the region (by get_state_bnd); all zero at load.  Python
  // reads and assigns it as cvar.Plasma_null_cell.
  static Cell null_cell;

  // length, rx, ry [m]; density [1/m^3]; Vz [c], the electrons' velocity along z; T_r, T_l
  // [eV], the transverse and longitudinal temperatures.  A uniform 4 x 4 x 4 mesh.  A
  // speed of 1 c or more, or a length or radius that is negative or not finite, raises
  // RuntimeError.
  Plasma(double length = 0.0, double rx = 0.0, double ry = 0.0, double density = 0.0, double Vz = 0.0,
         double T_r = 0.0, double T_l = 0.0);
  virtual ~Plasma() = default;
  Plasma(const Plasma &) = default;
  Plasma &operator=(const Plasma &) = default;

  // --- temperature: the velocity spreads sqrt(T/mass)/1000 [c] --------------------------
  // A temperature that is negative or not finite is refused with an error line naming it,
  // and changes nothing.
  virtual void set_temperature(double T_r, double T_l);
  // (2 T_r + T_l)/3 [eV], from the spreads and the current mass.
  double get_temperature() const;
  double get_D_ele_r() const { return D_ele_r; }   // c
  double get_D_ele_l() const { return D_ele_l; }   // c

  // --- the mesh ---------------------------------------------------------------------------
  // A uniform plasma of Nx x Ny x Nz nodes: density [1/m^3] and velocity (Vx, Vy, Vz) [c].
  void set_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  // A transverse profile repeated along z: N, VX, VY, VZ of equal shapes, rows along x,
  // columns along y (density [1/m^3], velocities [c]); Nz nodes along z.
  void set_plasma_mesh(size_t Nz, const MatrixNd &N, const MatrixNd &VX, const MatrixNd &VY, const MatrixNd &VZ);
  // Node by node: four meshes of equal sizes (density [1/m^3], velocities [c]).
  void set_plasma_mesh(const Mesh3d &N, const Mesh3d &VX, const Mesh3d &VY, const Mesh3d &VZ);
  // Re-meshes with nsteps nodes along z, each plane a copy of the entrance plane.
  void set_nsteps(int nsteps);
  // The density [1/m^3] at every node, (Nx, Ny, Nz).
  Mesh3d get_density_mesh() const;

  // --- geometry (m) -------------------------------------------------------------------------
  // The semi-axes rx, ry [m] of the ellipse.  A radius that is not finite and above 0, or
  // radii too small or too large for the test of a point inside the ellipse (rx ry below
  // 1e-156 or above 1e144 m^2), are refused with an error line naming them, and nothing
  // is changed.
  void set_radii(double rx, double ry);
  double get_rx() const { return rx / 1000.0; }
  double get_ry() const { return ry / 1000.0; }
  // The length L [m]; one that is negative or not finite is refused with an error line
  // naming it, and nothing is changed.
  void set_length(double L);
  double get_length() const { return length / 1000.0; }
  double get_area() const;   // m^2, of the ellipse
  // Strictly inside the ellipse (x, y [mm]); the boundary and NaN are outside.
  bool is_point_inside_area(double x, double y) const
  {
    return rx * rx * ry * ry > x * x * ry * ry + y * y * rx * rx;
  }

  // --- the fluid's particles ---------------------------------------------------------------
  // The mass m [MeV/c^2] of one particle of the fluid; the cells keep their momenta and
  // the velocity spreads stay (the temperature follows the mass).  A mass that is not
  // finite and above 0 is refused with an error line naming it, and nothing is changed.
  void set_mass(double m);
  double get_mass() const { return mass; }   // MeV/c^2
  // The charge q [e] of one particle of the fluid (-1 for electrons).  One that is not
  // finite is refused with an error line naming it, and nothing is changed.
  void set_Q(double q);
  double get_Q() const { return Q; }   // e
  // --- the guiding magnetic field [T] -------------------------------------------------------
  // A uniform static magnetic field (Bx, By, Bz) [T], in the laboratory frame, that fills
  // the whole length (0 by default).  In an ElectronCooler it is the solenoid field that
  // guides the electron beam, usually (0, 0, Bz): every tracked particle moves through it
  // at every step, inside the electron beam and out, and with it the friction takes its
  // two magnetized parts (the electrons gyrating around its lines).  In the time
  // evolution the electrons are pushed through it.  A component that is not finite, or a
  // field so strong that the square of its size overflows, is refused with an error line
  // naming it, and nothing is changed.
  void set_static_Bfield(double Bx, double By, double Bz);
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }   // T

  // --- point queries: x, y, z [mm] ----------------------------------------------------------
  double get_density(double x, double y, double z) const;            // 1/m^3; 0 outside the mesh
  StaticVector<3> get_velocity(double x, double y, double z) const;  // c
  StaticVector<3> get_current_density(double x, double y, double z) const;   // A/m^2
  double get_debye_length(double x, double y, double z) const;       // m; inf outside the mesh
  double get_plasma_parameter(double x, double y, double z) const;   // n lambda^3; NaN outside

#ifndef SWIG
  // Fractional node indices of a point [mm].
  StaticVector<3> get_mesh_coordinates(double x, double y, double z) const;
  // The tricubic B-spline of the cells at a point; the zero Cell off the nodes (also for a
  // NaN coordinate or a degenerate region).
  Cell get_state(double x, double y, double z) const;
  // As get_state, with the boundary of a flowing region: before the entrance plane the
  // entrance state, beyond the mesh (or at a NaN index) null_cell.
  Cell get_state_bnd(double x, double y, double z) const;
  // Means over the nodes, weighted by density; nodes of zero density take no part (0, or
  // the zero vector, when every node is empty).
  StaticVector<3> get_average_velocity() const;   // c
  double get_average_debye_length() const;        // m
  double get_average_plasma_parameter() const;
  size_t nx() const { return plasma_mesh.size1(); }
  size_t ny() const { return plasma_mesh.size2(); }
  size_t nz() const { return plasma_mesh.size3(); }
  // Node spacings [mm].
  double dx() const { return 2.0 * rx / double(nx() - 1); }
  double dy() const { return 2.0 * ry / double(ny() - 1); }
  double dz() const { return length / double(nz() - 1); }
  const TMesh3d_CINT<Cell> &get_plasma_mesh() const { return plasma_mesh; }
  // The cell of electrons of mass m moving with velocity (Vx, Vy, Vz) [c]; the caller has
  // checked that the speed is below c.
  static Cell moving_cell(double mass, double n, double Vx, double Vy, double Vz);
  // Velocity [c] of a cell's electrons, and their energy [MeV].
  static StaticVector<3> cell_velocity(double mass, const Cell &c);
#endif

  // --- self fields (Plasma_self_fields.cpp) -----------------------------------------------
  // The electric and magnetic fields of the plasma's own charge and current, as field maps
  // over the plasma's box: a free-space FFT convolution with the Debye-screened (Yukawa)
  // kernel when the mean plasma parameter exceeds 1, else the Coulomb kernel.  Every node
  // holds the charge of a cell around it, so the charge fills the box [-rx, rx] x [-ry, ry],
  // not only the ellipse (a uniform density: 4/pi of the ellipse's charge).  The default
  // 4 x 4 x 4 nodes resolve the field coarsely: a cold round column of 1 cm comes out 5 %
  // weak at half its radius and 31 % at 0.9 of it against a 32^3 mesh; set_plasma_mesh
  // takes a finer one.  From Python
  // a list [electric map, magnetic map]; a transform that cannot be planned raises
  // RuntimeError "failed to compute Plasma's self fields".
  std::pair<Static_Electric_FieldMap, Static_Magnetic_FieldMap> get_self_fields() const;

  // --- time evolution (Plasma_evolution.cpp); dt [mm/c] ---------------------------------------
  // The semi-Lagrangian step of the fluid over dt: every node takes the state found where
  // its fluid came from (the departure point, by fixed-point iteration; a warning when a
  // node does not converge).  Behind the entrance the entrance state flows in.  A dt that
  // is not finite: an error line, nothing changed.
  void advect(double dt);
  // Replaces the velocity field by its divergence-free part (the density stays).  A
  // result at or above c anywhere is refused with an error line, nothing changed.
  void project();
  // Pushes the electrons of every node for dt through the field that gives them the
  // momentum F(i, j, k) [MeV/c] over the step, together with the static magnetic field,
  // and resamples the state at the departure points.  From Python F is a float64 array of
  // shape (Nx, Ny, Nz, 3).  F smaller than the mesh, dt not finite and non-zero, or a
  // charge of 0 with a non-zero transfer: an error line, nothing changed.  A NaN or
  // infinite transfer: its error line, then RuntimeError.
  void apply_momentum_through_dt(const TMesh3d<StaticVector<3>> &F, double dt);
  // The same over a path dS [mm] along z: each node's time step is dS over its velocity
  // along z, which must be positive at every node (else an error line, nothing changed).
  void apply_momentum_through_dS(const TMesh3d<StaticVector<3>> &F, double dS);

protected:
  // The three forms of set_plasma_mesh; false when the mesh is refused (nothing changed).
  bool replace_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  bool replace_plasma_mesh(size_t Nz, const MatrixNd &N, const MatrixNd &VX, const MatrixNd &VY, const MatrixNd &VZ);
  bool replace_plasma_mesh(const Mesh3d &N, const Mesh3d &VX, const Mesh3d &VY, const Mesh3d &VZ);
  // Refuses a velocity (Vx, Vy, Vz) [c] at or above c, or NaN, with an error line naming
  // `what`.
  static bool speed_below_c(double Vx, double Vy, double Vz, const char *what);
  // Refuses a density [1/m^3] that is negative or not finite, with an error line naming
  // `what`; electrons_accepted also refuses their velocity as speed_below_c does.
  static bool density_accepted(double n, const char *what);
  static bool electrons_accepted(double n, double Vx, double Vy, double Vz, const char *what);
  // The temperatures T_r, T_l [eV] as set_temperature takes them; one that is negative or
  // not finite is refused with an error line naming `what`, the spreads unchanged (false).
  bool replace_temperature(double T_r, double T_l, const char *what);
  // A length [m] that is negative or not finite, and radii [m] that set_radii refuses
  // (with `positive` false: negative or not finite), are refused with an error line naming
  // `what` and the value.
  static bool length_accepted(double L, const char *what);
  static bool radii_accepted(double rx, double ry, bool positive, const char *what);

  double mass;                    // MeV/c^2, of one particle of the fluid
  double Q;                       // e
  double D_ele_r = 0.0;           // c, transverse velocity spread
  double D_ele_l = 0.0;           // c, longitudinal velocity spread
  TMesh3d_CINT<Cell> plasma_mesh;
  TMesh3d_CINT<Cell> scratch_mesh;   // work mesh of the time evolution, no state between calls
  double rx, ry, length;          // mm
  StaticVector<3> static_Bfield;  // T

private:
  // The node position [mm].
  StaticVector<3> node_position(size_t i, size_t j, size_t k) const;
  // Momentum transfer over one step whose time step at a node is step_of(cell) [mm/c],
  // once transfer_accepted has checked the transfer and the steps.
  template <typename StepOf>
  void transfer_momentum(const TMesh3d<StaticVector<3>> &F, StepOf step_of, const char *what);
  template <typename StepOf>
  bool transfer_accepted(const TMesh3d<StaticVector<3>> &F, StepOf step_of, const char *what) const;
  // Every node takes the state at node - D(i, j, k), D the displacement [mm] stored in the
  // momentum slots of scratch_mesh; then the two meshes change roles.
  void resample_at_departure_points();
};
