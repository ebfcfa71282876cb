#pragma once
// Binary streams: the in-memory bytes of scalars and scalar arrays, moved unchanged in host
// byte order with no framing, type tags, buffering or conversion.  The beam files are
// written and read through these interfaces; File_OStream and File_IStream move the bytes
// through a POSIX file descriptor.
//
// Every transfer returns the number of whole elements it moved; a short count is the only
// sign of a failure.  operator bool() only tells whether the stream is open: it stays true
// at end of file and after a failed transfer, so callers that care compare the counts.
// The typed transfers go through the raw byte operations, so that a stream that replaces
// those changes them all.

class OStream {
public:
  virtual bool writable() const = 0;
  virtual ~OStream() = default;
  virtual operator bool() const { return writable(); }
  virtual void flush() = 0;
  virtual void close() = 0;

  // Raw bytes: returns the number of bytes written.
  virtual unsigned long write(char const *p, unsigned long n) = 0;
  virtual unsigned long write(char const &c) = 0;

  virtual unsigned long write(bool const *p, unsigned long n);
  virtual unsigned long write(bool const &v);
  virtual unsigned long write(float const *p, unsigned long n);
  virtual unsigned long write(float const &v);
  virtual unsigned long write(double const *p, unsigned long n);
  virtual unsigned long write(double const &v);
  virtual unsigned long write(long double const *p, unsigned long n);
  virtual unsigned long write(long double const &v);
  virtual unsigned long write(short const *p, unsigned long n);
  virtual unsigned long write(short const &v);
  virtual unsigned long write(int const *p, unsigned long n);
  virtual unsigned long write(int const &v);
  virtual unsigned long write(long const *p, unsigned long n);
  virtual unsigned long write(long const &v);
  virtual unsigned long write(unsigned short const *p, unsigned long n);
  virtual unsigned long write(unsigned short const &v);
  virtual unsigned long write(unsigned int const *p, unsigned long n);
  virtual unsigned long write(unsigned int const &v);
  virtual unsigned long write(unsigned long const *p, unsigned long n);
  virtual unsigned long write(unsigned long const &v);
};

class IStream {
public:
  virtual bool readable() const = 0;
  virtual ~IStream() = default;
  virtual operator bool() const { return readable(); }
  virtual void close() = 0;

  // Raw bytes: reads up to n bytes, returns the number of bytes read.
  virtual unsigned long read(char *p, unsigned long n) = 0;
  virtual unsigned long read(char &c) = 0;

  virtual unsigned long read(bool *p, unsigned long n);
  virtual unsigned long read(bool &v);
  virtual unsigned long read(float *p, unsigned long n);
  virtual unsigned long read(float &v);
  virtual unsigned long read(double *p, unsigned long n);
  virtual unsigned long read(double &v);
  virtual unsigned long read(long double *p, unsigned long n);
  virtual unsigned long read(long double &v);
  virtual unsigned long read(short *p, unsigned long n);
  virtual unsigned long read(short &v);
  virtual unsigned long read(int *p, unsigned long n);
  virtual unsigned long read(int &v);
  virtual unsigned long read(long *p, unsigned long n);
  virtual unsigned long read(long &v);
  virtual unsigned long read(unsigned short *p, unsigned long n);
  virtual unsigned long read(unsigned short &v);
  virtual unsigned long read(unsigned int *p, unsigned long n);
  virtual unsigned long read(unsigned int &v);
  virtual unsigned long read(unsigned long *p, unsigned long n);
  virtual unsigned long read(unsigned long &v);

  // An upper bound of the bytes still to be read, so that a reader can refuse a count that
  // the data cannot hold before it allocates for it.  unknown_size when the stream cannot
  // tell (a pipe, a socket).
  static constexpr unsigned long unknown_size = ~0UL;
  virtual unsigned long remaining() const { return unknown_size; }

  // A reader of a long run of bytes may fetch its parts on several threads at once from a
  // stream that reads at offsets (a regular file): read_at reads up to n bytes lying
  // `offset` bytes past the read position without moving it, and may be called
  // concurrently; skip then moves past the run.  Other streams read nothing at offsets.
  virtual bool reads_at_offsets() const { return false; }
  virtual unsigned long read_at(unsigned long offset, char *p, unsigned long n) const;
  // Moves the read position n bytes on (less at the end of the data); returns the count.
  virtual unsigned long skip(unsigned long n);
};

// Output to a file: created with permissions 0644 (before the umask) or truncated, opened
// close-on-exec.  The stream owns the descriptor; fd is -1 when closed or when the open
// failed, and then every transfer moves nothing.
class File_OStream : public OStream {
  int fd = -1;

public:
  explicit File_OStream(char const *filename);
  ~File_OStream() override;
  File_OStream(File_OStream const &) = delete;
  File_OStream &operator=(File_OStream const &) = delete;

  bool writable() const override { return fd != -1; }
  void flush() override {}
  void close() override;

  using OStream::write;
  unsigned long write(char const *p, unsigned long n) override;
  unsigned long write(char const &c) override;
};

// Input from a file, opened read-only and close-on-exec; a folder counts as a failed open.
class File_IStream : public IStream {
  int fd = -1;

public:
  explicit File_IStream(char const *filename);
  ~File_IStream() override;
  File_IStream(File_IStream const &) = delete;
  File_IStream &operator=(File_IStream const &) = delete;

  bool readable() const override { return fd != -1; }
  void close() override;

  using IStream::read;
  unsigned long read(char *p, unsigned long n) override;
  unsigned long read(char &c) override;

  // For a regular file: its size minus the read offset; otherwise unknown_size.
  unsigned long remaining() const override;

  // A regular file reads at offsets.
  bool reads_at_offsets() const override;
  unsigned long read_at(unsigned long offset, char *p, unsigned long n) const override;
  unsigned long skip(unsigned long n) override;
};
