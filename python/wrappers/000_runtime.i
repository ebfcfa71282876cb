// Process-wide settings, constants and module variables.
%{
#include "core/Constants.hh"
#include "core/Settings.hh"
%}

%immutable;
%include "core/Constants.hh"
%mutable;
