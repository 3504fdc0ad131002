/*
 * Checks Sha256 against fixed digests by two routes, a text in memory and an open file descriptor,
 * which must agree for every entry of the table. Each text is also written to a sandbox file whose
 * descriptor is digested twice. A separate test pins the failure result, an empty string, for
 * descriptors that cannot be read.
 */
#include "core/Sha256.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
struct KnownDigest
{
    const char* name;
    std::string text;
    const char* digest;
};

// GoogleTest finds this by argument-dependent lookup and shows the name; without it a case would
// be printed as the raw bytes of the struct.
void PrintTo(const KnownDigest& value, std::ostream* out)
{
    *out << value.name;
}

// The published test vectors: the empty text, "abc", a text of more than one block, and a
// million "a" (longer than one read of a file).
const KnownDigest Vectors[] = {
    {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"MillionA", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

struct Sha256Vectors : ::testing::TestWithParam<KnownDigest>
{
    SandboxRoot sandbox;
};

TEST_P(Sha256Vectors, TextAndFileGiveThePublishedDigest)
{
    const auto& param = GetParam();
    EXPECT_EQ(Sha256::OfText(param.text), param.digest);

    sandbox.WriteFile("/staged", param.text);
    const int fd = ::open(sandbox.Resolve("/staged").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Read from the file's start, wherever the descriptor stands.
    ::lseek(fd, 0, SEEK_END);
    EXPECT_EQ(Sha256::OfDescriptor(fd), param.digest);
    EXPECT_EQ(Sha256::OfDescriptor(fd), param.digest) << "a second digest of the same descriptor";
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Published, Sha256Vectors, ::testing::ValuesIn(Vectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256, ADescriptorThatCannotBeReadGivesNoDigest)
{
    SandboxRoot sandbox;
    sandbox.WriteFile("/folder/file", "x");
    const int folder = ::open(sandbox.Resolve("/folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // A folder can be opened for reading, but read() on it fails, so even a valid descriptor ends
    // in the empty result.
    EXPECT_EQ(Sha256::OfDescriptor(folder), "");
    ::close(folder);
    EXPECT_EQ(Sha256::OfDescriptor(-1), "");
}
} // namespace
