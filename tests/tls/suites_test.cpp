/*
 * Tests the cipher suite table: the order of offered suites with and without AES instructions, the
 * parameters findSuite returns for chosen ids, that unoffered ids are absent, and, on x86, that
 * hasAesHardware matches the kernel's CPU flags.
 */
#include "tls/suites.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tls {
namespace {

// The ten suites that follow the six-suite head in either order.
const std::array<uint16_t, 10> kCommonTail{0xC013, 0xC009, 0xC014, 0xC00A, 0x009C,
                                           0x009D, 0x002F, 0x0035, 0xC012, 0x000A};

TEST(OfferedSuites, OrderDependsOnAesInstructions) {
    const std::vector<uint16_t> aesHead{0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9};
    const std::vector<uint16_t> chachaHead{0xCCA8, 0xCCA9, 0xC02F, 0xC030, 0xC02B, 0xC02C};
    // Only the head changes: with AES the GCM suites lead, without it the two CHACHA20 ids
    // (0xCCA8, 0xCCA9) move to the front.
    for (const bool aes : {true, false}) {
        std::vector<uint16_t> expected = aes ? aesHead : chachaHead;
        expected.insert(expected.end(), kCommonTail.begin(), kCommonTail.end());
        const auto got = offeredSuites(aes);
        EXPECT_EQ(std::vector<uint16_t>(got.begin(), got.end()), expected) << "aes " << aes;
    }
}

// A suite as "id exchange bulk prf key/iv/mac".
std::string describe(const Suite& s) {
    // Both arrays are indexed by the enum's integer value, so their order must follow the
    // enumerators' order.
    static const char* const exchanges[] = {"ECDHE-RSA", "ECDHE-ECDSA", "RSA"};
    static const char* const bulks[] = {"AES128-GCM", "AES256-GCM", "CHACHA20", "AES128-CBC", "AES256-CBC", "3DES-CBC"};
    char text[80];
    std::snprintf(text, sizeof text, "%04x %s %s %s %zu/%zu/%zu", s.id, exchanges[int(s.keyExchange)],
                  bulks[int(s.bulk)], s.prfHash == PrfHash::sha384 ? "SHA384" : "SHA256", s.keyLength, s.fixedIvLength,
                  s.macKeyLength);
    return text;
}

TEST(FindSuite, Parameters) {
    for (const char* row : {
             "c02f ECDHE-RSA AES128-GCM SHA256 16/4/0",
             "c02c ECDHE-ECDSA AES256-GCM SHA384 32/4/0",
             "cca9 ECDHE-ECDSA CHACHA20 SHA256 32/12/0",
             "c00a ECDHE-ECDSA AES256-CBC SHA256 32/16/20",
             "009d RSA AES256-GCM SHA384 32/4/0",
             "002f RSA AES128-CBC SHA256 16/16/20",
             "c012 ECDHE-RSA 3DES-CBC SHA256 24/8/20",
         }) {
        // The row's first four characters are the id in hex, so "c02f ..." looks up 0xC02F.
        const Suite* s = findSuite(uint16_t(std::stoul(std::string(row, 4), nullptr, 16)));
        ASSERT_NE(s, nullptr) << row;
        EXPECT_EQ(describe(*s), row);
        // A suite counts as AEAD exactly when its row has no "CBC".
        EXPECT_EQ(s->aead(), std::string_view(row).find("CBC") == std::string_view::npos) << row;
    }
    // Every offered id must resolve, or the handshake could offer a suite it cannot run.
    for (const uint16_t id : offeredSuites(true)) EXPECT_NE(findSuite(id), nullptr) << std::hex << id;
    // RC4 and the CBC suites with SHA-256 are not offered.
    for (const uint16_t id : {0x0005, 0xC027, 0x003C, 0x0000}) EXPECT_EQ(findSuite(id), nullptr) << std::hex << id;
}

#if defined(__x86_64__) || defined(__i386__)
// The kernel's view of the same CPUID bit.
TEST(HasAesHardware, AgreesWithTheKernel) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool flagged = false;
    while (std::getline(cpuinfo, line))
        if (line.starts_with("flags")) {
            // The appended space lets "aes" match as a whole word even when it is the last flag on
            // the line.
            flagged = (line + " ").find(" aes ") != std::string::npos;
            break;
        }
    EXPECT_EQ(hasAesHardware(), flagged);
}
#endif

}  // namespace
}  // namespace tls
