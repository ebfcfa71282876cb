// The update check.  The only file of the library that uses libcurl and nlohmann-json.
#include "core/UpdateCheck.hh"
#include "core/Settings.hh"

#include <cctype>
#include <curl/curl.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

namespace HLV {

const UpdateSource update_source{
    "pypi.org",                                  // the public Python package index
    "Halvetra",
    "https://pypi.org/project/Halvetra/#files",  // where its releases can be downloaded
};

namespace update {

// Concatenates the parts as they stand, without escaping, so the host and the package name must
// already be valid in an address.
std::string index_address(const UpdateSource &source)
{
  return std::string("https://") + source.index_host + "/pypi/" + source.package + "/json";
}

// libcurl may call this many times for one reply. The function takes either the whole chunk or
// nothing, and libcurl reads a returned count other than the one it offered as an error.
size_t append_reply(char *data, size_t size, size_t nmemb, void *userdata)
{
  auto &reply = *static_cast<std::string *>(userdata);
  // Dividing the limit instead of multiplying the arguments keeps size * nmemb below from
  // overflowing. The test for zero comes first because size is the divisor.
  if (size != 0 && nmemb > max_reply_bytes / size)
    return 0;
  const size_t n = size * nmemb;
  // The subtraction cannot wrap: fetch() starts with an empty reply and no chunk is appended that
  // would pass the limit. With 1,048,000 bytes held, a chunk of 576 still fits and one of 577 is
  // refused.
  if (n > max_reply_bytes - reply.size())
    return 0;   // libcurl ends the transfer with a write error
  reply.append(data, n);
  return n;
}

Fetch fetch(const std::string &address, int timeout, std::string &reply)
{
  // The size limit counts what the string already holds, so an old reply would use up part of it.
  reply.clear();
  CURL *curl = curl_easy_init();
  if (!curl)
    return Fetch::no_handle;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // curl_easy_setopt is variadic and reads this option as a long, hence the cast. To libcurl a
  // value of 0 means no time-out at all.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
  // For safety inside a host process: no signals (the time-out works
  // without SIGALRM in a threaded program) and https as the only protocol.  TLS
  // verification keeps libcurl's default (on).
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  // CURLOPT_PROTOCOLS_STR exists from libcurl 7.85.0 on, which is what 0x075500 encodes; older
  // headers know only the bit mask used in the other branch.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
#else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  const CURLcode res = curl_easy_perform(curl);
  // The handle is released before the result is looked at, so success and failure both free it.
  curl_easy_cleanup(curl);
  return res == CURLE_OK ? Fetch::ok : Fetch::failed;
}

bool is_version_text(const std::string &text)
{
  // The cast matters: std::isdigit is undefined for a negative char, which a byte above 127 can
  // be.
  if (text.empty() || text.size() > 32 || !std::isdigit(static_cast<unsigned char>(text[0])))
    return false;
  for (const char c : text) {
    // Explicit ranges, since std::isalnum depends on the locale. report() prints an accepted text
    // to the user, so this test also keeps control characters from the network out of the output.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                    (c >= 'A' && c <= 'Z') || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

namespace {

// A version text split for comparison: "1.02rc3" gives release {"1", "2"}, suffix_rank 3 and
// suffix_number "3".
struct ParsedVersion {
  std::vector<std::string> release;   // numbers without leading zeros
  int suffix_rank = 4;                // no suffix
  std::string suffix_number;          // without leading zeros
};

// Zero becomes the empty text, the same value that compare_versions() uses for a missing number;
// this is what makes 2.7 equal to 2.7.0.
std::string strip_zeros(const std::string &digits)
{
  const size_t i = digits.find_first_not_of('0');
  return i == std::string::npos ? std::string() : digits.substr(i);
}

// Numbers compared as texts without leading zeros: a longer text is the larger number.
int compare_numbers(const std::string &a, const std::string &b)
{
  // "10" is larger than "9" by length alone, and equal lengths compare digit by digit. Nothing is
  // converted to an integer, so a long run of digits cannot overflow.
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Gives the place of a suffix in the release order, lower being older. The values only have to
// keep their order, but 4 must stay equal to the default of ParsedVersion::suffix_rank and to the
// test in compare_versions().
int suffix_rank(std::string word)
{
  for (char &c : word)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "dev")
    return 0;
  if (word == "a" || word == "alpha")
    return 1;
  if (word == "b" || word == "beta")
    return 2;
  if (word == "c" || word == "rc" || word == "pre" || word == "preview")
    return 3;
  if (word == "post" || word == "rev" || word == "r")
    return 5;
  return 4;   // a word of no known meaning ranks with the plain release
}

// "1.2.post3" and "1.2post3" both give the tokens 1, 2, post, 3 and so parse alike. Any character
// that is neither a digit nor a dot counts as a letter here; the running version reaches this
// function without passing is_version_text().
ParsedVersion parse_version(const std::string &text)
{
  // Tokens: runs of digits and runs of letters; dots only separate.
  std::vector<std::pair<bool, std::string>> tokens;   // (is number, text)
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      ++i;
      continue;
    }
    const bool digit = std::isdigit(c) != 0;
    size_t j = i;
    // The run ends at a dot or where digits and letters meet. The character at i always belongs to
    // its own run, so j moves on by at least one and the outer loop ends.
    while (j < text.size() && text[j] != '.' &&
           (std::isdigit(static_cast<unsigned char>(text[j])) != 0) == digit)
      ++j;
    tokens.emplace_back(digit, text.substr(i, j - i));
    i = j;
  }
  ParsedVersion v;
  size_t k = 0;
  for (; k < tokens.size() && tokens[k].first; ++k)
    v.release.push_back(strip_zeros(tokens[k].second));
  // The loop above stopped at the first token that is not a number, so token k is the suffix word.
  // A number right after it belongs to the suffix; later tokens are ignored.
  if (k < tokens.size()) {
    v.suffix_rank = suffix_rank(tokens[k].second);
    if (k + 1 < tokens.size() && tokens[k + 1].first)
      v.suffix_number = strip_zeros(tokens[k + 1].second);
  }
  return v;
}

} // namespace

int compare_versions(const std::string &a, const std::string &b)
{
  const ParsedVersion va = parse_version(a), vb = parse_version(b);
  // The shorter release is filled up with empty texts, which count as zero: 2.7 against 2.7.1
  // compares "" with "1" in the third place and gives -1.
  const size_t n = std::max(va.release.size(), vb.release.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string x = i < va.release.size() ? va.release[i] : std::string();
    const std::string y = i < vb.release.size() ? vb.release[i] : std::string();
    if (const int c = compare_numbers(x, y); c != 0)
      return c;
  }
  if (va.suffix_rank != vb.suffix_rank)
    return va.suffix_rank < vb.suffix_rank ? -1 : 1;
  // Rank 4 covers both no suffix and an unknown word, so a number after an unknown word must not
  // decide: 1.0foo2 equals 1.0.
  if (va.suffix_rank == 4)
    return 0;
  // With equal ranks the suffix numbers decide, so rc2 is older than rc10; a suffix without a
  // number counts as number 0.
  return compare_numbers(va.suffix_number, vb.suffix_number);
}

Evaluation evaluate(const std::string &reply, const std::string &running)
{
  // The library reports malformed JSON, a lookup in a value of the wrong kind and a non-string
  // version by throwing; the handlers turn each of these into parse_error.
  try {
    nlohmann::json j = nlohmann::json::parse(reply);
    // The mutable lookup: a missing member reads as null, which is not a string.
    const std::string version = j["info"]["version"].get<std::string>();
    if (!is_version_text(version))
      return {Verdict::parse_error, "",
              "the index's version is not a version text (digits, letters and dots, "
              "at most 32 characters)"};
    if (compare_versions(version, running) > 0)
      return {Verdict::newer_available, version, ""};
    return {Verdict::up_to_date, version, ""};
  } catch (const std::exception &e) {
    return {Verdict::parse_error, "", e.what()};
  } catch (...) {
    return {Verdict::parse_error, "", "unknown error"};
  }
}

bool report(const Evaluation &evaluation, const std::string &running, bool quiet,
            const std::string &host_language, std::ostream &out, std::ostream &err)
{
  // Only newer_available leaves the switch, so the code after it needs no further test of the
  // verdict.
  switch (evaluation.verdict) {
  case Verdict::up_to_date:
    return false;
  case Verdict::parse_error:
    if (!quiet)
      err << "INFO: Error parsing update information: " << evaluation.error << std::endl;
    return false;
  case Verdict::newer_available:
    break;
  }
  // quiet silences the text but not the result: the caller still learns that a newer version
  // exists.
  if (!quiet) {
    out << "[Info] New Halvetra version available: " << evaluation.version << " (you have "
        << running << ").\n";
    if (host_language == "octave")
      out << "To update, please refer to:\n    " << update_source.download_area << "\n\n";
    else
      out << "To update, run:\n    pip install --upgrade " << update_source.package << "\n\n";
    out.flush();
  }
  return true;
}

bool check(const std::string &address, bool quiet, int timeout,
           const std::string &host_language, std::ostream &out, std::ostream &err)
{
  // The block also covers the string allocations and the writing of messages, not just the
  // transfer.
  try {
    std::string reply;
    switch (fetch(address, timeout, reply)) {
    case Fetch::no_handle:
      if (!quiet)
        err << "[Halvetra] Could not initialize libcurl." << std::endl;
      return false;
    case Fetch::failed:
      if (!quiet)
        err << "[Halvetra] Could not check for updates." << std::endl;
      return false;
    case Fetch::ok:
      break;
    }
    return report(evaluate(reply, version), version, quiet, host_language, out, err);
  } catch (...) {
    return false;   // the check never makes its caller fail
  }
}

} // namespace update

bool check_for_updates(bool quiet, int timeout, const std::string &host_language)
{
  return update::check(update::index_address(), quiet, timeout, host_language, std::cout,
                       std::cerr);
}

} // namespace HLV
