/*
 * Moves scalars and arrays as raw bytes between memory and a POSIX file descriptor. Typed calls
 * reach the virtual char-array read and write, which the file classes implement with loops of
 * system calls, and the byte counts come back as whole elements. Two types get special handling:
 * long double padding is cleared on writing, and bool bytes are normalised on reading. The file
 * streams keep nothing but the descriptor, so the read position lives in the kernel and is shared
 * by read, skip, remaining and read_at.
 */
#include "beam/BinaryStream.hh"

#include <cfloat>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A count of elements whose bytes fit an unsigned long.
template <class T> unsigned long bytes_of(unsigned long n)
{
  // Clamps the count so that the multiplication cannot wrap. With a 64-bit unsigned long and
  // 8-byte elements, 2^61 elements would come to 0 bytes; clamped to 2^61 - 1, the transfer
  // instead reports fewer elements than were asked for.
  constexpr unsigned long max_n = ULONG_MAX / sizeof(T);
  return (n < max_n ? n : max_n) * sizeof(T);
}

// The bytes of a long double that hold its value: the x87 extended format fills 10 of its 16;
// the rest is padding, which is written as zeros so that no stale memory reaches a file.
constexpr size_t long_double_value_bytes = LDBL_MANT_DIG == 64 ? 10 : sizeof(long double);

} // namespace

// ---------------------------------------------------------------------------------------
// Typed transfers of the interfaces, through the raw byte operations

namespace {

template <class T> unsigned long write_elements(OStream &out, T const *p, unsigned long n)
{
  // The division drops a partly written element: 20 bytes taken for doubles count as 2, although 4
  // bytes of the third are already in the stream.
  return out.write(reinterpret_cast<char const *>(p), bytes_of<T>(n)) / sizeof(T);
}

template <class T> unsigned long read_elements(IStream &in, T *p, unsigned long n)
{
  // As on writing, a partial element is not counted, but its bytes have been consumed and already
  // lie in p.
  return in.read(reinterpret_cast<char *>(p), bytes_of<T>(n)) / sizeof(T);
}

} // namespace

unsigned long OStream::write(long double const *p, unsigned long n)
{
  // Without padding the array can go out directly; otherwise the values are staged through a
  // zeroed buffer, 64 at a time.
  if constexpr (long_double_value_bytes == sizeof(long double))
    return write_elements(*this, p, n);
  constexpr unsigned long chunk = 64;
  char buffer[chunk * sizeof(long double)];
  unsigned long done = 0;
  while (done < n) {
    const unsigned long k = n - done < chunk ? n - done : chunk;
    std::memset(buffer, 0, sizeof buffer);
    // Copies only the value bytes of each element, so the rest of its slot keeps the zeros while
    // the stride in the file stays sizeof(long double).
    for (unsigned long i = 0; i < k; ++i)
      std::memcpy(buffer + i * sizeof(long double), p + done + i, long_double_value_bytes);
    const unsigned long written = write(buffer, k * sizeof(long double));
    // With 16-byte elements and n = 100 the passes carry 64 and 36; if the second moves only 40
    // bytes, it adds 2 and the result is 66.
    done += written / sizeof(long double);
    if (written != k * sizeof(long double))
      break;
  }
  return done;
}

// Goes through the array overload, not write_elements, so that a single value gets its padding
// cleared too.
unsigned long OStream::write(long double const &v) { return write(&v, 1); }
unsigned long OStream::write(bool const *p, unsigned long n) { return write_elements(*this, p, n); }
unsigned long OStream::write(bool const &v) { return write_elements(*this, &v, 1); }
unsigned long OStream::write(float const *p, unsigned long n) { return write_elements(*this, p, n); }
unsigned long OStream::write(float const &v) { return write_elements(*this, &v, 1); }
unsigned long OStream::write(double const *p, unsigned long n) { return write_elements(*this, p, n); }
unsigned long OStream::write(double const &v) { return write_elements(*this, &v, 1); }
unsigned long OStream::write(short const *p, unsigned long n) { return write_elements(*this, p, n); }
unsigned long OStream::write(short const &v) { return write_elements(*this, &v, 1); }
unsigned long OStream::write(int const *p, unsigned long n) { return write_elements(*this, p, n); }
unsigned long OStream::write(int const &v) { return write_elements(*this, &v, 1); }
unsigned long OStream::write(long const *p, unsigned long n) { return write_elements(*this, p, n); }
unsigned long OStream::write(long const &v) { return write_elements(*this, &v, 1); }
unsigned long OStream::write(unsigned short const *p, unsigned long n)
{
  return write_elements(*this, p, n);
}
unsigned long OStream::write(unsigned short const &v) { return write_elements(*this, &v, 1); }
unsigned long OStream::write(unsigned int const *p, unsigned long n)
{
  return write_elements(*this, p, n);
}
unsigned long OStream::write(unsigned int const &v) { return write_elements(*this, &v, 1); }
unsigned long OStream::write(unsigned long const *p, unsigned long n)
{
  return write_elements(*this, p, n);
}
unsigned long OStream::write(unsigned long const &v) { return write_elements(*this, &v, 1); }

// A byte other than 0 or 1 is no valid bool representation: it is read as true.
unsigned long IStream::read(bool *p, unsigned long n)
{
  // Passes n as a byte count, which relies on a bool being one byte wide.
  const unsigned long got = read(reinterpret_cast<char *>(p), n);
  for (unsigned long i = 0; i < got; ++i) {
    unsigned char byte;
    // The byte is examined through memcpy because loading a bool that holds something other than 0
    // or 1 is undefined behaviour.
    std::memcpy(&byte, p + i, 1);
    p[i] = byte != 0;
  }
  return got;
}

// Uses the array overload so that a single value is normalised as well.
unsigned long IStream::read(bool &v) { return read(&v, 1); }
unsigned long IStream::read(float *p, unsigned long n) { return read_elements(*this, p, n); }
unsigned long IStream::read(float &v) { return read_elements(*this, &v, 1); }
unsigned long IStream::read(double *p, unsigned long n) { return read_elements(*this, p, n); }
unsigned long IStream::read(double &v) { return read_elements(*this, &v, 1); }
unsigned long IStream::read(long double *p, unsigned long n) { return read_elements(*this, p, n); }
unsigned long IStream::read(long double &v) { return read_elements(*this, &v, 1); }
unsigned long IStream::read(short *p, unsigned long n) { return read_elements(*this, p, n); }
unsigned long IStream::read(short &v) { return read_elements(*this, &v, 1); }
unsigned long IStream::read(int *p, unsigned long n) { return read_elements(*this, p, n); }
unsigned long IStream::read(int &v) { return read_elements(*this, &v, 1); }
unsigned long IStream::read(long *p, unsigned long n) { return read_elements(*this, p, n); }
unsigned long IStream::read(long &v) { return read_elements(*this, &v, 1); }
unsigned long IStream::read(unsigned short *p, unsigned long n)
{
  return read_elements(*this, p, n);
}
unsigned long IStream::read(unsigned short &v) { return read_elements(*this, &v, 1); }
unsigned long IStream::read(unsigned int *p, unsigned long n)
{
  return read_elements(*this, p, n);
}
unsigned long IStream::read(unsigned int &v) { return read_elements(*this, &v, 1); }
unsigned long IStream::read(unsigned long *p, unsigned long n)
{
  return read_elements(*this, p, n);
}
unsigned long IStream::read(unsigned long &v) { return read_elements(*this, &v, 1); }

// Matches the default reads_at_offsets(), which is false: a stream that overrides one has to
// override both.
unsigned long IStream::read_at(unsigned long, char *, unsigned long) const { return 0; }

// Skips by reading into a scratch buffer, which also works where seeking does not. For 10000 bytes
// it reads 4096, 4096 and 1808; a short read ends it.
unsigned long IStream::skip(unsigned long n)
{
  char buffer[4096];
  unsigned long done = 0;
  while (done < n) {
    const unsigned long want = n - done < sizeof buffer ? n - done : sizeof buffer;
    const unsigned long got = read(buffer, want);
    done += got;
    if (got != want)
      break;
  }
  return done;
}

// ---------------------------------------------------------------------------------------
// File_OStream

File_OStream::File_OStream(char const *filename)
{
  // A null name leaves fd at -1, like a failed open. O_TRUNC empties an existing file right here,
  // before anything is written.
  if (filename)
    fd = ::open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

File_OStream::~File_OStream() { close(); }

void File_OStream::close()
{
  if (fd != -1)
    ::close(fd);
  // Marks the descriptor as gone, so that the destructor after an explicit close does not close a
  // number the system may have reused.
  fd = -1;
}

unsigned long File_OStream::write(char const *p, unsigned long n)
{
  if (n == 0 || fd == -1)
    return 0;
  unsigned long done = 0;
  while (done < n) {
    // The system may take fewer bytes than offered, so the loop offers the rest; an error ends it
    // and the caller sees the short count.
    const ssize_t r = ::write(fd, p + done, n - done);
    if (r == -1)
      break;
    done += static_cast<unsigned long>(r);
  }
  return done;
}

unsigned long File_OStream::write(char const &c)
{
  if (fd == -1)
    return 0;
  for (;;) {
    const ssize_t r = ::write(fd, &c, 1);
    if (r == 1)
      return 1;
    if (r == -1)
      return 0;
  }
}

// ---------------------------------------------------------------------------------------
// File_IStream

File_IStream::File_IStream(char const *filename)
{
  if (!filename)
    return;
  fd = ::open(filename, O_RDONLY | O_CLOEXEC);
  // A folder opens read-only but holds no bytes to read: it counts as a failed open.
  struct stat st;
  // The order of the tests matters: st is filled only once fstat has succeeded.
  if (fd != -1 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    close();
}

File_IStream::~File_IStream() { close(); }

void File_IStream::close()
{
  if (fd != -1)
    ::close(fd);
  fd = -1;
}

unsigned long File_IStream::read(char *p, unsigned long n)
{
  if (n == 0 || fd == -1)
    return 0;
  unsigned long done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, p + done, n - done);
    // Zero means end of data and -1 an error; both end the loop. A shorter positive count, common
    // on pipes, just continues it.
    if (r <= 0)
      break;
    done += static_cast<unsigned long>(r);
  }
  return done;
}

unsigned long File_IStream::read(char &c)
{
  if (fd == -1)
    return 0;
  return ::read(fd, &c, 1) == 1 ? 1 : 0;
}

bool File_IStream::reads_at_offsets() const
{
  struct stat st;
  return fd != -1 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

unsigned long File_IStream::read_at(unsigned long offset, char *p, unsigned long n) const
{
  // Seeking by 0 only queries the position, and pread leaves it alone, so concurrent calls share
  // the same base. No read or skip may run on this stream meanwhile, or the parts would start from
  // different bases.
  const off_t pos = fd == -1 ? -1 : ::lseek(fd, 0, SEEK_CUR);
  // Refuses a start beyond the range of off_t; testing pos first keeps the subtraction from
  // overflowing. At position 100, offset 176 starts reading at byte 276.
  if (pos < 0 || offset > static_cast<unsigned long>(LLONG_MAX - pos))
    return 0;
  unsigned long done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(pos + offset + done));
    if (r <= 0)
      break;
    done += static_cast<unsigned long>(r);
  }
  return done;
}

unsigned long File_IStream::skip(unsigned long n)
{
  const unsigned long left = remaining();
  // Also taken when the file is closed; the base version then reads nothing and returns 0.
  if (left == unknown_size)
    return IStream::skip(n);
  // lseek would move past the end of a file without complaint, so the step is limited to what is
  // left: skipping 880 with 500 left returns 500, which tells the caller that the run was cut
  // short.
  const unsigned long k = n < left ? n : left;
  return ::lseek(fd, static_cast<off_t>(k), SEEK_CUR) < 0 ? 0 : k;
}

unsigned long File_IStream::remaining() const
{
  struct stat st;
  if (fd == -1 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return unknown_size;
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0)
    return unknown_size;
  // If the file has shrunk below the read position the answer is 0, as the unsigned difference
  // would otherwise become a huge count.
  return st.st_size > pos ? static_cast<unsigned long>(st.st_size - pos) : 0;
}
