#include "mobileconfig.hpp"

#include <vector>

#include "base64.hpp"
#include "constants.hpp"
#include "output.hpp"
#include "plan.hpp"
#include "plist.hpp"
#include "requirements_toml.hpp"

namespace installer {

namespace {

constexpr FileMode kProfileMode = 0644;

}  // namespace

std::string configurationProfile(std::string_view baseURL, std::string_view profileUUID,
                                 std::string_view payloadUUID) {
  return PlistWriter()
      .beginDict()
      .key("PayloadContent")
      .beginArray()
      .beginDict()
      .key("PayloadContent")
      .beginDict()
      .key(kCodexPreferenceDomain)
      .beginDict()
      .key("Forced")
      .beginArray()
      .beginDict()
      .key("mcx_preference_settings")
      .beginDict()
      .key(kRequirementsPreference)
      // Macs run the key command with their own /bin/sh, wherever the
      // profile was made.
      .string(base64Encode(requirementBlock(baseURL, shKeyCommand())))
      .endDict()
      .endDict()
      .endArray()
      .endDict()
      .endDict()
      .key("PayloadDisplayName")
      .string("Codex: the gateway provider is required")
      .key("PayloadIdentifier")
      .string(std::string(kProfileIdentifier) + ".codex")
      .key("PayloadType")
      .string("com.apple.ManagedClient.preferences")
      .key("PayloadUUID")
      .string(payloadUUID)
      .key("PayloadVersion")
      .integer(1)
      .endDict()
      .endArray()
      .key("PayloadDescription")
      .string("Holds Codex on this Mac to the vorl gateway at " + std::string(baseURL) +
              ": every model request goes through it.")
      .key("PayloadDisplayName")
      .string(kProfileDisplayName)
      .key("PayloadIdentifier")
      .string(kProfileIdentifier)
      .key("PayloadScope")
      .string("System")
      .key("PayloadType")
      .string("Configuration")
      .key("PayloadUUID")
      .string(profileUUID)
      .key("PayloadVersion")
      .integer(1)
      .endDict()
      .finish();
}

Result<std::string> randomUUID(System& system) {
  unsigned char bytes[16];
  if (auto err = system.randomBytes(bytes, sizeof bytes)) return {"", err};
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string uuid;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += kHex[bytes[i] >> 4];
    uuid += kHex[bytes[i] & 0x0F];
  }
  return {uuid, std::nullopt};
}

MaybeError writeConfigurationProfile(System& system, const std::string& path,
                                     std::string_view baseURL) {
  auto profileUUID = randomUUID(system);
  if (!profileUUID.ok()) return profileUUID.error;
  auto payloadUUID = randomUUID(system);
  if (!payloadUUID.ok()) return payloadUUID.error;
  std::string profile = configurationProfile(baseURL, profileUUID.value, payloadUUID.value);
  if (path == "-") {
    writeStdout(profile);
    return std::nullopt;
  }
  FileEdit edit;
  edit.path = path;
  edit.fileMode = kProfileMode;
  auto old = readIfExists(system, path);
  if (!old.ok()) return old.error;
  edit.old = old.value;
  edit.text.add(std::move(profile));
  std::vector<FileEdit> edits;
  edits.push_back(std::move(edit));
  if (auto err = applyPlan(system, edits)) return err;
  writeStdout("Wrote a configuration profile to " + path +
              "\n"
              "Upload it to your device management service for the Macs whose users run Codex; "
              "Codex 0.156 or later there sends every model request through the gateway. Each "
              "user still needs their tenant key: run the installer as each user.\n");
  return std::nullopt;
}

}  // namespace installer
