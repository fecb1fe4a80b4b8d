/*
 * Reads the container-tool configuration into a Keychain and turns a registry name into a
 * Credential. Load finds the file and passes its text to Parse; Resolve then asks a helper program
 * or the inline entries. A helper configured for the registry decides alone, while the default
 * store gives way to the inline entries when it has nothing. A failing helper ends the lookup with
 * an error, so a broken setup does not pass for an anonymous one.
 */
#include "platform/oci/credentials.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/gocompat/strconv.h"
#include "platform/process/process.h"

namespace platform::oci {

using nlohmann::json;

namespace {

constexpr std::string_view kDockerHubServer = "https://index.docker.io/v1/";

// The hub goes by several names. Treating them as one lets an entry written under one name serve a
// lookup under another.
bool IsDockerHub(std::string_view registry) {
  return registry == "docker.io" || registry == "index.docker.io" ||
         registry == "registry-1.docker.io";
}

// "https://host:port/v1/" -> "host:port".
std::string HostOf(std::string_view key) {
  if (size_t p = key.find("://"); p != std::string_view::npos) key = key.substr(p + 3);
  if (size_t p = key.find('/'); p != std::string_view::npos) key = key.substr(0, p);
  return std::string(key);
}

// Collects six bits per character and emits a byte whenever eight or more are waiting. For "aH"
// the values 26 and 7 give 26 * 64 + 7 = 1671 with 12 bits; shifting right by 4 yields 104, which
// is 'h', and 4 bits stay for the next character. Decoding stops at the first '=', missing padding
// is accepted, and leftover bits are dropped.
errors::Result<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    if (c == '\n' || c == '\r') continue;
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return errors::Fail(errors::New("illegal base64 data"));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc is not cleared between bytes. The mask removes bits that were already emitted, and
      // older ones fall off the top of the unsigned value.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// The name becomes part of a program name. A slash would turn that into a path, as "../x" would,
// and a NUL would end it early as a C string.
bool ValidHelperName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

}  // namespace

std::string CredentialServerKey(std::string_view registry) {
  return IsDockerHub(registry) ? std::string(kDockerHubServer) : std::string(registry);
}

errors::Result<Keychain> Keychain::Load(const std::optional<std::string>& config_dir) {
  std::string dir;
  // An empty directory argument or an empty variable counts as not given, and the next place is
  // tried.
  if (config_dir && !config_dir->empty()) {
    dir = *config_dir;
  } else if (const char* env = std::getenv("DOCKER_CONFIG"); env && *env) {
    dir = env;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::string(home) + "/.docker";
  } else {
    return Keychain{};
  }
  std::string path = dir + "/config.json";
  std::error_code ec;
  // Only a file known to be absent gives an empty keychain. If the check itself fails, for
  // instance on a directory that may not be searched, ec is set and the open below is tried
  // instead.
  if (!std::filesystem::exists(path, ec) && !ec) return Keychain{};
  std::ifstream f(path, std::ios::binary);
  if (!f) return errors::Fail(errors::Errorf("reading {}: cannot open", gocompat::Quote(path)));
  std::stringstream ss;
  ss << f.rdbuf();
  auto kc = Parse(ss.str());
  if (!kc) return errors::Fail(errors::Errorf("loading {}: {}", gocompat::Quote(path), kc.error()));
  return kc;
}

errors::Result<Keychain> Keychain::Parse(std::string_view text) {
  Keychain kc;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return errors::Fail(errors::New("configuration is not a JSON object"));
    if (auto it = j.find("auths"); it != j.end() && it->is_object()) {
      for (auto& [key, v] : it->items()) {
        // Sections and entries of the wrong shape are skipped, but a field of the wrong type
        // inside an entry, such as a number for "auth", makes value() throw and the whole file is
        // refused.
        if (!v.is_object()) continue;
        AuthEntry e;
        e.auth = v.value("auth", "");
        e.username = v.value("username", "");
        e.password = v.value("password", "");
        e.identity_token = v.value("identitytoken", "");
        e.registry_token = v.value("registrytoken", "");
        kc.auths_[key] = std::move(e);
      }
    }
    if (auto it = j.find("credsStore"); it != j.end() && it->is_string())
      kc.creds_store_ = it->get<std::string>();
    if (auto it = j.find("credHelpers"); it != j.end() && it->is_object())
      for (auto& [key, v] : it->items())
        if (v.is_string()) kc.cred_helpers_[key] = v.get<std::string>();
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the input near the fault, which may be a secret.
    return errors::Fail(errors::Errorf("parsing configuration: invalid JSON at byte {}", e.byte));
  } catch (const std::exception&) {
    return errors::Fail(errors::New("parsing configuration: unexpected value types"));
  }
  return kc;
}

errors::Result<Credential> Keychain::FromAuths(std::string_view registry) const {
  std::string key = CredentialServerKey(registry);
  const AuthEntry* entry = nullptr;
  // The exact key wins over the scan below, which takes the first entry in key order whose host
  // matches.
  if (auto it = auths_.find(key); it != auths_.end()) entry = &it->second;
  if (!entry) {
    // Keys may be written as URLs ("https://host/v1/") or under another name of the hub.
    for (const auto& [k, e] : auths_) {
      std::string host = HostOf(k);
      if (host == registry || (IsDockerHub(registry) && IsDockerHub(host))) {
        entry = &e;
        break;
      }
    }
  }
  if (!entry) return Credential{};
  Credential c;
  c.username = entry->username;
  c.password = entry->password;
  c.identity_token = entry->identity_token;
  c.registry_token = entry->registry_token;
  // A non-empty auth replaces the separate username and password fields.
  if (!entry->auth.empty()) {
    auto decoded = DecodeBase64(entry->auth);
    // Text that cannot be decoded is treated like text without a colon, so both end in the same
    // error. The first colon separates: "user:pa:ss" gives user "user" and password "pa:ss".
    size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos)
      return errors::Fail(
          errors::Errorf("invalid auth entry for {} in configuration", gocompat::Quote(key)));
    c.username = decoded->substr(0, colon);
    c.password = Trim(std::string_view(*decoded).substr(colon + 1));
  }
  return c;
}

errors::Result<Credential> Keychain::Resolve(std::string_view registry) const {
  std::string key = CredentialServerKey(registry);
  auto helper = cred_helpers_.find(key);
  // For the hub the key is its URL, so the name as given is tried too, then any hub alias. Other
  // registries need a helper entry that equals their name exactly.
  if (helper == cred_helpers_.end()) helper = cred_helpers_.find(std::string(registry));
  if (helper == cred_helpers_.end() && IsDockerHub(registry))
    for (auto it = cred_helpers_.begin(); it != cred_helpers_.end(); ++it)
      if (IsDockerHub(HostOf(it->first))) helper = it;
  // The helper's answer is final, even when it is anonymous: neither the store nor the inline
  // entries are asked afterwards.
  if (helper != cred_helpers_.end())
    return RunCredentialHelper(helper->second, key, helper_timeout);
  if (!creds_store_.empty()) {
    auto c = RunCredentialHelper(creds_store_, key, helper_timeout);
    if (!c) return c;
    if (!c->Anonymous()) return c;
  }
  return FromAuths(registry);
}

errors::Result<Credential> RunCredentialHelper(std::string_view helper, std::string_view server,
                                               std::chrono::milliseconds timeout) {
  if (!ValidHelperName(helper))
    return errors::Fail(
        errors::Errorf("invalid credential helper name {}", gocompat::Quote(helper)));
  std::string program = "docker-credential-" + std::string(helper);
  // The helper protocol passes the server on standard input, with "get" as the only argument, and
  // expects a JSON object on standard output.
  auto r = process::RunProcess({program, "get"}, std::string(server), timeout);
  if (!r)
    return errors::Fail(
        errors::Errorf("credential helper {}: {}", gocompat::Quote(program), r.error()));
  if (r->exit_code != 0) {
    // Helpers may report failure on either stream; standard error is used only when standard
    // output is empty.
    std::string msg = Trim(r->out.empty() ? r->err : r->out);
    if (msg.find("credentials not found") != std::string::npos) return Credential{};
    return errors::Fail(errors::Errorf("credential helper {} failed with exit status {}: {}",
                                       gocompat::Quote(program), r->exit_code, msg));
  }
  Credential c;
  try {
    json j = json::parse(r->out);
    std::string user = j.value("Username", ""), secret = j.value("Secret", "");
    // This user name marks the secret as an identity token rather than a password. The username
    // stays empty, so the marker is not taken for a real user.
    if (user == "<token>") {
      c.identity_token = secret;
    } else {
      c.username = user;
      c.password = secret;
    }
  } catch (const std::exception&) {
    // The output holds the secret; say nothing about its content.
    return errors::Fail(
        errors::Errorf("credential helper {}: output is not valid JSON", gocompat::Quote(program)));
  }
  return c;
}

}  // namespace platform::oci
