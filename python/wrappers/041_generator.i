// The record of the bunch generator, Bunch6dT_Generator: every field is a read-write
// attribute; text fields take and give str.  Bunches are made from it by the generator
// constructors of Bunch6d and Bunch6dT, wrapped with the bunches.
%{
#include "beam/Bunch6dT_Generator.hh"
%}

// Text fields cross as str (not as pointers to std::string).
%naturalvar Bunch6dT_Generator;

// The passes and the driver are the generator's own steps.
%ignore Bunch6dT_Generator::prepare_space_parameters;
%ignore Bunch6dT_Generator::prepare_momentum_parameters;
%ignore normalize_distribution_name;
%ignore make_bunch;

%include "beam/Bunch6dT_Generator.hh"
