#pragma once
// Process-wide meshes of 4 zero nodes along every axis, the default mesh arguments of
// the field maps and of the Python constructors.
#include "src-numtools/TMesh1d.hh"
#include "src-numtools/TMesh2d.hh"
#include "src-numtools/TMesh3d.hh"

extern const Mesh1d DefaultMesh1d;
extern const Mesh2d DefaultMesh2d;
extern const Mesh3d DefaultMesh3d;
extern const ComplexMesh1d DefaultComplexMesh1d;
extern const ComplexMesh2d DefaultComplexMesh2d;
extern const ComplexMesh3d DefaultComplexMesh3d;
