// Fuzz targets of the configuration readers: ombrix.ini (the INI reader and
// the configuration taken from it) and .env (its lines, then the settings
// built from them). A file that does not parse keeps the defaults, a value
// that does not convert is a SettingsError; nothing else may escape. Built
// twice: OMBRIX_FUZZ_DOTENV picks the .env reader.
#include "fuzz_target.hpp"

#include "core/config.hpp"
#include "core/ini.hpp"

#include <string>

#ifndef OMBRIX_FUZZ_DOTENV

// Nothing is caught here, so an exception from either reader ends the run as a failure. The view
// carries its own length, since the input may hold NUL bytes and has no terminator.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ombrix::ini::parse(text);
  // A missing document must come with an error text; the configuration read after it only has to
  // return, as its result is dropped.
  if (!parsed.document && parsed.error.empty()) fuzz_fault("an INI text refused without a reason");
  (void)ombrix::parse_ini_config(text);
  return 0;
}

// Built on the first call and kept for the whole run, so the returned reference stays valid. The
// seeds include a byte order mark, a repeated section and a port too large for 32 bits; the tokens
// add numbers at the edge of that range.
const FuzzCorpus& fuzz_corpus() {
  static const FuzzCorpus corpus{
      .name = "ini",
      .seeds =
          {
              ombrix::default_ini_text(),
              "; comment\n[General]\nPort: 8080\n  continued\nENABLE_LOGS = Oui\n\n[Update]\n"
              "manifest_url = https://x/m.json ; not a comment\npublic_key_b64 =\n\tAAAA\n# end\n",
              "\xef\xbb\xbf[General]\r\nport = 99999999999\r\n[General]\r\n",
              "[Update]\npublic_key_b64=a=b\nmanifest_url\n[ spaced name ]\nkey = \n",
          },
      .tokens = {"\n", "\r\n", "[General]\n", "[Update]\n", "port = ", "enable_logs = ", "manifest_url = ",
                 "public_key_b64 = ", " = ", ": ", "\n  ", "\n\t", "#", ";", "[", "]", "true", "no", "-2147483649",
                 "2147483647", "\xef\xbb\xbf"},
      .special = "[]=:;#\n\r \t",
      .max_size = 4096,
      .iterations = 100000,
  };
  return corpus;
}

#else

// Takes the place of the INI target under the same function names, so only one half can be
// compiled into a program.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = ombrix::parse_dotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every lookup finds nothing, so the outcome does not depend on environment variables passed in
  // and a failing input can be replayed elsewhere.
  const ombrix::EnvLookup nothing = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  try {
    const ombrix::Settings s = ombrix::load_settings(nothing, entries);
    // Whenever loading succeeds the key must be filled, even if the input never mentions it;
    // otherwise a SettingsError is the accepted outcome.
    if (s.SECRET_KEY.empty()) fuzz_fault("settings without a secret key");
  } catch (const ombrix::SettingsError&) {
  }
  return 0;
}

// The seeds cover quoting, comments, a repeated key, a line without '=' and a negative size. Among
// the tokens, 9223372036854775808 is one more than a signed 64-bit integer holds, and 1e999 is
// beyond the range of a double.
const FuzzCorpus& fuzz_corpus() {
  static const FuzzCorpus corpus{
      .name = "dotenv",
      .seeds =
          {
              "\xef\xbb\xbf# settings\nexport SECRET_KEY=\"s3cr3t # kept\"\nADMIN_PASSWORD='p w'\n"
              "SESSION_MAX_AGE_SECONDS = 3600 # an hour\nSESSION_COOKIE_SECURE=Yes\n"
              "BACKEND_CORS_ORIGINS=[\"http://a\", \"http://b\"]\n",
              "MAX_UPLOAD_BYTES=524288000\r\nSETTINGS_CACHE_TTL_SECONDS=0.5\r\nPOSTS_CACHE_TTL_SECONDS=1e3\r\n"
              "DATABASE_URL=sqlite:///./x.db\r\nnot a line\r\n=empty\r\nUPLOAD_FOLDER=\r\n",
              "SESSION_COOKIE_SAMESITE=strict\nPROJECT_NAME=Fête\nPROJECT_NAME=Nuit\nMAX_LOGO_UPLOAD_BYTES=-1\n",
          },
      .tokens = {"\n", "=", "\"", "'", " #", "export ", "SECRET_KEY=", "SESSION_MAX_AGE_SECONDS=",
                 "SESSION_COOKIE_SECURE=", "SETTINGS_CACHE_TTL_SECONDS=", "BACKEND_CORS_ORIGINS=", "MAX_UPLOAD_BYTES=",
                 "[", "]", "[\"a\"]", "[1]", "9223372036854775808", "nan", "inf", "1e999", "0x10", "true", "0"},
      .special = "=\"'# \n\r\t[],",
      .max_size = 4096,
      .iterations = 50000,
  };
  return corpus;
}

#endif
