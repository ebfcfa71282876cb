#pragma once
// Landau and Vavilov distributions of energy-loss straggling, in the dimensionless
// straggling variable lambda of the Landau convention (the caller scales it by xi).
// kappa is the ratio of xi to the largest energy transfer, beta2 the particle's beta
// squared, u a probability.  Pure functions: safe from any thread.

// -beta2 - ln(kappa) - 0.2, the mean of lambda.
double lambda_mean(double beta2, double kappa);

// The bound above which a Landau draw is rejected, for the mean lambda_m.
double fland(double lambda_m);

// The Landau quantile at u, by table and rational tails; u is clamped to [2^-52, 1 - 2^-52].
double landaur(double u);

// A coarser Landau quantile at u, by four-point interpolation in two tables.
double landau(double u);

// The Landau density and distribution function.
double landau_pdf(double lambda);
double landau_cdf(double lambda);

// The Vavilov variable at probability u: the quantile of the exact distribution of the loss
// in a layer whose collisions transfer at most T_max with the spectrum (1 - beta2 e / T_max)
// / e^2, whose mean is -beta2 - ln(kappa) - (1 - Euler's gamma) and variance
// (1 - beta2 / 2) / kappa.  Read from a table of the exact quantile built at the first call
// (about 0.1 s), with its mean and variance within 0.1 %; beta2 is
// taken in [0, 1], u below 1e-10 or above 1 - 8e-10 as those.  0 when kappa lies outside
// [0.01, 12].
double vavilov(double kappa, double beta2, double u);
