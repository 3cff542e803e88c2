// Uses each library of the Windows prefix once, the way the server does,
// so that a library that links but does not work (missing ICU data, a
// decoder left out, the wrong TLS backend) fails here. check-deps.sh
// builds it against the prefix and runs it under Wine.
#include <SQLiteCpp/Database.h>
#include <curl/curl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <png.h>
#include <qrencode.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <stb_image_resize.h>
#include <turbojpeg.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <zip.h>
#include <zlib.h>

// Must stand before pcre2.h: it makes the plain names such as pcre2_compile mean the 8-bit
// functions, which take UTF-8 bytes, and the header refuses to compile without it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

// Two lower-case digits for each byte, high half first, so a digest can be compared with its
// written form: 0xba gives "ba", 0x07 gives "07".
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

TEST(Deps, SqliteAndSqliteCpp) {
  // The value is fixed when SQLite is built: 1 is the serialized mode, 2 multi-thread, 0 no
  // locking at all.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (2.5)");
  // floor() and json_array() exist only if the math and JSON functions were built in. Column x has
  // no type, so 2.5 stays a real, floor gives 2.0, and joining it to "[1]" gives the text
  // "2.0[1]".
  EXPECT_EQ(db.execAndGet("SELECT floor(x) || json_array(1) FROM t").getString(), "2.0[1]");
  EXPECT_TRUE(sqlite3_compileoption_used("SECURE_DELETE"));
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_COLUMN_METADATA"));
}

TEST(Deps, IcuNormalisesWithItsData) {
  UErrorCode err = U_ZERO_ERROR;
  // The instance belongs to ICU and must not be deleted. Getting it loads the normalisation data,
  // so missing data shows up in err.
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(err);
  ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  // The input is the ligature U+FB01, then "ÉTÉ", then the circled one U+2460. NFKD turns them
  // into "fi", E and T with U+0301 after each E, and a plain "1".
  icu::UnicodeString s = nfkd->normalize(icu::UnicodeString::fromUTF8("\xEF\xAC\x81 \xC3\x89T\xC3\x89 \xE2\x91\xA0"), err);
  ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  EXPECT_EQ(out, "fi e\xCC\x81te\xCC\x81 1");
  // 230 is the combining class of marks placed above their letter, here the acute accent.
  EXPECT_EQ(u_getCombiningClass(0x301), 230);
  EXPECT_EQ(u_charType(0xC9), U_UPPERCASE_LETTER);
}

TEST(Deps, Pcre2UnicodeAndJit) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^\\w+$"), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &code, &offset, nullptr);
  ASSERT_NE(re, nullptr);
  // Gives 0 only when PCRE2 was built with JIT support for this processor; otherwise the code is
  // an error, although plain matching would still work.
  EXPECT_EQ(pcre2_jit_compile(re, PCRE2_JIT_COMPLETE), 0);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  const std::string subject = "\xC3\xA9t\xC3\xA9";  // word characters only with UCP
  // The result is the highest matched group plus one, so a pattern without groups gives 1 on a
  // match and a negative code on none.
  EXPECT_EQ(pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr), 1);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}

TEST(Deps, PictureLibraries) {
  tjhandle tj = tjInitDecompress();
  ASSERT_NE(tj, nullptr);
  tjDestroy(tj);
  tjhandle tc = tjInitCompress();
  ASSERT_NE(tc, nullptr);
  std::vector<unsigned char> rgb(16 * 16 * 3, 200);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows, here 16 * 3 = 48 bytes. As jpeg starts out null, the
  // library allocates the output itself, which is why tjFree must release it.
  EXPECT_EQ(tjCompress2(tc, rgb.data(), 16, 0, 16, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0), 0);
  EXPECT_GT(size, 100u);
  tjFree(jpeg);
  tjDestroy(tc);

  // The left side comes from the linked library, the right one from the header, so a mismatched
  // pair fails.
  EXPECT_EQ(png_access_version_number(), static_cast<png_uint_32>(PNG_LIBPNG_VER));

  // 9 counts the characters without the closing zero.
  const unsigned char not_gif[] = "not a gif";
  struct Reader {
    const unsigned char* p;
    int left;
  } reader{not_gif, 9};
  int error = 0;
  // The lambda captures nothing, so it can serve as giflib's C callback; its state travels through
  // UserData. It returns the bytes really copied, fewer than n at the end of the data.
  GifFileType* gif = DGifOpen(&reader, [](GifFileType* g, GifByteType* buf, int n) {
    auto* r = static_cast<Reader*>(g->UserData);
    const int k = n < r->left ? n : r->left;
    std::copy(r->p, r->p + k, buf);
    r->p += k;
    r->left -= k;
    return k;
  }, &error);
  EXPECT_EQ(gif, nullptr);
  EXPECT_EQ(error, D_GIF_ERR_NOT_GIF_FILE);
  EXPECT_NE(GifErrorString(error), nullptr);

  std::vector<unsigned char> big(8 * 8 * 3, 100), small(4 * 4 * 3);
  // Strides of 0 mean packed rows, 3 is the number of channels, and 1 means success. Averaging a
  // uniform picture must leave its value, 100, as it was.
  EXPECT_EQ(stbir_resize_uint8(big.data(), 8, 8, 0, small.data(), 4, 4, 0, 3), 1);
  EXPECT_EQ(small[0], 100);
}

TEST(Deps, QrCode) {
  // Version 0 lets the library pick the smallest symbol that fits. These 17 bytes exceed the 14 of
  // version 1 at level M, so version 2 is used, 25 modules wide.
  QRcode* qr = QRcode_encodeString("ombrix-check-1234", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(qr, nullptr);
  EXPECT_GE(qr->width, 21);
  QRcode_free(qr);
}

TEST(Deps, CurlHttpsThroughSchannelWithZlib) {
  // Has to come before the first handle, and is paired with curl_global_cleanup at the end.
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  // curl refuses the list if it names a protocol that was not built in, so this also proves that
  // https is there.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""), CURLE_OK);
  curl_easy_cleanup(h);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Null when curl was built without TLS; building a std::string from it would then be undefined.
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
  EXPECT_TRUE(info->features & CURL_VERSION_IPV6);
  curl_global_cleanup();
}

TEST(Deps, ZipAndZlib) {
  const std::string text(1000, 'z');
  std::vector<unsigned char> packed(compressBound(text.size()));
  // Goes in as the room available and comes back as the bytes written.
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
  EXPECT_LT(packed_size, 100u);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  ASSERT_NE(buffer, nullptr);
  // zip_close drops the archive's reference; this extra one keeps the written bytes for reading
  // back.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  // The final 0 leaves `text` ours to free. Its bytes are read only in zip_close, so it must live
  // until then.
  zip_source_t* file = zip_source_buffer(archive, text.data(), text.size(), 0);
  const zip_int64_t index = zip_file_add(archive, "a.txt", file, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0);
  EXPECT_EQ(zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 0), 0);
  // Compression and writing happen here, not when the file is added.
  ASSERT_EQ(zip_close(archive), 0);

  zip_source_keep(buffer);  // each archive opened on it holds a reference
  zip_t* back = zip_open_from_source(buffer, ZIP_RDONLY, &error);
  ASSERT_NE(back, nullptr) << zip_error_strerror(&error);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(back, 0, 0, &st), 0);
  EXPECT_EQ(st.size, text.size());
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  zip_discard(back);
  // The last of the references: 1 at creation, 2 after the first keep, 1 after zip_close, 2 after
  // the second keep, 1 after zip_discard, 0 here.
  zip_source_free(buffer);
}

TEST(Deps, LoggingAndHeaders) {
  auto logger = std::make_shared<spdlog::logger>("check", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->info("{} {}", "spdlog", 1);
  EXPECT_EQ(fmt::format("{:>4}", 7), "   7");
  EXPECT_EQ(nlohmann::json::parse(R"({"a":[1,2]})")["a"][1], 2);
  boost::asio::io_context io;
  int ran = 0;
  boost::asio::post(io, [&] { ++ran; });
  // The posted handler runs inside run(), on this thread, and run() returns once no work is left,
  // so `ran` needs no lock.
  io.run();
  EXPECT_EQ(ran, 1);
}

TEST(Deps, FfmpegContainersDecodersScaler) {
  // The major version sits above the low 16 bits; header and library must agree on it.
  EXPECT_EQ(static_cast<int>(avformat_version() >> 16), LIBAVFORMAT_VERSION_MAJOR);
  for (const char* name : {"mov", "matroska"}) EXPECT_NE(av_find_input_format(name), nullptr) << name;
  for (AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_VP8, AV_CODEC_ID_VP9, AV_CODEC_ID_AV1,
                       AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG, AV_CODEC_ID_PRORES})
    EXPECT_NE(avcodec_find_decoder(id), nullptr) << avcodec_get_name(id);
  SwsContext* sws = sws_getContext(64, 48, AV_PIX_FMT_YUV420P, 32, 24, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr,
                                   nullptr);
  EXPECT_NE(sws, nullptr);
  sws_freeContext(sws);
}

TEST(Deps, OpensslCrypto) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &n, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(hex(digest, n), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &n, EVP_md5(), nullptr), 1);
  EXPECT_EQ(hex(digest, n), "900150983cd24fb0d6963f7d28e17f72");
  // Only the length is checked: HMAC takes that of its digest, 32 bytes for SHA-256.
  ASSERT_NE(HMAC(EVP_sha256(), "key", 3, reinterpret_cast<const unsigned char*>("abc"), 3, digest, &n), nullptr);
  EXPECT_EQ(n, 32u);
  unsigned char random[16] = {};
  EXPECT_EQ(RAND_bytes(random, sizeof random), 1);

  // Must start out null so that keygen allocates the key.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::array<unsigned char, 64> signature{};
  // Room on the way in, length on the way out; an Ed25519 signature takes exactly 64 bytes.
  size_t length = signature.size();
  const unsigned char message[] = "update";
  // Ed25519 hashes internally, so the digest argument stays null and the message is signed in one
  // call, without update and final steps.
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(md, signature.data(), &length, message, 6), 1);
  EVP_MD_CTX_free(md);
  md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, signature.data(), length, message, 6), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
}

}  // namespace
