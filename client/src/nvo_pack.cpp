#include "nvo_pack.h"

#include <algorithm>
#include <cstring>

#include "nvo_base.h"
#include "nvo_crypto.h"
#include "nvo_pool.h"

namespace {

constexpr char MAGIC[4] = {'N', 'V', 'P', 'K'};
constexpr size_t CHUNK = 1 << 20;
constexpr size_t PIPEBLOCK = 1 << 20;  // bytes handed to the pipe's worker at a time
constexpr size_t PIPEBLOCKS = 8;       // blocks that may wait for the worker
// The bytes a pipe's first block holds before it takes a whole block's room, so that a short
// pack takes none; later blocks get theirs as the one before is handed over.
constexpr size_t PIPEGROW = 65536;
constexpr const char* AFTEREND = "the hub sent bytes after the end of the pack";

void PutLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The id and size of a record header; false for the terminator (40 zero bytes). Raises for
// a record too large to hold in memory.
bool DecodeHead(const unsigned char* head, std::string& idhex, uint64_t& size) {
  size = GetLE64(head + 32);
  bool zero = size == 0;
  for (int i = 0; zero && i < 32; ++i) zero = head[i] == 0;
  if (zero) return false;
  if (size > MAXPACKRECORD) throw ENavo("pack blob larger than 2 GB");
  idhex = ToHex(std::string_view(reinterpret_cast<const char*>(head), 32));
  return true;
}

std::string ZError(int rc, const z_stream& z) { return std::string("zlib: ") + (z.msg ? z.msg : zError(rc)); }

}  // namespace

TZPiece ZDeflatePiece(std::string_view dict, std::string_view data, bool last) {
  z_stream z{};
  // Raw deflate: the pieces share the one zlib header and trailer of their stream. The
  // parameters are compress2's, so that a lone piece is its deflate data.
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw ENavo(ZError(rc, z));
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  if (dict.size() > ZWINDOW) dict = dict.substr(dict.size() - ZWINDOW);
  if (!dict.empty()) {
    rc = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
    if (rc != Z_OK) throw ENavo(ZError(rc, z));
  }
  TZPiece piece;
  piece.Size = data.size();
  piece.Adler = static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // The bound is for a finished stream; a flush adds an empty stored block (5 bytes).
  piece.Data.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  size_t produced = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(piece.Data.data() + produced);
    z.avail_out = static_cast<uInt>(piece.Data.size() - produced);
    rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    produced = piece.Data.size() - z.avail_out;
    if (rc == Z_STREAM_ERROR) throw ENavo(ZError(rc, z));
    if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
    piece.Data.resize(piece.Data.size() * 2);
  }
  piece.Data.resize(produced);
  return piece;
}

void TZStream::Add(const TZPiece& piece) {
  FAdler = static_cast<uint32_t>(adler32_combine(FAdler, piece.Adler, static_cast<z_off_t>(piece.Size)));
}

std::string TZStream::Trailer() const {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(FAdler >> (24 - 8 * i));
  return out;
}

TPackWriter::TPackWriter(const std::string& path, bool deflate, TWorkPool* pool) : FPath(path) {
  // A pack is a working file: sealed records, but no one else's business either.
  if (!FFile.CreateTruncate(path, PRIVATE_FILE_MODE)) throw ENavo(LastError("write " + path));
  if (deflate && pool != nullptr) {
    FPool = pool;
    FPiece.reserve(ZPIECE);
    Emit(TZStream::Header().data(), TZStream::Header().size());
  } else if (deflate) {
    int rc = deflateInit(&FZ, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) throw ENavo(ZError(rc, FZ));
    FDeflate = true;
    FZBuf.resize(CHUNK);
  }
  FBuf.reserve(CHUNK);
  Out(MAGIC, sizeof MAGIC);
}

TPackWriter::~TPackWriter() {
  try {
    Flush();
  } catch (const ENavo&) {
    // A writer dropped on an error path: the pack is incomplete anyway.
  }
  Close();
}

void TPackWriter::Close() {
  if (FDeflate) {
    deflateEnd(&FZ);
    FDeflate = false;
  }
  FFile.Close();
}

void TPackWriter::Flush() {
  if (FBuf.empty() || !FFile.IsOpen()) return;
  bool ok = FFile.WriteAll(FBuf.data(), FBuf.size());
  FBuf.clear();
  if (!ok) throw ENavo(LastError("write " + FPath));
}

void TPackWriter::Emit(const char* data, size_t size) {
  if (FBuf.size() + size > CHUNK) Flush();
  if (size >= CHUNK) {
    if (!FFile.WriteAll(data, size)) throw ENavo(LastError("write " + FPath));
    return;
  }
  FBuf.append(data, size);
}

void TPackWriter::SubmitPiece(bool last) {
  if (FPieces.size() >= FPool->Window()) EmitOldestPiece();
  std::string dict = FDict;
  // The next piece's dictionary: the end of what came before it.
  const size_t keep = std::min(ZWINDOW, FDict.size() + FPiece.size());
  if (FPiece.size() >= keep) {
    FDict.assign(FPiece, FPiece.size() - keep, keep);
  } else {
    FDict.erase(0, FDict.size() + FPiece.size() - keep);
    FDict.append(FPiece);
  }
  FPieces.push_back(FPool->Submit([dict = std::move(dict), piece = std::move(FPiece), last] {
    return ZDeflatePiece(dict, piece, last);
  }));
  FPiece = std::string();
  FPiece.reserve(ZPIECE);
}

void TPackWriter::EmitOldestPiece() {
  const TZPiece piece = FPieces.front().get();
  FPieces.pop_front();
  FZStream.Add(piece);
  Emit(piece.Data.data(), piece.Data.size());
}

void TPackWriter::Out(const void* data, size_t size) {
  if (FPool != nullptr) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const size_t take = std::min(size, ZPIECE - FPiece.size());
      FPiece.append(at, take);
      at += take;
      size -= take;
      if (FPiece.size() == ZPIECE) SubmitPiece(false);
    }
    return;
  }
  if (!FDeflate) {
    Emit(static_cast<const char*>(data), size);
    return;
  }
  FZ.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  FZ.avail_in = static_cast<uInt>(size);
  while (FZ.avail_in > 0) {
    FZ.next_out = reinterpret_cast<Bytef*>(FZBuf.data());
    FZ.avail_out = static_cast<uInt>(FZBuf.size());
    int rc = deflate(&FZ, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw ENavo(ZError(rc, FZ));
    Emit(FZBuf.data(), FZBuf.size() - FZ.avail_out);
  }
}

void TPackWriter::Header(std::string_view idhex, int64_t size) {
  std::string id = FromHex(idhex);
  if (id.size() != 32) throw ENavo("pack: blob id must be 32 bytes");
  unsigned char head[40];
  std::memcpy(head, id.data(), 32);
  PutLE64(head + 32, static_cast<uint64_t>(size));
  Out(head, sizeof head);
  Count += 1;
  Bytes += size;
}

void TPackWriter::AddBytes(std::string_view idhex, std::string_view data) {
  Header(idhex, static_cast<int64_t>(data.size()));
  Out(data.data(), data.size());
}

void TPackWriter::AddFile(std::string_view idhex, const std::string& path, std::string* sha256hex) {
  os::File in;
  int64_t size = 0;
  if (!in.OpenRead(path) || !in.Size(size)) throw ENavo(LastError("read " + path));
  Header(idhex, size);
  THasher hasher;
  if (sha256hex) hasher.Init("", false);
  std::string buf(CHUNK, '\0');
  uint64_t left = static_cast<uint64_t>(size);
  while (left > 0) {
    size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    size_t got = 0;
    if (!in.Read(buf.data(), want, got)) throw ENavo(LastError("read " + path));
    // The record's size is already written: a file that shrank would corrupt the pack.
    if (got == 0) throw ENavo("pack: " + path + " changed while it was packed");
    if (sha256hex) hasher.Update(buf.data(), static_cast<int64_t>(got));
    Out(buf.data(), got);
    left -= got;
  }
  if (sha256hex) *sha256hex = ToHex(hasher.Final());
}

void TPackWriter::Finish() {
  unsigned char term[40] = {};
  Out(term, sizeof term);
  if (FPool != nullptr) {
    SubmitPiece(true);
    while (!FPieces.empty()) EmitOldestPiece();
    const std::string trailer = FZStream.Trailer();
    Emit(trailer.data(), trailer.size());
    FPool = nullptr;
  }
  if (FDeflate) {
    int rc;
    do {
      FZ.next_out = reinterpret_cast<Bytef*>(FZBuf.data());
      FZ.avail_out = static_cast<uInt>(FZBuf.size());
      rc = deflate(&FZ, Z_FINISH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw ENavo(ZError(rc, FZ));
      Emit(FZBuf.data(), FZBuf.size() - FZ.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&FZ);
    FDeflate = false;
  }
  Flush();
  if (!FFile.Close()) throw ENavo(LastError("write " + FPath));
}

TPackReader::TPackReader(const std::string& path) {
  if (!FFile.OpenRead(path)) throw ENavo(LastError("read " + path));
  int64_t size = 0;
  char magic[4];
  if (!FFile.Size(size) || size < 4 || !ReadExact(magic, 4) || std::memcmp(magic, MAGIC, 4) != 0) {
    FFile.Close();
    throw ENavo("the hub sent something that is not a pack");
  }
  FSize = static_cast<uint64_t>(size);
}

TPackReader::~TPackReader() = default;

bool TPackReader::ReadExact(char* buf, size_t n) {
  while (n > 0) {
    size_t got = 0;
    if (!FFile.Read(buf, n, got) || got == 0) return false;
    buf += got;
    n -= got;
    FPos += got;
  }
  return true;
}

bool TPackReader::Next(std::string& idhex, std::string& data) {
  idhex.clear();
  data.clear();
  unsigned char head[40];
  if (!ReadExact(reinterpret_cast<char*>(head), sizeof head)) throw ENavo("pack ends early");
  uint64_t n = GetLE64(head + 32);
  // A size beyond the file's end means a cut pack, whatever the size.
  if (n > 0 && (FSize < FPos || FSize - FPos < n)) throw ENavo("pack ends early");
  std::string id;
  if (!DecodeHead(head, id, n)) {
    // Whatever follows the end is not part of the pack; a reader must not take it in.
    if (FPos != FSize) throw ENavo(AFTEREND);
    return false;
  }
  data.resize(static_cast<size_t>(n));
  if (!ReadExact(data.data(), data.size())) {
    data.clear();
    throw ENavo("pack ends early");
  }
  idhex = std::move(id);
  return true;
}

void TPackStream::Feed(const char* data, size_t n) {
  // Bytes after the terminator could come without end: refused at once.
  if (n > 0 && FPart == TPart::Done) throw ENavo(AFTEREND);
  while (n > 0) {
    if (FPart == TPart::Data) {
      size_t take = FLeft < n ? static_cast<size_t>(FLeft) : n;
      FSink.Data(data, take);
      data += take;
      n -= take;
      FLeft -= take;
    } else {
      const size_t want = FPart == TPart::Magic ? sizeof MAGIC : sizeof FHead;
      size_t take = std::min(want - FHave, n);
      std::memcpy(FHead + FHave, data, take);
      data += take;
      n -= take;
      FHave += take;
      if (FHave < want) return;
      FHave = 0;
      if (FPart == TPart::Magic) {
        if (std::memcmp(FHead, MAGIC, sizeof MAGIC) != 0) throw ENavo("the hub sent something that is not a pack");
        FPart = TPart::Head;
        continue;
      }
      std::string idhex;
      if (!DecodeHead(FHead, idhex, FLeft)) {
        FPart = TPart::Done;
        if (n > 0) throw ENavo(AFTEREND);
        return;
      }
      FSink.Head(idhex, FLeft);
      FSink.Begin(idhex, FLeft);
      FPart = TPart::Data;
    }
    if (FLeft == 0) {
      FSink.End();
      FPart = TPart::Head;
    }
  }
}

void TPackStream::Finish() {
  if (FPart == TPart::Magic) throw ENavo("the hub sent something that is not a pack");
  if (FPart != TPart::Done) throw ENavo("pack ends early");
}

TPackPipe::TPackPipe(TPackSink& sink) : FHeads(sink), FCheck(FHeads), FBodies(sink), FStream(FBodies) {
  FWorker = std::thread([this] { Work(); });
}

TPackPipe::~TPackPipe() { Stop(); }

void TPackPipe::Stop() {
  {
    std::lock_guard<std::mutex> hold(FLock);
    FStopped = true;
  }
  FChanged.notify_all();
  if (FWorker.joinable()) FWorker.join();
}

void TPackPipe::Feed(const char* data, size_t n) {
  // A sender must not get a refused record's bytes (or any after it) into the queue.
  FCheck.Feed(data, n);
  while (n > 0) {
    size_t take = std::min(n, PIPEBLOCK - FFill.size());
    if (FFill.size() + take > std::max(FFill.capacity(), PIPEGROW)) FFill.reserve(PIPEBLOCK);
    FFill.append(data, take);
    data += take;
    n -= take;
    if (FFill.size() == PIPEBLOCK) Push(true);
  }
}

void TPackPipe::Push(bool more) {
  std::unique_lock<std::mutex> hold(FLock);
  FChanged.wait(hold, [this] { return FFailure || FQueue.size() < PIPEBLOCKS; });
  if (FFailure) std::rethrow_exception(FFailure);
  FQueue.push_back(std::move(FFill));
  FFill = std::string();
  if (!FSpare.empty()) {
    FFill = std::move(FSpare.back());
    FSpare.pop_back();
  }
  hold.unlock();
  FChanged.notify_all();
  FFill.clear();
  if (more) FFill.reserve(PIPEBLOCK);
}

void TPackPipe::Finish() {
  if (!FFill.empty()) Push(false);
  std::unique_lock<std::mutex> hold(FLock);
  FEnded = true;
  FChanged.notify_all();
  FChanged.wait(hold, [this] { return FDone; });
  if (FFailure) std::rethrow_exception(FFailure);
}

void TPackPipe::Work() {
  std::unique_lock<std::mutex> hold(FLock);
  for (;;) {
    FChanged.wait(hold, [this] { return FStopped || FEnded || !FQueue.empty(); });
    if (FStopped) break;
    if (FQueue.empty()) {
      // Ended, and everything read.
      hold.unlock();
      std::exception_ptr failure;
      try {
        FStream.Finish();
      } catch (...) {
        failure = std::current_exception();
      }
      hold.lock();
      FFailure = failure;
      break;
    }
    std::string block = std::move(FQueue.front());
    FQueue.pop_front();
    hold.unlock();
    FChanged.notify_all();
    std::exception_ptr failure;
    try {
      FStream.Feed(block.data(), block.size());
    } catch (...) {
      failure = std::current_exception();
    }
    hold.lock();
    if (failure) {
      FFailure = failure;
      break;
    }
    FSpare.push_back(std::move(block));
  }
  FDone = true;
  FQueue.clear();
  hold.unlock();
  FChanged.notify_all();
}

std::string ZCompress(std::string_view data) {
  uLongf cap = compressBound(static_cast<uLong>(data.size()));
  std::string out(cap, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) throw ENavo(std::string("zlib: ") + zError(rc));
  out.resize(cap);
  return out;
}

std::string ZCompressPieces(std::string_view data) {
  if (data.size() <= ZPIECE) return ZCompress(data);
  TWorkPool& pool = TWorkPool::Shared();
  // Every piece is in memory already; only their results wait.
  std::vector<std::future<TZPiece>> pieces;
  for (size_t at = 0; at < data.size(); at += ZPIECE) {
    const std::string_view dict = data.substr(at - std::min(at, ZWINDOW), std::min(at, ZWINDOW));
    const std::string_view piece = data.substr(at, ZPIECE);
    const bool last = at + piece.size() == data.size();
    pieces.push_back(pool.Submit([dict, piece, last] { return ZDeflatePiece(dict, piece, last); }));
  }
  std::string out(TZStream::Header());
  TZStream z;
  try {
    for (std::future<TZPiece>& f : pieces) {
      const TZPiece piece = f.get();
      z.Add(piece);
      out += piece.Data;
    }
  } catch (...) {
    // The pieces still running read DATA, which the caller may free once this returns.
    for (std::future<TZPiece>& f : pieces)
      if (f.valid()) f.wait();
    throw;
  }
  out += z.Trailer();
  return out;
}

std::string ZDecompress(std::string_view data) {
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc != Z_OK) throw ENavo(ZError(rc, z));
  // Room for what such data usually opens to, doubled as needed: a floor of its own would
  // be filled for nothing by every small blob.
  std::string out(4 * data.size() + 256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_out == 0)) continue;
    // Z_BUF_ERROR with room left means the input ended before the stream did: a cut stream
    // is an error, not a shorter result.
    std::string msg = rc == Z_BUF_ERROR ? "zlib: the compressed data ends early" : ZError(rc, z);
    inflateEnd(&z);
    throw ENavo(msg);
  }
  inflateEnd(&z);
  out.resize(produced);
  return out;
}
