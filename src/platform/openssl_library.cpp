// OpenSSL, loaded when it is first used (or when the server, once it listens,
// asks for it ahead of the first request) rather than when the program starts.
// Both of its libraries are linked with every symbol bound at load time: over
// 4,000 lookups, about a third of all the work before main. The functions the
// program calls are defined here and forward to the library once it is
// loaded. They are hidden: a program that also links OpenSSL (the tests, some
// benchmarks) calls these, which find the library loaded already, while
// OpenSSL's own calls between its two libraries never come through here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "platform/openssl_library.h"
#include "platform/shared_library.h"

// Every function the program calls: its return type, name, parameters and
// the arguments that pass them on.
#define TOVAN_OPENSSL_FUNCTIONS(X)                                                                                    \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                                 \
  X(size_t, BIO_ctrl_pending, (BIO * b), (b))                                                                         \
  X(int, BIO_free, (BIO * b), (b))                                                                                    \
  X(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),                            \
    (bio1, writebuf1, bio2, writebuf2))                                                                               \
  X(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))                                                 \
  X(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))                                          \
  X(void, BN_CTX_end, (BN_CTX * ctx), (ctx))                                                                          \
  X(void, BN_CTX_free, (BN_CTX * ctx), (ctx))                                                                         \
  X(BIGNUM*, BN_CTX_get, (BN_CTX * ctx), (ctx))                                                                       \
  X(BN_CTX*, BN_CTX_new, (), ())                                                                                      \
  X(void, BN_CTX_start, (BN_CTX * ctx), (ctx))                                                                        \
  X(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret))                               \
  X(int, BN_cmp, (const BIGNUM* a, const BIGNUM* b), (a, b))                                                          \
  X(void, BN_free, (BIGNUM * a), (a))                                                                                 \
  X(int, BN_is_zero, (const BIGNUM* a), (a))                                                                          \
  X(int, BN_mod_add, (BIGNUM * r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx),                   \
    (r, a, b, m, ctx))                                                                                                \
  X(BIGNUM*, BN_mod_inverse, (BIGNUM * ret, const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx), (ret, a, n, ctx))        \
  X(int, BN_mod_mul, (BIGNUM * r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx),                   \
    (r, a, b, m, ctx))                                                                                                \
  X(int, BN_mod_sqr, (BIGNUM * r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx), (r, a, m, ctx))                    \
  X(BIGNUM*, BN_mod_sqrt, (BIGNUM * ret, const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx), (ret, a, n, ctx))           \
  X(int, BN_mod_sub, (BIGNUM * r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx),                   \
    (r, a, b, m, ctx))                                                                                                \
  X(int, BN_mul_word, (BIGNUM * a, BN_ULONG w), (a, w))                                                               \
  X(int, BN_set_bit, (BIGNUM * a, int n), (a, n))                                                                     \
  X(int, BN_set_word, (BIGNUM * a, BN_ULONG w), (a, w))                                                               \
  X(int, BN_sub_word, (BIGNUM * a, BN_ULONG w), (a, w))                                                               \
  X(const BIGNUM*, BN_value_one, (), ())                                                                              \
  X(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))                                   \
  X(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))                                     \
  X(void, ERR_clear_error, (), ())                                                                                    \
  X(unsigned long, ERR_get_error, (), ())                                                                             \
  X(const char*, ERR_lib_error_string, (unsigned long e), (e))                                                       \
  X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                                    \
  X(int, EVP_Digest,                                                                                                  \
    (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),        \
    (data, count, md, size, type, impl))                                                                              \
  X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))                   \
  X(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))                 \
  X(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))                             \
  X(int, EVP_DigestVerify,                                                                                            \
    (EVP_MD_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen),            \
    (ctx, sig, siglen, tbs, tbslen))                                                                                  \
  X(int, EVP_DigestVerifyInit,                                                                                        \
    (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),                          \
    (ctx, pctx, type, e, pkey))                                                                                       \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))                                                                 \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (), ())                                                                              \
  X(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))                                                                   \
  X(EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int type, ENGINE* e, const unsigned char* pub, size_t len),             \
    (type, e, pub, len))                                                                                              \
  X(const EVP_MD*, EVP_sha1, (), ())                                                                                  \
  X(const EVP_MD*, EVP_sha256, (), ())                                                                                \
  X(unsigned char*, HMAC,                                                                                             \
    (const EVP_MD* md, const void* key, int key_len, const unsigned char* data, size_t data_len,                      \
     unsigned char* out, unsigned int* out_len),                                                                      \
    (md, key, key_len, data, data_len, out, out_len))                                                                 \
  X(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))                       \
  X(int, SHA256_Final, (unsigned char* md, SHA256_CTX* c), (md, c))                                                  \
  X(int, SHA256_Init, (SHA256_CTX * c), (c))                                                                          \
  X(int, SHA256_Update, (SHA256_CTX * c, const void* data, size_t len), (c, data, len))                              \
  X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))                     \
  X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                                       \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))                                           \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))                                           \
  X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))                                         \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))                                                     \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))                                \
  X(int, SSL_CTX_load_verify_locations, (SSL_CTX * ctx, const char* ca_file, const char* ca_path),                    \
    (ctx, ca_file, ca_path))                                                                                          \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))                                                   \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))                                \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                                          \
  X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))              \
  X(int, SSL_accept, (SSL * ssl), (ssl))                                                                              \
  X(int, SSL_connect, (SSL * ssl), (ssl))                                                                             \
  X(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))                             \
  X(void, SSL_free, (SSL * ssl), (ssl))                                                                               \
  X(int, SSL_get_error, (const SSL* ssl, int ret_code), (ssl, ret_code))                                             \
  X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))                                                   \
  X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ())                                                                  \
  X(int, SSL_get_shutdown, (const SSL* ssl), (ssl))                                                                   \
  X(int, SSL_get_verify_mode, (const SSL* ssl), (ssl))                                                                \
  X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                                            \
  X(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                                 \
  X(void, SSL_set_bio, (SSL * ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))                                         \
  X(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))                                        \
  X(void, SSL_set_verify, (SSL * ssl, int mode, SSL_verify_cb callback), (ssl, mode, callback))                      \
  X(int, SSL_shutdown, (SSL * ssl), (ssl))                                                                            \
  X(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                                          \
  X(const SSL_METHOD*, TLS_client_method, (), ())                                                                     \
  X(const SSL_METHOD*, TLS_method, (), ())                                                                            \
  X(const SSL_METHOD*, TLS_server_method, (), ())                                                                     \
  X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))                                      \
  X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))                                         \
  X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))                             \
  X(int, X509_check_host, (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),           \
    (x, chk, chklen, flags, peername))                                                                                \
  X(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags))

namespace tovan::platform {
namespace {

// Two macros are needed because # quotes its argument before any expansion. This inner one does
// the quoting and has to be reached through the outer one.
#define TOVAN_STRINGIFY_(x) #x
// Passing x on without # lets it expand first: with a major version of 3, OPENSSL_VERSION_MAJOR
// becomes 3, then "3", and the adjacent literals join to "libssl.so.3". Using the inner macro
// directly would give "libssl.so.OPENSSL_VERSION_MAJOR".
#define TOVAN_STRINGIFY(x) TOVAN_STRINGIFY_(x)
// libssl of the major version the program was built against; libcrypto comes with it.
constexpr const char* k_ssl_soname = "libssl.so." TOVAN_STRINGIFY(OPENSSL_VERSION_MAJOR);

// The table of entry points, with a pointer for each function in the list above. loaded() fills it
// and the forwarders at the end call through it; they get it as a const reference from openssl(),
// so no slot changes after loading.
struct OpensslFunctions {
// The slot has the function's own name, so the leading :: is needed to reach the header's global
// declaration. BN_cmp gives decltype(&::BN_cmp) BN_cmp; as its member. The operand of decltype is
// not evaluated, so naming the function here creates no reference to its symbol, and the slot's
// type follows the header if the signature there changes.
#define TOVAN_OPENSSL_SLOT(ret, name, params, args) decltype(&::name) name;
  TOVAN_OPENSSL_FUNCTIONS(TOVAN_OPENSSL_SLOT)
#undef TOVAN_OPENSSL_SLOT
};

// The outcome of the attempt to load. A null functions means failure, with the reason in error;
// otherwise functions points at the filled table and error stays empty. Callers decide by
// functions, not by the text.
struct Loaded {
  // Not owned: it points at the static table inside loaded(), so copying a Loaded copies only the
  // address.
  const OpensslFunctions* functions = nullptr;
  std::string error;
};

// Every function, or none.
const Loaded& loaded() {
  // The initialiser of a local static runs once, at the first call; threads that arrive meanwhile
  // wait for it, and later calls only read the result. A failure is kept as well, so a library
  // installed afterwards is not noticed until the program starts again. Nothing inside this lambda
  // may call an OpenSSL function through the forwarders: that would enter the same initialisation
  // again from within, which the language leaves undefined.
  static const Loaded result = [] {
    // Static because the returned pointer must outlive the lambda. The braces start each slot as
    // null. After a failed load some slots may be set and others not, which does no harm since the
    // table's address is then not handed out.
    static OpensslFunctions f{};
    // Names from libcrypto, such as SHA256 and the BN_ functions, are asked of this same object,
    // though it is opened with the name of libssl. The object ends with the lambda while the
    // pointers taken from it are used for the rest of the run, so the library has to stay mapped
    // after that.
    SharedLibrary lib(k_ssl_soname);
// BN_cmp becomes lib.take(f.BN_cmp, "BN_cmp"); so the slot and the name looked up come from the
// same entry and can't drift apart. No single take is checked here; the verdict comes from done()
// below.
#define TOVAN_OPENSSL_TAKE(ret, name, params, args) lib.take(f.name, #name);
    TOVAN_OPENSSL_FUNCTIONS(TOVAN_OPENSSL_TAKE)
#undef TOVAN_OPENSSL_TAKE
    Loaded out;
    // Asked after the last take, so that one answer covers the opening and the lookups together.
    // Only success publishes the table's address; on failure functions keeps its null and the
    // reason is copied out before lib goes away.
    if (auto done = lib.done(); !done)
      out.error = done.error();
    else
      out.functions = &f;
    return out;
  }();
  // A reference to the static, so load_openssl() and openssl() see the same outcome and the error
  // text stays valid for as long as they use it.
  return result;
}

// The program can't do its work without TLS and its hashes: a build against a
// library that is gone now ends as a start without it would have, with the reason.
const OpensslFunctions& openssl() {
  // Each forwarded call passes through here. The first one in the program pays for the whole load
  // unless load_openssl() ran before; after that the cost is the check of the static, a null test
  // and a call through a pointer.
  const auto& l = loaded();
  if (l.functions) return *l.functions;
  std::fprintf(stderr, "Tovan Desktop can't go on: OpenSSL is needed. %s\n", l.error.c_str());
  // _Exit need not write out buffered streams, so the reason is flushed by hand in case stderr has
  // been given a buffer.
  std::fflush(stderr);
  // A forwarder has no way to report a failed load to its caller, so there is nothing to return
  // to. _Exit skips static destructors and atexit handlers; one of those that frees an OpenSSL
  // object would come back through a forwarder and land here again.
  std::_Exit(1);
}

}  // namespace

// Takes the same path as a first OpenSSL call but reports a failure instead of ending the program.
// Repeated calls are cheap and give the same answer, from whichever thread. After an error the
// caller may go on only as long as nothing calls into OpenSSL.
std::expected<void, std::string> load_openssl() {
  const auto& l = loaded();
  if (l.functions) return {};
  // Copies the text, because the stored one is still needed if openssl() has to print it later.
  return std::unexpected(l.error);
}

}  // namespace tovan::platform

extern "C" {
// BN_CTX_new becomes a function whose body returns openssl().BN_CTX_new (); the void functions use
// the same form, as C++ lets them return a void expression. A return type or parameter list that
// differs from the header's is a compile error, but the order in args is not checked where types
// agree: swapping a and b for BN_mod_sub would compile and compute b - a. Header macros arrive
// here too, for instance OPENSSL_free as CRYPTO_free, so the list must name the function
// underneath.
#define TOVAN_OPENSSL_FORWARD(ret, name, params, args) \
  __attribute__((visibility("hidden"))) ret name params { return tovan::platform::openssl().name args; }
// An entry in the list yields its slot, its lookup and its forwarder together. A new OpenSSL call
// in the program therefore needs an entry there, and nothing has to be added at this end. No
// semicolon follows because each expansion is a complete function body.
TOVAN_OPENSSL_FUNCTIONS(TOVAN_OPENSSL_FORWARD)
#undef TOVAN_OPENSSL_FORWARD
}  // extern "C"
