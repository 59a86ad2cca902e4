/*
 * Runs normalizeOpenAIBase and validateKey over tables of literal inputs and compares the exact
 * normal form or the exact refusal message. Both functions stop at the first rule that fails, so
 * an input that breaks several rules also pins down their order. The messages are spelled out here
 * instead of being shared with the code under test, so rewording one there fails here. Cases keep
 * no state between them, and each failure prints the input that caused it.
 */
#include "validate.hpp"

#include <gtest/gtest.h>

#include "constants.hpp"

using namespace installer;

namespace {

// Serves as input as well as expected result: an empty URL is replaced by the default and then
// runs through the same rules, so the default must already be in normal form, ending in /v1
// without a slash after it.
const std::string kDefault(kDefaultGatewayURL);
const std::string kRefuseQuery = "base URL must have no query, fragment, or embedded credentials";
const std::string kIncomplete = "base URL must be a complete https URL";
const std::string kHTTPS = "base URL must be https (http is loopback-only)";
const std::string kUTF8 = "base URL must be valid UTF-8";
const std::string kSpace = "base URL must not contain white space or control characters";

// Takes the URL as the message shows it: trimmed of outer white space and with controls escaped,
// but with its trailing slashes kept, since those are stripped only from a separate view.
std::string endsV1(const std::string& given) {
  return "base URL must end with /v1 (got " + given + ")";
}

// The caller passes the URL already in its escaped form, so a case with an ESC byte in its input
// expects the four characters \x1b here.
std::string openAI(const std::string& given) {
  return "refusing OpenAI origin " + given + " \u2014 use the vorl gateway (default " + kDefault +
         ")";
}

}  // namespace

TEST(NormalizeOpenAIBase, AcceptsAndNormalises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", kDefault},
      {" \t\n ", kDefault},
      {kDefault, kDefault},
      {"https://gw.example.test", "https://gw.example.test/v1"},
      {"https://gw.example.test/", "https://gw.example.test/v1"},
      {"https://gw.example.test///", "https://gw.example.test/v1"},
      {"https://gw.example.test:8080", "https://gw.example.test:8080/v1"},
      {"  https://gw.example.test/v1 \n", "https://gw.example.test/v1"},
      {"\u3000https://gw.example.test/v1\u00a0", "https://gw.example.test/v1"},
      {"https://gw.example.test/v1/", "https://gw.example.test/v1"},
      {"https://gw.example.test/team/v1/", "https://gw.example.test/team/v1"},
      {"https://gw.example.test//v1", "https://gw.example.test//v1"},
      {"https://GW.Example.Test/v1", "https://GW.Example.Test/v1"},
      {"https://localhost:8080", "https://localhost:8080/v1"},
      {"http://localhost", "http://localhost/v1"},
      {"http://localhost:", "http://localhost:/v1"},
      {"http://localhost:8080/v1", "http://localhost:8080/v1"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/v1"},
      {"http://127.0.0.1/team/v1/", "http://127.0.0.1/team/v1"},
      {"https://gw.\u00e9xample.test/v1", "https://gw.\u00e9xample.test/v1"},
      // Only the host is read as a resolver reads it; near misses pass.
      {"https://gw.example.test/api%2Eopenai%2Ecom/v1",
       "https://gw.example.test/api%2Eopenai%2Ecom/v1"},
      {"https://api.openai.co/v1", "https://api.openai.co/v1"},
      {"https://api-openai.com/v1", "https://api-openai.com/v1"},
      {"https://api%2Fopenai.com/v1", "https://api%2Fopenai.com/v1"},
  };
  for (const auto& c : cases) {
    auto got = normalizeOpenAIBase(c.in);
    // The error is dereferenced only when the assertion fails, which is when there is one.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error->message;
    EXPECT_EQ(got.value, c.want) << c.in;
  }
}

// The order held here is OpenAI origin, forbidden characters, UTF-8, white space or controls,
// completeness, scheme, then the /v1 ending. A URL with "?u=api.openai.com" therefore gets the
// OpenAI message, not the query one.
TEST(NormalizeOpenAIBase, RefusesWithTheFirstRuleThatFails) {
  struct Case {
    // Being std::string, an input can hold a NUL byte, but only with its length given: the 30
    // counts the 26 bytes up to and including the NUL and the 4 after it.
    std::string in, message;
  } cases[] = {
      {"https://gw.example.test/v2/", endsV1("https://gw.example.test/v2/")},
      {"https://gw.example.test/V1", endsV1("https://gw.example.test/V1")},
      {"https://gw.example.test/v1/models", endsV1("https://gw.example.test/v1/models")},
      {" https://gw.example.test/v2// ", endsV1("https://gw.example.test/v2//")},
      {"https://gw.example.test/v1?x=1", kRefuseQuery},
      {"https://gw.example.test/v1#top", kRefuseQuery},
      {"https://team@gw.example.test/v1", kRefuseQuery},
      {"https://gw.example.test/@team/v1", kRefuseQuery},
      {"gw.example.test/v1", kIncomplete},
      {"https://", kIncomplete},
      {"https:///v1", kIncomplete},
      {"https:////", kIncomplete},
      {"HTTPS://gw.example.test/v1", kHTTPS},
      {"http://gw.example.test/v1", kHTTPS},
      {"ftp://gw.example.test/v1", kHTTPS},
      {"://gw.example.test/v1", kHTTPS},
      {"http://LOCALHOST:8080/v1", kHTTPS},
      {"http://localhost.example.test/v1", kHTTPS},
      {"http://localhostx/v1", kHTTPS},
      {"http://127.0.0.2/v1", kHTTPS},
      {"http://[::1]:8080/v1", kHTTPS},
      {"https://api.openai.com/v1", openAI("https://api.openai.com/v1")},
      {"https://API.OpenAI.com/v1", openAI("https://API.OpenAI.com/v1")},
      {"https://gw.example.test/api.openai.com/v1",
       openAI("https://gw.example.test/api.openai.com/v1")},
      {"https://gw.example.test/v1?u=api.openai.com",
       openAI("https://gw.example.test/v1?u=api.openai.com")},
      {"ftp://api.openai.com", openAI("ftp://api.openai.com")},
      {"  https://api.openai.com  ", openAI("https://api.openai.com")},
      // What a resolver maps to the OpenAI host: full-width letters, the
      // ideographic and full-width full stops, a soft hyphen, percent
      // escapes, upper-case full-width letters.
      {"https://\uff41\uff50\uff49.openai.com/v1",
       openAI("https://\uff41\uff50\uff49.openai.com/v1")},
      {"https://api\u3002openai\u3002com/v1", openAI("https://api\u3002openai\u3002com/v1")},
      {"https://api\uff0eopenai\uff61com/v1", openAI("https://api\uff0eopenai\uff61com/v1")},
      {"https://api.open\u00adai.com/v1", openAI("https://api.open\u00adai.com/v1")},
      {"https://api%2Eopenai%2Ecom/v1", openAI("https://api%2Eopenai%2Ecom/v1")},
      {"https://%61pi.openai.com/v1", openAI("https://%61pi.openai.com/v1")},
      {"https://\uff21\uff30\uff29.OPENAI.COM/v1",
       openAI("https://\uff21\uff30\uff29.OPENAI.COM/v1")},
      {"https://api.open\u200bai.com/v1", openAI("https://api.open\u200bai.com/v1")},
      // The given URL is shown with its controls escaped: these messages go
      // to the terminal before the tests that refuse a control have run.
      {"https://api.openai.com/\x1b]0;x\x07\x1b[2J",
       openAI("https://api.openai.com/\\x1b]0;x\\x07\\x1b[2J")},
      {"https://api.openai.com/\xff", openAI("https://api.openai.com/\\xff")},
      {"https://gw.example.test/\u202e/v2", endsV1("https://gw.example.test/\\u{202e}/v2")},
      // Text that would split or corrupt a store.
      {"https://gw.example.test/\xff/v1", kUTF8},
      {"https://gw.example.test/\xc3/v1", kUTF8},
      {"https://gw.example.test/v1\n/v1", kSpace},
      {"https://gw.example.test/a b/v1", kSpace},
      {"https://gw.example.test/a\tb/v1", kSpace},
      {"https://gw.example.test/a\u00a0b/v1", kSpace},
      {"https://gw.example.test/a\u2028b/v1", kSpace},
      {std::string("https://gw.example.test/a\0b/v1", 30), kSpace},
      {"https://gw.example.test/a\x1b/v1", kSpace},
      {"https://gw.example.test/a\x7f/v1", kSpace},
      {"https://gw.example.test/a\u0085/v1", kSpace},
      {"https://gw.example.test/a\u009f/v1", kSpace},
      // The character test comes before the new ones, the scheme test after.
      {"https://gw.example.test/a b?/v1", kRefuseQuery},
      {"gw.example.test/\xff", kUTF8},
      {"http://gw.example.test/a b", kSpace},
  };
  for (const auto& c : cases) {
    auto got = normalizeOpenAIBase(c.in);
    // Must be fatal, because the next line dereferences the error.
    ASSERT_FALSE(got.ok()) << c.in << " gave " << got.value;
    EXPECT_EQ(got.error->message, c.message) << c.in;
    // A refusal carries no partly normalised URL that a caller might use by mistake.
    EXPECT_EQ(got.value, "") << c.in;
  }
}

// The first rule looks for space, tab, line feed and carriage return only, so a key with U+00A0 is
// accepted. The key is not trimmed as the URL is, hence a leading space fails the prefix test, and
// the bare prefix passes because no minimum length is asked.
TEST(ValidateKey, AcceptsThePrefixAndRefusesWhiteSpace) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"sk_vorl_", true},         {"sk_vorl_abc123", true},
      {"sk_vorl_a\u00a0b", true}, {"", false},
      {"sk_vorl", false},         {"SK_VORL_abc", false},
      {"sk_vorx_abc", false},     {" sk_vorl_abc", false},
      {"sk_vorl_a b", false},     {"sk_vorl_a\tb", false},
      {"sk_vorl_a\nb", false},    {"sk_vorl_a\rb", false},
  };
  for (const auto& c : cases) {
    auto err = validateKey(c.key);
    // An empty error means the key was accepted, so its negation is compared with ok.
    EXPECT_EQ(!err, c.ok) << c.key;
    if (err) EXPECT_EQ(err->message, "key must start with sk_vorl_ and contain no whitespace");
  }
}

// Keys that pass the prefix and white space rule but fail a later one. Vertical tab and form feed
// are outside that rule's four characters and are caught as controls; \xed\xa0\x80 would encode a
// surrogate, which UTF-8 forbids.
TEST(ValidateKey, RefusesWhatWouldNotReachEveryStoreWhole) {
  struct Case {
    std::string key, message;
  } cases[] = {
      {std::string("sk_vorl_a\0b", 11), "key must not contain control characters"},
      {"sk_vorl_\x1b[0m", "key must not contain control characters"},
      {"sk_vorl_a\x7f", "key must not contain control characters"},
      {"sk_vorl_a\u0085", "key must not contain control characters"},
      {"sk_vorl_a\u009f", "key must not contain control characters"},
      {"sk_vorl_a\vb", "key must not contain control characters"},
      {"sk_vorl_a\fb", "key must not contain control characters"},
      {"sk_vorl_\xff", "key must be valid UTF-8"},
      {"sk_vorl_\xc3", "key must be valid UTF-8"},
      {"sk_vorl_\xed\xa0\x80", "key must be valid UTF-8"},
      // The first rule still decides first.
      {"sk_vorl_\xff b", "key must start with sk_vorl_ and contain no whitespace"},
  };
  for (const auto& c : cases) {
    auto err = validateKey(c.key);
    ASSERT_TRUE(err) << c.key;
    EXPECT_EQ(err->message, c.message) << c.key;
  }
  // Controls are judged by code point, not by byte: U+1F600 contains the bytes 9F and 80, which
  // would count as controls if read one by one.
  EXPECT_FALSE(validateKey("sk_vorl_caf\u00e9\u00a0\U0001F600"));
}
