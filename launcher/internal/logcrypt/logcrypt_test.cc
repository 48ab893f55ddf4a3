#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "launcher/internal/logcrypt/builtin_key.h"
#include "launcher/internal/logcrypt/key.h"
#include "launcher/internal/logcrypt/nrbf.h"
#include "launcher/internal/logcrypt/reader.h"
#include "launcher/internal/logcrypt/rsa.h"
#include "launcher/internal/logcrypt/writer.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::logcrypt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

const KeyPair& TestKey() {
  static const KeyPair pair = [] {
    auto generated = GenerateKeyPair(kKeyBits);
    EXPECT_TRUE(generated.has_value()) << generated.error();
    return *generated;
  }();
  return pair;
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string Decrypt(std::span<const std::uint8_t> file) {
  auto decrypted = DecryptFile(file, TestKey().privateKey);
  EXPECT_TRUE(decrypted.has_value()) << decrypted.error();
  return decrypted ? decrypted->text : "<undecryptable>";
}

using testsupport::TempDir;

// Keeps the last content in memory; fails while `fail` is set.
class MemoryStore : public FileStore {
 public:
  std::expected<void, std::string> Replace(
      const std::string&, std::span<const std::span<const std::uint8_t>> parts) override {
    ++calls;
    if (fail) return std::unexpected("disk full");
    content.clear();
    for (const auto& part : parts) content.insert(content.end(), part.begin(), part.end());
    return {};
  }
  Bytes content;
  int calls = 0;
  bool fail = false;
};

// Real randomness until `fail_after` more bytes were drawn.
class FailingRandom : public RandomSource {
 public:
  explicit FailingRandom(std::size_t fail_after) : left_(fail_after) {}
  std::expected<void, std::string> Fill(std::span<std::uint8_t> out) override {
    if (out.size() > left_) return std::unexpected("entropy exhausted");
    left_ -= out.size();
    return SystemRandom()->Fill(out);
  }

 private:
  std::size_t left_;
};

std::uint32_t Int32At(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(BinaryFormatterBytesTest, FramesDataExactly) {
  const Bytes data = {0xAA, 0xBB};
  const Bytes want = {0x00, 1, 0,    0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0,    0,    0,    0,
                      0,    0, 0x0F, 1, 0, 0,    0,    2,    0,    0, 0, 0x02, 0xAA, 0xBB, 0x0B};
  EXPECT_EQ(BinaryFormatterBytes(data), want);
  auto parsed = ParseRecord(want);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->consumed, want.size());
  EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()), data);
}

TEST(KeyTest, BuiltInKeyHasTheFixedShape) {
  EXPECT_EQ(BuiltinPublicKeyXML().size(), 415u);
  auto key = ParsePublicKeyXML(BuiltinPublicKeyXML());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->n.size(), kBlockBytes);
  EXPECT_GE(key->n[0], 0x80);  // a full 2056-bit modulus
  EXPECT_EQ(key->e, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(PublicKeyXML(*key), BuiltinPublicKeyXML());
}

TEST(KeyTest, TellsTheDevelopmentKeyFromOthers) {
  // The build's own choice and the recognition by content agree.
  EXPECT_EQ(UsingDevelopmentKey(), IsDevelopmentKey(BuiltinPublicKeyXML()));
  EXPECT_FALSE(IsDevelopmentKey(PublicKeyXML(TestKey().publicKey)));
  EXPECT_FALSE(IsDevelopmentKey(""));
}

TEST(KeyTest, RejectsMalformedKeys) {
  struct Case {
    std::string xml;
    std::string error;
  } cases[] = {
      {"<RSAKeyValue><Modulus>AQAB", "key XML"},
      {"<Other/>", "no RSAKeyValue"},
      {"<RSAKeyValue><Exponent>AQAB</Exponent></RSAKeyValue>", "no Modulus"},
      {"<RSAKeyValue><Modulus>AQ*B</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>", "base64"},
      {"<RSAKeyValue><Modulus>AQA</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>", "base64"},
  };
  for (const auto& c : cases) {
    auto key = ParsePublicKeyXML(c.xml);
    ASSERT_FALSE(key) << c.xml;
    EXPECT_THAT(key.error(), HasSubstr(c.error)) << c.xml;
  }
}

TEST(KeyTest, PrivateKeyReadsFromPemAndXml) {
  const KeyPair& pair = TestKey();
  auto from_pem = ParsePrivateKey(pair.privatePem);
  ASSERT_TRUE(from_pem) << from_pem.error();
  EXPECT_EQ(from_pem->n, pair.privateKey.n);
  EXPECT_EQ(from_pem->d, pair.privateKey.d);

  // The XML form carries D beside the public members.
  std::string xml = PublicKeyXML({pair.privateKey.n, pair.privateKey.d});
  xml.replace(xml.find("<Exponent>"), 10, "<D>");
  xml.replace(xml.find("</Exponent>"), 11, "</D>");
  auto from_xml = ParsePrivateKey(xml);
  ASSERT_TRUE(from_xml) << from_xml.error();
  EXPECT_EQ(from_xml->d, pair.privateKey.d);
}

TEST(RsaTest, BlocksCarryTypeTwoPaddingAndTheMessage) {
  const Bytes message(32, 0x5A);
  auto block = EzrsaEncrypt(message, TestKey().publicKey, kBlockBytes, *SystemRandom());
  ASSERT_TRUE(block) << block.error();
  ASSERT_EQ(block->size(), kBlockBytes);
  auto em = RsaDecryptRaw(*block, TestKey().privateKey);
  ASSERT_TRUE(em) << em.error();
  EXPECT_EQ((*em)[0], 0x00);
  EXPECT_EQ((*em)[1], 0x02);
  for (std::size_t i = 2; i < 2 + 222; ++i) EXPECT_NE((*em)[i], 0x00) << "padding byte " << i;
  EXPECT_EQ((*em)[224], 0x00);
  EXPECT_EQ(Bytes(em->begin() + 225, em->end()), message);
}

// The block length stays 257 bytes whatever the key, so a 2048-bit key
// gives blocks that begin with a zero byte.
TEST(RsaTest, BlockLengthIsFixedWhateverTheKeySize) {
  auto small = GenerateKeyPair(2048);
  ASSERT_TRUE(small) << small.error();
  auto wrapped = EncryptBytes(Bytes(16, 0x42), small->publicKey, kKeyBits, *SystemRandom());
  ASSERT_TRUE(wrapped) << wrapped.error();
  ASSERT_EQ(wrapped->size(), kBlockBytes);
  EXPECT_EQ((*wrapped)[0], 0x00);
  auto em = RsaDecryptRaw(*wrapped, small->privateKey);
  ASSERT_TRUE(em) << em.error();
  auto message = UnpadBlock(*em);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(*message, Bytes(16, 0x42));
}

TEST(RsaTest, ReportsOversizedInput) {
  auto too_long =
      EzrsaEncrypt(Bytes(kBlockBytes - 10, 1), TestKey().publicKey, kBlockBytes, *SystemRandom());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "logcrypt: input too long");

  const PublicKey tiny{{0x01, 0x00}, {0x03}};
  auto exceeds = EzrsaEncrypt(Bytes(16, 1), tiny, kBlockBytes, *SystemRandom());
  ASSERT_FALSE(exceeds);
  EXPECT_EQ(exceeds.error(), "logcrypt: input exceeds modulus");
}

TEST(RsaTest, EncryptBytesSplitsAtTheChunkSize) {
  struct Case {
    std::size_t length, blocks;
  } cases[] = {{0, 1}, {16, 1}, {32, 1}, {214, 1}, {215, 2}, {216, 2}, {430, 3}};
  for (const auto& c : cases) {
    auto out = EncryptBytes(Bytes(c.length, 7), TestKey().publicKey, kKeyBits, *SystemRandom());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), c.blocks * kBlockBytes) << "length " << c.length;
  }
}

TEST(WriterTest, NewFileHasTheExactLayout) {
  TempDir dir;
  const fs::path path = dir / "new.mlg";
  auto writer = Writer::Create(path.string(), TestKey().publicKey);
  ASSERT_TRUE(writer) << writer.error();
  const Bytes file = ReadFile(path);
  ASSERT_EQ(file.size(), 614u);

  // Two 285-byte records of one RSA block each, then 16 bytes of cipher text.
  for (std::size_t offset : {0u, 285u}) {
    EXPECT_EQ(Int32At(file, offset + 22), 257u);
    EXPECT_EQ(file[offset + 22], 0x01);
    EXPECT_EQ(file[offset + 23], 0x01);
    const Bytes block(file.begin() + offset + 27, file.begin() + offset + 27 + 257);
    EXPECT_LT(block, TestKey().publicKey.n) << "RSA block at " << offset;
    EXPECT_EQ(file[offset + 284], 0x0B);
  }
  EXPECT_EQ(Int32At(file, 570 + 22), 16u);

  auto decrypted = DecryptFile(file, TestKey().privateKey);
  ASSERT_TRUE(decrypted) << decrypted.error();
  EXPECT_EQ(decrypted->key.size(), 32u);
  EXPECT_EQ(decrypted->iv.size(), 16u);
  EXPECT_EQ(decrypted->text, "");

  // The wrapped IV: 238 non-zero padding bytes, a zero, the 16-byte IV.
  auto em = RsaDecryptRaw(std::span(file).subspan(285 + 27, 257), TestKey().privateKey);
  ASSERT_TRUE(em);
  EXPECT_EQ((*em)[0], 0x00);
  EXPECT_EQ((*em)[1], 0x02);
  EXPECT_EQ(std::count(em->begin() + 2, em->begin() + 240, 0x00), 0);
  EXPECT_EQ((*em)[240], 0x00);
  EXPECT_EQ(Bytes(em->begin() + 241, em->end()), decrypted->iv);
}

TEST(WriterTest, FileSizeFollowsTheTextLength) {
  for (std::size_t t : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
    auto store = std::make_shared<MemoryStore>();
    auto writer = Writer::Create("x.mlg", TestKey().publicKey, {store, SystemRandom()});
    ASSERT_TRUE(writer);
    const std::string text(t, 'q');
    ASSERT_TRUE((*writer)->Write(text));
    ASSERT_TRUE((*writer)->Flush());
    EXPECT_EQ(store->content.size(), 598 + 16 * (t / 16 + 1)) << "text length " << t;
    EXPECT_EQ(Int32At(store->content, 570 + 22), 16 * (t / 16 + 1));
    EXPECT_EQ(Decrypt(store->content), text);
    EXPECT_EQ((*writer)->Size(), static_cast<std::int64_t>(t));
  }
}

TEST(WriterTest, ManyFlushesAcrossBlockBoundariesDecryptToAllText) {
  auto store = std::make_shared<MemoryStore>();
  auto writer = Writer::Create("x.mlg", TestKey().publicKey, {store, SystemRandom()});
  ASSERT_TRUE(writer);
  std::string all;
  // Piece lengths chosen to end inside, on and across block boundaries.
  for (std::size_t n : {3u, 13u, 16u, 1u, 31u, 0u, 17u, 64u, 5u, 200u, 11u}) {
    std::string piece;
    for (std::size_t i = 0; i < n; ++i) piece += static_cast<char>('a' + (all.size() + i) % 26);
    ASSERT_TRUE((*writer)->Write(piece));
    all += piece;
    ASSERT_TRUE((*writer)->Flush());
    ASSERT_EQ(Decrypt(store->content), all) << "after " << all.size() << " bytes";
  }
}

TEST(WriterTest, LongTextAcrossKeptChunksDecrypts) {
  auto store = std::make_shared<MemoryStore>();
  auto writer = Writer::Create("x.mlg", TestKey().publicKey, {store, SystemRandom()});
  ASSERT_TRUE(writer);
  std::string all;
  // The kept cipher text is held in 1 MiB pieces; these writes end just
  // short of a piece, cross one inside a flush, and fill several at once.
  for (std::size_t n : {(1u << 20) - 8, 100u, (2u << 20) + 5}) {
    std::string piece(n, '\0');
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('A' + (all.size() + i) % 23);
    ASSERT_TRUE((*writer)->Write(piece));
    all += piece;
    ASSERT_TRUE((*writer)->Flush());
  }
  EXPECT_EQ(store->content.size(), 598 + 16 * (all.size() / 16 + 1));
  EXPECT_TRUE(Decrypt(store->content) == all);
}

TEST(WriterTest, FlushWithoutNewTextLeavesTheFileAlone) {
  auto store = std::make_shared<MemoryStore>();
  auto writer = Writer::Create("x.mlg", TestKey().publicKey, {store, SystemRandom()});
  ASSERT_TRUE(writer);
  EXPECT_EQ(store->calls, 1);
  ASSERT_TRUE((*writer)->Flush());
  EXPECT_EQ(store->calls, 1);
  ASSERT_TRUE((*writer)->Write("line\r\n"));
  ASSERT_TRUE((*writer)->Flush());
  ASSERT_TRUE((*writer)->Flush());
  EXPECT_EQ(store->calls, 2);
}

TEST(WriterTest, FailedFlushKeepsTheTextAndSucceedsLater) {
  auto store = std::make_shared<MemoryStore>();
  auto writer = Writer::Create("logs/x.mlg", TestKey().publicKey, {store, SystemRandom()});
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write("first line\r\n"));
  ASSERT_TRUE((*writer)->Flush());

  store->fail = true;
  ASSERT_TRUE((*writer)->Write("second line\r\n"));
  auto failed = (*writer)->Flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "logcrypt: write logs/x.mlg: disk full");
  ASSERT_TRUE((*writer)->Write("third line\r\n"));
  EXPECT_FALSE((*writer)->Flush());

  store->fail = false;
  ASSERT_TRUE((*writer)->Flush());
  EXPECT_EQ(Decrypt(store->content), "first line\r\nsecond line\r\nthird line\r\n");
}

TEST(WriterTest, FailedFlushOnDiskKeepsThePreviousCompleteFile) {
  TempDir dir;
  const fs::path path = dir / "disk.mlg";
  auto writer = Writer::Create(path.string(), TestKey().publicKey);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE((*writer)->Write("kept\r\n"));
  ASSERT_TRUE((*writer)->Flush());

  // A folder where the next version is written makes the write fail, even
  // for a privileged user.
  fs::create_directory(path.string() + ".tmp");
  ASSERT_TRUE((*writer)->Write("later\r\n"));
  auto failed = (*writer)->Flush();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("logcrypt: write " + path.string() + ": "));
  EXPECT_EQ(Decrypt(ReadFile(path)), "kept\r\n");

  fs::remove(path.string() + ".tmp");
  ASSERT_TRUE((*writer)->Flush());
  EXPECT_EQ(Decrypt(ReadFile(path)), "kept\r\nlater\r\n");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(WriterTest, RandomSourceFailures) {
  // Key and IV draws fail: no writer.
  auto none =
      Writer::Create("x.mlg", TestKey().publicKey,
                     {std::make_shared<MemoryStore>(), std::make_shared<FailingRandom>(40)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "entropy exhausted");

  // Padding draw fails on a later flush: the text stays for the next one.
  auto store = std::make_shared<MemoryStore>();
  auto random = std::make_shared<FailingRandom>(100000);
  auto writer = Writer::Create("x.mlg", TestKey().publicKey, {store, random});
  ASSERT_TRUE(writer);
  *random = FailingRandom(0);
  ASSERT_TRUE((*writer)->Write("0123456789abcdef+tail"));
  EXPECT_FALSE((*writer)->Flush());
  *random = FailingRandom(100000);
  ASSERT_TRUE((*writer)->Flush());
  EXPECT_EQ(Decrypt(store->content), "0123456789abcdef+tail");
}

TEST(WriterTest, CloseWritesOnceAndRefusesLaterText) {
  auto store = std::make_shared<MemoryStore>();
  auto writer = Writer::Create("x.mlg", TestKey().publicKey, {store, SystemRandom()});
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write("last words\r\n"));
  ASSERT_TRUE((*writer)->Close());
  EXPECT_EQ(Decrypt(store->content), "last words\r\n");
  const int calls = store->calls;

  auto refused = (*writer)->Write("too late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "file already closed");
  EXPECT_TRUE((*writer)->Flush());
  EXPECT_TRUE((*writer)->Close());
  EXPECT_EQ(store->calls, calls);
}

}  // namespace
}  // namespace kestru::logcrypt
