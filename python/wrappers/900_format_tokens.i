// The %-tokens of the formats that get_phase_space, get_bunch_info and get_transport_table
// read, listed in help() of each method that takes them (the README lists the same).  A
// token is '%' and a name, matched by prefix and case-sensitive; a number written between
// two tokens is a column of its own.
%pythoncode %{
_HLV_TOKEN_RULES = """
A format is a text of %-tokens, such as "%x %xp 0 %deg@750": each token gives a column
(names are case-sensitive: %x and %X are not the same), a number written between two
tokens gives a column of that number.  An unknown token is reported once on the error
stream and gives a column of NaN, so that the columns after it keep their places; a
format without any % reads nothing, and says so.
"""

_HLV_PHASE_SPACE_S_TOKENS = """
%-tokens of a Bunch6d (particles at a common S; the reference particle is the first one,
or the centroid when it is lost):
  %x %y              position [mm]
  %xp %yp            slopes dx/dS, dy/dS [mrad];  %zp: 1000
  %t                 arrival time at S [mm/c]
  %Pc %P             total momentum [MeV/c]
  %Px %Py %Pz        momentum components [MeV/c]
  %px %py %pz        1000 Px/P_ref ... [per mille of the reference momentum]
  %d                 1000 (P - P_ref)/P_ref [per mille]
  %pt                1000 (E - hypot(m, P_ref))/P_ref [per mille]
  %dt                t - t_ref [mm/c]
  %tp                1000 (1/beta_z - 1/beta_z,ref) [mm/c per m]
  %X %Y %Z           position at the reference particle's time [mm] (Z relative to S)
  %z                 0 [mm]
  %S                 the bunch's S [mm]
  %E                 total energy [MeV];  %K kinetic energy [MeV]
  %Kx %Ky %Kz        hypot(Px, m) - m ... [MeV]
  %Vx %Vy %Vz %V     velocity [c]
  %m                 mass [MeV/c^2];  %Q charge [e];  %N real particles per macro-particle
  %a                 anomalous magnetic moment;  %Sx %Sy %Sz spin
  %id                the particle's id
  %lifetime          proper lifetime [mm/c];  %lost where it was lost, S [m] (NaN if alive)
  %deg@F             RF phase [deg] of the time t at F [MHz], e.g. %deg@2998.5
"""

_HLV_PHASE_SPACE_T_TOKENS = """
%-tokens of a Bunch6dT (particles at a common time t; the reference particle is the first
one, or the centroid when it is lost):
  %X %Y %Z           position [mm];  %S: Z [mm]
  %Px %Py %Pz        momentum components [MeV/c]
  %Pc %P             momentum |P| [MeV/c]
  %px %py %pz        1000 Px/P_ref ... [per mille of the reference momentum]
  %d                 1000 (P - P_ref)/P_ref [per mille]
  %pt                1000 (E - hypot(m, P_ref))/P_ref [per mille]
  %xp %yp            1000 Px/Pz, 1000 Py/Pz [mrad];  %zp: 1000
  %dt                -(Z - Z_ref)/Vz: time to reach the reference particle's plane [mm/c]
  %tp                1000/Vz [mm/c per m]
  %t                 the bunch's time [mm/c];  %t0 %t1 the particle's first and last time [mm/c]
  %E                 total energy [MeV];  %K kinetic energy [MeV]
  %Kx %Ky %Kz        hypot(Px, m) - m ... [MeV]
  %Vx %Vy %Vz %V     velocity [c]
  %m                 mass [MeV/c^2];  %Q charge [e];  %N real particles per macro-particle
  %a                 anomalous magnetic moment;  %Sx %Sy %Sz spin
  %id                the particle's id
  %lifetime          proper lifetime [mm/c];  %lost when it was lost [mm/c] (NaN if alive)
  %deg@F             RF phase [deg] of the time %dt at F [MHz], e.g. %deg@2998.5
There are no tokens %x, %y and %z here: they give columns of NaN.
"""

_HLV_EMITTANCE_S = """
emitt_x, emitt_y are normalised trace-space rms emittances: beta*gamma of the reference
particle times sqrt(<x^2><x'^2> - <x x'>^2), x' = dx/dS, at the bunch's S [mm mrad].  The
phase-space emittances of a Bunch6dT (its get_info, a volume's transport table) agree with
them only for a beam of small energy spread and small angles; where the energy spread is
large (near a photo-injector's cathode) the two can differ by a factor of 2 and more.
"""

_HLV_EMITTANCE_T = """
emitt_x, emitt_y are normalised phase-space rms emittances:
sqrt(<X^2><Px^2> - <X Px>^2)/(m c) at the bunch's time t [mm mrad], in which the energy
spread counts.  The trace-space emittances of a Bunch6d at a common S (its get_info, a
lattice's transport table) agree with them only for a beam of small energy spread and
small angles; where the energy spread is large (near a photo-injector's cathode) the two
can differ by a factor of 2 and more.
"""

_HLV_STATISTICS_S_TOKENS = """
%-tokens of the statistics along S (Bunch6d_info; the names are its fields):
  %S                 position [m]
  %N                 transmission: real particles of the selection
  %mean_x %mean_y    [mm];  %mean_t [mm/c];  %mean_xp %mean_yp [mrad]
  %mean_Px %mean_Py %mean_Pz  [MeV/c];  %mean_P (also %mean_Pc) [MeV/c]
  %mean_K %mean_E    [MeV];  %mean_Sx %mean_Sy %mean_Sz  mean spin
  %sigma_x %sigma_y  [mm];  %sigma_t [mm/c];  %sigma_px %sigma_py [mrad]
  %sigma_pt          [per mille];  %sigma_E [MeV];  %sigma_P [MeV/c]
  %emitt_x %emitt_y  normalised trace-space emittances [mm mrad] (see below)
  %emitt_z           [mm/c per mille];  %emitt_4d [mm mrad];  %emitt_6d
  %alpha_x %alpha_y %alpha_z;  %beta_x %beta_y [m];  %beta_z [mm/c per mille]
  %disp_x %disp_y    [m];  %disp_z [mm/c per mille];  %disp_px %disp_py [mrad per mille]
  %rmax %rmax90 %rmax99 %rmax99.9   largest radius, and 90, 99, 99.9 % of it [mm]
  %xmax %xmax90 %xmax99 %ymax %ymax90 %ymax99   the same for |x| and |y| [mm]
""" + _HLV_EMITTANCE_S

_HLV_STATISTICS_T_TOKENS = """
%-tokens of the statistics in time (Bunch6dT_info; the names are its fields):
  %t                 time [mm/c]
  %N                 transmission: real particles of the selection
  %mean_X %mean_Y %mean_Z (also %mean_S)  [mm]
  %mean_Px %mean_Py %mean_Pz  [MeV/c];  %mean_P (also %mean_Pc) |mean momentum| [MeV/c]
  %mean_K %mean_E    [MeV];  %mean_Sx %mean_Sy %mean_Sz  mean spin
  %sigma_X %sigma_Y %sigma_Z  [mm];  %sigma_Px %sigma_Py %sigma_Pz [MeV/c];  %sigma_E [MeV]
  %emitt_x %emitt_y  normalised phase-space emittances [mm mrad] (see below)
  %emitt_z %emitt_4d %emitt_6d  [mm mrad]
  %alpha_x %alpha_y %alpha_z;  %beta_x %beta_y %beta_z [m]
  %disp_x %disp_y %disp_z  [mm];  %disp_px %disp_py
  %rmax %rmax90 %rmax99 %rmax99.9   largest radius, and 90, 99, 99.9 % of it [mm]
  %xmax %xmax90 %xmax99 %ymax %ymax90 %ymax99   the same for |X| and |Y| [mm]
""" + _HLV_EMITTANCE_T


def _hlv_add_to_help(methods, *texts):
    for method in methods:
        method.__doc__ = (method.__doc__ or "").rstrip() + "\n" + "".join(texts)


_hlv_add_to_help([Bunch6d.get_phase_space], _HLV_TOKEN_RULES, _HLV_PHASE_SPACE_S_TOKENS)
_hlv_add_to_help([Bunch6dT.get_phase_space], _HLV_TOKEN_RULES, _HLV_PHASE_SPACE_T_TOKENS)
_hlv_add_to_help([Bunch6d_info.get_bunch_info, Lattice.get_transport_table, Lattice_view.get_transport_table,
                  Volume.get_transport_table_from_screens], _HLV_TOKEN_RULES, _HLV_STATISTICS_S_TOKENS)
_hlv_add_to_help([Bunch6dT_info.get_bunch_info, Volume.get_transport_table], _HLV_TOKEN_RULES,
                 _HLV_STATISTICS_T_TOKENS)
_hlv_add_to_help([TransportTable.get_transport_table], _HLV_TOKEN_RULES,
                 "Rows along S read the tokens of the statistics along S, rows in time those in time.\n",
                 _HLV_STATISTICS_S_TOKENS, _HLV_STATISTICS_T_TOKENS)
_hlv_add_to_help([Bunch6d.get_info, Bunch6d_info], _HLV_EMITTANCE_S)
_hlv_add_to_help([Bunch6dT.get_info, Bunch6dT_info], _HLV_EMITTANCE_T)
%}
