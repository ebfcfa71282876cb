// The update check, tested offline: replies are canned texts; the only transfer tried
// goes to a closed port on the loopback address, which refuses it at once.
#include "core/Settings.hh"
#include "core/UpdateCheck.hh"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

using namespace HLV::update;

namespace {

// The version goes in without JSON escaping, so a test can pass an escape sequence and have the
// reader decode it.
std::string reply_with_version(const std::string &version)
{
  return R"({"info": {"name": "Halvetra", "version": ")" + version +
         R"("}, "releases": {}, "urls": []})";
}

struct Outcome {
  bool result;
  std::string out, err;
};

// libcurl would hand a transfer to a proxy named in the environment: the tests' transfers
// go to the loopback address directly.
void no_proxies()
{
  for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                           "all_proxy", "ALL_PROXY"})
    unsetenv(name);
}

// Takes the path of a real check minus the transfer: evaluate reads the reply against the running
// version, and report turns the result into text on the two streams and a return value.
Outcome run(const std::string &reply, bool quiet = false, const std::string &lang = "python")
{
  std::ostringstream out, err;
  const bool r = report(evaluate(reply, HLV::version), HLV::version, quiet, lang, out, err);
  return {r, out.str(), err.str()};
}

} // namespace

TEST(UpdateCheck, TheSourceIsOneSetting)
{
  EXPECT_EQ(index_address(), "https://pypi.org/pypi/Halvetra/json");
  // The first field becomes the host and the second the package in the path.
  EXPECT_EQ(index_address({"index.example", "Pkg", ""}), "https://index.example/pypi/Pkg/json");
  EXPECT_STREQ(user_agent, "Halvetra Updater/1.0");
  EXPECT_EQ(max_reply_bytes, 1u << 20);
}

TEST(UpdateCheck, TheSameVersionSaysNothing)
{
  const Outcome o = run(reply_with_version("2.7.0"));
  EXPECT_FALSE(o.result);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(UpdateCheck, ANewerVersionIsAnnouncedWithThePipHint)
{
  const Outcome o = run(reply_with_version("2.7.1"));
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.out, "[Info] New Halvetra version available: 2.7.1 (you have 2.7.0).\n"
                   "To update, run:\n"
                   "    pip install --upgrade Halvetra\n"
                   "\n");
  EXPECT_EQ(o.err, "");
}

TEST(UpdateCheck, OctavePointsToTheDownloadArea)
{
  const Outcome o = run(reply_with_version("3.0.0"), false, "octave");
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.out, std::string("[Info] New Halvetra version available: 3.0.0 (you have 2.7.0).\n"
                               "To update, please refer to:\n    ") +
                       HLV::update_source.download_area + "\n\n");
}

TEST(UpdateCheck, AnOlderVersionIsNotNew)
{
  // A missing part counts as 0, so "2.7" equals 2.7.0, while rc1 and dev5 come before the release
  // they lead up to.
  for (const char *v : {"2.6.4", "2.6.4a0", "1.0", "2.7.0rc1", "2.7.0.dev5", "2.7"}) {
    const Outcome o = run(reply_with_version(v));
    EXPECT_FALSE(o.result) << v;
    EXPECT_EQ(o.out, "") << v;
    EXPECT_EQ(o.err, "") << v;
  }
}

TEST(UpdateCheck, RepliesThatCannotBeReadAreParseErrors)
{
  const std::string prefix = "INFO: Error parsing update information: ";
  // Covers text that is not JSON, JSON without the expected keys, and values of the wrong type,
  // such as the number 271 where a string is needed.
  for (const std::string &reply :
       {std::string("<html><body>502 Bad Gateway</body></html>"), std::string("{}"),
        std::string(R"({"info": {}})"), std::string(R"({"info": {"version": 271}})"),
        std::string(R"({"info": null})"), std::string("[1, 2]"), std::string(""),
        std::string("null")}) {
    const Outcome o = run(reply);
    EXPECT_FALSE(o.result) << reply;
    EXPECT_EQ(o.out, "") << reply;
    EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << reply << " gave " << o.err;
    EXPECT_EQ(o.err.back(), '\n');
    // The extra 1 is the closing newline, so a bare prefix would fail.
    EXPECT_GT(o.err.size(), prefix.size() + 1) << "the reader's own description follows";
  }
}

TEST(UpdateCheck, OnlyShortVersionTextsAreAccepted)
{
  // The doubled backslashes reach the reader as JSON escapes, so the check must work on the
  // decoded text: the first would otherwise send a screen-clearing sequence to the terminal. The
  // run of 33 digits is one over the limit, and "v9.0" is refused although each of its characters
  // is a letter, digit or dot.
  for (const std::string &v :
       {std::string("9.9.9\\u001b[2J"), std::string("9.9.9 && rm"), std::string(33, '9'),
        std::string(""), std::string("v9.0"), std::string("9.0-1"), std::string("9.0+local"),
        std::string("9\\n9")}) {
    const Outcome o = run(reply_with_version(v));
    EXPECT_FALSE(o.result) << v;
    EXPECT_EQ(o.out, "") << v;
    EXPECT_EQ(o.err, "INFO: Error parsing update information: the index's version is not a "
                     "version text (digits, letters and dots, at most 32 characters)\n")
        << v;
  }
  EXPECT_TRUE(is_version_text(std::string(32, '9')));
  EXPECT_TRUE(is_version_text("2.7.1rc1"));
  EXPECT_FALSE(is_version_text(std::string(33, '9')));
}

TEST(UpdateCheck, QuietSaysNothingAndReturnsTheSame)
{
  // Quiet drops only the text; the return value still tells whether a newer version exists.
  EXPECT_TRUE(run(reply_with_version("2.8.0"), true).result);
  EXPECT_EQ(run(reply_with_version("2.8.0"), true).out, "");
  EXPECT_FALSE(run("not json", true).result);
  EXPECT_EQ(run("not json", true).err, "");
}

// Parts compare as numbers, not as text, so 2.10.0 is above 2.9.9 and 2.07.0 equals 2.7.0. Within
// one release the order is dev, a, b, rc, the release itself, then post.
TEST(UpdateCheck, VersionOrder)
{
  EXPECT_EQ(compare_versions("2.7.0", "2.7.0"), 0);
  EXPECT_EQ(compare_versions("2.7", "2.7.0"), 0);
  EXPECT_EQ(compare_versions("2.7.1", "2.7.0"), 1);
  EXPECT_EQ(compare_versions("2.10.0", "2.9.9"), 1);
  EXPECT_EQ(compare_versions("10.0", "9.99"), 1);
  EXPECT_EQ(compare_versions("2.07.0", "2.7.0"), 0);
  EXPECT_EQ(compare_versions("2.6.4a0", "2.7.0"), -1);
  EXPECT_EQ(compare_versions("2.7.0a1", "2.7.0"), -1);
  EXPECT_EQ(compare_versions("2.7.0rc2", "2.7.0b9"), 1);
  EXPECT_EQ(compare_versions("2.7.0.dev1", "2.7.0a1"), -1);
  EXPECT_EQ(compare_versions("2.7.0.post1", "2.7.0"), 1);
  // The release number is compared first: a candidate for 2.7.1 is above the finished 2.7.0.
  EXPECT_EQ(compare_versions("2.7.1rc1", "2.7.0"), 1);
  // Thirty digits do not fit a 64-bit integer, so a conversion to one would overflow.
  EXPECT_EQ(compare_versions("123456789012345678901234567890", "2"), 1);
}

TEST(UpdateCheck, TheReplyIsCappedAt1MiB)
{
  std::string reply;
  std::string block(256 * 1024, 'x');
  // Four blocks of 262144 bytes make exactly 1048576, the cap, and are all accepted.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(append_reply(block.data(), 1, block.size(), &reply), block.size());
  EXPECT_EQ(reply.size(), max_reply_bytes);
  char one = 'y';
  // The function has the shape of a libcurl write callback, where returning fewer bytes than
  // offered aborts the transfer.
  EXPECT_EQ(append_reply(&one, 1, 1, &reply), 0u);   // one byte more stops the transfer
  EXPECT_EQ(reply.size(), max_reply_bytes);
  std::string other;
  // The product 2^80 does not fit a 64-bit size_t. The block holds only 256 KiB, so this must be
  // refused before anything is read from it.
  EXPECT_EQ(append_reply(block.data(), size_t(1) << 40, size_t(1) << 40, &other), 0u);
  // The result counts bytes, size times number: 2 * 3 = 6.
  EXPECT_EQ(append_reply(block.data(), 2, 3, &other), 6u);
}

TEST(UpdateCheck, AFailedTransferIsReportedOnce)
{
  // Port 1 of the loopback address: refused at once, nothing leaves the machine.
  no_proxies();
  std::ostringstream out, err;
  EXPECT_FALSE(check("https://127.0.0.1:1/pypi/Halvetra/json", false, 2, "python", out, err));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "[Halvetra] Could not check for updates.\n");
  // Fresh streams, so the line from the first call cannot be mistaken for output of the quiet one.
  std::ostringstream out2, err2;
  EXPECT_FALSE(check("https://127.0.0.1:1/pypi/Halvetra/json", true, 2, "python", out2, err2));
  EXPECT_EQ(err2.str(), "");
}

TEST(UpdateCheck, OnlyHttpsIsFetched)
{
  no_proxies();
  std::string reply;
  EXPECT_EQ(fetch("http://127.0.0.1:1/", 2, reply), Fetch::failed);
  EXPECT_EQ(fetch("file:///etc/hostname", 2, reply), Fetch::failed);
  // Neither refused call may leave anything in the reply they share.
  EXPECT_EQ(reply, "");
}
