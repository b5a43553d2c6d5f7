/*
 * Checks mime::sniffContentType against a table of byte strings and the answers they should get.
 * It then tries every HTML tag the sniffer knows, in both cases and with both endings.
 */
#include "mime/mime.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using namespace std::string_literals;

// Recurring answers: the text default, the HTML answer, and the answer for data holding a binary
// byte.
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

struct Row {
    const char* name;
    // Rows are built with the s suffix where needed, so that zero bytes inside the data are kept
    // instead of ending the literal.
    std::string data;
    std::string_view type;
};

// Tab, LF, FF, CR and space may come before HTML and XML but not before binary signatures, and a
// vertical tab counts as binary. A tag must be followed by a space or '>', so <HTML with a tab or
// LF stays text. The XML prefix must be in lower case.
TEST(SniffContentType, SignatureTable) {
    // clang-format off
    const Row rows[] = {
        {"empty", "", text},
        {"only white space", "\t\n\f\r ", text},
        {"JSON", R"({"items": [1, 2], "ok": true})", text},
        {"doctype in lower case after blank lines", "\n\n<!doctype html>", html},
        {"tag followed by a blank", "<html lang=en>", html},
        {"<P followed by >", "<P>", html},
        {"<P followed by a letter", "<Pa", text},
        {"<BR followed by /", "<BR/>", text},
        {"<HTML followed by a line feed", "<HTML\n", text},
        {"<HTML followed by a tab", "<HTML\t", text},
        {"<P as the last two bytes", "<P", text},
        {"redirect note", "<a href=\"/api/\">Moved Permanently</a>.\n\n", html},
        {"comment", "<!-- x -->", html},
        {"comment without blank", "<!--x", text},
        {"H1 digit is exact", "<h1>", html},
        {"vertical tab is not white space", "\v<html>", binary},
        {"xml after white space", " \r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"xml in capitals", "<?XML version", text},
        {"pdf", "%PDF-1.7", "application/pdf"},
        {"pdf after a blank", " %PDF-1.7", text},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-8 mark and a byte", "\xEF\xBB\xBF" "A", text},
        {"utf-8 mark and a zero byte", "\xEF\xBB\xBF\0"s, text},
        {"utf-8 mark alone", "\xEF\xBB\xBF", text},
        {"utf-16be", "\xFE\xFF\0A"s, "text/plain; charset=utf-16be"},
        {"utf-16le", "\xFF\xFE" "A\0"s, "text/plain; charset=utf-16le"},
        {"utf-16be mark alone", "\xFE\xFF", text},
        {"gif87a", "GIF87a...", "image/gif"},
        {"gif89a", "GIF89a...", "image/gif"},
        {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"BM text", "BM is plain text", "image/bmp"},
        {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"icon", "\0\0\1\0\1\0"s, "image/vnd.microsoft.icon"},
        {"wave", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
        {"aiff", "FORM\0\0\0\x10" "AIFFCOMM"s, "audio/aiff"},
        {".snd text", ".snd is plain text", "audio/basic"},
        {"ogg", "OggS\0\2"s, "application/ogg"},
        {"ogg with version 1", "OggS\1\2"s, binary},
        {"midi", "MThd\0\0\0\6\0\1"s, "audio/midi"},
        {"ID3 text", "ID3 is plain text", "audio/mpeg"},
        {"avi", "RIFF\0\1\0\0AVI LIST"s, "video/avi"},
        {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
        {"rar", "Rar \x1A\x07\0"s, "application/x-rar-compressed"},
        {"rar with 21 as fourth byte", "Rar!\x1A\x07\0"s, binary},
        {"zip", "PK\x03\x04", "application/zip"},
        {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"mp4", "\0\0\0\x18" "ftypmp42" "\0\0\0\0" "mp42isomavc1"s, "video/mp4"},
        {"mp4 box of 256 bytes", "\0\0\1\0" "ftypmp42"s + std::string(244, 'x'), "image/vnd.microsoft.icon"},
        {"mp4 brand only as minor version", "\0\0\0\x10" "ftypisom" "mp41"s, binary},
        {"mp4 box size not a multiple of 4", "\0\0\0\x19" "ftypmp42" "\0\0\0\0" "mp42isomavc1x"s, binary},
        {"mp4 box longer than the data", "\0\0\0\x20" "ftypmp42" "\0\0\0\0" "mp42isomavc1"s, binary},
        {"mp4 brand beyond the box", "\0\0\0\x0C" "ftypisom" "\0\0\0\0" "mp42"s, binary},
        {"512 bytes of text, then a zero byte", std::string(512, 'a') + '\0', text},
        {"zero byte as the 512th byte", std::string(511, 'a') + '\0', binary},
        {"escape, 7F and bytes that are not UTF-8", "\x1B[1mbold\x7F\x80\xFF\xC0", text},
        {"backspace", "a\b", binary},
        {"vertical tab", "a\vb", binary},
        {"0E", "a\x0E", binary},
        {"1A", "a\x1A", binary},
        {"1C", "a\x1C", binary},
        {"1F", "a\x1F", binary},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Escape, 7F and bytes that are not UTF-8 still give text, while backspace, vertical tab,
        // 0E, 1A, 1C and 1F give binary. Only the first 512 bytes are scanned, so a zero at offset
        // 512 leaves text.
        SCOPED_TRACE(row.name);
        // An mp4 box size must be a multiple of 4, fit the data and reach the brand. The 256-byte
        // box answers as an icon because its first four bytes equal the start of the icon row.
        EXPECT_EQ(mime::sniffContentType(row.data), row.type);
    }
}

// Each tag is tried in capitals after a leading space with '>' after it, then in lower case
// followed by a space.
TEST(SniffContentType, EveryHtmlTagInEitherCase) {
    const char* tags[] = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    for (std::string tag : tags) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(mime::sniffContentType(" " + tag + ">"), html);
        // The char goes through unsigned char because std::tolower is undefined for negative
        // values other than EOF.
        for (char& c : tag) c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(mime::sniffContentType(tag + " x"), html);
    }
}

}  // namespace
