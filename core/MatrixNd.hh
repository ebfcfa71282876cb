#pragma once
// Dense dynamic matrices and vectors of doubles: the bulk data exchanged with numpy.
// A MatrixNd is row-major (element (i, j) at i * cols + j): rows are particles or samples,
// columns are quantities.  Zero rows or columns are valid.
#include <Eigen/Dense>

#include <cmath>
#include <cstddef>

class MatrixNd : public Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> {
public:
  using Base = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Base::Base;
  MatrixNd() : Base() {}
  MatrixNd(Eigen::Index rows, Eigen::Index cols) : Base(rows, cols) {}
  MatrixNd(Eigen::Index rows, Eigen::Index cols, double value) : Base(rows, cols)
  {
    this->setConstant(value);
  }
  template <typename Other>
  MatrixNd(const Eigen::MatrixBase<Other> &other) : Base(other) {}
  template <typename Other>
  MatrixNd &operator=(const Eigen::MatrixBase<Other> &other)
  {
    Base::operator=(other);
    return *this;
  }

  // Sample standard deviation of column j (normalised by n - 1); 0 for fewer than two rows,
  // NaN for a column that does not exist.
  double get_std_column(size_t j) const
  {
    const Eigen::Index n = this->rows();
    if (!(j < static_cast<size_t>(this->cols())))
      return std::nan("");
    if (n < 2)
      return 0.0;
    const auto v = this->col(static_cast<Eigen::Index>(j));
    const double mean = v.sum() / static_cast<double>(n);
    return std::sqrt((v.array() - mean).square().sum() / static_cast<double>(n - 1));
  }
};

// The rows of a row-major table of doubles, read only: a MatrixNd's, or a buffer that its
// owner keeps alive and unchanged while the rows are read (an array handed in from Python,
// read in place instead of copied into a matrix first).
struct MatrixRows {
  const double *data = nullptr;
  size_t rows = 0, cols = 0;
  MatrixRows() = default;
  MatrixRows(const double *data_, size_t rows_, size_t cols_) : data(data_), rows(rows_), cols(cols_) {}
  MatrixRows(const MatrixNd &M) : data(M.data()), rows(size_t(M.rows())), cols(size_t(M.cols())) {}
  const double *row(size_t i) const { return data + i * cols; }
};

class VectorNd : public Eigen::VectorXd {
public:
  using Base = Eigen::VectorXd;
  using Base::Base;
  VectorNd() : Base() {}
  explicit VectorNd(Eigen::Index size) : Base(size) {}
  VectorNd(Eigen::Index size, double value) : Base(size) { this->setConstant(value); }
  template <typename Other>
  VectorNd(const Eigen::MatrixBase<Other> &other) : Base(other) {}
  template <typename Other>
  VectorNd &operator=(const Eigen::MatrixBase<Other> &other)
  {
    Base::operator=(other);
    return *this;
  }
};
