#include "nvo_pack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "nvo_base.h"
#include "nvo_pool.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

class PackTest : public ::testing::Test {
protected:

  std::string Path(const char* name) { return tmp / name; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void Write(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::string Id(char c) { return std::string(64, c); }

  template <class F>
  static void ExpectError(F f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected: " << text;
    } catch (const ENavo& e) {
      EXPECT_EQ(e.what(), text);
    }
  }

  TestDir tmp;
};

std::string Inflate(const std::string& z) { return ZDecompress(z); }

// Gathers what a TPackStream hands on as "id=data" lines, and checks each record's bytes
// against the size its header announced. A record with the id REFUSE raises instead, in
// Begin; one with the id REFUSEHEAD in Head.
struct RecordList final : TPackSink {
  void Head(const std::string& idhex, uint64_t) override {
    if (idhex == refuseHead) throw ENavo("refused the head of " + idhex.substr(0, 1));
  }
  void Begin(const std::string& idhex, uint64_t size) override {
    if (idhex == refuse) throw ENavo("refused " + idhex.substr(0, 1));
    EXPECT_FALSE(open) << "record begun inside a record";
    open = true;
    announced = size;
    text += idhex + "=";
    got = 0;
  }
  void Data(const char* data, size_t n) override {
    EXPECT_TRUE(open);
    text.append(data, n);
    got += n;
  }
  void End() override {
    EXPECT_TRUE(open);
    EXPECT_EQ(got, announced);
    open = false;
    text += "\n";
  }
  std::string text, refuse, refuseHead;
  bool open = false;
  uint64_t announced = 0, got = 0;
};

// BYTES fed to a TPackStream or TPackPipe in pieces of STEP bytes, then finished; the
// records go to LIST.
template <class TReader>
void Stream(std::string_view bytes, size_t step, RecordList& list) {
  {
    TReader reader(list);
    for (size_t i = 0; i < bytes.size(); i += step) reader.Feed(bytes.data() + i, std::min(step, bytes.size() - i));
    reader.Finish();
  }
  EXPECT_FALSE(list.open);
}

template <class TReader>
std::string StreamRecords(std::string_view bytes, size_t step) {
  RecordList list;
  Stream<TReader>(bytes, step, list);
  return list.text;
}

}  // namespace

TEST_F(PackTest, EmptyPackIsMagicAndTerminator) {
  TPackWriter w(Path("p"), false);
  w.Finish();
  std::string bytes = Read(Path("p"));
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "NVPK");
  EXPECT_EQ(bytes.substr(4), std::string(40, '\0'));
  TPackReader r(Path("p"));
  std::string id, data;
  EXPECT_FALSE(r.Next(id, data));
}

TEST_F(PackTest, ExactLayoutAndRoundTrip) {
  Write(Path("f"), "file-content");
  {
    TPackWriter w(Path("p"), false);
    w.AddBytes(std::string(62, 'A') + "Bc", "xyz");
    w.AddBytes(Id('1'), "");
    w.AddBytes(std::string(64, '0'), "abc");  // all-zero id with data is an ordinary record
    w.AddFile(Id('2'), Path("f"));
    EXPECT_EQ(w.Count, 4);
    EXPECT_EQ(w.Bytes, 3 + 0 + 3 + 12);
    w.Finish();
  }
  std::string bytes = Read(Path("p"));
  ASSERT_EQ(bytes.size(), 4u + 4 * 40 + 18 + 40);
  EXPECT_EQ(bytes.substr(4, 32), FromHex(std::string(62, 'a') + "bc"));
  EXPECT_EQ(bytes.substr(36, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(44, 3), "xyz");

  TPackReader r(Path("p"));
  std::string id, data;
  ASSERT_TRUE(r.Next(id, data));
  EXPECT_EQ(id, std::string(62, 'a') + "bc");
  EXPECT_EQ(data, "xyz");
  ASSERT_TRUE(r.Next(id, data));
  EXPECT_EQ(id, Id('1'));
  EXPECT_EQ(data, "");
  ASSERT_TRUE(r.Next(id, data));
  EXPECT_EQ(id, std::string(64, '0'));
  EXPECT_EQ(data, "abc");
  ASSERT_TRUE(r.Next(id, data));
  EXPECT_EQ(id, Id('2'));
  EXPECT_EQ(data, "file-content");
  EXPECT_FALSE(r.Next(id, data));
  EXPECT_EQ(id, "");

  // Read as it arrives, in pieces that split the magic, headers and data anywhere.
  const std::string want = std::string(62, 'a') + "bc=xyz\n" + Id('1') + "=\n" + std::string(64, '0') + "=abc\n" +
                           Id('2') + "=file-content\n";
  for (size_t step : {1, 2, 3, 7, 41, 1000}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(StreamRecords<TPackStream>(bytes, step), want);
    EXPECT_EQ(StreamRecords<TPackPipe>(bytes, step), want);
  }
}

TEST_F(PackTest, DeflatedPackInflatesToThePlainPack) {
  std::mt19937 rng(7);
  std::string big(300000, '\0');
  for (auto& c : big) c = static_cast<char>(rng() % 7);
  Write(Path("f"), big);
  for (bool deflate : {false, true}) {
    TPackWriter w(Path(deflate ? "z" : "p"), deflate);
    w.AddBytes(Id('a'), "hello");
    w.AddFile(Id('b'), Path("f"));
    w.Finish();
  }
  std::string z = Read(Path("z"));
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);  // zlib header
  EXPECT_EQ(Inflate(z), Read(Path("p")));
}

TEST_F(PackTest, PacksDeflatedInPiecesOnAPoolInflateToThePlainPack) {
  // Text with random stretches, so that pieces differ and reach back into each other.
  std::mt19937 rng(11);
  std::string content;
  while (content.size() < (13u << 20)) {
    if (rng() % 3 == 0) {
      for (int k = 0; k < 5000; ++k) content.push_back(static_cast<char>(rng()));
    } else {
      content += "line " + std::to_string(rng() % 1000) + " of a text that repeats itself\n";
    }
  }
  Write(Path("f"), content);
  // Three workers take at most eight pieces at a time: the larger packs wait for them.
  TWorkPool pool(3);
  // A pack of one file record of N bytes has N + 84 plain bytes.
  const size_t kOverhead = 84;
  struct Case {
    const char* name;
    int64_t record;  // -1: no record
  } cases[] = {
      {"no record", -1},
      {"an empty record", 0},
      {"one piece less a byte", static_cast<int64_t>(ZPIECE - 1 - kOverhead)},
      {"one piece", static_cast<int64_t>(ZPIECE - kOverhead)},
      {"one piece and a byte", static_cast<int64_t>(ZPIECE + 1 - kOverhead)},
      {"more pieces than wait at a time", static_cast<int64_t>(content.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Path("g"), content.substr(0, c.record < 0 ? 0 : static_cast<size_t>(c.record)));
    for (TWorkPool* onPool : {static_cast<TWorkPool*>(nullptr), &pool}) {
      TPackWriter w(Path(onPool ? "z" : "p"), onPool != nullptr, onPool);
      if (c.record >= 0) w.AddFile(Id('b'), Path("g"));
      w.Finish();
      EXPECT_EQ(w.Count, c.record < 0 ? 0 : 1);
    }
    const std::string plain = Read(Path("p")), z = Read(Path("z"));
    EXPECT_EQ(plain.size(), c.record < 0 ? 44 : c.record + kOverhead);
    EXPECT_EQ(z.substr(0, 2), "\x78\x9c");
    EXPECT_EQ(Inflate(z), plain);
  }
}

TEST_F(PackTest, WriterRefusesBadIds) {
  TPackWriter w(Path("p"), false);
  ExpectError([&] { w.AddBytes(std::string(62, 'a'), "x"); }, "pack: blob id must be 32 bytes");
  ExpectError([&] { w.AddBytes(std::string(63, 'a'), "x"); }, "hex text of odd length");
  ExpectError([&] { w.AddBytes(std::string(64, 'g'), "x"); }, "not hex text");
  EXPECT_EQ(w.Count, 0);
}

TEST_F(PackTest, ReaderErrors) {
  const std::string rec = std::string(32, '\x11') + std::string("\x05\0\0\0\0\0\0\0", 8) + "12345";
  struct Case {
    const char* name;
    std::string bytes;
    int records;  // read before the error
    const char* error;
    const char* stream_error = nullptr;  // when the stream says otherwise
  };
  const Case cases[] = {
      {"three bytes", "NVP", 0, "the hub sent something that is not a pack"},
      {"other letters", "NVPX" + std::string(40, '\0'), 0, "the hub sent something that is not a pack"},
      {"no terminator", "NVPK" + rec, 1, "pack ends early"},
      {"cut header", "NVPK" + rec.substr(0, 20), 0, "pack ends early"},
      {"size beyond the file", "NVPK" + rec.substr(0, 44), 0, "pack ends early"},
      {"size above 2 GB beyond the file",
       "NVPK" + std::string(32, '\x11') + std::string("\0\0\0\x80\0\0\0\0", 8) + std::string(1, 'x'), 0,
       "pack ends early", "pack blob larger than 2 GB"},
      {"empty", "", 0, "the hub sent something that is not a pack"},
      // A sender that goes on after the end would keep a reader busy without end.
      {"a byte after the terminator", "NVPK" + rec + std::string(40, '\0') + "x", 1,
       "the hub sent bytes after the end of the pack"},
      {"a second terminator", "NVPK" + std::string(80, '\0'), 0, "the hub sent bytes after the end of the pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Path("p"), c.bytes);
    ExpectError(
        [&] {
          TPackReader r(Path("p"));
          std::string id, data;
          for (int i = 0; i < c.records; ++i) ASSERT_TRUE(r.Next(id, data));
          r.Next(id, data);
        },
        c.error);
    // Fed whole or byte by byte, the stream and the pipe refuse the same bytes, after the
    // same records.
    const char* error = c.stream_error ? c.stream_error : c.error;
    for (size_t step : {size_t{1}, c.bytes.size() + 1}) {
      RecordList list, piped;
      ExpectError([&] { Stream<TPackStream>(c.bytes, step, list); }, error);
      EXPECT_EQ(std::count(list.text.begin(), list.text.end(), '\n'), c.records);
      ExpectError([&] { Stream<TPackPipe>(c.bytes, step, piped); }, error);
      // A refusal in Feed drops what the pipe had not handed on yet.
      EXPECT_TRUE(list.text.starts_with(piped.text)) << piped.text;
    }
  }
}

// Records far larger than the pipe's blocks, and a sink that fails on the worker.
TEST_F(PackTest, PipeCarriesLargeRecordsAndTheSinksFailure) {
  std::mt19937 rng(11);
  std::string big(5 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  {
    TPackWriter w(Path("p"), false);
    w.AddBytes(Id('a'), big.substr(0, 3 << 20));
    w.AddBytes(Id('b'), "small");
    w.AddBytes(Id('c'), big);
    w.Finish();
  }
  const std::string bytes = Read(Path("p"));
  const std::string want = Id('a') + "=" + big.substr(0, 3 << 20) + "\n" + Id('b') + "=small\n" + Id('c') + "=" + big + "\n";
  EXPECT_EQ(StreamRecords<TPackPipe>(bytes, 65536 + 17), want);

  // The sink's error comes out of Feed or Finish unchanged, and nothing more reaches it.
  RecordList sink;
  sink.refuse = Id('b');
  ExpectError([&] { Stream<TPackPipe>(bytes, 1 << 16, sink); }, "refused b");
  EXPECT_EQ(sink.text, Id('a') + "=" + big.substr(0, 3 << 20) + "\n");

  // A pipe dropped halfway (the download failed) stops its worker.
  RecordList partial;
  {
    TPackPipe pipe(partial);
    pipe.Feed(bytes.data(), 4 << 20);
  }
}

// The pipe checks the layout and the sink's Head in the Feed that brings a head: a refused
// record is never queued behind a megabyte of other bytes, and nothing of it reaches the
// worker.
TEST_F(PackTest, PipeRefusesAHeadInTheFeedThatBringsIt) {
  const std::string big(3 << 20, 'x');
  {
    TPackWriter w(Path("p"), false);
    w.AddBytes(Id('a'), big);
    w.AddBytes(Id('b'), "refused");
    w.AddBytes(Id('c'), "after");
    w.Finish();
  }
  const std::string bytes = Read(Path("p"));
  const size_t headEnd = 4 + 40 + big.size() + 40;  // where b's head is complete
  for (size_t step : {size_t{1000}, size_t{65536}, bytes.size()}) {
    SCOPED_TRACE(step);
    RecordList sink;
    sink.refuseHead = Id('b');
    size_t at = 0;
    {
      TPackPipe pipe(sink);
      ExpectError(
          [&] {
            for (; at < bytes.size(); at += step) pipe.Feed(bytes.data() + at, std::min(step, bytes.size() - at));
          },
          "refused the head of b");
    }
    EXPECT_LT(at, headEnd) << "the Feed that completed b's head raised";
    EXPECT_GE(at + step, headEnd);
    // Read once the pipe's worker has stopped.
    EXPECT_EQ(sink.text.find(Id('b')), std::string::npos);
  }
  // The first head after the magic, long before a block is full.
  RecordList sink;
  sink.refuseHead = Id('a');
  TPackPipe pipe(sink);
  ExpectError([&] { pipe.Feed(bytes.data(), 44); }, "refused the head of a");
  // A lone TPackStream calls Head before Begin.
  RecordList lone;
  lone.refuseHead = Id('b');
  ExpectError([&] { Stream<TPackStream>(bytes, 65536, lone); }, "refused the head of b");
  EXPECT_EQ(lone.text, Id('a') + "=" + big + "\n");
}

TEST_F(PackTest, RecordAbove2GBIsRefusedWhenTheFileHoldsIt) {
  // A sparse file long enough that only the size limit can refuse the record.
  std::string head = "NVPK" + std::string(32, '\x22') + std::string("\0\0\0\x80\0\0\0\0", 8);
  Write(Path("p"), head);
  fs::resize_file(Path("p"), head.size() + 0x80000000ull + 40);
  TPackReader r(Path("p"));
  std::string id, data;
  ExpectError([&] { r.Next(id, data); }, "pack blob larger than 2 GB");
}

TEST_F(PackTest, FileShorterThanItsSizeFailsInsteadOfCorruptingThePack) {
  // A sysfs attribute reports 4096 bytes and delivers a few: the same as a file that
  // shrinks between open and copy.
  const std::string sysfile = "/sys/kernel/uevent_seqnum";
  if (!fs::exists(sysfile) || fs::file_size(sysfile) == 0) GTEST_SKIP() << "no sysfs here";
  TPackWriter w(Path("p"), false);
  ExpectError([&] { w.AddFile(Id('c'), sysfile); }, "pack: " + sysfile + " changed while it was packed");
}

TEST(Zlib, RoundTripsAndRefusesTruncatedStreams) {
  std::string ones(1 << 20, '1');  // inflates to far more than 4x its compressed size + 64 KiB
  for (const std::string& x : {std::string(), std::string("x"), ones}) {
    EXPECT_EQ(ZDecompress(ZCompress(x)), x);
  }
  // Pieces deflated on their own: one piece is ZCompress's stream; more inflate to the data
  // and, reaching back into the piece before, compress as well as one stream.
  std::mt19937 rng(5);
  std::string block(16384, '\0');
  for (char& c : block) c = static_cast<char>(rng());
  std::string repeated;
  while (repeated.size() < 3 * ZPIECE + 5) repeated += block;
  for (size_t n : {size_t{0}, size_t{1}, ZPIECE - 1, ZPIECE, ZPIECE + 1, 3 * ZPIECE + 5}) {
    SCOPED_TRACE(n);
    const std::string x = repeated.substr(0, n);
    const std::string pieces = ZCompressPieces(x);
    EXPECT_EQ(ZDecompress(pieces), x);
    if (n <= ZPIECE) EXPECT_EQ(pieces, ZCompress(x));
    else EXPECT_LT(pieces.size(), ZCompress(x).size() + 1024);
    const TZPiece lone = ZDeflatePiece("", x, true);
    TZStream stream;
    stream.Add(lone);
    EXPECT_EQ(std::string(TZStream::Header()) + lone.Data + stream.Trailer(), ZCompress(x));
  }

  std::string z = ZCompress("some text that is long enough to matter");
  EXPECT_THROW(ZDecompress(z.substr(0, z.size() - 4)), ENavo);  // trailer missing
  EXPECT_THROW(ZDecompress(z.substr(0, z.size() / 2)), ENavo);
  EXPECT_THROW(ZDecompress("not zlib"), ENavo);
  EXPECT_THROW(ZDecompress(""), ENavo);
}
