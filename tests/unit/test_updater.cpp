// The application updater's pure parts: version comparison, the signed
// message's canonical form and the checks made before any download. The
// signed manifests themselves are tested end to end with OpenSSL's command
// line (tests/e2e/test_updater.py).
#include "services/updater.hpp"

#include <gtest/gtest.h>

using namespace ombrix::services::updater;

namespace {

std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const UpdaterError& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

TEST(Updater, VersionComparison) {
  const struct {
    const char* current;
    const char* remote;
    bool newer;
  } cases[] = {
      {"10.0.12", "10.0.13", true},
      {"10.0.12", "10.1", true},
      {"10.0.12", "10.0.12", false},
      {"1.0.0", "1.0.0-beta", true},  // a suffix is newer than none
      {"1.0.0-beta", "1.0.0", false},
      {"1.0.0-rc.9", "1.0.0-rc.10", false},  // suffix pieces compare as text
      {"1.0.0-rc.10", "1.0.0-rc.9", true},
      {"", "0.0.1", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"v1.2.3", "0.2.3", false},  // "v1" reads as 0
      {"0.2.2", "v1.2.3", true},
      {"1.0.0-rc", "1.0.0-rc.1", true},  // a prefix is the smaller list
      {"1.0.0", "1.0.0-", true},        // one empty piece
      {" 2.0.0 ", "2.0.0", false},
      {"9.0.0", "10.0.0", true},        // numbers, not texts
      {"1.0.0.9", "1.0.0.1", false},    // pieces after the third are ignored
      {"007.0.0", "7.0.0", false},
      {"99999999999999999999.0.0", "100000000000000000000.0.0", true},  // any length
      {"1.x.0", "1.0.0", false},
      {"1.0.0-é", "1.0.0-z", false},   // code-point order
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.current, c.remote), c.newer) << c.current << " -> " << c.remote;

  const ParsedVersion v = _parse_version("10.1.0-rc.1");
  EXPECT_EQ(v.numbers[0], "10");
  EXPECT_EQ(v.numbers[1], "1");
  EXPECT_EQ(v.numbers[2], "0");
  EXPECT_EQ(v.suffix, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(_parse_version("1.0.0-a-b").suffix, (std::vector<std::string>{"a-b"}));
}

TEST(Updater, CanonicalBytes) {
  const struct {
    const char* manifest;
    const char* canonical;
  } cases[] = {
      // sorted at every depth, no white space, signature left out (top level only)
      {R"({ "b": 1, "a": {"z": [1, {"y": 2, "x": 3}], "signature": "kept"}, "signature": "gone" })",
       R"({"a":{"signature":"kept","z":[1,{"x":3,"y":2}]},"b":1})"},
      // the last of repeated keys counts
      {R"({"v": "1", "w": 0, "v": "2"})", R"({"v":"2","w":0})"},
      // numbers
      {R"({"a": 2.50, "b": 1E2, "c": -0.0, "d": 0.0001, "e": 0.00001, "f": 1e16, "g": 9999999999999998.0,
           "h": 123456789012345678901234567890, "i": -12, "j": 18446744073709551615, "k": 0.1, "l": 1.5e300,
           "m": 5e-324})",
       R"({"a":2.5,"b":100.0,"c":-0.0,"d":0.0001,"e":1e-05,"f":1e+16,"g":9999999999999998.0,)"
       R"("h":123456789012345678901234567890,"i":-12,"j":18446744073709551615,"k":0.1,"l":1.5e+300,"m":5e-324})"},
      // literals
      {R"({"t": true, "f": false, "n": null, "e": [], "o": {}})", R"({"e":[],"f":false,"n":null,"o":{},"t":true})"},
      // escapes: quote, backslash, the five short forms, other controls in lower-case hex; "/" and
      // non-ASCII as themselves
      {R"({"s": "\"\\\b\t\n\f\r\u0001\u001f\u007f/é€😀\u00e9"})",
       "{\"s\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é€😀é\"}"},
      // keys in code-point order (U+FFFF before U+1F600, unlike UTF-16 order)
      {R"({"\uffff": 1, "😀": 2, "é": 3, "Z": 4, "a": 5})", "{\"Z\":4,\"a\":5,\"é\":3,\"\xef\xbf\xbf\":1,\"😀\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(_canonical_bytes(c.manifest), c.canonical) << c.manifest;

  for (const char* bad : {"[1, 2]", "\"text\"", "{\"a\": 1", "{} extra", "{\"a\": 1e400}", ""})
    EXPECT_NE(failure_of([&] { _canonical_bytes(bad); }), "(no failure)") << bad;
  EXPECT_EQ(failure_of([&] { _canonical_bytes(std::string(300, '[') + std::string(300, ']')); }),
            "JSON trop imbriqué (plus de 256 niveaux)");
}

TEST(Updater, ManifestChecksBeforeTheSignature) {
  const struct {
    const char* manifest;
    const char* error;
  } cases[] = {
      {R"({"setup_url": "http://x/s.exe", "sha256": "ab"})", "Manifest sans signature (signature manquante)."},
      {R"({"signature": "  ", "version": "1"})", "Manifest sans signature (signature manquante)."},
      {R"({"signature": null})", "Manifest sans signature (signature manquante)."},
      {R"({"signature": "AAAA", "setup_url": "u", "sha256": "h"})", "Manifest invalide (champs requis manquants)."},
      {R"({"signature": "AAAA", "setup_url": " ", "sha256": "h", "version": "1"})",
       "Manifest invalide (champs requis manquants)."},
      {R"(["signature"])", "Le manifest n'est pas un objet JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { verify_manifest(c.manifest, "x"); }), c.error) << c.manifest;

  const char* complete = R"({"signature": "AAAA", "setup_url": "u", "sha256": "h", "version": "1"})";
  // The key is decoded and loaded before the signature is looked at.
  EXPECT_EQ(failure_of([&] { verify_manifest(complete, ""); }),
            "Clé publique Ed25519 invalide : 32 octets attendus, 0 reçus");
  EXPECT_EQ(failure_of([&] { verify_manifest(complete, "AAAA AAAA"); }).rfind("Clé publique : Base64 invalide", 0), 0u);
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  EXPECT_EQ(failure_of([&] { verify_manifest(complete, key32); }), "Signature du manifest invalide.")
      << "a signature of the wrong length";
}

TEST(Updater, DownloadRefusesABadDigestBeforeAnyRequest) {
  // Port 9 on loopback refuses: reaching the network would give another text.
  for (const char* digest : {"", "   ", "abc", "0123456789012345678901234567890123456789012345678901234567890ab"})
    EXPECT_EQ(failure_of([&] { download_update("http://127.0.0.1:9/setup.exe", digest); }), "SHA-256 attendu invalide.")
        << digest;
}

TEST(Updater, InstallerStartIsWindowsOnly) {
  EXPECT_EQ(installer_parameters(true), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
  EXPECT_EQ(installer_parameters(false), "");
#ifndef _WIN32
  EXPECT_EQ(failure_of([] { run_installer_elevated("/nonexistent/Ombrix-Setup.exe"); }),
            "Installation auto disponible uniquement sous Windows.");
#endif
}
