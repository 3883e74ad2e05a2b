/*
 * Tests the crypto operations used for configuration files against outside references: MD5 digests
 * against known values and the md5sum tool, AES-256-CBC against the openssl command line, and the
 * base64 and hex helpers against worked values. The fixture gives each test a fresh temporary
 * directory and its own operations object. File operations are handed both host paths and
 * drive-letter Windows paths. The key-file tests pin exact error texts and check that none of them
 * echoes key material. Loads of FIFOs and devices run on a separate thread with a 30-second limit,
 * so a blocking open or read fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include "winapi/paths.h"
#include "winapi/utf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Exception.h>

#include "framework/crypto/configfilecipher.h"
#include "framework/crypto/cryptoopsdefault.h"

namespace fs = std::filesystem;
using namespace Framework::Crypto;

namespace {

// Hex text of 64 and 32 characters, the lengths the cipher checks below demand; the same strings
// go to openssl as -K and -iv, so both sides encrypt with identical bytes.
const std::string kKey = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
const std::string kIv = "000102030405060708090A0B0C0D0E0F";

// The fields are given as iv, key, cipher name, in the same order the validation cases below use.
CipherSettings Settings() { return CipherSettings{kIv, kKey, "aes-256-cbc"}; }

// Runs a command and returns its standard output.
std::string RunCommand(const std::string& command) {
    std::string out;
    // Output is read until fread returns 0. A failed popen gives an empty result and the exit
    // status is never looked at, so a missing tool shows up as empty output for the caller's own
    // checks to catch.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string ReadAll(const fs::path& p) {
    // Read in binary so no newline translation happens and comparisons with the written bytes are
    // exact.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name joins the process id and the test name, so concurrent runs and
        // separate tests never share it; the remove_all clears anything an earlier run with the
        // same id left behind.
        dir_ = fs::temp_directory_path() /
               ("qel-crypto-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    // A fresh operations object for each test, because gtest builds a new fixture instance per
    // test.
    std::shared_ptr<ICryptoOpsInterface> ops_ = MakeCryptoOps();
};

TEST_F(CryptoTest, StringMd5MatchesTheReferenceSuite) {
    const std::vector<std::pair<std::string, std::string>> suite = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Every known digest is checked, including the one for the empty string, which exercises a
    // digest of no data at all.
    for (const auto& [text, digest] : suite) {
        const auto fp = ops_->GetStringMd5(text, kHashTypeMd5);
        EXPECT_EQ(fp.value, digest) << "'" << text << "'";
        EXPECT_EQ(fp.hashType, kHashTypeMd5);
    }
    // The type is only recorded.
    EXPECT_EQ(ops_->GetStringMd5("abc", 7).hashType, 7);
    // The value is still the MD5 of "abc" with an unknown type such as 7.
    EXPECT_EQ(ops_->GetStringMd5("abc", 7).value, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(CryptoTest, FileMd5AgreesWithMd5sum) {
    // A fixed seed makes the file contents, and so any failing size, reproducible.
    std::mt19937_64 rng(42);
    // Sizes around the block and read boundaries, and a multi-megabyte file.
    for (std::size_t size : {std::size_t{0}, std::size_t{55}, std::size_t{56}, std::size_t{64},
                             std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                             std::size_t{5 * 1024 * 1024 + 17}}) {
        const auto path = dir_ / ("f" + std::to_string(size));
        {
            std::ofstream out(path, std::ios::binary);
            std::string data(size, '\0');
            // Each byte is the low byte of a 64-bit random value.
            for (auto& c : data) c = static_cast<char>(rng());
            out << data;
        }
        // md5sum prints the 32-character digest before the file name. If the tool is missing the
        // output is empty, the substring is empty and the ASSERT below stops the test.
        const auto expected = RunCommand("md5sum '" + path.string() + "'").substr(0, 32);
        ASSERT_EQ(expected.size(), 32u);
        const auto fp = ops_->GetFileMd5(path.string(), kHashTypeMd5);
        EXPECT_EQ(fp.value, expected) << size;
    }
}

TEST_F(CryptoTest, FilePathsAreWindowsPaths) {
    const auto path = dir_ / "Mixed Case.bin";
    std::ofstream(path, std::ios::binary) << "abc";
    // For example /tmp/qel-crypto-12-FilePathsAreWindowsPaths/Mixed Case.bin becomes
    // C:\TMP\QEL-CRYPTO-12-FILEPATHSAREWINDOWSPATHS\MIXED CASE.BIN, which the ops must map back to
    // the host file despite every letter's case having changed.
    std::string windowsPath = "C:" + path.string();
    for (auto& c : windowsPath) {
        if (c == '/') c = '\\';
        else c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(ops_->GetFileMd5(windowsPath, kHashTypeMd5).value, "900150983cd24fb0d6963f7d28e17f72");

    // Both input and output are given in Windows form here.
    ops_->EncryptFile(Settings(), windowsPath, "C:" + (dir_ / "enc").string(), kEncodingBase64NoLf);
    // The input is a host path and the output a Windows path, so each argument has to accept
    // either form.
    ops_->DecryptFile(Settings(), dir_ / "enc", "C:" + (dir_ / "dec").string(), kEncodingBase64NoLf);
    EXPECT_EQ(ReadAll(dir_ / "dec"), "abc");
}

TEST_F(CryptoTest, FileMd5Failures) {
    try {
        // A missing file fails at the open, before any read.
        ops_->GetFileMd5((dir_ / "missing").string(), kHashTypeMd5);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open the file for reading data.");
    }
    // A directory opens but cannot be read to its end.
    try {
        ops_->GetFileMd5(dir_.string(), kHashTypeMd5);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read data from the file. End of file not reported.");
    }
}

// Nodes that are neither files nor directories are refused before any read: a FIFO would
// block the open or the read for good, and a device may act on its open.
TEST_F(CryptoTest, FileMd5RefusesFifosAndDevicesWithoutBlocking) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path held = dir_ / "held";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    // Holds a writer open, so a blocking read of it would wait for data for good.
    int heldEnd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(heldEnd, 0);
    // The link must be refused with the same open error, so the node type has to be judged after
    // the link is followed.
    fs::create_symlink(fifo, dir_ / "link");
    std::vector<fs::path> paths = {fifo, held, dir_ / "link"};
    // A null device of our own: readable to its end at once, so only the refusal fails it.
    if (::mknod((dir_ / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
        paths.push_back(dir_ / "null");
    for (const auto& path : paths) {
        SCOPED_TRACE(path.string());
        // Run on its own thread so the main thread can give up waiting; capturing by reference is
        // sound because get() is called before the loop moves on.
        auto digest = std::async(std::launch::async, [&] {
            try {
                ops_->GetFileMd5(path.string(), kHashTypeMd5);
                return std::string("no failure");
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        });
        if (digest.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the digest blocked";
            // Let a blocked open or read end: a writer that comes and goes, or no writer left.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            if (heldEnd >= 0) ::close(heldEnd);
            heldEnd = -1;
        }
        // Every node gets the open-failure text, not a read error, which shows it was refused
        // before any read.
        EXPECT_EQ(digest.get(), "Failed to open the file for reading data.");
    }
    // Closes the held writer unless the timeout branch already did.
    if (heldEnd >= 0) ::close(heldEnd);
}

TEST_F(CryptoTest, UuidsAreVersionFourWithTheVariantBits) {
    // Lowercase hex, the version nibble 4 at index 14, and a variant character of 8, 9, a or b at
    // index 19.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 500; ++i) {
        const auto uuid = ops_->GenerateUuid();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        // Index 19 is the first character of the fourth group, the one carrying the variant bits.
        variants.insert(uuid[19]);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 500u);
    // All four variant characters must appear across 500 draws; if they are uniform, the chance
    // that one is missing is at most 4 × (3/4)^500, which is negligible.
    EXPECT_EQ(variants.size(), 4u);
}

TEST_F(CryptoTest, AesRoundTripsTextAndFiles) {
    // 31 + 1000 = 1031 bytes, not a multiple of the 16-byte AES block, so the final partial block
    // is exercised.
    const std::string plain = "deviceUUID=abc\nregistered=true\n" + std::string(1000, 'x');
    for (int encoding : {kEncodingBinary, kEncodingBase64, kEncodingBinHex, kEncodingBase64NoLf,
                         kEncodingBinHexNoLf}) {
        const auto cipherText = ops_->EncryptString(Settings(), plain, encoding);
        // The ciphertext must differ from the plaintext in every encoding, binary included.
        EXPECT_NE(cipherText, plain);
        EXPECT_EQ(ops_->DecryptString(Settings(), cipherText, encoding), plain) << encoding;
    }
    const auto noLf = ops_->EncryptString(Settings(), plain, kEncodingBase64NoLf);
    // The NoLf form must stay on a single line however long the text.
    EXPECT_EQ(noLf.find('\n'), std::string::npos);

    std::ofstream(dir_ / "plain", std::ios::binary) << plain;
    ops_->EncryptFile(Settings(), dir_ / "plain", dir_ / "enc", kEncodingBase64NoLf);
    // File encryption must produce exactly the string form, so with a fixed key and IV the file
    // output is the same bytes written out.
    EXPECT_EQ(ReadAll(dir_ / "enc"), noLf);
    ops_->DecryptFile(Settings(), dir_ / "enc", dir_ / "dec", kEncodingBase64NoLf);
    EXPECT_EQ(ReadAll(dir_ / "dec"), plain);
}

TEST_F(CryptoTest, AesInteroperatesWithTheOpensslCommandLine) {
    const std::string plain = "serverFqdn=mgmt.example.test\nserverPort=8443\n";
    std::ofstream(dir_ / "plain", std::ios::binary) << plain;
    // -base64 -A makes openssl read and write single-line base64, which is the form
    // kEncodingBase64NoLf produces.
    const std::string args = " -aes-256-cbc -K " + kKey + " -iv " + kIv + " -base64 -A";

    // Ours to theirs.
    std::ofstream(dir_ / "ours", std::ios::binary) << ops_->EncryptString(Settings(), plain, kEncodingBase64NoLf);
    // Our ciphertext must decrypt under openssl to the original text.
    EXPECT_EQ(RunCommand("openssl enc -d" + args + " -in '" + (dir_ / "ours").string() + "'"), plain);

    // Theirs to ours.
    const auto theirs = RunCommand("openssl enc -e" + args + " -in '" + (dir_ / "plain").string() + "'");
    // Empty output would mean openssl is missing or failed, and the checks below would then
    // compare against nothing.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ops_->DecryptString(Settings(), theirs, kEncodingBase64NoLf), plain);
    std::ofstream(dir_ / "theirs", std::ios::binary) << theirs;
    ops_->DecryptFile(Settings(), dir_ / "theirs", dir_ / "dec", kEncodingBase64NoLf);
    EXPECT_EQ(ReadAll(dir_ / "dec"), plain);
}

TEST_F(CryptoTest, CipherSettingsAreValidatedInOrder) {
    struct Case {
        CipherSettings settings;
        std::string text;
    };
    // Order shown by the cases: the cipher name comes first and is compared case-sensitively,
    // since the second case has an empty key and IV yet reports the name. Key length is next and
    // is counted in hex characters (63, 66); the fourth case has an empty IV but reports the key.
    // The IV is last (30).
    const std::vector<Case> cases = {
        {{kIv, kKey, "AES-256-CBC"}, "Unsupported cipher AES-256-CBC"},
        {{"", "", "aes-128-cbc"}, "Unsupported cipher aes-128-cbc"},
        {{kIv, kKey.substr(1), "aes-256-cbc"}, "Invalid key length 63"},
        {{"", kKey + "00", "aes-256-cbc"}, "Invalid key length 66"},
        {{kIv.substr(2), kKey, "aes-256-cbc"}, "Invalid iv length 30"},
    };
    for (const auto& c : cases) {
        try {
            ops_->EncryptString(c.settings, "x", kEncodingBase64NoLf);
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to get cipher due to invalid key. Error: " + c.text);
        }
        try {
            std::ofstream(dir_ / "p") << "x";
            // EncryptFile reports the same text inside its own prefix.
            ops_->EncryptFile(c.settings, dir_ / "p", dir_ / "e", kEncodingBase64NoLf);
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to encrypt file. Error: Failed to get cipher due to invalid key. Error: " + c.text);
        }
    }
}

TEST_F(CryptoTest, BadCipherInputSurfacesTheLibraryException) {
    const auto good = ops_->EncryptString(Settings(), "hello", kEncodingBase64NoLf);
    CipherSettings other = Settings();
    // Swaps the first key character for a different hex digit, so the key stays well formed but
    // wrong; decrypting under it must throw.
    other.key[0] = other.key[0] == 'A' ? 'B' : 'A';
    EXPECT_ANY_THROW(ops_->DecryptString(other, good, kEncodingBase64NoLf));
    // Encoding numbers outside the known set raise Poco's InvalidArgumentException directly, not
    // the runtime_error wrapping seen for cipher settings.
    EXPECT_THROW(ops_->EncryptString(Settings(), "x", 7), Poco::InvalidArgumentException);
    EXPECT_THROW(ops_->EncryptString(Settings(), "x", 100000), Poco::InvalidArgumentException);
    // A missing input file must also throw.
    EXPECT_ANY_THROW(ops_->DecryptFile(Settings(), dir_ / "missing", dir_ / "out", kEncodingBase64NoLf));
}

TEST_F(CryptoTest, Base64WithoutLineBreaks) {
    // Encoding 0 passes text through unchanged both ways; encoding 1 is base64.
    EXPECT_EQ(ops_->EncodeText(0, "any text"), "any text");
    EXPECT_EQ(ops_->DecodeText(0, "any text"), "any text");
    EXPECT_EQ(ops_->EncodeText(1, "abc"), "YWJj");
    // Two bytes give three characters plus one '=' pad.
    EXPECT_EQ(ops_->EncodeText(1, "ab"), "YWI=");
    EXPECT_EQ(ops_->EncodeText(1, ""), "");
    std::string binary(3000, '\0');
    // i * 7 wraps modulo 256, so the data holds zero bytes and high bytes alike.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    const auto encoded = ops_->EncodeText(1, binary);
    // 3000 bytes are 1000 groups of three, giving 1000 × 4 = 4000 characters with no padding; any
    // inserted line break would change the size.
    EXPECT_EQ(encoded.size(), 4000u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(ops_->DecodeText(1, encoded), binary);
    // Characters outside the base64 alphabet make decoding throw.
    EXPECT_ANY_THROW(ops_->DecodeText(1, "not*base64!"));
}

TEST_F(CryptoTest, HexToBytesTakesPairsInEitherCase) {
    // Hex digits of either case pair into bytes, NUL included, so "00ff7Fa0" gives exactly four
    // bytes.
    EXPECT_EQ(HexToBytes("00ff7Fa0"), std::string("\x00\xff\x7f\xa0", 4));
    // 64 hex characters give the 32 bytes of a 256-bit key, and 32 give the 16-byte IV.
    EXPECT_EQ(HexToBytes(kKey).size(), 32u);
    EXPECT_EQ(HexToBytes(kIv).size(), 16u);
}

TEST_F(CryptoTest, ConfigKeyFileIsReadAndItsErrorsNameTheSettingButNotTheKey) {
    const auto path = dir_ / "config-file.key";
    std::ofstream(path) << "# comment\nkey=" << kKey << "\niv=" << kIv << "\n";
    const auto settings = LoadCipherSettingsFile(path.string());
    EXPECT_EQ(settings.key, kKey);
    EXPECT_EQ(settings.iv, kIv);
    EXPECT_EQ(settings.cipherName, "aes-256-cbc");

    struct Case {
        std::string content;
        std::string expected;
    };
    // Each message names the path and the environment variable behind it.
    const std::string setting = "configuration-file key setting (QEL_CONFIG_KEY_FILE = '" + path.string() + "')";
    // Cases: a key two characters short, a key whose last character is not hex, no iv line, an
    // unknown name, and a line without '='.
    const std::vector<Case> cases = {
        {"key=" + kKey.substr(2) + "\niv=" + kIv + "\n",
         "Malformed " + setting + ": \"key\" must be 64 hexadecimal characters."},
        {"key=" + kKey.substr(0, 63) + "Z\niv=" + kIv + "\n",
         "Malformed " + setting + ": \"key\" must be 64 hexadecimal characters."},
        {"key=" + kKey + "\n", "Malformed " + setting + ": \"iv\" must be 32 hexadecimal characters."},
        {"key=" + kKey + "\niv=" + kIv + "\nsalt=1\n", "Malformed " + setting + ": unknown name 'salt'."},
        {kKey + "\n", "Malformed " + setting + ": every line must read name=value."},
    };
    for (const auto& c : cases) {
        // The same path is rewritten, so the expected setting text matches every case.
        std::ofstream(path, std::ios::trunc) << c.content;
        try {
            LoadCipherSettingsFile(path.string());
            ADD_FAILURE() << c.expected;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
            // No error text may contain even the first 16 key characters.
            EXPECT_EQ(std::string(e.what()).find(kKey.substr(0, 16)), std::string::npos);
        }
    }
    try {
        // An absent file gets its own message, with no reason after it.
        LoadCipherSettingsFile((dir_ / "absent.key").string());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot read the configuration-file key setting (QEL_CONFIG_KEY_FILE = '" +
                      (dir_ / "absent.key").string() + "').");
    }
}

// The key file is read before anything else runs: a FIFO would hold the start for good
// (a stop included), a link to a device that never ends would grow without end.
TEST_F(CryptoTest, KeyFilesThatAreNotSmallRegularFilesAreRefusedAtOnce) {
    const fs::path fifo = dir_ / "fifo.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path held = dir_ / "held.key";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    // A writer held open, so that a blocking open and read would wait for data for good.
    int heldEnd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(heldEnd, 0);
    // /dev/zero never ends, so reading through this link without a bound would grow without end.
    fs::create_symlink("/dev/zero", dir_ / "zero.key");
    fs::create_symlink(fifo, dir_ / "tofifo.key");
    const std::string line = "key=" + kKey + "\niv=" + kIv + "\n";
    // 105 bytes of key and iv lines plus 5000 '#' and a newline make 5106 bytes, over the 4096
    // bound.
    std::ofstream(dir_ / "large.key") << line << std::string(5000, '#') << "\n";
    // Just under the bound: read whole, however the reads split it.
    std::ofstream(dir_ / "padded.key") << "# " << std::string(3900, ' ') << "\n" << line;

    const std::string notRegular = "it is not a regular file.";
    const std::string tooLarge = "it is larger than 4096 bytes.";
    // Links are followed before the check, so the links to the FIFO and to /dev/zero are refused
    // as not regular; only a regular file reaches the size check.
    const std::pair<fs::path, std::string> cases[] = {{fifo, notRegular},
                                                      {held, notRegular},
                                                      {dir_ / "tofifo.key", notRegular},
                                                      {dir_ / "zero.key", notRegular},
                                                      {dir_ / "large.key", tooLarge}};
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.string());
        // The path is copied into the lambda, so the thread holds its own path.
        auto load = std::async(std::launch::async, [path = path] {
            try {
                LoadCipherSettingsFile(path.string(), true);
                return std::string("no failure");
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        });
        if (load.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the key file blocked the load";
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            if (heldEnd >= 0) ::close(heldEnd);
            heldEnd = -1;
        }
        const std::string setting =
            "configuration-file key setting (QEL_CONFIG_KEY_FILE = '" + path.string() + "')";
        // Every refusal reads "Cannot read the" plus the setting, then the reason after a colon.
        EXPECT_EQ(load.get(), "Cannot read the " + setting + ": " + reason);
    }
    if (heldEnd >= 0) ::close(heldEnd);
    // padded.key is 2 + 3900 + 1 + 105 = 4008 bytes, just under 4096, and must load whole.
    EXPECT_EQ(LoadCipherSettingsFile((dir_ / "padded.key").string(), true).key, kKey);
}

TEST_F(CryptoTest, ConfigKeyFileLiesBelowTheProductDirectoryUnlessTheVariableNamesOne) {
    // The product directory is given in Windows form with a trailing backslash.
    const std::string product = WinApi::Utf16To8(WinApi::FromHostPath(dir_.string())) + "\\";
    ::unsetenv(kConfigKeyFileVariable);
    auto location = ConfigKeyFilePath(product);
    // The default is etc/config-file.key below the product directory, returned as a host path.
    EXPECT_EQ(location.path, (dir_ / "etc" / "config-file.key").string());
    EXPECT_FALSE(location.fromVariable);
    ::setenv(kConfigKeyFileVariable, "", 1);
    // An empty variable counts as unset.
    EXPECT_EQ(ConfigKeyFilePath(product).path, (dir_ / "etc" / "config-file.key").string());
    try {
        // With no variable and no product directory there is no path, and the error must name the
        // variable.
        ConfigKeyFilePath("");
        ADD_FAILURE() << "no key file without a product directory";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(kConfigKeyFileVariable), std::string::npos) << e.what();
    }
    try {
        LoadCipherSettingsFile(location);
        ADD_FAILURE() << "the key file is missing";
    } catch (const std::runtime_error& e) {
        // The message says the variable is not set and gives the default path.
        EXPECT_EQ(std::string(e.what()),
                  "Cannot read the configuration-file key setting (QEL_CONFIG_KEY_FILE not set, "
                  "default '" + location.path + "').");
    }
    ::setenv(kConfigKeyFileVariable, "/srv/agent/key", 1);
    location = ConfigKeyFilePath(product);
    // A set variable is used verbatim and is reported as its source.
    EXPECT_EQ(location.path, "/srv/agent/key");
    EXPECT_TRUE(location.fromVariable);
    // With the variable set, the product directory is not needed at all.
    EXPECT_EQ(ConfigKeyFilePath("").path, "/srv/agent/key");
    ::unsetenv(kConfigKeyFileVariable);
}

TEST_F(CryptoTest, TheShippedKeySettingIsWellFormed) {
    // QEL_SOURCE_DIR points into the source tree; the file shipped there must hold uppercase hex
    // of the required lengths.
    const auto settings = LoadCipherSettingsFile(QEL_SOURCE_DIR "/config/config-file.key");
    EXPECT_TRUE(std::regex_match(settings.key, std::regex("[0-9A-F]{64}")));
    EXPECT_TRUE(std::regex_match(settings.iv, std::regex("[0-9A-F]{32}")));
}

}  // namespace
