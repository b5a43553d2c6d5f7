// The ClientHello byte for byte, with a given random: both suite orders,
// names that get server_name and names that do not, and the ALPN list.
#include "tls/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_bytes.h"

namespace tls {
namespace {

using tls_test::hex;
using tls_test::unhex;

// The 32 bytes 00 through 1f, the same values the loop in BytesAsSent writes into the HelloRandom,
// so the expected messages match what that random produces.
const std::string kRandom = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// A 2-byte length of 0x20 (32 bytes) followed by 16 two-byte suites; the rows with aesHardware
// true expect this order.
const std::string kAesFirst = "0020 c02f c030 c02b c02c cca8 cca9 c013 c009 c014 c00a 009c 009d 002f 0035 c012 000a";
// The same 16 suites with cca8 and cca9 moved to the front; only the row with aesHardware false
// expects it.
const std::string kChachaFirst = "0020 cca8 cca9 c02f c030 c02b c02c c013 c009 c014 c00a 009c 009d 002f 0035 c012 000a";
const std::string kNpn = "3374 0000";
// The name's 11 bytes take a 1-byte type and a 2-byte length (1+2+11=14, the list length), and the
// list length makes the body 16 (0x10), so the extension adds 20 bytes in all.
const std::string kSniExampleCom = "0000 0010 000e 00 000b 6578616d706c652e636f6d";
// status_request (OCSP, no responders, no extensions), supported_groups,
// ec_point_formats, signature_algorithms, renegotiation_info.
const std::string kMiddle =
    "0005 0005 01 0000 0000"
    "000a 000a 0008 001d 0017 0018 0019"
    "000b 0002 01 00"
    "000d 000e 000c 0401 0403 0501 0503 0201 0203"
    "ff01 0001 00";
// One entry: 1 length byte and 8 name bytes make the list 9 bytes, and its 2-byte length makes the
// body 11 (0x0b).
const std::string kAlpnHttp11 = "0010 000b 0009 08 687474702f312e31";
// The entries 1+2 and 1+8 bytes make the list 12 (0x0c) and the body 14 (0x0e), three bytes more
// than kAlpnHttp11.
const std::string kAlpnH2Http11 = "0010 000e 000c 02 6832 08 687474702f312e31";
// The last extension the client writes, with an empty body.
const std::string kSct = "0012 0000";

struct Case {
    const char* name;
    std::string serverName;
    bool aesHardware;
    std::vector<std::string> protocols;
    std::string expected;
};

// The caller passes both lengths. Extensions are kNpn 4 + SNI 20 + kMiddle 52 + ALPN 15 + kSct 4 =
// 95 (0x5f). The body is 2 version + 32 random + 1 empty session id + 34 suites + 2 compression +
// 2 extensions length + 95 = 168 (0xa8). Without SNI that is 0x4b and 0x94, and with h2 it is 0x62
// and 0xab.
std::string hello(const std::string& length, const std::string& suites, const std::string& extensionsLength,
                  const std::string& sni, const std::string& alpn) {
    return "01" + length + "0303" + kRandom + "00" + suites + "0100" + extensionsLength + kNpn + sni + kMiddle + alpn +
           kSct;
}

// A trailing dot gives the same bytes as the bare name, and every IP literal, bracketed or with a
// zone, gives no server_name at all.
TEST(ClientHello, BytesAsSent) {
    const std::vector<std::string> http11{"http/1.1"};
    // clang-format off
    const Case cases[] = {
        {"aes first", "example.com", true, http11, hello("0000a8", kAesFirst, "005f", kSniExampleCom, kAlpnHttp11)},
        {"chacha first", "example.com", false, http11,
         hello("0000a8", kChachaFirst, "005f", kSniExampleCom, kAlpnHttp11)},
        {"trailing dot", "example.com.", true, http11,
         hello("0000a8", kAesFirst, "005f", kSniExampleCom, kAlpnHttp11)},
        {"ipv4", "192.0.2.1", true, http11, hello("000094", kAesFirst, "004b", "", kAlpnHttp11)},
        {"ipv6", "2001:db8::1", true, http11, hello("000094", kAesFirst, "004b", "", kAlpnHttp11)},
        {"ipv6 in brackets", "[2001:db8::1]", true, http11, hello("000094", kAesFirst, "004b", "", kAlpnHttp11)},
        {"ipv6 with zone", "fe80::1%eth0", true, http11, hello("000094", kAesFirst, "004b", "", kAlpnHttp11)},
        {"h2 offered", "example.com", true, {"h2", "http/1.1"},
         hello("0000ab", kAesFirst, "0062", kSniExampleCom, kAlpnH2Http11)},
    };
    // clang-format on
    HelloRandom random;
    for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i);
    for (const Case& c : cases) {
        const Result<std::vector<uint8_t>> message =
            clientHelloMessage(random, sniName(c.serverName), c.protocols, c.aesHardware);
        // ASSERT stops the test, so a failed Result is never dereferenced below.
        ASSERT_TRUE(message) << c.name;
        // Both sides go through hex(), so the spaced expectation and the sent bytes are compared
        // in one form.
        EXPECT_EQ(hex(*message), hex(unhex(c.expected))) << c.name;
    }
}

// 70000 bytes exceed the 65535 that a 2-byte length can hold, and a 256-byte protocol exceeds a
// 1-byte ALPN entry length; both rows expect one shared error text.
TEST(ClientHello, RefusesNamesTooLongForTheirLengthField) {
    struct Refused {
        const char* name;
        std::string serverName;
        std::vector<std::string> protocols;
    };
    const Refused cases[] = {
        {"server name", std::string(70000, 'a'), {"http/1.1"}},
        {"protocol", "example.com", {std::string(256, 'p')}},
    };
    for (const Refused& c : cases) {
        const Result<std::vector<uint8_t>> message = clientHelloMessage({}, c.serverName, c.protocols, true);
        ASSERT_FALSE(message) << c.name;
        EXPECT_EQ(message.error().text, "tls: server name or protocol name too long for ClientHello") << c.name;
    }
}

// The padding is 32 - (n+2) % 32 bytes, never zero. A name of 8 bytes gets 22 (the 0x16 byte), and
// one of 30 bytes gets 32.
TEST(ClientHello, NextProtocolPadsToThirtyTwo) {
    // 1 + 8 + 1 + 22 bytes: "http/1.1" and 22 zeros.
    EXPECT_EQ(hex(nextProtocolBody("http/1.1")), "08687474702f312e3116" + std::string(44, '0'));
    // 1 + 30 + 1 + 32: a name that fills a block gets a whole one more.
    EXPECT_EQ(nextProtocolBody(std::string(30, 'a')).size(), 64u);
}

}  // namespace
}  // namespace tls
