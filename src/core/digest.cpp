/*
 * Computes hexadecimal digests through OpenSSL's EVP interface. Data already in memory is hashed
 * in one call by digest_hex, which the MD5 and SHA-256 functions share. A file is fed piece by
 * piece into a context, so memory use depends on the chunk size rather than the file size.
 */
#include "core/digest.hpp"

#include "core/encoding.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace ombrix {

namespace {
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}
}  // namespace

std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

std::string sha256_file_hex(const std::filesystem::path& file, std::size_t chunk_bytes) {
  auto fail = [&](int err) {
    throw std::filesystem::filesystem_error("sha256", file, std::error_code(err, std::generic_category()));
  };
  std::ifstream in(file, std::ios::binary);
  // EIO stands in when the failed open left errno at zero.
  if (!in) fail(errno ? errno : EIO);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail(ENOMEM);
  // With an empty buffer the loop would never reach the end of the file.
  std::vector<char> buffer(chunk_bytes == 0 ? 1 : chunk_bytes);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count.
    const auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  if (in.bad()) fail(EIO);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace ombrix
