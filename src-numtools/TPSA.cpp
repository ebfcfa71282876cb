#include "src-numtools/TPSA.hh"

// Instantiating here builds the exponent and product tables of every instance when the
// library is loaded, before any series arithmetic.
template class TPSA<3, 6, double>;
template class TPSA<3, 5, double>;
template class TPSA<3, 4, double>;
template class TPSA<3, 3, double>;
template class TPSA<2, 6, double>;
template class TPSA<2, 5, double>;
template class TPSA<2, 4, double>;
template class TPSA<2, 3, double>;
template class TPSA<3, 1, double>;
