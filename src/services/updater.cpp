/*
 * Takes an update from a signed JSON manifest to a running installer. The manifest is parsed into
 * a tree, written back in canonical form without its signature, and that text is checked against
 * an Ed25519 public key before its fields are returned. The caller then compares versions, passes
 * the URL and SHA-256 to the download, and passes the resulting path to the launcher; no step
 * calls the next. The download checks only the hash it is given, so that hash has to come from a
 * verified manifest. The functions share no mutable state, and failures of the network, parsing
 * and file system are turned into UpdaterError.
 */
#include "services/updater.hpp"

#include "core/decimal.hpp"
#include "core/digest.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "services/http_client.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <numeric>

namespace ombrix::services::updater {

namespace fs = std::filesystem;

namespace {

// ---- the manifest as a JSON tree that keeps numbers as their canonical text
//
// nlohmann's values cannot hold integers beyond 64 bits, and its number
// output is not the canonical form; the signed message needs both exact, so
// the manifest is read through the parser's event interface into this tree.

struct Node {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  // Empty for null, arrays and objects, whose content is in the kind itself or in the two vectors
  // below.
  std::string text;                // number: canonical text; string: UTF-8; boolean: "true"/"false"
  std::vector<Node> items;         // array elements; object values
  // Whatever reorders or drops a key must do the same to items, since the two are matched by index
  // alone.
  std::vector<std::string> keys;   // object keys, parallel to items
};

// Bounds the recursion of write_canonical and of Node's destructor, both of which go one call
// deeper per level. The 256th nested container is accepted and the 257th fails.
constexpr std::size_t kMaxDepth = 256;

// Receives one call per parser event, and a false return stops the parse. Containers still open
// wait on stack_; a finished value goes into the innermost one, or becomes root when none is open.
// root is meaningful only after a parse that succeeded.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Node{}); }
  bool boolean(bool v) { return add(Node{Node::Kind::boolean, v ? "true" : "false", {}, {}}); }
  bool number_integer(json::number_integer_t v) { return add(Node{Node::Kind::number, std::to_string(v), {}, {}}); }
  bool number_unsigned(json::number_unsigned_t v) { return add(Node{Node::Kind::number, std::to_string(v), {}, {}}); }
  bool number_float(json::number_float_t v, const std::string& raw) {
    // An integer too long for 64 bits arrives here with its digits intact.
    const bool integer = raw.find_first_of(".eE") == std::string::npos;
    // For example 18446744073709551616, one past the unsigned 64-bit range, is kept digit for
    // digit, where formatting the double could change the signed text.
    return add(Node{Node::Kind::number, integer ? raw : format_decimal(v), {}, {}});
  }
  bool string(std::string& v) { return add(Node{Node::Kind::string, std::move(v), {}, {}}); }
  bool binary(json::binary_t&) { return fail("valeur binaire inattendue"); }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool key(std::string& k) {
    // Kept in the object's own frame, so keys read inside a nested value cannot overwrite it
    // before that value is complete and added.
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

  Node root;
  std::string error;

 private:
  struct Frame {
    Node node;
    std::string pending_key;
  };

  bool fail(std::string text) {
    // The first failure is the one reported; a later one does not replace it.
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("JSON trop imbriqué (plus de " + std::to_string(kMaxDepth) + " niveaux)");
    stack_.push_back(Frame{Node{kind, {}, {}, {}}, {}});
    return true;
  }
  bool close() {
    // The frame is popped before add runs, so that the finished container lands in its parent, or
    // in root when it was the outermost, and not in itself.
    Node done = std::move(stack_.back().node);
    stack_.pop_back();
    if (done.kind == Node::Kind::object) keep_last_and_sort(done);
    return add(std::move(done));
  }
  bool add(Node value) {
    if (stack_.empty()) {
      root = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.node.kind == Node::Kind::object) top.node.keys.push_back(std::move(top.pending_key));
    top.node.items.push_back(std::move(value));
    return true;
  }
  // Only the last value of a repeated key counts; members sorted by key in
  // code-point order (byte order of UTF-8 text is code-point order).
  static void keep_last_and_sort(Node& object) {
    std::vector<std::size_t> order(object.keys.size());
    std::iota(order.begin(), order.end(), 0);
    // Stability keeps repeated keys in input order, so the last of each run is the one to keep.
    // With keys b, a, b the order is 1, 0, 2: index 1 is kept, 0 is skipped because 2 has the same
    // key, and 2 is kept.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return object.keys[a] < object.keys[b]; });
    Node sorted{Node::Kind::object, {}, {}, {}};
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t at = order[i];
      if (i + 1 < order.size() && object.keys[order[i + 1]] == object.keys[at]) continue;  // a later one follows
      sorted.keys.push_back(std::move(object.keys[at]));
      sorted.items.push_back(std::move(object.items[at]));
    }
    object = std::move(sorted);
  }

  std::vector<Frame> stack_;
};

Node parse_tree(std::string_view text) {
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) throw UpdaterError(builder.error.empty() ? "JSON invalide" : builder.error);
  return std::move(builder.root);
}

void write_string(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Reading the bytes as unsigned keeps those of multi-byte UTF-8 characters above 0x20, so they
  // are copied as they are; as signed values they would be taken for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The canonical form: sorted keys, no white space, strings escaped as above,
// numbers as read (integers with all their digits, fractions in the shortest
// form that reads back, exponent form from 1e16 on and below 1e-4).
void write_canonical(std::string& out, const Node& n, const std::string* skip_key = nullptr) {
  switch (n.kind) {
    case Node::Kind::null: out += "null"; break;
    case Node::Kind::boolean:
    case Node::Kind::number: out += n.text; break;
    case Node::Kind::string: write_string(out, n.text); break;
    case Node::Kind::array:
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ',';
        write_canonical(out, n.items[i]);
      }
      out += ']';
      break;
    case Node::Kind::object: {
      out += '{';
      // The comma depends on what has been written, not on the index: when the skipped key sorts
      // first, the next member must still come without one.
      bool first = true;
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        // The recursive calls do not pass skip_key on, so only the top-level member is left out; a
        // nested member of the same name stays part of the signed text.
        if (skip_key && n.keys[i] == *skip_key) continue;
        if (!first) out += ',';
        first = false;
        write_string(out, n.keys[i]);
        out += ':';
        write_canonical(out, n.items[i]);
      }
      out += '}';
      break;
    }
  }
}

// Names both the member the signature is read from and the one left out of the signed message; the
// two have to agree.
const std::string kSignature = "signature";

Node parse_manifest(std::string_view text) {
  Node root = parse_tree(text);
  if (root.kind != Node::Kind::object) throw UpdaterError("Le manifest n'est pas un objet JSON");
  return root;
}

// A member read as trimmed text: absent and null are empty; a value that is
// not a string counts by its JSON text.
std::string member_text(const Node& object, const std::string& key) {
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] != key) continue;
    const Node& v = object.items[i];
    if (v.kind == Node::Kind::null) return "";
    if (v.kind == Node::Kind::string) return trim_blanks(v.text);
    std::string text;
    write_canonical(text, v);
    return text;
  }
  return "";
}

std::string decode_base64(const std::string& text, const char* what) {
  auto bytes = base64_decode_strict(text);
  if (!bytes)
    throw UpdaterError(std::string(what) +
                       " : Base64 invalide (alphabet A-Z, a-z, 0-9, + et / avec remplissage =, sans blancs)");
  return *bytes;
}

// Expects a raw 32-byte key, which verify_manifest checks first. A signature that does not match,
// or has the wrong length, gives false; only a key or context that cannot be set up throws.
bool verify_ed25519(const std::string& key, const std::string& signature, const std::string& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) throw UpdaterError("Clé publique Ed25519 illisible");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in a
  // single call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    throw UpdaterError("Clé publique Ed25519 illisible");
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares digit strings of any length without overflow. It needs them free of leading zeros, as
// _parse_version leaves them: the longer one is then larger, so 10 beats 9, and equal lengths
// compare as text.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::string _canonical_bytes(std::string_view manifest_text) {
  const Node root = parse_manifest(manifest_text);
  std::string out;
  write_canonical(out, root, &kSignature);
  return out;
}

// The signed message is rebuilt from the parsed tree, so white space and key order in the body do
// not affect the signature. The returned fields come from that same tree, and leave here only once
// the signature holds. Notes may be empty; version, URL and hash may not.
UpdateInfo verify_manifest(std::string_view body, const std::string& public_key_b64) {
  const Node manifest = parse_manifest(body);
  const std::string signature_b64 = member_text(manifest, kSignature);
  if (signature_b64.empty()) throw UpdaterError("Manifest sans signature (signature manquante).");
  UpdateInfo info{member_text(manifest, "version"), member_text(manifest, "setup_url"),
                  ascii_lower(member_text(manifest, "sha256")), member_text(manifest, "notes")};
  if (info.setup_url.empty() || info.sha256.empty() || info.version.empty())
    throw UpdaterError("Manifest invalide (champs requis manquants).");
  std::string message;
  write_canonical(message, manifest, &kSignature);

  const std::string key = decode_base64(public_key_b64, "Clé publique");
  if (key.size() != 32)
    throw UpdaterError("Clé publique Ed25519 invalide : 32 octets attendus, " + std::to_string(key.size()) + " reçus");
  const std::string signature = decode_base64(signature_b64, "Signature");
  if (!verify_ed25519(key, signature, message)) throw UpdaterError("Signature du manifest invalide.");
  return info;
}

UpdateInfo fetch_and_verify_manifest(const std::string& manifest_url, const std::string& public_key_b64,
                                     double timeout_seconds) {
  std::string body;
  try {
    body = http_get(manifest_url, HttpGetOptions{timeout_seconds, std::string(USER_AGENT), MAX_MANIFEST_BYTES});
  } catch (const HttpGetError& e) {
    throw UpdaterError(e.what());
  }
  return verify_manifest(body, public_key_b64);
}

ParsedVersion _parse_version(std::string_view text) {
  const std::string v = trim_blanks(text);
  const auto dash = v.find('-');
  const std::string_view core = std::string_view(v).substr(0, dash);
  ParsedVersion out;
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::string_view piece;
    // After the last piece, start is set one past the end, so missing pieces stay empty and count
    // as 0: "1.2" gives 1, 2, 0. A start equal to the size is still valid and yields the empty
    // piece after a trailing dot.
    if (start <= core.size()) {
      const auto dot = core.find('.', start);
      piece = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      start = dot == std::string_view::npos ? core.size() + 1 : dot + 1;
    }
    if (all_digits(piece)) {
      // Strips leading zeros but keeps at least one digit: "007" becomes "7", and "000", where
      // nothing but zeros is found, becomes "0".
      piece.remove_prefix(std::min(piece.find_first_not_of('0'), piece.size() - 1));
      out.numbers[i] = std::string(piece);
    } else {
      out.numbers[i] = "0";
    }
  }
  // "1.0.0-rc.1" gives the suffix pieces "rc" and "1"; without a dash the list stays empty.
  if (dash != std::string::npos) {
    const std::string_view rest = std::string_view(v).substr(dash + 1);
    std::size_t from = 0;
    while (true) {
      const auto dot = rest.find('.', from);
      out.suffix.emplace_back(rest.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
  }
  return out;
}

bool is_newer_version(std::string_view current, std::string_view remote) {
  const ParsedVersion a = _parse_version(current);
  const ParsedVersion b = _parse_version(remote);
  for (int i = 0; i < 3; ++i)
    if (int c = compare_numbers(a.numbers[i], b.numbers[i]); c != 0) return c < 0;
  // Pieces as texts in code-point order; a prefix is the smaller list.
  return std::lexicographical_compare(a.suffix.begin(), a.suffix.end(), b.suffix.begin(), b.suffix.end());
}

// Returns the installer inside a new private folder, which is left for the caller to remove; on
// failure the folder is discarded here. The hash is checked for its length before any network use.
fs::path download_update(const std::string& setup_url, const std::string& expected_sha256, double timeout_seconds) {
  const std::string expected = ascii_lower(trim_blanks(expected_sha256));
  if (expected.size() != 64) throw UpdaterError("SHA-256 attendu invalide.");

  fs::path folder;
  try {
    folder = platform::make_private_temp_dir("ombrix_update_");
  } catch (const fs::filesystem_error& e) {
    throw UpdaterError(e.what());
  }
  const fs::path file = folder / std::string(INSTALLER_FILE_NAME);
  auto discard = [&] {
    // The error code is ignored so that a failed removal cannot hide the error being reported.
    std::error_code ec;
    platform::remove_tree(folder, ec);
  };
  try {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      if (!out) throw UpdaterError("Impossible d'écrire " + platform::path_to_utf8(file));
      const std::function<void(std::string_view)> sink = [&](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) throw UpdaterError("Écriture impossible dans " + platform::path_to_utf8(file));
      };
      http_get(setup_url, HttpGetOptions{timeout_seconds, std::string(USER_AGENT), MAX_INSTALLER_BYTES}, sink);
      // Closing writes out what is still buffered, so a full disk may show only now, and the hash
      // below reads the whole file.
      out.close();
      if (!out) throw UpdaterError("Écriture impossible dans " + platform::path_to_utf8(file));
    }
    const std::string got = sha256_file_hex(file, DOWNLOAD_CHUNK_BYTES);
    if (got != expected) throw UpdaterError("SHA-256 mismatch: attendu " + expected + ", obtenu " + got);
  } catch (const HttpGetError& e) {
    discard();
    throw UpdaterError(e.what());
  } catch (const fs::filesystem_error& e) {
    discard();
    throw UpdaterError(e.what());
  } catch (...) {
    discard();
    throw;
  }
  return file;
}

std::string installer_parameters(bool silent) { return silent ? "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART" : ""; }

void run_installer_elevated(const fs::path& installer, bool silent) {
  const std::optional<long long> rc = platform::shell_open_elevated(installer, installer_parameters(silent));
  if (!rc) throw UpdaterError("Installation auto disponible uniquement sous Windows.");
  // ShellExecute reports success with a value above 32; lower ones are error codes, such as 5 for
  // access denied.
  if (*rc <= 32) throw UpdaterError("Echec lancement installateur (ShellExecute rc=" + std::to_string(*rc) + ").");
}

}  // namespace ombrix::services::updater
