// nvo_pack: the blob pack file format, in which blobs travel between the agent and the hub,
// and the in-memory zlib functions used for sealed blobs.
//
// A pack is the magic "NVPK", then records (32-byte id, 8-byte little-endian size, data),
// then a terminator of 40 zero bytes. A writer may wrap the whole pack in one zlib stream;
// the readers only read plain packs. Writers and readers stream: at most one record's data
// is held in memory, and none by TPackStream and TPackPipe, which read a pack as it
// arrives. TPackWriter and TPackReader are not thread-safe; both own their file and close it.
//
// A zlib stream may also be built from pieces of ZPIECE plain bytes deflated on their own,
// on several threads (ZDeflatePiece, TZStream): each piece takes the 32 KiB before it as
// its dictionary and ends on a byte boundary, so the pieces joined behind one header, with
// the Adler-32 of the whole behind them, are one ordinary zlib stream that any inflater
// reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zlib.h>

#include "os/os_file.h"

class TWorkPool;

// Most ids in one download request, and most blobs in one uploaded pack.
inline constexpr int32_t MAXPACKFILES = 1000;
// The budget of data bytes per uploaded pack.
inline constexpr int64_t MAXUPLOADBYTES = 64ll * 1024 * 1024;

// The plain bytes of a piece of a zlib stream deflated on its own.
inline constexpr size_t ZPIECE = 1 << 20;
// The most a deflate back-reference reaches: the plain bytes before a piece that it takes
// as its dictionary.
inline constexpr size_t ZWINDOW = 32768;
// The largest record a pack reader accepts (2 GiB - 1): no blob larger travels.
inline constexpr uint64_t MAXPACKRECORD = 2147483647;

// One deflated piece: the deflate bytes, the Adler-32 and the number of its plain bytes.
struct TZPiece {
  std::string Data;
  uint32_t Adler = 1;
  uint64_t Size = 0;
};

// Deflates DATA at the default level as the piece of a zlib stream that follows plain bytes
// ending in DICT (of which the last 32 KiB are used; empty for the first piece). A piece
// that is not LAST ends on a byte boundary with an empty stored block, so the next piece
// can follow it; the LAST piece ends the deflate data. A lone LAST piece without dictionary
// is exactly the deflate data of ZCompress. Thread-safe.
TZPiece ZDeflatePiece(std::string_view dict, std::string_view data, bool last);

// Joins pieces, given in order, into one zlib stream: Header, the pieces' data, Trailer.
class TZStream {
public:
  // The zlib header of the default level.
  static std::string_view Header() { return std::string_view("\x78\x9c", 2); }
  void Add(const TZPiece& piece);
  // The Adler-32 of every plain byte added, big-endian.
  std::string Trailer() const;

private:
  uint32_t FAdler = 1;
};

class TPackWriter {
public:
  // Creates or truncates PATH and writes the magic. DEFLATE wraps the whole pack in one zlib
  // stream at the default level; with POOL, that stream is deflated in pieces on the pool's
  // threads while the caller goes on adding records (a bounded number of pieces waits, so
  // memory stays bounded). POOL must outlive the writer.
  TPackWriter(const std::string& path, bool deflate, TWorkPool* pool = nullptr);
  // Closes both streams; a writer destroyed without Finish leaves an unterminated pack.
  ~TPackWriter();
  TPackWriter(const TPackWriter&) = delete;
  TPackWriter& operator=(const TPackWriter&) = delete;

  // A record header: the 32 bytes of IDHEX (hex, either case) and SIZE.
  void Header(std::string_view idhex, int64_t size);
  // The next bytes of the record whose Header came last; the caller writes exactly its size.
  void Data(const char* data, size_t n) { Out(data, n); }
  void AddBytes(std::string_view idhex, std::string_view data);
  // The whole file PATH as one record. Its size is taken when it is opened; a file that
  // ends before that many bytes were copied fails instead of leaving a corrupt pack. With
  // SHA256HEX, receives the SHA-256 of exactly the bytes packed (64 lower-case hex digits).
  void AddFile(std::string_view idhex, const std::string& path, std::string* sha256hex = nullptr);
  // Writes the terminator, ends the zlib stream and closes the file.
  void Finish();

  int32_t Count = 0;
  int64_t Bytes = 0;

private:
  void Out(const void* data, size_t size);
  void Emit(const char* data, size_t size);  // buffered write to the file
  void Flush();
  void Close();
  void SubmitPiece(bool last);  // hands FPiece to the pool
  void EmitOldestPiece();       // waits for the oldest piece and writes it

  std::string FPath;
  os::File FFile;
  z_stream FZ{};
  bool FDeflate = false;
  std::string FZBuf;   // deflate output
  std::string FBuf;    // file output not yet written
  // Deflating in pieces on a pool.
  TWorkPool* FPool = nullptr;
  std::string FPiece;  // plain bytes of the piece being gathered
  std::string FDict;   // the last 32 KiB before FPiece
  std::deque<std::future<TZPiece>> FPieces;  // submitted, in stream order
  TZStream FZStream;
};

class TPackReader {
public:
  // Opens PATH and checks the magic: "the hub sent something that is not a pack".
  explicit TPackReader(const std::string& path);
  ~TPackReader();
  TPackReader(const TPackReader&) = delete;
  TPackReader& operator=(const TPackReader&) = delete;

  // The next record as 64 lower-case hex digits and its bytes; false at the terminator,
  // which must end the file ("the hub sent bytes after the end of the pack").
  bool Next(std::string& idhex, std::string& data);

private:
  bool ReadExact(char* buf, size_t n);

  os::File FFile;
  uint64_t FSize = 0;  // file size, to refuse a record larger than what is left
  uint64_t FPos = 0;
};

// Receives the records that TPackStream reads, in order: Head and Begin with the record's
// id (64 lower-case hex digits) and size, its bytes in pieces through Data, then End. Any
// of them may raise to stop the reading. Head is the place to refuse a record by its id and
// size: TPackPipe calls it on the feeding thread as soon as the head arrives, the others on
// the worker.
class TPackSink {
public:
  virtual void Head(const std::string& /*idhex*/, uint64_t /*size*/) {}
  virtual void Begin(const std::string& idhex, uint64_t size) = 0;
  virtual void Data(const char* data, size_t n) = 0;
  virtual void End() = 0;

protected:
  ~TPackSink() = default;
};

// Reads a plain pack whose bytes arrive in pieces of any size (a download as it comes in),
// handing each record's bytes on as they arrive: no record is held in memory. Refuses what
// TPackReader refuses, with its texts. Not thread-safe; SINK must outlive the stream.
class TPackStream {
public:
  explicit TPackStream(TPackSink& sink) : FSink(sink) {}
  TPackStream(const TPackStream&) = delete;
  TPackStream& operator=(const TPackStream&) = delete;

  // The next N bytes of the pack; a byte after the terminator raises "the hub sent bytes
  // after the end of the pack", so a sender cannot keep a reader busy past the end.
  void Feed(const char* data, size_t n);
  // No more bytes come: raises unless the terminator has been read.
  void Finish();

private:
  enum class TPart { Magic, Head, Data, Done };
  TPackSink& FSink;
  TPart FPart = TPart::Magic;
  unsigned char FHead[40];
  size_t FHave = 0;    // bytes of the magic or of FHead gathered so far
  uint64_t FLeft = 0;  // bytes of the current record still to come
};

// A TPackStream on a worker thread, so that what the sink does with the records (hashing,
// writing) overlaps with the arrival of the next bytes. Feed copies the bytes into a
// bounded queue and returns at once unless the queue is full (at most about 8 MiB wait).
// The pack's layout and the sink's Head are checked in Feed itself, as the bytes arrive: a
// refused head, a bad magic or bytes after the end raise from the Feed that brings them,
// before anything behind them is queued. A failure of the stream or the sink on the worker
// comes out, unchanged, of the next Feed or of Finish; after it the worker takes nothing
// more. Feed and Finish belong to one thread, which alone calls the sink's Head; Begin,
// Data and End are called only on the worker, and their effects are visible once Finish
// has returned. Destroying the pipe without Finish stops the worker and drops what waits.
class TPackPipe {
public:
  explicit TPackPipe(TPackSink& sink);
  ~TPackPipe();
  TPackPipe(const TPackPipe&) = delete;
  TPackPipe& operator=(const TPackPipe&) = delete;

  void Feed(const char* data, size_t n);
  // No more bytes come: waits until the worker has read everything, then raises its
  // failure, or the stream's when the pack is not complete.
  void Finish();

private:
  // The sink as the feeding thread sees it: heads only.
  struct THeads final : TPackSink {
    explicit THeads(TPackSink& sink) : Sink(sink) {}
    void Head(const std::string& idhex, uint64_t size) override { Sink.Head(idhex, size); }
    void Begin(const std::string&, uint64_t) override {}
    void Data(const char*, size_t) override {}
    void End() override {}
    TPackSink& Sink;
  };
  // The sink as the worker sees it: the heads were taken already.
  struct TBodies final : TPackSink {
    explicit TBodies(TPackSink& sink) : Sink(sink) {}
    void Begin(const std::string& idhex, uint64_t size) override { Sink.Begin(idhex, size); }
    void Data(const char* data, size_t n) override { Sink.Data(data, n); }
    void End() override { Sink.End(); }
    TPackSink& Sink;
  };

  // Hands FFill to the worker, waiting while the queue is full; with MORE, FFill gets a
  // block's room for what follows.
  void Push(bool more);
  void Work();
  void Stop();

  THeads FHeads;
  TPackStream FCheck;  // used by Feed: the layout and the heads, as the bytes arrive
  TBodies FBodies;
  TPackStream FStream;  // used by the worker only
  std::string FFill;    // bytes gathered by Feed, not yet handed over
  // Shared with the worker, under FLock.
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::string> FQueue;
  std::vector<std::string> FSpare;  // emptied blocks, kept for reuse
  bool FEnded = false;              // Finish has handed over the last bytes
  bool FStopped = false;            // the pipe is going away
  bool FDone = false;               // the worker has finished
  std::exception_ptr FFailure;
  std::thread FWorker;
};

// DATA as one zlib stream (default level, zlib header and trailer).
std::string ZCompress(std::string_view data);
// ZCompress's stream for DATA built from ZPIECE pieces deflated on the shared pool. Data of
// at most ZPIECE bytes gives exactly ZCompress's bytes; longer data gives a stream that
// inflates to it and is a few bytes longer per piece.
std::string ZCompressPieces(std::string_view data);
// The content of the zlib stream DATA. Raises ENavo for data that is not one whole stream,
// including a stream cut short.
std::string ZDecompress(std::string_view data);
