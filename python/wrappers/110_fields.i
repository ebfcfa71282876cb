// Field-integrated elements: the integrator settings (Parallel_ODE_Solver), the base of
// every element tracked through its field (GenericField), the uniform field
// (ConstantField) and the base of time-dependent fields with their reference time
// (TimeDependent_Field).  Lengths in m, fields in V/m and T, times in mm/c.
%{
#include "element/ConstantField.hh"
#include "element/GenericField.hh"
#include "element/Parallel_ODE_Solver.hh"
#include "element/TimeDependent_Field.hh"
%}

// The drivers belong to a tracking run, not to scripts.
HLV_SHARED_CLASS(Parallel_ODE_Solver)
%ignore Parallel_ODE_Solver::Algorithm;
%ignore Parallel_ODE_Solver::init_gsl_drivers;
%ignore Parallel_ODE_Solver::free_gsl_drivers;
%ignore Parallel_ODE_Solver::init_scaled_gsl_drivers;
%ignore Parallel_ODE_Solver::takes_fixed_steps;
%ignore Parallel_ODE_Solver::integrate;
%ignore Parallel_ODE_Solver::get_algorithm_code;
%ignore Parallel_ODE_Solver::uses_gsl_drivers;
%ignore Parallel_ODE_Solver::driver;
%ignore Parallel_ODE_Solver::operator=;
%include "element/Parallel_ODE_Solver.hh"

// GenericField is only a base: scripts make its subclasses.
%nodefaultctor GenericField;
%ignore GenericField::GenericField;
%ignore GenericField::STATE_SIZE;
%ignore GenericField::operator=;
%ignore GenericField::get_end_fields;
%ignore GenericField::boundary;
%ignore ODE_params;
%ignore generic_field_equations_of_motion;
HLV_ELEMENT_CLASS(GenericField)
%include "element/GenericField.hh"

// Element.get_field dispatches to each class's own field.
%ignore ConstantField::get_field;
%ignore TimeDependent_Field::get_field;

HLV_ELEMENT_CLASS(ConstantField)
%include "element/ConstantField.hh"

%ignore TimeDependent_Field::TimeDependent_Field(const TimeDependent_Field &);
%ignore TimeDependent_Field::operator=;
%ignore TimeDependent_Field::T0_State;
%ignore TimeDependent_Field::mutex;
HLV_ELEMENT_CLASS(TimeDependent_Field)
%include "element/TimeDependent_Field.hh"
