/*
 * Checks the Helpers functions against fixed tables, an independent encoder and a fake system. The
 * tests for services, memory, card id and package data build a SandboxRoot first, put files or
 * stub programs into it, call the helper and then compare its answer and, for stubs, the recorded
 * command lines. ProgramTable overrides and the Log singleton are shared by the whole process, so
 * a test sets them up before it calls the helper. The text tests for Base64, URLs and markup need
 * no set-up.
 */
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <regex>
#include <unistd.h>

using namespace std::string_literals;

namespace
{
// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL, so
// the buffer has one byte more than the text. Four input bytes give 4 * ((4 + 2) / 3) + 1 = 9; the
// call returns 8, and the resize drops the NUL.
std::string OpenSslBase64(const std::string& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// Meant for a difference: a test takes the size before the call and expects it plus one
// afterwards.
size_t LogSize()
{
    return Log::Instance().GetRecords().size();
}
} // namespace

TEST(HelpersBase64, MatchesTheStandardVectors)
{
    // Lengths 0 to 6 go twice through the remainders of a division by three, so no padding, two
    // "=" and one "=" all occur.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors)
    {
        EXPECT_EQ(Helpers::EncodeBase64(plain), encoded);
        EXPECT_EQ(Helpers::DecodeBase64(encoded), plain);
    }
}

TEST(HelpersBase64, AgreesWithAnIndependentEncoderOnRandomBytes)
{
    // The fixed seed gives the same bytes in each run, so a failing round can be repeated. Lengths
    // run from 0 to 69, the empty input included.
    std::mt19937 random(42);
    for (int round = 0; round < 300; ++round)
    {
        std::string bytes(random() % 70, '\0');
        for (auto& c : bytes)
            c = static_cast<char>(random() & 0xFF);
        std::string encoded = Helpers::EncodeBase64(bytes);
        // Compared with OpenSSL before decoding, because a round trip alone would also pass if the
        // encoder and decoder shared the same mistake.
        ASSERT_EQ(encoded, OpenSslBase64(bytes));
        ASSERT_EQ(Helpers::DecodeBase64(encoded), bytes);
    }
}

TEST(HelpersBase64, DecodingStopsAtTheFirstForeignCharacter)
{
    // The blank ends the text: "Zm9v" gives "foo", and the valid "YmFy" behind it is dropped
    // rather than joined on. Padding ends it in the same way, so "Zg==Zm9v" gives just "f".
    EXPECT_EQ(Helpers::DecodeBase64("Zm9v YmFy"), "foo");
    EXPECT_EQ(Helpers::DecodeBase64("Zm9v\nYmFy"), "foo");
    EXPECT_EQ(Helpers::DecodeBase64("Zg==Zm9v"), "f");
    EXPECT_EQ(Helpers::DecodeBase64("!!!!"), "");
    EXPECT_EQ(Helpers::DecodeBase64("Z"), ""); // six bits make no byte
    EXPECT_EQ(Helpers::DecodeBase64(Helpers::EncodeBase64("user:pa\xC3\xA4ss")), "user:pa\xC3\xA4ss");
}

TEST(HelpersUrl, DecodesOnceWithoutReadingPastTheEnd)
{
    // "%2541" must become "%41" and not "A", which a second pass would give. The expected text
    // with "%00" needs its length of 10 (eight characters, the NUL and "x"), since a plain literal
    // would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b+c", "a b c"}, {"%C3%A4", "\xC3\xA4"}, {"%c3%a4", "\xC3\xA4"},
        {"100%25", "100%"},   {"%2541", "%41"},       {"/images/%00x", std::string("/images/\0x", 10)},
        {"plain", "plain"},
    };
    for (const auto& [text, decoded] : cases)
        EXPECT_EQ(Helpers::DecodeUrl(text), decoded) << text;

    // A broken escape takes the "%" and up to two characters with it and gives one byte.
    for (const std::string text : {"ab%", "ab%4", "ab%zz", "ab%4z"})
    {
        std::string decoded = Helpers::DecodeUrl(text);
        EXPECT_EQ(decoded.size(), 3u) << text;
        EXPECT_EQ(decoded.substr(0, 2), "ab") << text;
    }
    // Decoding goes on after a broken escape. The byte that stands for "%zz" is skipped here, as
    // its value is left open.
    EXPECT_EQ(Helpers::DecodeUrl("%zzok").substr(1), "ok");
}

TEST(HelpersText, ToLowerChangesAsciiLettersOnly)
{
    // The bytes C3 84 are a capital A with diaeresis in UTF-8; lowering it would change the second
    // byte to A4, so unchanged bytes show that multibyte text passes through.
    EXPECT_EQ(Helpers::ToLower("AbC-\xC3\x84.PNG"), "abc-\xC3\x84.png");
}

struct MarkupCase
{
    MarkupForm form;
    std::string expected;
};

class HelpersMarkup : public testing::TestWithParam<MarkupCase>
{
};

// Every character that one of the forms treats apart, next to bytes that all keep; the
// NUL shows that the whole text counts, not only what comes before its first NUL.
TEST_P(HelpersMarkup, EscapesTheCharactersOfItsFormOnly)
{
    // The s suffix takes the length from the literal, which keeps the NUL and what follows it;
    // built from a plain pointer, the string would end after \x1F.
    const std::string text = "a&<b>\"c'\t\n\r\x01\x1F\0\x7F\xC3\x84"s;
    EXPECT_EQ(Helpers::EscapeMarkup(text, GetParam().form), GetParam().expected);
}

// Text leaves both quotes alone, while Html and Xml differ in the apostrophe. Xml also turns \x01,
// \x1F and the NUL into "?", since XML 1.0 allows no control characters below a blank except tab,
// line feed and carriage return.
INSTANTIATE_TEST_SUITE_P(
    Forms, HelpersMarkup,
    testing::Values(MarkupCase{MarkupForm::Text, "a&amp;&lt;b&gt;\"c'\t\n\r\x01\x1F\0\x7F\xC3\x84"s},
                    MarkupCase{MarkupForm::Html, "a&amp;&lt;b&gt;&quot;c&#39;\t\n\r\x01\x1F\0\x7F\xC3\x84"s},
                    MarkupCase{MarkupForm::Xml, "a&amp;&lt;b&gt;&quot;c&apos;\t\n\r???\x7F\xC3\x84"s}));

TEST(HelpersRoot, AnswerIsTheEffectiveUserAtTheFirstCall)
{
    // Compared with geteuid rather than a fixed answer, so the test holds for root and for an
    // ordinary user.
    EXPECT_EQ(Helpers::IsRoot(), geteuid() == 0);
}

TEST(HelpersServices, StatesFromTheFirstLineOfTheServiceManager)
{
    // The flag picks the query: true asks whether the unit is enabled, false whether it is active.
    // Words outside the expected ones, such as "masked" or "failed", and an empty answer give
    // Unknown.
    const std::tuple<bool, const char*, ServiceState> cases[] = {
        {true, "enabled", ServiceState::Enabled},
        {true, "enabled-runtime", ServiceState::Enabled},
        {true, "disabled\nsecond line", ServiceState::Disabled},
        {true, "masked", ServiceState::Unknown},
        {true, "", ServiceState::Unknown},
        {false, "active", ServiceState::Active},
        {false, "inactive", ServiceState::Inactive},
        {false, "failed", ServiceState::Unknown},
        {false, "activating", ServiceState::Unknown},
    };
    for (const auto& [enabledQuery, output, expected] : cases)
    {
        SCOPED_TRACE(output);
        SandboxRoot sandbox;
        sandbox.StubProgram(Program::Systemctl, output, 3); // the exit status is not used
        auto state = enabledQuery ? Helpers::IsServiceEnabled("quorix") : Helpers::IsServiceActive("gvbeacon@eth0");
        EXPECT_EQ(state, expected);
        // One start per query, with ".service" added to the name. The "@" of a template instance
        // must get through the name check.
        auto calls = sandbox.StubCalls(Program::Systemctl);
        ASSERT_EQ(calls.size(), 1u);
        if (enabledQuery)
            EXPECT_EQ(calls[0], (std::vector<std::string>{"is-enabled", "quorix.service"}));
        else
            EXPECT_EQ(calls[0], (std::vector<std::string>{"is-active", "gvbeacon@eth0.service"}));
    }
}

TEST(HelpersServices, UnknownWithoutTheProgramOrWithAnUnsafeUnitName)
{
    SandboxRoot sandbox;
    EXPECT_EQ(Helpers::IsServiceEnabled("quorix"), ServiceState::Unknown); // no program there

    // The stub would answer "enabled" to any start, so Unknown below can only come from the name
    // being refused; the empty call list confirms that nothing was started.
    sandbox.StubProgram(Program::Systemctl, "enabled");
    for (const char* unit : {"", "--all", "a b", "x;reboot", "../etc/passwd", "line\nbreak"})
        EXPECT_EQ(Helpers::IsServiceEnabled(unit), ServiceState::Unknown) << unit;
    EXPECT_TRUE(sandbox.StubCalls(Program::Systemctl).empty());
}

TEST(HelpersMemory, AvailableMemoryFromMeminfo)
{
    // The figure is in units of 1024 bytes: 2097152 * 1024 = 2147483648, one more than a signed
    // 32-bit integer holds. A missing, unreadable or too large figure gives 0, and MemTotal does
    // not stand in for MemAvailable.
    const std::pair<const char*, int64_t> cases[] = {
        {"MemTotal:        3884480 kB\nMemFree:  100 kB\nMemAvailable:    2097152 kB\nBuffers: 1 kB\n",
         2097152LL * 1024},
        {"MemAvailable:0 kB\n", 0},
        {"MemTotal:        3884480 kB\n", 0},
        {"MemAvailable:   lots kB\n", 0},
        {"MemAvailable:\n", 0},
        {"MemAvailable:   99999999999999999999999 kB\n", 0},
    };
    for (const auto& [content, bytes] : cases)
    {
        SandboxRoot sandbox;
        sandbox.WriteFile("/proc/meminfo", content);
        EXPECT_EQ(Helpers::GetAvailableMemory(), bytes) << content;
    }
    SandboxRoot empty;
    EXPECT_EQ(Helpers::GetAvailableMemory(), 0);
}

TEST(HelpersCardId, CardRegisterElseNvmeSerialCutAtTheFirstBlank)
{
    {
        SandboxRoot sandbox;
        // Both devices are present, so this shows that the card register wins over the NVMe
        // serial.
        sandbox.WriteFile("/sys/block/mmcblk0/device/cid", "1501004d4d4d313647032b6a1b00e900\n");
        sandbox.WriteFile("/sys/block/nvme0n1/device/serial", "S4EWNX0R123456      \n");
        EXPECT_EQ(Helpers::GetCardId(), "1501004d4d4d313647032b6a1b00e900");
    }
    {
        SandboxRoot sandbox;
        sandbox.WriteFile("/sys/block/nvme0n1/device/serial", "S4EWNX0R123456      \n");
        EXPECT_EQ(Helpers::GetCardId(), "S4EWNX0R123456");
    }
    {
        SandboxRoot sandbox;
        EXPECT_EQ(Helpers::GetCardId(), "");
    }
}

TEST(HelpersPackage, TheBuiltProgramCarriesItsPackageDescription)
{
    // The real readelf on the program file this build made.
    ProgramTable::Override(Program::Readelf, "/usr/bin/readelf");
    std::string package, version, architecture, description;
    Helpers::GetPackageInfo(QUORIX_PROGRAM, package, version, architecture, description);
    // Cleared straight after the call, ahead of the checks, which work on the copied texts alone.
    ProgramTable::ClearOverrides();

    EXPECT_EQ(package, "Quorix");
    // The build time differs from build to build, so only its shape is matched, while the version
    // in front must be the configured one.
    EXPECT_TRUE(std::regex_match(
        version, std::regex(std::string(QUORIX_VERSION) + R"( - [A-Z][a-z]{2} \d{2} \d{4} \d{2}:\d{2}:\d{2})")))
        << version;
    EXPECT_EQ(description, "C++, Python, SCADA");
#if defined(__aarch64__)
    EXPECT_EQ(architecture, "AArch64");
#elif defined(__x86_64__)
    EXPECT_EQ(architecture, "Advanced Micro Devices X86-64");
#else
    EXPECT_FALSE(architecture.empty());
#endif
}

TEST(HelpersPackage, AFileWithoutTheSectionKeepsTheOutputs)
{
    SandboxRoot sandbox;
    sandbox.WriteFile("/notes.txt", "not a program\n");
    ProgramTable::Override(Program::Readelf, "/usr/bin/readelf");
    for (const std::string& path : {sandbox.Resolve("/notes.txt"), std::string(QUORIX_BINARY_DIR) + "/nothing"})
    {
        // Non-empty start values make an untouched output visible: the joined text stays "pvad"
        // only if none of the four was written or cleared.
        std::string package = "p", version = "v", architecture = "a", description = "d";
        Helpers::GetPackageInfo(path, package, version, architecture, description);
        EXPECT_EQ(package + version + architecture + description, "pvad") << path;
    }
}

TEST(HelpersPackage, ParsesTheDumpLineAndPassesThePathAsOneArgument)
{
    SandboxRoot sandbox;
    // The dump holds two JSON lines, and the values must come from the first; "Other" in the
    // package would mean that the later one had replaced it.
    sandbox.StubProgram(Program::Readelf, "ELF Header:\n"
                                          "  Machine:                           AArch64\n"
                                          "\n"
                                          "String dump of section 'app_version':\n"
                                          "  [     0]  {\"Package\":\"Quorix\",\"Version\":\"2.0\"}\n"
                                          "  [    40]  {\"Package\":\"Other\"}\n");
    std::string package, version, architecture, description = "keep";
    // The path starts with "-" and holds a blank. The "./" in front keeps readelf from taking it
    // as an option, and its single entry in the recorded arguments shows that it was not split.
    Helpers::GetPackageInfo("-upload file.out", package, version, architecture, description);
    EXPECT_EQ(package, "Quorix");
    EXPECT_EQ(version, "2.0");
    EXPECT_EQ(architecture, "AArch64");
    EXPECT_EQ(description, ""); // a missing member gives an empty text
    auto calls = sandbox.StubCalls(Program::Readelf);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-h", "-p", "app_version", "./-upload file.out"}));
}

TEST(HelpersPackage, InvalidJsonIsLoggedAndGivesEmptyTexts)
{
    SandboxRoot sandbox;
    FreshProcessObjects fresh; // a log whose ring has room
    sandbox.StubProgram(Program::Readelf, "String dump of section 'app_version':\n"
                                          "  [     0]  {\"Package\":\"Quorix\",\n");
    size_t before = LogSize();
    std::string package = "p", version = "v", architecture = "a", description = "d";
    Helpers::GetPackageInfo("/opt/upload.out", package, version, architecture, description);
    EXPECT_EQ(package, "");
    EXPECT_EQ(version, "");
    EXPECT_EQ(description, "");
    // The dump has no "Machine:" line, so the architecture keeps its value, while the three texts
    // from the JSON are emptied.
    EXPECT_EQ(architecture, "a");
    auto records = Log::Instance().GetRecords();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().type, LogType::Error);
    // rfind with position 0 can match only at the start, so this asks whether the record begins
    // with the message; the rest of the text is left open.
    EXPECT_EQ(records.back().text.rfind(MessageTable::GetString(18), 0), 0u);
}
