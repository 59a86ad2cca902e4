// The configuration profile: read by Python's plistlib and by libplist's
// plistutil through a binary plist and back, every key and value in its
// place, written by whole runs as a user who is not root; and the base64
// it carries.
#include "mobileconfig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base64.hpp"
#include "requirements_toml.hpp"
#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

TEST(Base64, StandardWithPaddingBothWays) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(base64Decode("Zm9v\nYmFy\n"), "foobar");
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm-_", "=Zm8"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

namespace {

// Prints every value of the profile as "path=value", one per NUL-terminated
// field, in the order of the file; then the requirement the base64 holds.
// plistutil makes a binary plist of it and an XML one of that again: all
// three must hold the same.
const char* const kReadProfile = R"(
import base64, plistlib, subprocess, sys
src, tmp = sys.argv[1], sys.argv[2]
xml = plistlib.load(open(src, 'rb'))
subprocess.run(['plistutil', '-i', src, '-f', 'bin', '-o', tmp + '.bin'], check=True)
subprocess.run(['plistutil', '-i', tmp + '.bin', '-f', 'xml', '-o', tmp + '.xml'], check=True)
binary = plistlib.load(open(tmp + '.bin', 'rb'))
again = plistlib.load(open(tmp + '.xml', 'rb'))
if not (xml == binary == again):
    sys.exit('the parsers disagree: %r %r %r' % (xml, binary, again))
def flat(value, path):
    if isinstance(value, dict):
        for key, item in value.items():
            yield from flat(item, path + [key])
    elif isinstance(value, list):
        for i, item in enumerate(value):
            yield from flat(item, path + [str(i)])
    else:
        yield '/'.join(path) + '=' + str(value)
fields = list(flat(xml, []))
settings = xml['PayloadContent'][0]['PayloadContent']['com.openai.codex']['Forced'][0]
encoded = settings['mcx_preference_settings']['requirements_toml_base64']
fields.append(base64.b64decode(encoded, validate=True).decode())
sys.stdout.buffer.write(b''.join(f.encode() + b'\0' for f in fields))
)";

const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

class ProfileRuns : public ::testing::Test {
protected:
  Scratch scratch;
  std::string out = scratch.path("out");
  std::string profile = out + "/codex-gateway.mobileconfig";

  void SetUp() override {
    ::chmod(scratch.dir().c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
  }
  RunResult write(std::vector<std::string> args, mode_t umask = 022) {
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(scratch.path("no-home"));
    o.umask = umask;
    runUnprivileged(o, scratch.dir());
    return runInstaller(o);
  }
  static std::string withoutUUIDs(const std::string& text) {
    return std::regex_replace(text, kUUID, "UUID");
  }
};

const std::string kWrote =
    "Upload it to your device management service for the Macs whose users run Codex; Codex "
    "0.156 or later there sends every model request through the gateway. Each user still needs "
    "their tenant key: run the installer as each user.\n";

}  // namespace

TEST_F(ProfileRuns, EveryKeyAndValueAsParsersReadIt) {
  for (std::string tool : {"/usr/bin/plistutil", "/usr/bin/python3"})
    if (!exists(tool)) GTEST_SKIP() << "no " << tool << " (scripts/bootstrap installs it)";
  const std::string url = "https://gw.example.test/a&b<c>/v1";
  auto r = write({"-mobileconfig", profile, "-gateway", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote a configuration profile to " + profile + "\n" + kWrote);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(readText(profile).find("a&amp;b&lt;c&gt;"), std::string::npos);

  auto parsed = runPython(kReadProfile, {profile, scratch.path("copy")});
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  auto fields = splitFields(parsed.out);
  ASSERT_EQ(fields.size(), 14u) << parsed.out;
  const std::string payload = "PayloadContent/0/";
  std::vector<std::string> want = {
      payload +
          "PayloadContent/com.openai.codex/Forced/0/mcx_preference_settings/"
          "requirements_toml_base64=" +
          base64Encode(requirementBlock(url)),
      payload + "PayloadDisplayName=Codex: the gateway provider is required",
      payload + "PayloadIdentifier=com.vorlhub.codex-gateway.codex",
      payload + "PayloadType=com.apple.ManagedClient.preferences",
      payload + "PayloadUUID=" + fields[4].substr(fields[4].find('=') + 1),
      payload + "PayloadVersion=1",
      "PayloadDescription=Holds Codex on this Mac to the vorl gateway at " + url +
          ": every model request goes through it.",
      "PayloadDisplayName=vorl Codex Gateway",
      "PayloadIdentifier=com.vorlhub.codex-gateway",
      "PayloadScope=System",
      "PayloadType=Configuration",
      "PayloadUUID=" + fields[11].substr(fields[11].find('=') + 1),
      "PayloadVersion=1",
      // The block that -enforce writes for that URL, byte for byte.
      requirementBlock(url),
  };
  EXPECT_EQ(fields, want);
  std::string payloadUUID = fields[4].substr(fields[4].find('=') + 1);
  std::string profileUUID = fields[11].substr(fields[11].find('=') + 1);
  EXPECT_TRUE(std::regex_match(payloadUUID, kUUID)) << payloadUUID;
  EXPECT_TRUE(std::regex_match(profileUUID, kUUID)) << profileUUID;
  EXPECT_NE(payloadUUID, profileUUID);
}

TEST_F(ProfileRuns, TwoRunsDifferInTheirUUIDsAlone) {
  auto r = write({"-mobileconfig", profile, "-silent"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string first = readText(profile);
  // Replaced whole; a mode of the admin's stays.
  ::chmod(profile.c_str(), 0600);
  r = write({"-mobileconfig", profile});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string second = readText(profile);
  EXPECT_NE(first, second);
  EXPECT_EQ(withoutUUIDs(first), withoutUUIDs(second));
  EXPECT_EQ(fileMode(profile), 0600u);

  // "-": the profile alone on standard output.
  r = write({"-mobileconfig", "-"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutUUIDs(r.out), withoutUUIDs(first));
}

TEST_F(ProfileRuns, ANewFileFollowsTheUmaskAndARefusedURLWritesNothing) {
  auto r = write({"-mobileconfig", profile}, 027);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fileMode(profile), 0640u);
  ::unlink(profile.c_str());

  r = write({"-mobileconfig", profile, "-gateway", "http://gw.example.test/v1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: base URL must be https (http is loopback-only)\n");
  EXPECT_FALSE(exists(profile));

  r = write({"-mobileconfig", scratch.path("missing/folder/p.mobileconfig")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
}
