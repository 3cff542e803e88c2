// The updater of the application as a whole: it fetches the update manifest,
// verifies its Ed25519 signature against the configured public key, compares
// version texts, downloads the installer into a fresh private temporary
// folder and checks its SHA-256, and starts the installer with elevation.
//
// It keeps no state and shows nothing. Every operation blocks the calling
// thread until it is done and needs no event loop: the desktop launcher calls
// it from a thread of its own. Failures are UpdaterError with a text.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::services::updater {

struct UpdaterError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Taken from a verified manifest, trimmed; sha256 in lower case.
struct UpdateInfo {
  std::string version;
  std::string setup_url;
  std::string sha256;
  std::string notes;
};

inline constexpr std::string_view USER_AGENT = "Ombrix-Updater/1.0";
inline constexpr std::string_view INSTALLER_FILE_NAME = "Ombrix-Setup.exe";
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 1048576;
// Bounds of what a remote server can make us read.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1 << 20;
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = std::uint64_t{2} << 30;

// Fetches the manifest (GET, redirects followed, the time-out on connecting
// and on each wait for data) and verifies it with the Base64 public key.
UpdateInfo fetch_and_verify_manifest(const std::string& manifest_url, const std::string& public_key_b64,
                                     double timeout_seconds = 10.0);

// The steps of fetch_and_verify_manifest after the download: `body` is the
// manifest as served.
UpdateInfo verify_manifest(std::string_view body, const std::string& public_key_b64);

// True when `remote` is newer than `current`. Never fails.
bool is_newer_version(std::string_view current, std::string_view remote);

// Downloads the installer into a new private temporary folder and checks its
// digest; returns the file's path. A download that fails, its digest
// comparison included, leaves nothing behind.
std::filesystem::path download_update(const std::string& setup_url, const std::string& expected_sha256,
                                      double timeout_seconds = 30.0);

// Starts the installer elevated and returns at once (Windows only).
void run_installer_elevated(const std::filesystem::path& installer, bool silent = true);

// ---- building blocks, exposed for tests

// MAJOR.MINOR.PATCH numbers (digits without leading zeros, so that any
// length compares) and the suffix pieces after the first "-".
struct ParsedVersion {
  std::string numbers[3];
  std::vector<std::string> suffix;
};
ParsedVersion _parse_version(std::string_view text);

// The message the signature signs: the manifest text parsed as JSON (the last
// of repeated keys counts), without its top-level "signature" member, written
// with sorted keys and no white space (see updater.cpp). Throws UpdaterError
// when the text is not a JSON object.
std::string _canonical_bytes(std::string_view manifest_text);

// The installer's parameters: silent, or none (the installer shows its dialogs).
std::string installer_parameters(bool silent);

}  // namespace ombrix::services::updater
