#pragma once
// The update check: asks the public Python package index which version of
// Halvetra it holds and, when that version is newer than the running one, tells the user
// how to update.  It never throws and never makes its caller fail.
//
// Fetching the index's reply (the network part, libcurl) and evaluating a reply (pure
// text processing, nlohmann-json) are separate, so that the evaluation is tested offline
// with canned replies.  libcurl and nlohmann-json are used in core/UpdateCheck.cpp only.
#include <cstddef>
#include <iosfwd>
#include <string>

namespace HLV {

// Where the update check asks and where it sends users: the one setting of the check.
struct UpdateSource {
  const char *index_host;      // host of the package index, asked over https
  const char *package;         // the package's name on the index
  const char *download_area;   // the project's download area (the hint for "octave")
};
extern const UpdateSource update_source;

namespace update {

inline constexpr size_t max_reply_bytes = 1 << 20;   // replies above 1 MiB are refused
inline constexpr const char *user_agent = "Halvetra Updater/1.0";

// "https://" + host + "/pypi/" + package + "/json"
std::string index_address(const UpdateSource &source = update_source);

// The body of an HTTPS GET of `address` with a time-out of `timeout` seconds for the
// whole transfer, TLS peer and host verification on (libcurl's default; never switched
// off), the user agent above, https only.  `failed` when the transfer fails (no network,
// time-out, refused TLS, a reply above max_reply_bytes); the HTTP status is not
// examined, so the body of any answer is evaluated.  `reply` holds what arrived.
enum class Fetch { ok, no_handle, failed };
Fetch fetch(const std::string &address, int timeout, std::string &reply);

// The write function handed to libcurl: appends size*nmemb bytes to the std::string
// behind `userdata` and returns their number, or 0 (which stops the transfer) when the
// reply would grow above max_reply_bytes.
size_t append_reply(char *data, size_t size, size_t nmemb, void *userdata);

// A version text as the index may give it: 1 to 32 characters, each a digit, an ASCII
// letter or a dot, the first a digit.
bool is_version_text(const std::string &text);

// Orders two version texts the way the package index does for the usual forms:
// dot-separated release numbers (missing ones read as 0: 2.7 equals 2.7.0), then a
// suffix: dev < a/alpha < b/beta < c/rc/pre/preview < none < post/rev/r, each with an
// optional number.  Returns -1, 0 or 1 as a is older than, equal to or newer than b;
// suffixes of other words compare as equal to each other.
int compare_versions(const std::string &a, const std::string &b);

enum class Verdict { up_to_date, newer_available, parse_error };
struct Evaluation {
  Verdict verdict;
  std::string version;   // the index's version (when it could be read)
  std::string error;     // the reader's description (parse_error)
};

// Reads the member "version" of the object "info" of a JSON reply and compares it with
// `running`.  A reply that is not JSON, lacks the member, holds a non-string or a text
// that is not a version text gives parse_error.  Only a newer version is "available";
// an equal or older one is up_to_date.
Evaluation evaluate(const std::string &reply, const std::string &running);

// Writes what an evaluation tells the user (nothing when `quiet`): for a newer version,
// on `out`, "[Info] New Halvetra version available: X (you have Y)." and the hint (pip
// for every host language but "octave", the download area for "octave"); for a parse
// error, on `err`, "INFO: Error parsing update information: " and the description.
// Returns true exactly for newer_available.
bool report(const Evaluation &evaluation, const std::string &running, bool quiet,
            const std::string &host_language, std::ostream &out, std::ostream &err);

// fetch + evaluate + report, against `address`; a failed fetch writes "[Halvetra] Could
// not check for updates." on `err` (or "[Halvetra] Could not initialize libcurl." when
// libcurl gives no handle), unless quiet, and gives false.
bool check(const std::string &address, bool quiet, int timeout,
           const std::string &host_language, std::ostream &out, std::ostream &err);

} // namespace update

// The check that the start-up runs: against the package index of update_source, with
// messages on standard output and standard error.  True when a newer version exists.
bool check_for_updates(bool quiet, int timeout, const std::string &host_language);

} // namespace HLV
