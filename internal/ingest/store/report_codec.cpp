/*
 * Turns report bodies into their stored bytes and back. Encode hashes the body, borrows a
 * compression context from a process-wide pool and keeps the zstd frame only when it is shorter
 * than the body. Decode lets DecodeFrame check the claimed size and rebuild the body, then
 * compares the digest. Both use the dictionaries under a shared lock, and AddDictionary takes the
 * exclusive one. A dictionary must be added before a row that names it can be decoded.
 */
#include "internal/ingest/store/report_codec.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <shared_mutex>
#include <utility>
#include <vector>

namespace vek::ingest {

using platform::Error;

std::string BodyDigest(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string DictionaryDigest(std::string_view content) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15, an index into kHex: byte 0xba gives index 11,
  // then 10, so "ba".
  for (unsigned char c : BodyDigest(content)) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct CDictFree {
  void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};
struct DDictFree {
  void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
};

// Compression contexts, reused last-in first-out: the one used last is the one whose tables
// are still in the CPU's caches. A context per worker thread (32 of them) would find its
// tables cold at nearly every upload.
class ContextPool {
 public:
  ~ContextPool() {
    for (ZSTD_CCtx* c : free_) ZSTD_freeCCtx(c);
  }
  ZSTD_CCtx* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        ZSTD_CCtx* c = free_.back();
        free_.pop_back();
        return c;
      }
    }
    // The lock is released by now, so creating a context holds up no other thread. A null result
    // is left to the caller to check.
    return ZSTD_createCCtx();
  }
  void Give(ZSTD_CCtx* c) {
    std::lock_guard lock(mu_);
    // When 20 encodes run at once and then all finish, 16 contexts stay for reuse and the last
    // four are freed.
    if (free_.size() < kKept) {
      free_.push_back(c);
      return;
    }
    ZSTD_freeCCtx(c);
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex mu_;
  std::vector<ZSTD_CCtx*> free_;
};

ContextPool& Contexts() {
  static ContextPool pool;
  return pool;
}

ZSTD_DCtx* ThreadDCtx() {
  // A zstd context serves one call at a time; one per thread needs no lock and is freed when the
  // thread ends.
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  return dctx.get();
}

// A string of n bytes whose content the caller writes, without zero-filling it first.
std::string Uninitialized(size_t n) {
  std::string s;
  s.resize_and_overwrite(n, [](char*, size_t size) { return size; });
  return s;
}

}  // namespace

// mu guards all the other members. write_id is the id of the dictionary cdict was built from, and
// means nothing while cdict is null.
struct ReportCodec::Dictionaries {
  mutable std::shared_mutex mu;
  std::map<int64_t, std::unique_ptr<ZSTD_DDict, DDictFree>> ddicts;
  int64_t write_id = 0;
  std::unique_ptr<ZSTD_CDict, CDictFree> cdict;
};

ReportCodec::ReportCodec() : dicts_(std::make_unique<Dictionaries>()) {}
// Defined here, where Dictionaries is a complete type: the unique_ptr in the header could not
// delete it otherwise.
ReportCodec::~ReportCodec() = default;

platform::MaybeError ReportCodec::AddDictionary(int64_t id, std::string_view content, bool write) {
  // Our dictionaries are plain text, which zstd takes as raw content (no trained tables).
  std::unique_ptr<ZSTD_DDict, DDictFree> ddict(ZSTD_createDDict(content.data(), content.size()));
  if (!ddict) return Error("load report dictionary " + std::to_string(id));
  std::unique_ptr<ZSTD_CDict, CDictFree> cdict;
  if (write) {
    cdict.reset(ZSTD_createCDict(content.data(), content.size(), kLevel));
    if (!cdict) return Error("load report dictionary " + std::to_string(id));
  }
  // The tables are built before the lock is taken, so running encodes and decodes do not hold up
  // that work, and a failure above leaves the codec as it was.
  std::unique_lock lock(dicts_->mu);
  dicts_->ddicts[id] = std::move(ddict);
  // A later dictionary added with write set is still entered for decoding above, but its
  // compression tables are dropped on return.
  if (write && !dicts_->cdict) {
    dicts_->cdict = std::move(cdict);
    dicts_->write_id = id;
  }
  return std::nullopt;
}

bool ReportCodec::HasDictionary(int64_t id) const {
  std::shared_lock lock(dicts_->mu);
  return dicts_->ddicts.contains(id);
}

std::expected<EncodedBody, Error> ReportCodec::Encode(std::string_view body) const {
  EncodedBody out;
  out.digest = BodyDigest(body);
  ZSTD_CCtx* cctx = Contexts().Take();
  if (cctx == nullptr) return std::unexpected(Error("compress report: out of memory"));
  // The bound is zstd's worst case for a single pass, so a body that does not compress still fits.
  out.bytes = Uninitialized(ZSTD_compressBound(body.size()));
  size_t n;
  {
    // Held until the compression ends: cdict must stay alive, and write_id must belong to the same
    // dictionary. Other encodes still run beside this one.
    std::shared_lock lock(dicts_->mu);
    if (dicts_->cdict) {
      n = ZSTD_compress_usingCDict(cctx, out.bytes.data(), out.bytes.size(), body.data(),
                                   body.size(), dicts_->cdict.get());
      out.dictionary = dicts_->write_id;
    } else {
      n = ZSTD_compressCCtx(cctx, out.bytes.data(), out.bytes.size(), body.data(), body.size(),
                            kLevel);
    }
  }
  Contexts().Give(cctx);
  if (ZSTD_isError(n)) {
    return std::unexpected(Error(std::string("compress report: ") + ZSTD_getErrorName(n)));
  }
  // A tie keeps the body too, as a frame would only add work on reading. The dictionary id set
  // above goes back to 0, since plain bytes need none.
  if (n >= body.size()) {
    out.codec = Codec::kIdentity;
    out.dictionary = 0;
    out.bytes.assign(body);
    return out;
  }
  out.codec = Codec::kZstd;
  out.bytes.resize(n);
  out.bytes.shrink_to_fit();
  return out;
}

std::expected<std::string, Error> ReportCodec::Decode(Codec codec, int64_t dictionary,
                                                      std::string_view bytes, int64_t size,
                                                      std::string_view digest) const {
  auto body = DecodeFrame(codec, dictionary, bytes, size);
  if (body && !digest.empty() && BodyDigest(*body) != digest) {
    return std::unexpected(Error("stored report does not match its checksum"));
  }
  return body;
}

std::expected<std::string, Error> ReportCodec::DecodeFrame(Codec codec, int64_t dictionary,
                                                           std::string_view bytes,
                                                           int64_t size) const {
  if (codec == Codec::kIdentity) {
    if (static_cast<int64_t>(bytes.size()) != size) {
      return std::unexpected(Error("stored report is " + std::to_string(bytes.size()) +
                                   " bytes, its row says " + std::to_string(size)));
    }
    return std::string(bytes);
  }
  if (codec != Codec::kZstd) {
    return std::unexpected(
        Error("stored report has unknown codec " + std::to_string(static_cast<int>(codec))));
  }
  if (size < 0 || size > kMaxBodySize) {
    return std::unexpected(Error("stored report claims " + std::to_string(size) +
                                 " bytes, outside what any upload may be"));
  }
  // A frame that does not state its length is refused as well: zstd reports that as a value near
  // the top of the unsigned range, which no size passing the check above can equal.
  const unsigned long long framed = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (framed == ZSTD_CONTENTSIZE_ERROR || framed != static_cast<unsigned long long>(size)) {
    return std::unexpected(
        Error("stored report's frame does not hold " + std::to_string(size) + " bytes"));
  }
  ZSTD_DCtx* dctx = ThreadDCtx();
  if (dctx == nullptr) return std::unexpected(Error("decompress report: out of memory"));
  std::string out = Uninitialized(static_cast<size_t>(size));
  size_t n;
  {
    // Held through the decompression, because AddDictionary with the same id would free the tables
    // ddict points to.
    std::shared_lock lock(dicts_->mu);
    const ZSTD_DDict* ddict = nullptr;
    if (dictionary != 0) {
      auto it = dicts_->ddicts.find(dictionary);
      if (it == dicts_->ddicts.end()) {
        return std::unexpected(
            Error("stored report needs dictionary " + std::to_string(dictionary)));
      }
      ddict = it->second.get();
    }
    n = ddict != nullptr
            ? ZSTD_decompress_usingDDict(dctx, out.data(), out.size(), bytes.data(), bytes.size(),
                                         ddict)
            : ZSTD_decompressDCtx(dctx, out.data(), out.size(), bytes.data(), bytes.size());
  }
  if (ZSTD_isError(n)) {
    return std::unexpected(Error(std::string("decompress report: ") + ZSTD_getErrorName(n)));
  }
  // out was not zero-filled, so a shorter result would leave unwritten bytes at its end.
  if (n != out.size()) return std::unexpected(Error("decompress report: frame ended early"));
  return out;
}

}  // namespace vek::ingest
