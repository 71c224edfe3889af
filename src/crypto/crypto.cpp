#include "crypto/crypto.hpp"

#include <argon2.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crash/panic.hpp"
#include "crypto/scrub.hpp"
#include "util/random.hpp"

namespace crypto {
namespace {

constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kDerivedBytes = 64;

void require_sodium() {
  // sodium_init is idempotent and thread-safe; it only fails without a random source.
  if (sodium_init() < 0) crash::panic("libsodium failed to initialise");
}

// Scrubs a buffer when the scope ends, whichever way it ends.
template <std::size_t N>
struct Scrubbed {
  std::array<std::uint8_t, N> bytes{};
  ~Scrubbed() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The derivation's 19 MiB of working memory is mapped for each call and unmapped after
// it (libargon2 wipes it first). From malloc it would stay with the thread's arena:
// freeing a large mapped block raises glibc's threshold, so the next one comes from the
// heap and is kept.
int map_work_memory(std::uint8_t** memory, std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

void unmap_work_memory(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

struct Derivation {
  std::string_view password;
  std::span<const std::uint8_t> salt;
  std::uint8_t* out;  // kDerivedBytes
  int rc = ARGON2_OK;
};

void* derive_on_this_thread(void* arg) {
  auto& d = *static_cast<Derivation*>(arg);
  argon2_context ctx{};
  ctx.out = d.out;
  ctx.outlen = kDerivedBytes;
  // libargon2 takes non-const pointers but only reads password and salt: no clearing flag.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(d.password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(d.password.size());
  ctx.salt = const_cast<std::uint8_t*>(d.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(d.salt.size());
  ctx.t_cost = kPasses;
  ctx.m_cost = kMemoryKiB;
  ctx.lanes = kLanes;
  ctx.threads = kLanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = map_work_memory;
  ctx.free_cbk = unmap_work_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  d.rc = argon2_ctx(&ctx, Argon2_id);
  return nullptr;
}

// libargon2 leaves pieces of its output (the record key among them) in the stack frames
// it used. So the derivation runs on a thread of its own whose stack is mapped here,
// wiped after the join and unmapped: no copy outlives the call but `d.out`.
constexpr std::size_t kDerivationStackBytes = 512 * 1024;

util::Status derive_on_private_stack(Derivation& d) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t total = kDerivationStackBytes + page;
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return util::err(std::string("key derivation failed: ") + std::strerror(errno));
  auto* stack = static_cast<std::uint8_t*>(base) + page;
  ::mprotect(base, page, PROT_NONE);  // an overflow faults instead of writing below

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstack(&attr, stack, kDerivationStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, derive_on_this_thread, &d);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(thread, nullptr);

  sodium_memzero(stack, kDerivationStackBytes);
  ::munmap(base, total);
  if (rc != 0) return util::err(std::string("key derivation failed: ") + std::strerror(rc));
  return {};
}

}  // namespace

RecordKey::~RecordKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

util::Result<DerivedKeys> derive_keys(std::string_view password, std::span<const std::uint8_t> salt) {
  require_sodium();
  if (salt.size() < kMinSaltBytes) {
    return util::err("account salt too short: " + std::to_string(salt.size()) + " bytes, at least " +
                     std::to_string(kMinSaltBytes) + " needed");
  }
  // libargon2 rather than crypto_pwhash: libsodium takes only 16-byte salts, and the
  // server may hand back any salt from 8 bytes up.
  Scrubbed<kDerivedBytes> out;
  Derivation d{password, salt, out.bytes.data()};
  if (auto ran = derive_on_private_stack(d); !ran) return util::err(std::move(ran).error());
  if (d.rc != ARGON2_OK) return util::err(std::string("key derivation failed: ") + argon2_error_message(d.rc));
  DerivedKeys keys;
  keys.login_proof = util::to_hex(out.bytes.data(), kKeyBytes);
  std::array<std::uint8_t, kKeyBytes> key{};
  std::copy(out.bytes.begin() + kKeyBytes, out.bytes.end(), key.begin());
  keys.record_key = RecordKey(key);
  sodium_memzero(key.data(), key.size());
  return keys;
}

[[gnu::noinline]] void scrub_stack() {
  // What the callee frames of the work just done left below the caller's frame.
  volatile std::uint8_t area[kScrubbedStackBytes];
  sodium_memzero(const_cast<std::uint8_t*>(area), sizeof area);
}

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plaintext, const RecordKey& key) {
  require_sodium();
  std::vector<std::uint8_t> blob(kNonceBytes + plaintext.size() + kTagBytes);
  util::random_bytes(blob.data(), kNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kNonceBytes, &written, plaintext.data(), plaintext.size(),
                                             nullptr, 0, nullptr, blob.data(), key.bytes().data());
  return blob;
}

util::Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> blob, const RecordKey& key) {
  require_sodium();
  if (blob.size() < kNonceBytes) return util::err("short blob");
  if (blob.size() < kNonceBytes + kTagBytes) return util::err("decrypt failed");
  const std::size_t sealed = blob.size() - kNonceBytes;
  std::vector<std::uint8_t> plain(sealed - kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, blob.data() + kNonceBytes, sealed,
                                                 nullptr, 0, blob.data(), key.bytes().data()) != 0) {
    return util::err("decrypt failed");
  }
  return plain;
}

util::Result<std::string> decrypt_to_text(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                                          const RecordKey& key) {
  require_sodium();
  if (nonce.size() != kNonceBytes) {
    // Not the usual split: open the blob whole, as it would read joined.
    std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    auto plain = decrypt(blob, key);
    if (!plain) return util::err(std::move(plain).error());
    return std::string(plain->begin(), plain->end());
  }
  if (sealed.size() < kTagBytes) return util::err("decrypt failed");
  std::string plain(sealed.size() - kTagBytes, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plain.data()), &written, nullptr,
                                                 sealed.data(), sealed.size(), nullptr, 0, nonce.data(),
                                                 key.bytes().data()) != 0) {
    return util::err("decrypt failed");
  }
  return plain;
}

}  // namespace crypto
