// Fuzz target of the signed update manifest: its canonical form (the bytes
// the signature covers) and its verification against a key of this run.
// The canonical form of a canonical form is itself; a refusal is an
// UpdaterError and nothing else. The seeds are signed with the run's key, so
// that the accepted path is reached too.
#include "fuzz_target.hpp"

#include "core/encoding.hpp"
#include "services/updater.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace {

using ombrix::services::updater::UpdaterError;
namespace updater = ombrix::services::updater;

// Exercises the manifest code with one Ed25519 key pair that exists for the whole process. Signer
// makes the pair and signs with its private half; signer() hands out the single instance.
// signed_manifest() uses it to build valid seeds, and the fuzz entry point passes the same
// instance's public key to verify_manifest(), so the two sides agree without a stored key.
class Signer {
 public:
  Signer() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    // The order matters: the context must be set up for key generation before a key is generated,
    // and the short circuit keeps a null context out of both calls. fuzz_fault() does not return,
    // so key is set from here on.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
      fuzz_fault("no Ed25519 key");
    // key_ takes ownership; the raw pointer stays usable for the read below.
    key_.reset(key);
    unsigned char pub[32];
    // Holds the buffer's capacity on entry and the bytes written on return; a raw Ed25519 public
    // key fills all 32.
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    public_b64_ = ombrix::base64_encode(std::string_view(reinterpret_cast<const char*>(pub), len));
  }
  const std::string& public_b64() const { return public_b64_; }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // Ed25519 does its own hashing, so the digest argument is null and the message is signed in
    // one call instead of in updates.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      fuzz_fault("signing failed");
    return ombrix::base64_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string public_b64_;
};

const Signer& signer() {
  static const Signer s;
  return s;
}

// The manifest text with its signature as the last member.
std::string signed_manifest(const std::string& body) {
  // body must be an object left open, without its closing brace. For {"v": 1 the signature is
  // taken over the canonical form of {"v": 1} and then added as one more member. Nothing here
  // catches an UpdaterError, so body must be text that _canonical_bytes() accepts.
  const std::string signature = signer().sign(updater::_canonical_bytes(body + "}"));
  return body + ",\n  \"signature\": \"" + signature + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string canonical = updater::_canonical_bytes(text);
    if (updater::_canonical_bytes(canonical) != canonical) fuzz_fault("the canonical form is not stable");
  } catch (const UpdaterError&) {
  }
  // A separate try, so that text refused above is still given to the verifier.
  try {
    const updater::UpdateInfo info = updater::verify_manifest(text, signer().public_b64());
    if (info.version.empty() || info.setup_url.empty() || info.sha256.empty())
      fuzz_fault("a manifest accepted without its fields");
    (void)updater::is_newer_version("10.0.12", info.version);
  } catch (const UpdaterError&) {
  }
  return 0;
}

const FuzzCorpus& fuzz_corpus() {
  // Built on the first call, because its seeds need signer().
  static const FuzzCorpus corpus{
      .name = "manifest",
      .seeds =
          {
              signed_manifest("{\"version\": \"10.1.0-beta.2\", \"setup_url\": \"https://u/Ombrix-Setup.exe\",\n"
                              "  \"sha256\": \"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789\","
                              " \"notes\": \"Fête \\u00e9\\ud83d\\ude00\\n\", \"n\": [1.5e300, -0, 123456789012345678901234567890,"
                              " 1E-7, 0.1, true, null, {\"b\": 1, \"a\": 2, \"b\": 3}]"),
              signed_manifest("{\"signature\": 1, \"version\": 2, \"setup_url\": \" x \", \"sha256\": [\"\\u0000\"]"),
              "[\"not an object\"]",
              "{\"version\": \"1\", \"setup_url\": \"u\", \"sha256\": \"s\", \"signature\": \"not base64!\"}",
          },
      .tokens = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00", "null", "true", "1e400",
                 "-1e-400", "1.0", "100000000000000000000", "0.0001", "1e16", "\"signature\":", "\"version\":",
                 "\"a\":1,\"a\":", "\xc3\xa9", "\xff"},
      .special = "{}[],:\"\\0123456789.eE-+ ",
      .max_size = 4096,
      .iterations = 40000,
  };
  return corpus;
}
